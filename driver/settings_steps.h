// Filling Settings from the INI store, the environment and XP's configuration, in the order
// the start-up calls them. Failures end the run through fatalExit with their codes.
#pragma once

#include "base/ini.h"
#include "base/settings.h"

namespace tarvino {

// [USER] PROZESSOR and TAKTFREQUENZ.
void readUserValues(Context& ctx, const IniStore& ini);
// [PREFERENCES] FEHLERREPORT and the board its report goes to (REPORT's, else /»Tarvino).
// Read before XP's directory, so that a fatal end from there on can be reported.
void readFailureReport(Context& ctx, const IniStore& ini);
// xpPath (XP-PATH, else XP, else on Linux the host's default directory when it holds
// autoexec/ and xpoint.cfg), the AUTOEXEC test and the report file's name in it, logDir from
// XPOINT.CFG (on Linux else from the host's openxp.cfg), taken relative to xpPath unless
// absolute (codes 1, 2, 3).
void resolveXpEnvironment(Context& ctx, const IniStore& ini);
// The [PREFERENCES] keys (code 6 only when memory is short for TRACEHEADER).
void readPreferences(Context& ctx, const IniStore& ini);
// [PREFERENCES] PAPIERKORB as a whole path: a relative name in the buffer's directory.
std::string trashPath(Context& ctx, const std::string& value);
// The [FILES] keys and the existence of both rule files (code 1).
void readFileNames(Context& ctx, const IniStore& ini);

// On Linux a path of the INI file written "~" or "~/..." begins in the home directory ($HOME);
// elsewhere, and for "~name", the path as written.
std::string expandHome(const Context& ctx, const std::string& path);
// The board of a REPORT value: one leading "/", then one "»" removed; an empty one is
// "Tarvino" with `traceMode`.
std::string reportBoard(std::string value, bool traceMode);

}  // namespace tarvino
