// The run from process start to exit: start-up, the main sequence and the end of the run.
#pragma once

#include "base/settings.h"

namespace tarvino {

// The whole program; returns only through the platform's exit.
[[noreturn]] void runProgram(Platform& sys);

// The line on the screen and in the log when the user breaks a run off.
inline constexpr std::string_view kBrokenOff = "Lauf abgebrochen";
// Ctrl+C or Ctrl+Break (the platform's break handler): removes the run's work files, cuts what
// the run appended to the Papierkorb off again, and says so on the screen and in the log. The
// buffer stays as it is.
void breakOff(Context& ctx);
// Start-up steps 1 to 26: banner, switches, INI file, XP's directories, first log line.
void runStartup(Context& ctx);
// Prints the usage text and ends the run with code 0.
[[noreturn]] void showUsage(const Context& ctx);
// The log's separator line; the lists are released by their owners.
void finishRun(Context& ctx);

}  // namespace tarvino
