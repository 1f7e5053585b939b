/*
 * Checks where findIniDirectory looks for TARVINO.INI and what otherPlacesLine makes of the
 * result. The order is the program's directory, TARVINO_HOME, then tarvino under XDG_CONFIG_HOME
 * or, without a usable one, under HOME/.config. Table rows give an environment and the INI files
 * planted in the fake system; the search result then goes to otherPlacesLine, so the two are
 * checked as a pair. A second test turns the wider search off through the last argument.
 */
#include "driver/ini_search.h"

#include <gtest/gtest.h>

#include <cctype>

#include "tests/support/fake_platform.h"

namespace tarvino {
namespace {

// The fake system with POSIX paths.
class PosixFake : public FakePlatform {
 public:
  const BuildInfo& build() const override { return info_; }

 private:
  BuildInfo info_{"Test", "TestOS", '/', true, LocationNotation::address32, 32, true};
};

// Ends with a separator, as the directories the search returns do, so a file name can be appended
// directly.
constexpr const char* kProgramDir = "/usr/bin/";

TEST(IniSearch, PlacesInOrder) {
  struct Row {
    const char* label;
    std::map<std::string, std::string> env;
    std::vector<std::string> iniFiles;
    const char* dir;  // where the INI is taken from; nullptr: not found
    // Places tried besides the program's directory, in order; a hit among them is the last entry,
    // and a hit beside the program leaves the list empty.
    std::vector<std::string> others;
    // Empty when the INI was found, even if others holds entries.
    const char* line;
  };
  const Row rows[] = {
      {"beside the program",
       {{"TARVINO_HOME", "/srv/t"}, {"HOME", "/home/u"}},
       {"/usr/bin/TARVINO.INI", "/srv/t/TARVINO.INI"},
       "/usr/bin/",
       {},
       ""},
      {"TARVINO_HOME before the configuration directory",
       {{"TARVINO_HOME", "/srv/t"}, {"HOME", "/home/u"}},
       {"/srv/t/TARVINO.INI", "/home/u/.config/tarvino/TARVINO.INI"},
       "/srv/t/",
       {"/srv/t/"},
       ""},
      {"TARVINO_HOME with its separator",
       {{"TARVINO_HOME", "/srv/t/"}},
       {"/srv/t/TARVINO.INI"},
       "/srv/t/",
       {"/srv/t/"},
       ""},
      {"XDG_CONFIG_HOME",
       {{"TARVINO_HOME", "/srv/t"}, {"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}},
       {"/cfg/tarvino/TARVINO.INI", "/home/u/.config/tarvino/TARVINO.INI"},
       "/cfg/tarvino/",
       {"/srv/t/", "/cfg/tarvino/"},
       ""},
      {"HOME/.config without XDG_CONFIG_HOME",
       {{"HOME", "/home/u/"}},
       {"/home/u/.config/tarvino/TARVINO.INI"},
       "/home/u/.config/tarvino/",
       {"/home/u/.config/tarvino/"},
       ""},
      {"a relative XDG_CONFIG_HOME counts as unset",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}},
       {"/h/.config/tarvino/TARVINO.INI", "cfg/tarvino/TARVINO.INI"},
       "/h/.config/tarvino/",
       {"/h/.config/tarvino/"},
       ""},
      {"nowhere",
       {{"TARVINO_HOME", "/srv/t"}, {"HOME", "/home/u"}},
       {},
       nullptr,
       {"/srv/t/", "/home/u/.config/tarvino/"},
       "Auch gesucht in: /srv/t/, /home/u/.config/tarvino/"},
      {"nowhere, variable unset",
       {{"HOME", "/home/u"}},
       {},
       nullptr,
       {"/home/u/.config/tarvino/"},
       "Auch gesucht in: $TARVINO_HOME (nicht gesetzt), /home/u/.config/tarvino/"},
      {"nowhere, no environment at all",
       {},
       {},
       nullptr,
       {},
       "Auch gesucht in: $TARVINO_HOME (nicht gesetzt)"},
      {"TARVINO_HOME naming the program's directory is tried once",
       {{"TARVINO_HOME", "/usr/bin"}, {"XDG_CONFIG_HOME", "/usr"}},
       {},
       nullptr,
       {"/usr/tarvino/"},
       "Auch gesucht in: /usr/tarvino/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    PosixFake sys;
    sys.env = row.env;
    for (std::string file : row.iniFiles) {
      // toupper needs an unsigned char value; a negative char would be undefined behaviour.
      for (char& c : file) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      sys.files[file] = "";  // the fake's file names are upper-cased keys
    }
    IniSearch search = findIniDirectory(sys, kProgramDir, "TARVINO.INI", true);
    EXPECT_EQ(search.found, row.dir != nullptr);
    // A failed search still returns the program's directory, so dir has a value in both cases.
    EXPECT_EQ(search.dir, row.dir ? row.dir : kProgramDir);
    EXPECT_EQ(search.others, row.others);
    EXPECT_EQ(otherPlacesLine(search), row.line);
  }
}

TEST(IniSearch, OnlyBesideTheProgramWhereTheBuildSaysSo) {
  PosixFake sys;
  sys.env = {{"TARVINO_HOME", "/srv/t"}};
  // The INI is there to be found through TARVINO_HOME, so the failure below comes from the last
  // argument and not from a missing file.
  sys.files["/SRV/T/TARVINO.INI"] = "";
  IniSearch search = findIniDirectory(sys, kProgramDir, "TARVINO.INI", false);
  EXPECT_FALSE(search.found);
  EXPECT_EQ(search.dir, kProgramDir);
  EXPECT_TRUE(search.others.empty());
  EXPECT_EQ(otherPlacesLine(search), "");
}

}  // namespace
}  // namespace tarvino
