/*
 * Compares the drawn picture line by line and checks the choice of axis on its own. The pictures
 * are converted to UTF-8 first, because the expected block characters are written as UTF-8 in the
 * source. The axis table covers both scales and the limit up to which a rule's bound widens the
 * range.
 */
#include "report/histogram.h"

#include <gtest/gtest.h>

#include "platform/cp437.h"

namespace tarvino {
namespace {

std::vector<std::string> utf8(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(cp437ToUtf8(line));
  return out;
}

ActionRule rule(int32_t low, int32_t high, taction action, std::string target = "") {
  ActionRule r;
  r.low = low;
  r.high = high;
  r.action = action;
  r.target = std::move(target);
  return r;
}

TEST(Histogram, KnownDistributionWithRangesMarked) {
  // 0 three times, 1 once, 2 twice.
  std::vector<ActionRule> rules = {rule(-9999, 0, tkill), rule(2, 5, tmove, "/Ablage")};
  auto run = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  // The axis reaches to 5, the upper bound of the MOVE range near the scores: six scores of
  // ten columns, the last of each left blank.
  std::vector<std::string> expected = {"Scoreverteilung: 6 Mail(s), Score 0 bis 2"};
  // Nine of a score's ten columns are drawn; the tenth is the gap.
  std::string full = run("█", 9), lower = run("▄", 9), none(9, ' ');
  // Builds an expected row the way the picture does: a count right-aligned in eight characters,
  // the line, three bars, and no blanks at the end.
  auto row = [&](const std::string& label, const std::string& a, const std::string& b,
                 const std::string& c) {
    std::string line = std::string(8 - label.size(), ' ') + label + " │" + a + " " + b + " " + c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  };
  // Heights in half rows of 16: 3 mails 16, 1 mail 6, 2 mails 11.
  expected.push_back(row("3", full, none, none));
  // Only the top row carries the highest count, so the other labels are empty.
  expected.push_back(row("", full, none, none));
  expected.push_back(row("", full, none, lower));
  expected.push_back(row("", full, none, full));
  expected.push_back(row("", full, none, full));
  expected.push_back(row("", full, full, full));
  expected.push_back(row("", full, full, full));
  expected.push_back(row("", full, full, full));
  expected.push_back("         └" + run("─", 60));
  // Two labels of one digit at the ends of 60 columns leave 58 blanks between them.
  expected.push_back("          0" + std::string(58, ' ') + "5");
  // Rule rows have no gaps, so the score 0 fills all ten of its columns. The bound -9999 lies too
  // far off to widen the axis.
  expected.push_back("KILL      " + run("█", 10) + std::string(50, ' ') + "  -9999 bis 0");
  // Scores 0 and 1 take the 20 blank columns, 2 to 5 the 40 full ones.
  expected.push_back("MOVE      " + std::string(20, ' ') + run("█", 40) + "  2 bis 5 nach /Ablage");
  EXPECT_EQ(utf8(scoreHistogram({0, 2, 0, 1, 2, 0}, rules)), expected);
}

TEST(Histogram, AxisTable) {
  struct Row {
    const char* label;
    std::vector<int32_t> scores;
    std::vector<ActionRule> rules;
    int32_t low, high, perColumn, perScore;
    int columns;
  };
  // In the second row 30 is exactly 20 above the highest score, the full spread, and still counts.
  // In the last row the spread of 100 lets -90 in: 191 scores at 4 a column need 48 columns.
  const Row rows[] = {
      {"one score", {7, 7}, {}, 7, 7, 1, 60, 60},
      {"far bounds stay out",
       {-10, 10},
       {rule(-9999, -100, tkill), rule(30, 9999, tfemph)},
       -10,
       30,
       1,
       1,
       41},
      {"wide spread", {-1000, 1000}, {}, -1000, 1000, 34, 1, 59},
      {"near bound widens", {0, 100}, {rule(-90, -80, tkill)}, -90, 100, 4, 1, 48},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    HistogramAxis axis = histogramAxis(row.scores, row.rules);
    EXPECT_EQ(axis.low, row.low);
    EXPECT_EQ(axis.high, row.high);
    EXPECT_EQ(axis.scoresPerColumn, row.perColumn);
    EXPECT_EQ(axis.columnsPerScore, row.perScore);
    EXPECT_EQ(axis.columns, row.columns);
    EXPECT_LE(axis.columns, kHistogramColumns);
  }
}

TEST(Histogram, PartlyCoveredColumnsAreShadedAndNoScoresGiveTheHeadingOnly) {
  // 4 points a column from -100: the column -100..-97 holds -100 (killed) and -99..-97.
  std::vector<std::string> lines = utf8(scoreHistogram({-100, 99}, {rule(-9999, -100, tkill)}));
  // Heading, eight rows, base line, labels and one rule make 12. The assertion stops the test here
  // if lines[11] does not exist.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "Scoreverteilung: 2 Mail(s), Score -100 bis 99, je Spalte 4 Punkte");
  // 200 scores at 4 a column give 50 columns: one shaded, 49 blank.
  EXPECT_EQ(lines[11], "KILL      ░" + std::string(49, ' ') + "  -9999 bis -100");
  // Without scores there is no axis to mark, so the rule gets no row either.
  EXPECT_EQ(utf8(scoreHistogram({}, {rule(0, 1, tkill)})),
            std::vector<std::string>{"Scoreverteilung: 0 Mail(s)"});
}

}  // namespace
}  // namespace tarvino
