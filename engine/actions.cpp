/*
 * Turns a score into the combined effect of the action rules and adds that effect to the run's
 * counters. decideActions goes through the rules in list order and lets their effects add up.
 */
#include "engine/actions.h"

namespace tarvino {

MailActions decideActions(const std::vector<ActionRule>& rules, int32_t score) {
  MailActions result;
  for (const ActionRule& rule : rules) {
    if (score < rule.low || score > rule.high) continue;
    switch (rule.action) {
      case tkill:
        result.kill = true;
        break;
      case tmove:
        result.move = true;
        // A later MOVE in range replaces the target, so the order of the rules matters here.
        result.moveTarget = rule.target;
        break;
      case tfhold:
        result.flags |= kFlagHold;
        break;
      case tfdel:
        result.flags |= kFlagDelete;
        break;
      case tfread:
        result.flags |= kFlagRead;
        break;
      case tfemph:
        result.flags |= kFlagEmphasise;
        break;
    }
  }
  return result;
}

void countActions(const MailActions& actions, ActionCounts& counts) {
  if (actions.kill) {
    ++counts.killed;
    return;
  }
  if (actions.flags & kFlagHold) ++counts.markedHold;
  if (actions.flags & kFlagDelete) ++counts.markedDelete;
  if (actions.flags & kFlagRead) ++counts.markedRead;
  if (actions.flags & kFlagEmphasise) ++counts.markedEmphasise;
  if (actions.move) ++counts.moved;
}

const MailActions& ActionCache::decide(int32_t score) {
  // Repeats of the last score skip even the hash lookup.
  if (last_ && lastScore_ == score) return *last_;
  auto found = decided_.find(score);
  if (found == decided_.end()) found = decided_.emplace(score, decideActions(rules_, score)).first;
  // The pointer survives later insertions, because unordered_map does not move its elements when
  // it grows.
  last_ = &found->second;
  lastScore_ = score;
  return *last_;
}

}  // namespace tarvino
