// The trace of a fatal end that nobody watched: XP runs the program as its input filter, often
// in a timed netcall, ignores its exit code and imports the buffer unscored.
#pragma once

#include <string_view>

#include "base/fatal.h"

namespace tarvino {

// With FEHLERREPORT, in a buffer run (not a trial run) once XP's directory is known: the
// message, the rule line to blame and "Puffer unbearbeitet" go to the log (with the run's
// first line if it was not written yet, and its separator) and as a report mail into XP's
// AUTOEXEC directory; the screen says where the mail went. Not for code 17 (another run at
// work logs itself and may be writing the drop file). Never ends the run itself, and does
// nothing when a report of this run's end is already under way.
void reportFailure(const Context& ctx, texit code, std::string_view message);

}  // namespace tarvino
