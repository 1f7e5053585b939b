#pragma once

#include <string_view>

#include "base/settings.h"
#include "rules/score_rules.h"

namespace tarvino {

// Reads programDir + actionFileName into rules.actionRules, or ends the run at the first
// faulty line.
void readActionFile(Context& ctx, RuleSet& rules);

// The action file's word for an action ("KILL", "MOVE", "FLAG_DEL", ...).
std::string_view actionWord(taction action);

}  // namespace tarvino
