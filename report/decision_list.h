// The texts of a trial run: the decision list (every mail in the new order with what would
// happen to it), and the comparison of two score files (only the mails that change).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/actions.h"
#include "rules/score_rules.h"

namespace tarvino {

// An entry that applied to a mail; `number` is its place among the stored entries of its
// score file (the n of its label).
struct AppliedEntry {
  const ScoreGroup* group = nullptr;
  const ScoreEntry* entry = nullptr;
  int number = 0;
};

struct TrialMail {
  uint32_t position = 0;  // 1: the first mail of the old buffer
  int32_t score = 0;
  MailActions actions;
  std::string sender, subject;
  std::vector<AppliedEntry> applied;     // in the order the scoring applied them
  std::vector<std::string> traceHeader;  // "NAME: value" of the TRACEHEADER lines
};

// "entsorgt", "verschoben nach " + board and the flags ("löschen", "halten", "gelesen",
// "hervorheben"), joined by ", "; "-" when nothing happens.
std::string actionText(const MailActions& actions);

// The width of a list written to a file.
inline constexpr size_t kListWidth = 79;

// A line broken into lines of at most `width` characters, at blanks where it can be (within a
// word longer than a line where not), never within the first `keep` characters; the lines
// after the first are indented by `indent`.
std::vector<std::string> wrappedLines(const std::string& line, size_t indent, size_t width,
                                      size_t keep = 0);

// The lines of one mail: position in the old buffer, score(s), action, sender and subject on
// one line where each fits its column and the line fits the width; otherwise position,
// score(s) and action first, and the sender and the subject in full on lines of their own,
// within the width.
std::vector<std::string> mailLines(uint32_t position, const std::string& scores,
                                   const std::string& action, const std::string& sender,
                                   const std::string& subject, size_t width);

// The decision list: heading, the lines of each mail in `order` with the entries that applied
// under it (with `trace` also the trace's header lines and entry blocks), the six counter
// lines and the picture of the scores; every mail's lines within `width`.
std::vector<std::string> decisionLines(const std::string& bufferName,
                                       const std::vector<TrialMail>& mails,
                                       const std::vector<uint32_t>& order,
                                       const std::vector<int32_t>& scores,
                                       const std::vector<ActionRule>& actions, bool trace,
                                       size_t width = kListWidth);

struct CompareCounts {
  int64_t changed = 0, newlyKilled = 0, noLongerKilled = 0, movedElsewhere = 0,
          flaggedDifferently = 0;
};

// The comparison: the mails (buffer order) whose score or action differs under the new score
// file, each with old and new score and action and the entries that make the difference; the
// summary line; the pictures of the old and the new scores.
std::vector<std::string> comparisonLines(const std::string& bufferName, const std::string& oldFile,
                                         const std::string& newFile,
                                         const std::vector<TrialMail>& before,
                                         const std::vector<TrialMail>& after,
                                         const std::vector<ActionRule>& actions,
                                         CompareCounts* counts, size_t width = kListWidth);

}  // namespace tarvino
