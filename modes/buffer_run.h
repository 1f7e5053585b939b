// The buffer run: score every mail, order them, apply the actions, write the new buffer and
// put it in the old one's place.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/settings.h"
#include "rules/score_rules.h"

namespace tarvino {

// One mail of the buffer as the first pass scored it.
struct MailItem {
  int64_t offset = 0;  // first header byte
  int32_t score = 0;
};

// What the first pass found: every mail in buffer order with its score, and the order of the
// new buffer. What happens to a mail is decideActions(rules.actionRules, score).
struct ScoredBuffer {
  std::deque<MailItem> mails;
  std::vector<uint32_t> order;  // indices into mails, first mail of the new buffer first
};

// The whole run: first pass, trace report, second pass, statistics, replacement.
void scoreBuffer(Context& ctx, RuleSet& rules);
// The first pass alone, with its screen lines and error ends (no trace): frames, scores and
// orders every mail of the buffer; the hits are counted in the rules. Nothing is written.
ScoredBuffer scoreMails(Context& ctx, RuleSet& rules);

}  // namespace tarvino
