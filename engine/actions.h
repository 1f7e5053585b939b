// What the action rules do with a mail of a given score.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "rules/score_rules.h"

namespace tarvino {

inline constexpr int kFlagHold = 1, kFlagDelete = 2, kFlagRead = 4, kFlagEmphasise = 8;

struct MailActions {
  bool kill = false;
  bool move = false;
  std::string moveTarget;  // of the last applying MOVE rule
  int flags = 0;
};

struct ActionCounts {
  int64_t killed = 0, moved = 0, markedDelete = 0, markedHold = 0, markedRead = 0,
          markedEmphasise = 0;
};

// Every rule whose range holds the score takes effect.
MailActions decideActions(const std::vector<ActionRule>& rules, int32_t score);
// A killed mail counts as killed only.
void countActions(const MailActions& actions, ActionCounts& counts);

// decideActions with the decision for each score kept once it was made (a buffer holds few
// distinct scores). The rules must outlive it.
class ActionCache {
 public:
  explicit ActionCache(const std::vector<ActionRule>& rules) : rules_(rules) {}
  ActionCache(const ActionCache&) = delete;  // would keep pointing into the other's decisions
  ActionCache& operator=(const ActionCache&) = delete;
  const MailActions& decide(int32_t score);

 private:
  const std::vector<ActionRule>& rules_;
  std::unordered_map<int32_t, MailActions> decided_;
  // The decision asked for last: in the new buffer's order equal scores come together.
  const MailActions* last_ = nullptr;
  int32_t lastScore_ = 0;
};

}  // namespace tarvino
