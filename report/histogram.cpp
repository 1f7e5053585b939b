/*
 * Draws the distribution of scores as lines of text. histogramAxis fixes the range and the scale,
 * then scoreHistogram sorts the scores into columns, draws the bars from the top row down, and
 * adds the axis, its labels and a row for each rule. At most one of scoresPerColumn and
 * columnsPerScore is above 1, and the conversions in both directions rely on that.
 */
#include "report/histogram.h"

#include <algorithm>

#include "platform/cp437.h"
#include "rules/action_file.h"

namespace tarvino {

namespace {

constexpr std::string_view kFull = "█"_cp, kLower = "▄"_cp, kShade = "░"_cp;
constexpr std::string_view kVertical = "│"_cp, kCorner = "└"_cp, kHorizontal = "─"_cp;
// Eight characters for the count, a blank and the vertical line.
constexpr size_t kMargin = 10;  // labels left of the picture

std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string withoutTrailingBlanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// With three columns per score, columns 3 to 5 all give low + 1 through the integer division.
int64_t HistogramAxis::first(int column) const {
  return columnsPerScore > 1 ? low + column / columnsPerScore
                             : low + static_cast<int64_t>(column) * scoresPerColumn;
}

// The last column may be only partly used, so its end is held to `high`: from -1000 to 1000 at 34
// a column, column 58 starts at 972 and ends at 1000, not 1005.
int64_t HistogramAxis::last(int column) const {
  return columnsPerScore > 1 ? first(column)
                             : std::min<int64_t>(first(column) + scoresPerColumn - 1, high);
}

HistogramAxis histogramAxis(const std::vector<int32_t>& scores,
                            const std::vector<ActionRule>& rules) {
  HistogramAxis axis;
  if (scores.empty()) return axis;
  auto [lowest, highest] = std::minmax_element(scores.begin(), scores.end());
  // Held in 64 bits because the difference of two 32-bit scores can overflow 32 bits.
  int64_t low = *lowest, high = *highest;
  const int64_t reach = std::max<int64_t>(high - low, 10);
  int64_t wideLow = low, wideHigh = high;
  for (const ActionRule& rule : rules) {
    for (int64_t bound : {static_cast<int64_t>(rule.low), static_cast<int64_t>(rule.high)}) {
      // Distance is measured from the scores, not from the widened range, so one accepted bound
      // cannot draw in a farther one. For scores -10 to 10 the reach is 20: a bound of 30 is
      // taken, -100 is not.
      if (bound < low && low - bound <= reach) wideLow = std::min(wideLow, bound);
      if (bound > high && bound - high <= reach) wideHigh = std::max(wideHigh, bound);
    }
  }
  axis.low = static_cast<int32_t>(wideLow);
  axis.high = static_cast<int32_t>(wideHigh);
  const int64_t count = wideHigh - wideLow + 1;
  if (count <= kHistogramColumns) {
    // Six scores get ten columns each and fill 60; 41 scores get one each and leave 19 unused.
    axis.columnsPerScore = static_cast<int32_t>(kHistogramColumns / count);
    axis.columns = static_cast<int>(count * axis.columnsPerScore);
  } else {
    // Rounded up so that the columns never exceed 60: 2001 scores need 34 a column and fill 59.
    axis.scoresPerColumn =
        static_cast<int32_t>((count + kHistogramColumns - 1) / kHistogramColumns);
    axis.columns = static_cast<int>((count + axis.scoresPerColumn - 1) / axis.scoresPerColumn);
  }
  return axis;
}

std::vector<std::string> scoreHistogram(const std::vector<int32_t>& scores,
                                        const std::vector<ActionRule>& rules) {
  std::vector<std::string> lines;
  std::string heading = "Scoreverteilung: " + std::to_string(scores.size()) + " Mail(s)";
  if (scores.empty()) return {heading};
  HistogramAxis axis = histogramAxis(scores, rules);
  // The mails' own range; the axis under the picture may reach further, to an action bound.
  auto [lowest, highest] = std::minmax_element(scores.begin(), scores.end());
  heading += ", Score " + std::to_string(*lowest) + " bis " + std::to_string(*highest);
  if (axis.scoresPerColumn > 1)
    heading += ", je Spalte " + std::to_string(axis.scoresPerColumn) + " Punkte";
  lines.push_back(heading);

  std::vector<int64_t> counts(axis.columns, 0);
  for (int32_t score : scores) {
    int64_t offset = static_cast<int64_t>(score) - axis.low;
    int column = axis.columnsPerScore > 1 ? static_cast<int>(offset * axis.columnsPerScore)
                                          : static_cast<int>(offset / axis.scoresPerColumn);
    // A score takes all columns of its group when a score is wider than a column.
    for (int c = column; c < column + axis.columnsPerScore && c < axis.columns; ++c) ++counts[c];
  }
  // At least 1, since there is a score by now and the axis contains them all; the division below
  // depends on it.
  const int64_t most = *std::max_element(counts.begin(), counts.end());
  const int64_t levels = 2 * kHistogramRows;
  for (int row = 0; row < kHistogramRows; ++row) {
    std::string label = row == 0 ? std::to_string(most) : std::string();
    std::string line = std::string(kMargin - 2 - std::min(label.size(), kMargin - 2), ' ') + label;
    line += " " + std::string(kVertical);
    // Each row stands for two half steps, and this is its lower one: 15 in the top row, 1 in the
    // bottom row. A bar of height 11 ends as a half block in the row where this is 11.
    const int64_t lower = 2 * (kHistogramRows - 1 - row) + 1;
    for (int c = 0; c < axis.columns; ++c) {
      // Scores wider than two columns keep a gap after each bar.
      bool gap = axis.columnsPerScore >= 3 && c % axis.columnsPerScore == axis.columnsPerScore - 1;
      int64_t height =
          counts[c] == 0 ? 0 : std::max<int64_t>(1, (counts[c] * levels + most - 1) / most);
      if (gap || height < lower)
        line += ' ';
      else
        line += height > lower ? kFull : kLower;
    }
    lines.push_back(withoutTrailingBlanks(line));
  }
  std::string base = std::string(kMargin - 1, ' ') + std::string(kCorner);
  for (int c = 0; c < axis.columns; ++c) base += kHorizontal;
  lines.push_back(base);
  // Score labels: the ends of the axis and 0 where it fits between them.
  std::string labels(kMargin + axis.columns + 12, ' ');
  // Writes without a bounds check. An axis with scores has at least 31 columns and a label at most
  // 11 characters, so both end labels fit with the 12 spare blanks.
  auto place = [&](size_t at, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) labels[at + i] = text[i];
  };
  std::string lowText = std::to_string(axis.low), highText = std::to_string(axis.high);
  place(kMargin, lowText);
  size_t highAt =
      std::max(kMargin + lowText.size() + 1,
               kMargin + axis.columns - std::min<size_t>(highText.size(), axis.columns));
  if (axis.high != axis.low) place(highAt, highText);
  if (axis.low < 0 && axis.high > 0) {
    // Finds the first column that reaches 0. Its label is dropped unless a blank remains on both
    // sides.
    int zero = 0;
    while (zero < axis.columns - 1 && axis.last(zero) < 0) ++zero;
    size_t at = kMargin + zero;
    if (at > kMargin + lowText.size() && at + 1 < highAt) place(at, "0");
  }
  lines.push_back(withoutTrailingBlanks(labels));
  for (const ActionRule& rule : rules) {
    std::string line = padded(std::string(actionWord(rule.action)), kMargin);
    for (int c = 0; c < axis.columns; ++c) {
      // A column for -100 to -97 under a rule that ends at -100 is shaded, since the rule covers
      // only part of it.
      int64_t first = axis.first(c), last = axis.last(c);
      if (last < rule.low || first > rule.high)
        line += ' ';
      else
        line += first >= rule.low && last <= rule.high ? kFull : kShade;
    }
    line += "  " + std::to_string(rule.low) + " bis " + std::to_string(rule.high);
    if (rule.action == tmove) line += " nach " + rule.target;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace tarvino
