// The two maintenance modes: /CHECK and /EXPIRE.
#pragma once

#include "base/settings.h"

namespace tarvino {

// Confirms both rule files on the screen, in the log and in a report mail to AUTOEXEC.
void runSyntaxCheck(Context& ctx);
// Removes expired score entries from the score file; the old text becomes TARVINO$.BAK.
void cleanScoreFile(Context& ctx);

}  // namespace tarvino
