// The rule records read from the score file and the action file. The readers append in file
// order; the buffer run changes only the run-time fields (matched, occurrences, hits).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/dates.h"

namespace tarvino {

enum tcmp { nequs, nequi, equs, ltequ, gtequ, lt, gt, equi, cnone };

// The operator tokens in search order (longer tokens before the ones they contain).
inline constexpr std::string_view kOperatorTokens[8] = {
    "!==", "!=", "==", "<=", ">=", "<", ">", "="};

struct FilterEntry {
  std::string header;   // upper-cased, trimmed, without COUNT; may be empty
  std::string pattern;  // as written after the token; upper-cased unless op is nequs or equs
  int32_t countLimit = 0;
  int32_t occurrences = 0;  // run-time
  tcmp op = cnone;
  bool isCount = false;
  bool matched = false;  // run-time
  unsigned line = 0;     // physical line in the score file, for the meaning checks
};

struct ScoreEntry {
  int32_t value = 0;
  PackedDate expires = kNoExpiry;
  bool orLinked = false;
  bool absolute = false;
  bool matched = false;  // run-time
  bool hasName = false;
  std::string name;  // "#n" or "#n: text" when hasName
  int32_t hits = 0;  // run-time
  std::vector<FilterEntry> filters;
  unsigned line = 0;  // physical line of the score line
};

struct ScoreGroup {
  std::vector<std::string> names;  // wildcard patterns, upper-cased and trimmed; may be empty
  bool negated = false;
  std::vector<ScoreEntry> scores;
  unsigned line = 0;  // physical line of the group header
};

enum taction { tkill, tmove, tfdel, tfhold, tfread, tfemph };

struct ActionRule {
  int32_t low = 0;
  int32_t high = 0;
  taction action = tkill;
  std::string target;  // MOVE only
  unsigned line = 0;    // physical line in the action file
};

struct RuleSet {
  std::vector<ScoreGroup> scoreGroups;
  std::vector<ActionRule> actionRules;
};

inline void releaseRules(RuleSet& rules) {
  rules.scoreGroups.clear();
  rules.actionRules.clear();
}

}  // namespace tarvino
