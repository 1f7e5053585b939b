// Filling Settings from the INI store, the environment and XP's configuration, in the order
// the start-up calls them. Failures end the run through fatalExit with their codes.
#pragma once

#include "base/ini.h"
#include "base/settings.h"

namespace tarvino {

// [USER] PROZESSOR and TAKTFREQUENZ.
void readUserValues(Context& ctx, const IniStore& ini);
// xpPath, the AUTOEXEC test, logDir from XPOINT.CFG (codes 1, 2, 3).
void resolveXpEnvironment(Context& ctx, const IniStore& ini);
// The [PREFERENCES] keys (code 6 only when memory is short for TRACEHEADER).
void readPreferences(Context& ctx, const IniStore& ini);
// [PREFERENCES] PAPIERKORB as a whole path: a relative name in the buffer's directory.
std::string trashPath(Context& ctx, const std::string& value);
// The [FILES] keys and the existence of both rule files (code 1).
void readFileNames(Context& ctx, const IniStore& ini);

}  // namespace tarvino
