#include "base/ini.h"

#include <gtest/gtest.h>

#include "base/text_file.h"
#include "tests/support/run_context.h"

namespace tarvino {
namespace {

TEST(Ini, LookUpRules) {
  // The order of these lines matters: KEY stands before the first header and is dropped, the first
  // Dup wins, and the last section is hidden by the first, whose upper-cased name is the same.
  const IniStore ini = iniFrom({
      "; Kommentar vor allem",
      "KEY=vor der ersten Sektion",
      "[Preferences]",
      "Sort=Zeit ; Kommentar",
      std::string("REPORT = /»Privat  "_cp),
      "Hash=abc#def",
      "Semi=abc;def#ghi",
      "  Padded  =  Wert mit Blanks  ",
      "Equals = A=B",
      "=WERT",
      "OhneGleich",
      "Leer=",
      "Dup=first",
      "dup=second",
      std::string("Größe=1"_cp),
      "",
      "[ USER ]",
      "PROZESSOR=486DX",
      "[USER]",
      "PROZESSOR=Pentium",
      "[PREFERENCES]",
      "Extra=never found",
  });
  struct Row {
    std::string section, key, value;
  };
  // iniValue trims and upper-cases both arguments and adds a bracket missing on either side.
  // Blanks inside the brackets stay, so "[ USER ]" and "USER" reach different sections.
  const Row rows[] = {
      {"PREFERENCES", "SORT", "Zeit"},
      {"[PREFERENCES]", "sort", "Zeit"},
      {"[preferences", "Sort", "Zeit"},
      {"  preferences] ", " SORT ", "Zeit"},
      {"PREFERENCES", "REPORT", std::string("/»Privat"_cp)},
      {"PREFERENCES", "HASH", "abc"},
      {"PREFERENCES", "SEMI", "abc"},
      {"PREFERENCES", "PADDED", "Wert mit Blanks"},
      {"PREFERENCES", "EQUALS", "A=B"},
      {"PREFERENCES", "", ""},
      {"PREFERENCES", "OHNEGLEICH", ""},
      {"PREFERENCES", "LEER", ""},
      {"PREFERENCES", "DUP", "first"},
      {"PREFERENCES", std::string("größe"_cp), "1"},
      {"PREFERENCES", std::string("GRÖßE"_cp), "1"},
      {"PREFERENCES", "KEY", ""},
      {"PREFERENCES", "EXTRA", ""},  // second section of that name is never searched
      {"USER", "PROZESSOR", "Pentium"},
      {"[ USER ]", "PROZESSOR", "486DX"},
      {"", "KEY", ""},
      {"MISSING", "SORT", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.section + " / " + row.key);
    EXPECT_EQ(iniValue(ini, row.section, row.key), row.value);
  }
  // Sections of the same name are stored one by one, not merged, so [PREFERENCES] counts twice.
  ASSERT_EQ(ini.sections.size(), 4u);
  for (const IniEntry& entry : ini.sections[0].entries) EXPECT_NE(entry.key, "");  // =WERT
  EXPECT_EQ(ini.sections[1].name, "[ USER ]");
}

TEST(Ini, SectionNamesMatchWithUmlautsInAnyCase) {
  const IniStore ini = iniFrom({std::string("[Einträge]"_cp), std::string("Schlüssel=Wert"_cp)});
  EXPECT_EQ(ini.sections[0].name, "[EINTRÄGE]"_cp);
  EXPECT_EQ(iniValue(ini, "einträge"_cp, "SCHLÜSSEL"_cp), "Wert");
  EXPECT_EQ(iniValue(ini, "EINTRÄGE"_cp, "schlüssel"_cp), "Wert");
}

TEST(Ini, AnIncompleteHeaderEndsTheSection) {
  struct Row {
    const char* label;
    std::vector<std::string> lines;
    const char* a;  // value of [S] A
    const char* b;  // value of [S] B
    const char* c;  // value of [T] C
  };
  // A line that begins with "[" or ends with "]" ends the section. If it is no full header, the
  // lines after it are skipped up to the next one, which loses B=2. "A=x]" meets the same test and
  // is lost itself. Comments are cut off before the test, so "[S] ; x" is still a header.
  const Row rows[] = {
      {"open bracket only", {"[S]", "A=1", "[broken", "B=2", "[T]", "C=3"}, "1", "", "3"},
      {"closing bracket only", {"[S]", "A=1", "broken]", "B=2", "[T]", "C=3"}, "1", "", "3"},
      {"value ending in ]", {"[S]", "A=x]", "B=2", "[T]", "C=3"}, "", "", "3"},
      {"header behind a comment", {"[S] ; x", "A=1", "B=2 # y", "[T]#", "C=3"}, "1", "2", "3"},
      {"no sections", {"A=1", "B=2"}, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const IniStore ini = iniFrom(row.lines);
    EXPECT_EQ(iniValue(ini, "S", "A"), row.a);
    EXPECT_EQ(iniValue(ini, "S", "B"), row.b);
    EXPECT_EQ(iniValue(ini, "T", "C"), row.c);
  }
}

TEST(Ini, ReleaseEmptiesTheStore) {
  IniStore ini = iniFrom({"[S]", "A=1"});
  releaseIni(ini);
  EXPECT_TRUE(ini.sections.empty());
  // An emptied store answers like one that lacks the section.
  EXPECT_EQ(iniValue(ini, "S", "A"), "");
}

// The file as read from disk: CR LF or LF line ends, a last line without line end, long lines.
TEST(Ini, FileLinesFromTheFake) {
  struct Row {
    const char* label;
    std::string text;
  };
  // The rows must give the same two values; a leftover carriage return or an unread last line
  // would show in TAKTFREQUENZ.
  const Row rows[] = {
      {"CR LF", "[USER]\r\nPROZESSOR=486\r\nTAKTFREQUENZ=33 MHz\r\n"},
      {"LF", "[USER]\nPROZESSOR=486\nTAKTFREQUENZ=33 MHz\n"},
      {"no line end at the end", "[USER]\r\nPROZESSOR=486\r\nTAKTFREQUENZ=33 MHz"},
      {"blank lines", "\r\n[USER]\r\n\r\n  \t\r\nPROZESSOR=486\r\nTAKTFREQUENZ=33 MHz\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeRun run;
    run.setFile("C:\\TARVINO\\TARVINO.INI", row.text);
    IniStore ini;
    loadIniLines(ini, readTextLines(run.ctx, "C:\\TARVINO\\TARVINO.INI"));
    EXPECT_EQ(iniValue(ini, "USER", "PROZESSOR"), "486");
    EXPECT_EQ(iniValue(ini, "USER", "TAKTFREQUENZ"), "33 MHz");
  }
}

TEST(Ini, LinesAreCutTo255Characters) {
  FakeRun run;
  std::string value(300, 'v');
  run.setFile("C:\\TARVINO\\TARVINO.INI", "[S]\r\nK=" + value + "\r\nL=" + value);
  IniStore ini;
  loadIniLines(ini, readTextLines(run.ctx, "C:\\TARVINO\\TARVINO.INI"));
  // The limit applies to the whole line: "K=" takes two of the 255 characters and leaves 253 for
  // the value. L repeats this for a last line without line end.
  EXPECT_EQ(iniValue(ini, "S", "K"), std::string(253, 'v'));
  EXPECT_EQ(iniValue(ini, "S", "L"), std::string(253, 'v'));
}

// A value saved as UTF-8 is taken in code page 437 where it can be, and noted either way; a
// comment is no value.
TEST(Ini, Utf8ValuesAreTakenInCodePage437AndNoted) {
  IniStore ini;
  std::vector<LineNote> notes;
  loadIniLines(ini,
               {"; Einstellungen f\xC3\xBCr Tarvino", "[PREFERENCES]", "REPORT=Spa\xC3\x9F ; \xC3\xA4",
                "SORT=ZEIT", "[USER]", "PROZESSOR=\xE2\x82\xAC-CPU"},
               &notes);
  EXPECT_EQ(iniValue(ini, "PREFERENCES", "REPORT"), "Spa\xE1");
  EXPECT_EQ(iniValue(ini, "USER", "PROZESSOR"), "\xE2\x82\xAC-CPU");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].line, 3u);
  EXPECT_EQ(notes[0].text, "UTF-8-Zeichen statt Codepage 437: \xE1 (als Codepage 437 gelesen)");
  EXPECT_EQ(notes[0].shown, "REPORT=Spa\xE1");
  EXPECT_EQ(notes[1].line, 6u);
  EXPECT_EQ(notes[1].text, "UTF-8-Zeichen statt Codepage 437: U+20AC");
}

}  // namespace
}  // namespace tarvino
