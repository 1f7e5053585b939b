/*
 * Tests the switch table from both ends: typed texts go through findSwitch and are compared with
 * the expected entry and value, and the finished usage text is searched for the words and synopses
 * of the table.
 */
#include "driver/switches.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvino {
namespace {

TEST(Switches, FoundByWordAndValue) {
  struct Row {
    const char* rest;
    bool found;
    tswitch id;
    const char* value;
    bool hasValue;
  };
  const Row rows[] = {
      {"DEBUG", true, swDebug, "", false},
      {"DEBUGX", false, swDebug, "", false},
      {"H", true, swHelp, "", false},
      {"?", true, swHelp, "", false},
      {"HELP:", false, swHelp, "", false},
      {"INI:A.INI", true, swIni, "A.INI", true},
      {"INI:", true, swIni, "", true},
      {"INI", false, swIni, "", false},
      {"DRYRUN", true, swDryRun, "", false},
      {"DRYRUN:L.TXT", true, swDryRun, "L.TXT", true},
      {"DRYRUN:", true, swDryRun, "", true},
      {"DRYRUNX", false, swDryRun, "", false},
      {"COMPARE:N.SC", true, swCompare, "N.SC", true},
      {"WORKDIR:C:\\X", true, swWorkdir, "C:\\X", true},
      {"", false, swDebug, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rest);
    // Both outputs start with values the row does not expect, so a match that leaves one of them
    // unset fails the checks below.
    std::string_view value = "unset";
    bool hasValue = !row.hasValue;
    const SwitchSpec* spec = findSwitch(row.rest, &value, &hasValue);
    ASSERT_EQ(spec != nullptr, row.found);
    // Rows that name no switch end here, since findSwitch leaves the outputs alone for them.
    if (!spec) continue;
    EXPECT_EQ(spec->id, row.id);
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(hasValue, row.hasValue);
  }
}

// Every word of the table is named in the usage text, and every line fits 80 columns.
TEST(Switches, UsageNamesEveryWord) {
  std::vector<std::string> lines = usageLines();
  std::string text;
  for (const std::string& line : lines) {
    // Bytes equal columns here, because code page 437 has one byte for each character.
    EXPECT_LE(line.size(), 79u) << line;
    text += line + "\n";
  }
  for (const SwitchSpec& spec : switchTable()) {
    for (std::string_view word : spec.words) {
      if (word.empty()) break;
      // Words with a required value are looked for with their colon, as in "/INI:".
      std::string named = "/" + std::string(word) + (spec.value == SwitchValue::required ? ":" : "");
      EXPECT_NE(text.find(named), std::string::npos) << named;
    }
    EXPECT_NE(text.find(std::string(spec.synopsis)), std::string::npos) << spec.synopsis;
  }
}

}  // namespace
}  // namespace tarvino
