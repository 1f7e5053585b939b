// The two maintenance modes: /CHECK and /EXPIRE.
#pragma once

#include <string>
#include <string_view>

#include "base/settings.h"
#include "rules/score_rules.h"

namespace tarvino {

// Confirms both rule files on the screen, in the log and in a report mail to AUTOEXEC, with the
// meaning checks of the rules, whose warnings also go into the report.
void runSyntaxCheck(Context& ctx, const RuleSet& rules);

// The score file's text without its expired entries, every other byte as it was (line ends,
// long lines, a byte order mark). An expired entry goes with its NAME and filter lines, the
// comment and blank lines between them, and its own comment: the comment lines directly above
// its score line. Other comment lines belong to the entry or group line they stand before and
// stay. A blank line that separated the entry from what stood before goes with it where a
// blank line follows it, so that the file keeps one blank line there. `expired` counts the
// entries removed.
std::string cleanedScoreText(std::string_view text, PackedDate today, int* expired);

// Removes expired score entries from the score file; the old text becomes TARVINO$.BAK in the
// program's directory. A file without expired entries is left alone, and so is its backup.
void cleanScoreFile(Context& ctx);

}  // namespace tarvino
