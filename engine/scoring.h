// Scoring a mail against the score groups through its EMP lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules/score_rules.h"

namespace tarvino {

// One header line of a mail as the scoring sees it: the name with a-z turned into A-Z, the
// value trimmed (both at most 1024 characters), and the value with a-z turned into A-Z.
struct HeaderLine {
  std::string name;
  std::string value;
  std::string folded;
};
using MailHeader = std::vector<HeaderLine>;

// Told about every applied score entry, right before its value is applied.
class ScoreObserver {
 public:
  virtual ~ScoreObserver() = default;
  virtual void applied(const ScoreGroup& group, const ScoreEntry& entry) = 0;
};

// "*" any run of characters (shortest first), "?" one character. At the end of the text only
// an empty rest or a single "*" matches, so a trailing "**" needs one more character.
// Case-insensitive compares fold a-z only.
bool matchWildcard(std::string_view pattern, std::string_view text, bool caseSensitive);
// The same with both texts already folded where needed.
bool matchFolded(std::string_view pattern, std::string_view text);

bool testFilter(tcmp op, std::string_view value, std::string_view foldedValue,
                std::string_view pattern);
bool testCount(tcmp op, int32_t occurrences, int32_t countLimit);

// The mail's total; counts hits and reports applied entries to the observer (may be null).
int32_t scoreMail(std::vector<ScoreGroup>& groups, const MailHeader& header,
                  ScoreObserver* observer);

}  // namespace tarvino
