// The two maintenance modes: /CHECK and /EXPIRE.
#pragma once

#include "base/settings.h"
#include "rules/score_rules.h"

namespace tarvino {

// Confirms both rule files on the screen, in the log and in a report mail to AUTOEXEC, with the
// meaning checks of the rules, whose warnings also go into the report.
void runSyntaxCheck(Context& ctx, const RuleSet& rules);
// Removes expired score entries from the score file; the old text becomes TARVINO$.BAK.
void cleanScoreFile(Context& ctx);

}  // namespace tarvino
