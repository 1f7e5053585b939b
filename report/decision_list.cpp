#include "report/decision_list.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/text.h"
#include "report/histogram.h"
#include "report/statistics.h"
#include "report/trace.h"

namespace tarvino {

namespace {

// The headings are padded with the same width constants as the mail lines, so a change here moves
// both together.
constexpr size_t kActionWidth = 22;
constexpr size_t kSenderWidth = 20;
// Seven blanks, five for the points and two of gap make 14, so trace lines start under the label
// of an entry line.
const std::string kIndent(14, ' ');

std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Text that is too long comes back whole: the column then shifts, but no digit is lost.
std::string rightAligned(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

std::string withoutTrailingBlanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// An absolute entry of 50 gives "=50", a relative one "+50" or "-50". The minus sign comes from
// the number itself, and a relative 0 reads "+0".
std::string points(const ScoreEntry& entry) {
  if (entry.absolute) return "=" + std::to_string(entry.value);
  return (entry.value >= 0 ? "+" : "") + std::to_string(entry.value);
}

std::string label(const AppliedEntry& applied) {
  return applied.entry->hasName ? applied.entry->name : "#" + std::to_string(applied.number);
}

// What an entry does, whatever file it stands in and whatever its label: two entries with the
// same key apply to the same mails with the same points.
using EntryKey = std::tuple<std::vector<std::string>, bool, int32_t, bool, bool,
                            std::vector<std::tuple<bool, std::string, int, std::string>>>;
// The entry's name and number stay out of the key, so an entry that was only renamed or renumbered
// still matches. A count filter puts its limit as text where other filters put their pattern;
// isCount in the same tuple keeps a limit of 5 apart from the pattern "5".
EntryKey keyOf(const AppliedEntry& applied) {
  std::vector<std::tuple<bool, std::string, int, std::string>> filters;
  for (const FilterEntry& f : applied.entry->filters)
    filters.emplace_back(f.isCount, f.header, static_cast<int>(f.op),
                         f.isCount ? std::to_string(f.countLimit) : f.pattern);
  // Sorted so that the order in which the filters were written makes no difference. The group's
  // names are not sorted, so the same names in another order give another key.
  std::sort(filters.begin(), filters.end());
  return {applied.group->names,    applied.group->negated,  applied.entry->value,
          applied.entry->orLinked, applied.entry->absolute, filters};
}

bool sameActions(const MailActions& a, const MailActions& b) {
  return a.kill == b.kill && a.move == b.move && a.moveTarget == b.moveTarget && a.flags == b.flags;
}

}  // namespace

std::string actionText(const MailActions& actions) {
  // Killing hides everything else: a killed mail that also has a target and flags still reads just
  // "entsorgt".
  if (actions.kill) return "entsorgt";
  std::vector<std::string> parts;
  if (actions.move) parts.push_back("verschoben nach " + actions.moveTarget);
  // The flags are bits and can be combined; they are always worded in this order, whatever order
  // they were set in.
  if (actions.flags & kFlagDelete) parts.push_back(std::string("löschen"_cp));
  if (actions.flags & kFlagHold) parts.push_back("halten");
  if (actions.flags & kFlagRead) parts.push_back("gelesen");
  if (actions.flags & kFlagEmphasise) parts.push_back("hervorheben");
  if (parts.empty()) return "-";
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text;
}

std::vector<std::string> wrappedLines(const std::string& line, size_t indent, size_t width,
                                      size_t keep) {
  std::vector<std::string> out;
  std::string rest = withoutTrailingBlanks(line);
  std::string head;
  // Even a very narrow console gets some text on each line.
  const size_t room = std::max<size_t>(width, indent + 20);
  while (head.size() + rest.size() > room) {
    const size_t fits = room - head.size();
    size_t cut = rest.rfind(' ', fits);
    // Blanks among the leading ones, or within the first `keep` characters, are no place to
    // break.
    size_t start = rest.find_first_not_of(' ');
    if (out.empty() && start != std::string::npos) start = std::max(start, keep);
    if (cut == std::string::npos || start == std::string::npos || cut <= start) cut = fits;
    out.push_back(withoutTrailingBlanks(head + rest.substr(0, cut)));
    size_t next = rest.find_first_not_of(' ', cut);
    rest = next == std::string::npos ? std::string() : rest.substr(next);
    head.assign(indent, ' ');
    if (rest.empty()) return out;
  }
  out.push_back(head + rest);
  return out;
}

std::vector<std::string> mailLines(uint32_t position, const std::string& scores,
                                   const std::string& action, const std::string& sender,
                                   const std::string& subject, size_t width) {
  // The comparison has no action column: its two actions follow on lines of their own.
  const std::string head = longToText(position, 5) + "  " + scores;
  std::string line = head + (action.empty() ? std::string() : "  " + padded(action, kActionWidth));
  line += "  " + padded(sender, kSenderWidth) + "  " + subject;
  line = withoutTrailingBlanks(line);
  if (action.size() <= kActionWidth && sender.size() <= kSenderWidth && line.size() <= width)
    return {line};
  std::vector<std::string> out =
      wrappedLines(action.empty() ? head : head + "  " + action, kIndent.size(), width);
  for (const std::string& part :
       {kIndent + "Absender: " + sender, kIndent + "Betreff:  " + subject})
    for (std::string& piece : wrappedLines(part, kIndent.size() + 10, width, kIndent.size() + 10))
      out.push_back(std::move(piece));
  return out;
}

std::vector<std::string> decisionLines(const std::string& bufferName,
                                       const std::vector<TrialMail>& mails,
                                       const std::vector<uint32_t>& order,
                                       const std::vector<int32_t>& scores,
                                       const std::vector<ActionRule>& actions, bool trace,
                                       size_t width) {
  std::vector<std::string> lines;
  lines.push_back(shortText("Entscheidungsliste für Puffer "_cp + bufferName +
                            " (Probelauf, nichts wird verändert)"_cp));
  lines.push_back("");
  // A console too narrow for the sender and subject columns shows them on lines of their own
  // only, and the heading without them.
  const std::string heading = withoutTrailingBlanks("  Nr.  Score  " + padded("Aktion", kActionWidth) +
                                                    "  " + padded("Absender", kSenderWidth) +
                                                    "  Betreff");
  lines.push_back(heading.size() <= width ? heading : std::string("  Nr.  Score  Aktion"));
  ActionCounts counts;
  for (uint32_t index : order) {
    const TrialMail& mail = mails[index];
    countActions(mail.actions, counts);
    auto add = [&](const std::vector<std::string>& more) {
      lines.insert(lines.end(), more.begin(), more.end());
    };
    add(mailLines(mail.position, longToText(mail.score, 5), actionText(mail.actions), mail.sender,
                  mail.subject, width));
    for (const AppliedEntry& applied : mail.applied)
      add(wrappedLines(std::string(7, ' ') + rightAligned(points(*applied.entry), 5) + "  " +
                           label(applied),
                       kIndent.size(), width));
    if (trace && !mail.applied.empty()) {
      for (const std::string& header : mail.traceHeader)
        add(wrappedLines(kIndent + header, kIndent.size() + 2, width));
      for (const AppliedEntry& applied : mail.applied)
        for (const std::string& line : traceEntryLines(*applied.group, *applied.entry))
          add(wrappedLines(kIndent + line, kIndent.size() + 2, width));
    }
  }
  lines.push_back("");
  for (const std::string& line : counterLines(counts)) lines.push_back(line);
  lines.push_back("");
  for (const std::string& line : scoreHistogram(scores, actions)) lines.push_back(line);
  return lines;
}

std::vector<std::string> comparisonLines(const std::string& bufferName, const std::string& oldFile,
                                         const std::string& newFile,
                                         const std::vector<TrialMail>& before,
                                         const std::vector<TrialMail>& after,
                                         const std::vector<ActionRule>& actions,
                                         CompareCounts* counts, size_t width) {
  *counts = CompareCounts();
  std::vector<std::string> lines, body;
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    const TrialMail& a = before[i];
    const TrialMail& b = after[i];
    if (a.score == b.score && sameActions(a.actions, b.actions)) continue;
    ++counts->changed;
    if (!a.actions.kill && b.actions.kill) ++counts->newlyKilled;
    if (a.actions.kill && !b.actions.kill) ++counts->noLongerKilled;
    if (!a.actions.kill && !b.actions.kill) {
      if (a.actions.move != b.actions.move || a.actions.moveTarget != b.actions.moveTarget)
        ++counts->movedElsewhere;
      if (a.actions.flags != b.actions.flags) ++counts->flaggedDifferently;
    }
    auto add = [&](const std::vector<std::string>& more) {
      body.insert(body.end(), more.begin(), more.end());
    };
    add(mailLines(a.position, longToText(a.score, 5) + "  " + longToText(b.score, 5), "", a.sender,
                  a.subject, width));
    add(wrappedLines(std::string(7, ' ') + "alt: " + actionText(a.actions), 12, width));
    add(wrappedLines(std::string(7, ' ') + "neu: " + actionText(b.actions), 12, width));
    std::multiset<EntryKey> oldKeys, newKeys;
    for (const AppliedEntry& e : a.applied) oldKeys.insert(keyOf(e));
    for (const AppliedEntry& e : b.applied) newKeys.insert(keyOf(e));
    for (const AppliedEntry& e : a.applied)
      if (!newKeys.count(keyOf(e)))
        add(wrappedLines(std::string(7, ' ') + "nur alt" + rightAligned(points(*e.entry), 6) +
                             "  " + label(e),
                         kIndent.size() + 2, width));
    for (const AppliedEntry& e : b.applied)
      if (!oldKeys.count(keyOf(e)))
        add(wrappedLines(std::string(7, ' ') + "nur neu" + rightAligned(points(*e.entry), 6) +
                             "  " + label(e),
                         kIndent.size() + 2, width));
  }
  lines.push_back(shortText("Vergleich für Puffer "_cp + bufferName +
                            " (Probelauf, nichts wird verändert)"_cp));
  lines.push_back(shortText("alt: " + oldFile));
  lines.push_back(shortText("neu: " + newFile));
  lines.push_back("");
  lines.push_back(withoutTrailingBlanks("  Nr.    alt    neu  " + padded("Absender", kSenderWidth) +
                                        "  Betreff"));
  for (std::string& line : body) lines.push_back(std::move(line));
  lines.push_back("");
  lines.push_back(std::to_string(counts->changed) + " von " + std::to_string(before.size()) +
                  " Mail(s) anders: " + std::to_string(counts->newlyKilled) + " neu entsorgt, " +
                  std::to_string(counts->noLongerKilled) + " nicht mehr entsorgt, " +
                  std::to_string(counts->movedElsewhere) + " anders verschoben, " +
                  std::to_string(counts->flaggedDifferently) + " anders markiert");
  std::vector<int32_t> oldScores, newScores;
  for (const TrialMail& m : before) oldScores.push_back(m.score);
  for (const TrialMail& m : after) newScores.push_back(m.score);
  lines.push_back("");
  lines.push_back("alt:");
  for (const std::string& line : scoreHistogram(oldScores, actions)) lines.push_back(line);
  lines.push_back("");
  lines.push_back("neu:");
  for (const std::string& line : scoreHistogram(newScores, actions)) lines.push_back(line);
  return lines;
}

}  // namespace tarvino
