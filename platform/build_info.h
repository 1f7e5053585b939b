// What differs between the builds, gathered in one record per build, so that a new build
// touches platform/ only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvino {

enum class LocationNotation { segmentOffset, address32 };  // SSSS:OOOO or eight hex digits

struct BuildInfo {
  std::string_view buildWord;   // banner, first log line
  std::string_view systemName;  // MAILER line of the report mail
  char separator;               // directory separator of paths
  // POSIX paths begin with "/": such an argument is a switch only when it names one.
  bool slashNeedsSwitchWord;
  LocationNotation notation;
  int countBits;  // width of a COUNT filter's limit and count (16 or 32)
  // Without an INI file beside the program, look in $TARVINO_HOME and the user's configuration
  // directory (an installed program shares its directory with others).
  bool searchesConfigHome = false;
  // The countdown counts timer ticks (18.2 per second) and idles between polls instead of
  // passing in whole seconds.
  bool countdownInTicks = false;
  // Where the system name is worked out at run time (DOS); null: the fixed systemName.
  std::string (*computedSystemName)() = nullptr;
  // Names from the command line keep their letter case (a case-sensitive file system): new
  // files get the name as typed, and paths are shown as they are on disk.
  bool keepsCase = false;
  // XP on this system is the host's Linux version: its own files and directories in lower
  // case (autoexec/, xpoint.cfg, openxp.cfg), file patterns matched as written, its log
  // directory in openxp.cfg, its default directory $XPHOME/.openxp/ or ~/.openxp/, and "~"
  // in a path of the INI file stands for the home directory.
  bool xpHostOnLinux = false;
};

// The system name for the MAILER line of this build.
inline std::string systemNameOf(const BuildInfo& build) {
  return build.computedSystemName ? build.computedSystemName() : std::string(build.systemName);
}

// The build this program was compiled for.
const BuildInfo& thisBuild();

// The German (English) text of a run-time error number; empty for numbers not in the table.
std::string runTimeErrorText(const BuildInfo& build, int code);

// First line of a run-time error report, including the trailing CR LF of the 32-bit form.
std::string runTimeErrorLine(const BuildInfo& build, int code, uint32_t address, bool exception,
                             uint32_t exceptionCode, uint32_t threadId);

// A code location as "Fehler bei " messages show it.
std::string locationText(const BuildInfo& build, uint32_t address);

}  // namespace tarvino
