/*
 * Finds the directory of the INI file by testing a short list of places in order, the first hit
 * winning, and words the message about the places tried. The search fills an IniSearch, which
 * otherPlacesLine later reads; when nothing is found, its directory stays the program's.
 */
#include "driver/ini_search.h"

#include "base/text.h"

namespace tarvino {

namespace {

// An empty directory stays empty; adding a separator would turn it into the root.
std::string withSeparator(std::string dir, char sep) {
  if (!dir.empty() && dir.back() != sep && dir.back() != '/') dir += sep;
  return dir;
}

}  // namespace

IniSearch findIniDirectory(Platform& sys, const std::string& programDir, const std::string& iniName,
                           bool searchFurther) {
  IniSearch search;
  search.dir = programDir;
  search.found = sys.fileExists(programDir + iniName);
  if (search.found || !searchFurther) return search;

  search.searchedFurther = true;
  char sep = sys.build().separator;
  std::vector<std::string> candidates;
  std::string home = sys.environment(kHomeVariable);
  search.homeVariableSet = !home.empty();
  if (!home.empty()) candidates.push_back(withSeparator(home, sep));
  std::string config = sys.environment("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is to be ignored, as if it were unset.
  if (config.empty() || config[0] != '/') {
    std::string userHome = sys.environment("HOME");
    config = userHome.empty() ? "" : withSeparator(userHome, sep) + ".config";
  }
  if (!config.empty()) candidates.push_back(withSeparator(config, sep) + "tarvino" + sep);

  for (const std::string& dir : candidates) {
    // Duplicates are skipped by plain text comparison, so two spellings of one directory count as
    // two places.
    if (dir == programDir) continue;
    bool known = false;
    for (const std::string& other : search.others) known = known || other == dir;
    if (known) continue;
    search.others.push_back(dir);
    if (sys.fileExists(dir + iniName)) {
      search.dir = dir;
      search.found = true;
      return search;
    }
  }
  return search;
}

std::string otherPlacesLine(const IniSearch& search) {
  if (search.found || !search.searchedFurther) return {};
  std::string line = "Auch gesucht in: ";
  if (!search.homeVariableSet) line += "$" + std::string(kHomeVariable) + " (nicht gesetzt)";
  // The first directory needs a comma only when the note about the unset variable stands before
  // it.
  for (size_t i = 0; i < search.others.size(); ++i)
    line += (i > 0 || !search.homeVariableSet ? ", " : "") + search.others[i];
  return shortText(line);
}

}  // namespace tarvino
