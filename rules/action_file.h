#pragma once

#include "base/settings.h"
#include "rules/score_rules.h"

namespace tarvino {

// Reads programDir + actionFileName into rules.actionRules, or ends the run at the first
// faulty line.
void readActionFile(Context& ctx, RuleSet& rules);

}  // namespace tarvino
