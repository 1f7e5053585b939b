// Where the program looks for its INI file. Beside the program first (the program lives in a
// directory of its own with its INI and rule files); builds for systems where a program is
// installed into a shared directory then try the directory named by TARVINO_HOME and the
// user's configuration directory. The directory that holds the INI file also holds the rule
// files.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarvino {

// The environment variable that names a directory with the INI and rule files.
inline constexpr const char* kHomeVariable = "TARVINO_HOME";

struct IniSearch {
  std::string dir;                  // the directory of the INI file; the program's when none
  bool found = false;               // an INI file exists in `dir`
  std::vector<std::string> others;  // the directories tried after the program's, in order
  bool searchedFurther = false;     // the program's directory was not the only one tried
  bool homeVariableSet = false;     // TARVINO_HOME named a directory
};

// Looks for `iniName` in `programDir` and, with `searchFurther`, in $TARVINO_HOME, then in
// $XDG_CONFIG_HOME/tarvino/ (an unset or relative XDG_CONFIG_HOME means $HOME/.config). Every
// directory ends with the build's separator. Only existence tests and the environment are used.
IniSearch findIniDirectory(Platform& sys, const std::string& programDir, const std::string& iniName,
                           bool searchFurther);

// The line shown after the message about a missing INI file, naming the other directories that
// were tried (an unset TARVINO_HOME is named as such); empty when the file was found or only the
// program's directory was tried.
std::string otherPlacesLine(const IniSearch& search);

}  // namespace tarvino
