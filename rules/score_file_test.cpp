#include "rules/score_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/run_context.h"

namespace tarvino {
namespace {

// Puts the line end behind the last line too; files without one are written out directly in the
// tests.
std::string joined(const std::vector<std::string>& lines, const char* end = "\r\n") {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

// One line per group, entry and filter, so a table can state the whole result.
std::string dump(const RuleSet& rules) {
  // Indexed by filter.op, so the order must match the values of tcmp.
  static constexpr const char* kOps[] = {"nequs", "nequi", "equs", "ltequ",
                                         "gtequ", "lt",    "gt",   "equi"};
  std::string out;
  for (const ScoreGroup& group : rules.scoreGroups) {
    out += group.negated ? "G !" : "G ";
    // The "|" makes empty names visible: "[de.*,,at.*]" is dumped as "DE.*||AT.*".
    for (size_t i = 0; i < group.names.size(); ++i) out += (i ? "|" : "") + group.names[i];
    out += "\n";
    for (const ScoreEntry& entry : group.scores) {
      out += " S " + std::to_string(entry.value);
      if (entry.orLinked) out += " or";
      if (entry.absolute) out += " abs";
      // An entry without an expiry date shows none, so a missing "exp" in an expected text is
      // itself a check.
      if (entry.expires != kNoExpiry)
        out += " exp " + std::to_string(yearOf(entry.expires)) + "-" +
               std::to_string(monthOf(entry.expires)) + "-" + std::to_string(dayOf(entry.expires));
      if (entry.hasName) out += " [" + entry.name + "]";
      out += "\n";
      for (const FilterEntry& filter : entry.filters) {
        out += "  F ";
        if (filter.isCount) out += "count ";
        out += filter.header + " " + kOps[filter.op] + " '" + filter.pattern + "'";
        if (filter.isCount) out += " " + std::to_string(filter.countLimit);
        out += "\n";
      }
    }
  }
  return out;
}

// read() adds to `rules` and the fake console and log keep growing, so a test that reads several
// files has to reset whatever it compares.
class ScoreFile : public testing::Test {
 protected:
  // One Return for the prompt after an error. Tests that expect several errors set it again before
  // each read.
  ScoreFile() { run.sys.keys = {13}; }
  void write(const std::string& text) { run.setFile(FakeRun::kScoreFile, text); }
  // Reads the file; the exit code, or -1 when the reader returned.
  int read() {
    // A fatal exit is thrown as ProcessExit by the simulated system; -1 cannot be confused with
    // the exit codes expected here.
    try {
      readScoreFile(run.ctx, rules);
    } catch (const ProcessExit& exit) {
      return exit.code;
    }
    return -1;
  }
  FakeRun run;
  RuleSet rules;
};

TEST_F(ScoreFile, Errors) {
  struct Row {
    std::vector<std::string> lines;
    int code;
    std::string piece;
    unsigned line;  // physical line number shown
    std::string shown;
  };
  const std::string noGroup = ": keine Gruppe.";
  const std::string noOpen = ": keine Gruppe, '[' erwartet.";
  const std::string noClose = ": keine Gruppe, ']' erwartet.";
  const std::string noScore = ": kein Score.";
  const std::string noNumber = ": kein Score, Zahl erwartet";
  const std::string noFilter = ": kein Filtereintrag.";
  const std::string noCount = ": COUNT: Zahl erwartet.";
  const std::string noName = ": Name ohne vorheriges SCORE.";
  const std::string noDate = ": expires: kein Datum.";
  const std::string badDate = std::string(": expires: Datum ungültig."_cp);
  const Row rows[] = {
      {{"SCORE 10"}, 7, noOpen, 1, "SCORE 10"},
      {{"; Kommentar", "", "  \tBET=x"}, 7, noOpen, 3, "  \tBET=x"},
      {{"["}, 7, noGroup, 1, "["},
      {{"[  ]"}, 7, noGroup, 1, "[  ]"},
      {{"[!]"}, 7, noGroup, 1, "[!]"},
      {{"[ ! ]"}, 7, noGroup, 1, "[ ! ]"},
      {{"[de.*"}, 7, noClose, 1, "[de.*"},
      {{"[de.*] x"}, 7, noClose, 1, "[de.*] x"},
      {{"[a]", "SCORE 1", "  [b"}, 7, noClose, 3, "  [b"},
      {{"[a]", "NAME x"}, 8, noScore, 2, "NAME x"},
      {{"[a]", "BET=x"}, 8, noScore, 2, "BET=x"},
      {{"[a]", "AND\tSCORE 10"}, 8, noScore, 2, "AND\tSCORE 10"},
      {{"[a]", "AND NAME x"}, 8, noScore, 2, "AND NAME x"},
      {{"[a]", "OR 10"}, 8, noScore, 2, "OR 10"},
      {{"[a]", "[b]", "NAME x"}, 8, noScore, 3, "NAME x"},
      {{"[a]", "SCORE"}, 8, noNumber, 2, "SCORE"},
      {{"[a]", "SCORE 10 ="}, 8, noNumber, 2, "SCORE 10 ="},
      {{"[a]", "SCORE ten"}, 8, noNumber, 2, "SCORE ten"},
      {{"[a]", "SCORE 10 20"}, 8, noNumber, 2, "SCORE 10 20"},
      {{"[a]", "SCORE ==10"}, 8, noNumber, 2, "SCORE ==10"},
      {{"[a]", "SCORE 2147483648"}, 8, noNumber, 2, "SCORE 2147483648"},
      {{"[a]", "SCORE 10 EXPIRES"}, 4, noDate, 2, "SCORE 10 EXPIRES"},
      {{"[a]", "SCORE 10 EXPIRES 2000/01/01"}, 4, noDate, 2, "SCORE 10 EXPIRES 2000/01/01"},
      {{"[a]", "SCORE 10 EXPIRES 1.1"}, 4, noDate, 2, "SCORE 10 EXPIRES 1.1"},
      {{"[a]", "SCORE 10 EXPIRES 2000-1"}, 4, noDate, 2, "SCORE 10 EXPIRES 2000-1"},
      {{"[a]", "SCORE 10 EXPIRES: 1.1.2000"}, 4, noDate, 2, "SCORE 10 EXPIRES: 1.1.2000"},
      {{"[a]", "SCORE 10 EXPIRES 1.1.2000 x"}, 4, noDate, 2, "SCORE 10 EXPIRES 1.1.2000 x"},
      {{"[a]", "SCORE ten EXPIRES 1.1"}, 4, noDate, 2, "SCORE ten EXPIRES 1.1"},
      {{"[a]", "SCORE 10 EXPIRES 29.02.1900"}, 4, badDate, 2, "SCORE 10 EXPIRES 29.02.1900"},
      {{"[a]", "SCORE 10 EXPIRES 31.04.2000"}, 4, badDate, 2, "SCORE 10 EXPIRES 31.04.2000"},
      {{"[a]", "SCORE 10 EXPIRES 1.13.2000"}, 4, badDate, 2, "SCORE 10 EXPIRES 1.13.2000"},
      {{"[a]", "SCORE 10 EXPIRES 1.1.99"}, 4, badDate, 2, "SCORE 10 EXPIRES 1.1.99"},
      {{"[a]", "SCORE 10 EXPIRES 0.1.2000"}, 4, badDate, 2, "SCORE 10 EXPIRES 0.1.2000"},
      {{"[a]", "SCORE 10 EXPIRES 1699-12-31"}, 4, badDate, 2, "SCORE 10 EXPIRES 1699-12-31"},
      {{"[a]", "SCORE 10 EXPIRES 10000-1-1"}, 4, badDate, 2, "SCORE 10 EXPIRES 10000-1-1"},
      {{"[a]", "SCORE 10 EXPIRES 65534-1-1"}, 4, badDate, 2, "SCORE 10 EXPIRES 65534-1-1"},
      {{"[a]", "SCORE 1", "BETREFF foo"}, 9, noFilter, 3, "BETREFF foo"},
      {{"[a]", "SCORE 1", "BET="}, 9, noFilter, 3, "BET="},
      {{"[a]", "SCORE 1", "BET=="}, 9, noFilter, 3, "BET=="},
      {{"[a]", "SCORE 1", "NAME"}, 9, noFilter, 3, "NAME"},
      {{"[a]", "SCORE 1", "AND\tSCORE 10"}, 9, noFilter, 3, "AND\tSCORE 10"},
      {{"[a]", "SCORE 1", "COUNT EMP>"}, 9, noFilter, 3, "COUNT EMP>"},
      {{"[a]", "SCORE 1", "COUNT EMP>x"}, 9, noCount, 3, "COUNT EMP>x"},
      {{"[a]", "SCORE 1", "COUNT EMP>3 "}, 9, noCount, 3, "COUNT EMP>3 "},
      {{"[a]", "SCORE 1", "NAME a", "NAME b"}, 10, noName, 4, "NAME b"},
      {{"[a]", "SCORE 1", "BET=x", "NAME a"}, 10, noName, 4, "NAME a"},
      {{"[a]", "SCORE 1 EXPIRES 1.1.2000", "BET"}, 9, noFilter, 3, "BET"},
      {{"[a]", "SCORE 1 EXPIRES 1.1.2000", "NAME a", "name b"}, 10, noName, 4, "name b"},
      {{"[a]", "SCORE 1 EXPIRES 1.1.2000", "COUNT EMP>z"}, 9, noCount, 3, "COUNT EMP>z"},
      {{"; Kopf", "", "[de.*]", "  # Kommentar", "SCORE 10", "", "   BET foo"},
       9,
       noFilter,
       7,
       "   BET foo"},
      {{"[a]", "SCORE 1", "BET=x", "", "[b]", "; c", "SCORE 2", "ABS?x"}, 9, noFilter, 8, "ABS?x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lines.back());
    run.sys.console.clear();
    run.sys.files.erase(FakeRun::key(FakeRun::kLog));
    rules = RuleSet();
    write(joined(row.lines));
    run.sys.keys = {13};
    EXPECT_EQ(read(), row.code);
    std::string display = "\r\n\r\nFehler in Zeile " + std::to_string(row.line) + ":\r\n" +
                          row.shown + "\r\n\r\nFehler in C:\\TARVINO\\TARVINO.SC bei XXXXXXXX" +
                          row.piece + "\r\n\rWeiter mit Return ... [00:30] ";
    std::string console = maskLocations(run.sys.console);
    ASSERT_GE(console.size(), display.size());
    EXPECT_EQ(console.substr(console.size() - display.size()), display);
    // No summary: only the announcement reached the log.
    EXPECT_EQ(run.logTexts(), std::vector<std::string>{"lese Scorefile C:\\TARVINO\\TARVINO.SC"});
    // The line to blame, for the report of the fatal end.
    EXPECT_EQ(run.ctx.failedRule.file, "C:\\TARVINO\\TARVINO.SC");
    EXPECT_EQ(run.ctx.failedRule.line, static_cast<int>(row.line));
    EXPECT_EQ(run.ctx.failedRule.text, row.shown);
  }
}

// The six texts end with only three different codes (7, 7, 7, 8, 8, 9), so the location is what
// pins down the check. It would stop differing if error() passed on its own position instead of
// its caller's.
TEST_F(ScoreFile, EachCheckHasItsOwnLocation) {
  std::set<std::string> locations;
  for (const char* bad :
       {"SCORE 1", "[", "[a", "[a]\r\nBET=x", "[a]\r\nSCORE x", "[a]\r\nSCORE 1\r\nBET"}) {
    run.sys.console.clear();
    write(bad);
    run.sys.keys = {13};
    // The exit code is left aside here, as the Errors test covers it.
    read();
    size_t at = run.sys.console.find("TARVINO.SC bei ");
    ASSERT_NE(at, std::string::npos);
    // 15 is the length of "TARVINO.SC bei ", and the location behind it has 8 characters.
    locations.insert(run.sys.console.substr(at + 15, 8));
  }
  EXPECT_EQ(locations.size(), 6u);
}

// Compares three views of one read: the stored rules, the letters and the summary. An expired
// score is absent from the first but shows up in the other two.
TEST_F(ScoreFile, ValidFiles) {
  struct Row {
    const char* label;
    std::vector<std::string> lines;
    std::string groups;  // dump()
    // G is a header, S a score, x an expired score, N a name and F a stored filter. "GSFFSxSNF"
    // reads as one group, a score with two filters, an expired score, and a named score with one
    // filter.
    std::string marks;
    // The group figure counts names: the six headers of "group headers" hold 2 + 3 + 1 + 2 + 1 + 1
    // = 10.
    std::string summary;
  };
  // Some results follow from rules that are easy to miss. 9999-12-31 is dumped without a date
  // because it equals kNoExpiry, while the year 65535 is accepted but counts as expired. In the
  // label row "SCORE 4" becomes #3, as the expired score before it takes no number. The cut filter
  // line keeps 255 characters: "BET=" and 251 letters. Blanks around a pattern survive, so "BET =
  // *foo*" has a leading one.
  const Row rows[] = {
      {"empty file", {}, "", "", "0 Gruppe(n), 0 Score(s) (+0 expired), 0 Filterregel(n)"},
      {"comments and blank lines only",
       {"; eins", "# zwei", "", "   ", "\t; drei"},
       "",
       "",
       "0 Gruppe(n), 0 Score(s) (+0 expired), 0 Filterregel(n)"},
      {"typical file",
       {"; Kopf", "[de.*,,at.*]", "SCORE 10", "BET=*foo*", "ABS==Foo",
        "SCORE -5 EXPIRES 2000-01-01", "or score =$10", "NAME Werbung", "BET!==Spam"},
       "G DE.*||AT.*\n"
       " S 10 [#1]\n"
       "  F BET equi '*FOO*'\n"
       "  F ABS equs 'Foo'\n"
       " S 16 or abs [#2: Werbung]\n"
       "  F BET nequs 'Spam'\n",
       "GSFFSxSNF",
       "3 Gruppe(n), 2 Score(s) (+1 expired), 3 Filterregel(n)"},
      {"group headers",
       {"[!de.*, at.*]", "[a, b ,c]", "[ !x ]", "[x,!y]", "[ Leer ]", std::string("[straße]"_cp)},
       "G !DE.*|AT.*\nG A|B|C\nG !X\nG X|!Y\nG LEER\n" + std::string("G STRAßE\n"_cp),
       "GGGGGG",
       "10 Gruppe(n), 0 Score(s) (+0 expired), 0 Filterregel(n)"},
      {"score forms",
       {"[a]", "SCORE=10", "SCORE = 10", "AND SCORE 5", "and score 5", "Or Score -3", "SCORE $FF",
        "SCORE -2147483648", "SCORE  +7", "SCORE 7EXPIRES2099-01-01", "OR SCORE= -1"},
       "G A\n S 10 abs\n S 10 abs\n S 5\n S 5\n S -3 or\n S 255\n S -2147483648\n S 7\n"
       " S 7 exp 2099-1-1\n S -1 or abs\n",
       "GSSSSSSSSSS",
       "1 Gruppe(n), 10 Score(s) (+0 expired), 0 Filterregel(n)"},
      {"expiry dates",
       {"[a]", "score 1 expires 2099-12-31", "SCORE 2 EXPIRES 31.12.2099",
        "SCORE 3 EXPIRES  2026-12-23  ", "SCORE 4 EXPIRES 2026-12-22", "SCORE 5 EXPIRES 2000-02-29",
        "SCORE 6 EXPIRES 29.02.2000", "SCORE 7 EXPIRES 65535-1-1", "SCORE 8 EXPIRES 1.1.65535",
        "SCORE 9 EXPIRES 1700-01-01", "SCORE 10 EXPIRES 29.2.2096", "SCORE 11 EXPIRES 9999-12-31"},
       "G A\n S 1 exp 2099-12-31\n S 2 exp 2099-12-31\n S 3 exp 2026-12-23\n"
       " S 10 exp 2096-2-29\n S 11\n",
       "GSSSSxSxSxSxSxSxSS",
       "1 Gruppe(n), 5 Score(s) (+6 expired), 0 Filterregel(n)"},
      {"labels count stored entries only",
       {"[a]", "SCORE 1", "SCORE 2", "BET=x", "SCORE 3 EXPIRES 2000-01-01", "NAME Alt", "BET=y",
        "SCORE 4", "name   Neu Text  ", "BET=z", "[b]", "SCORE 5", "[c]", "SCORE 6", "NAME "},
       "G A\n S 1\n S 2 [#2]\n  F BET equi 'X'\n S 4 [#3: Neu Text]\n  F BET equi 'Z'\n"
       "G B\n S 5\nG C\n S 6 [#5:]\n",
       "GSSFSxNSNFGSGSN",
       "3 Gruppe(n), 5 Score(s) (+1 expired), 2 Filterregel(n)"},
      {"filters",
       {"[a]", "SCORE 1", "BET=*foo*", "BET = *foo*", "BET==Foo", "BET!==Foo", "BET!=Foo", "BET<=m",
        "BET>=m", "BET<m", "BET>m", "X=a<b", "COUNT EMP>3", "count emp = 2", "COUNT EMP>$10",
        "=abc", std::string("ABS=äx"_cp), "COUNTX>3", "BET=trailing  "},
       "G A\n S 1 [#1]\n"
       "  F BET equi '*FOO*'\n"
       "  F BET equi ' *FOO*'\n"
       "  F BET equs 'Foo'\n"
       "  F BET nequs 'Foo'\n"
       "  F BET nequi 'FOO'\n"
       "  F BET ltequ 'M'\n"
       "  F BET gtequ 'M'\n"
       "  F BET lt 'M'\n"
       "  F BET gt 'M'\n"
       "  F X=A lt 'B'\n"
       "  F count EMP gt '3' 3\n"
       "  F count EMP equi ' 2' 2\n"
       "  F count EMP gt '$10' 16\n"
       "  F  equi 'ABC'\n" +
           std::string("  F ABS equi 'ÄX'\n"_cp) +
           "  F COUNTX gt '3'\n"
           "  F BET equi 'TRAILING  '\n",
       "GS" + std::string(17, 'F'),
       "1 Gruppe(n), 1 Score(s) (+0 expired), 17 Filterregel(n)"},
      {"long filter line is cut",
       {"[a]", "SCORE 1", "BET=" + std::string(300, 'a')},
       "G A\n S 1 [#1]\n  F BET equi '" + std::string(251, 'A') + "'\n",
       "GSF",
       "1 Gruppe(n), 1 Score(s) (+0 expired), 1 Filterregel(n)"},
      {"leading blanks and tabs, comments between",
       {"  [a]", "\tSCORE 1", "  ; c", "   NAME  n ", "\t \tBET=x", "", "# d", "  [b]"},
       "G A\n S 1 [#1: n]\n  F BET equi 'X'\nG B\n",
       "GSNFG",
       "2 Gruppe(n), 1 Score(s) (+0 expired), 1 Filterregel(n)"},
  };
  // Console, log and rules are all compared in full, so each is emptied before the row is read.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    run.sys.console.clear();
    run.sys.files.erase(FakeRun::key(FakeRun::kLog));
    rules = RuleSet();
    write(joined(row.lines));
    // Stops at the first file that is refused and prints the console, which names the faulty line.
    ASSERT_EQ(read(), -1) << run.sys.console;
    EXPECT_EQ(dump(rules), row.groups);
    // The letters share one line however many there are. The two empty elements at the end are the
    // blank line after the summary and the rest behind the last line end.
    EXPECT_EQ(run.consoleLines(),
              (std::vector<std::string>{"Scorefile C:\\TARVINO\\TARVINO.SC wird eingelesen ...",
                                        row.marks, row.summary, "", ""}));
    // The letters go to the screen only; the log holds just the announcement and the summary.
    EXPECT_EQ(run.logTexts(),
              (std::vector<std::string>{"lese Scorefile C:\\TARVINO\\TARVINO.SC", row.summary}));
  }
}

TEST_F(ScoreFile, LineEndsAndTheLastLine) {
  struct Row {
    const char* label;
    std::string text;
  };
  // The three texts differ only in their line ends and must give the same rules; above all, a last
  // line without a line end must not be lost.
  const Row rows[] = {
      {"CR LF", "[a]\r\nSCORE 1\r\nBET=x\r\n"},
      {"LF", "[a]\nSCORE 1\nBET=x\n"},
      {"no line end at the end", "[a]\r\nSCORE 1\r\nBET=x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    rules = RuleSet();
    write(row.text);
    ASSERT_EQ(read(), -1);
    EXPECT_EQ(dump(rules), "G A\n S 1 [#1]\n  F BET equi 'X'\n");
  }
}

TEST_F(ScoreFile, QuietLogLevelAndReport) {
  write(joined({"[a]", "SCORE 1", "BET=x"}));
  const std::string summary = "1 Gruppe(n), 1 Score(s) (+0 expired), 1 Filterregel(n)";
  run.ctx.settings.quietMode = true;
  // At tlmin the announcement is missing from the log, yet the summary is still expected there.
  run.ctx.settings.logLevel = tlmin;
  run.ctx.settings.reportEnabled = true;
  // A line from before the read, to show that the reader appends to the report and does not
  // replace it.
  run.ctx.reportLines = {"vorher"};
  ASSERT_EQ(read(), -1);
  EXPECT_EQ(run.sys.console, "");
  EXPECT_EQ(run.logTexts(), std::vector<std::string>{summary});
  EXPECT_EQ(run.ctx.reportLines, (std::vector<std::string>{
                                     "vorher", "Scorefile: C:\\TARVINO\\TARVINO.SC", summary, ""}));

  // tlnorm announces the file; /DEBUG adds the memory line.
  run.sys.files.erase(FakeRun::key(FakeRun::kLog));
  rules = RuleSet();
  // Takes the defaults from a fresh FakeRun, which undoes the quiet and report settings of the
  // first half; the score file written above is read again.
  run.ctx.settings = FakeRun().ctx.settings;
  run.ctx.settings.logLevel = tlnorm;
  run.ctx.settings.debugMode = true;
  run.ctx.settings.heapAtStart = run.sys.freeMemory;
  run.sys.console.clear();
  ASSERT_EQ(read(), -1);
  EXPECT_EQ(run.logTexts().size(), 2u);
  // Elements 0 to 3 are the announcement, the letters, the summary and a blank line. rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(run.consoleLines().at(4).rfind("Heap: ", 0), 0u);
}

TEST_F(ScoreFile, ShortMemoryIsErrorSix) {
  write(joined({"[a]", "SCORE 1"}));
  run.sys.freeMemory = 20;
  EXPECT_EQ(read(), 6);
  EXPECT_TRUE(
      consoleHolds(run, "Fehler in Zeile 1:\r\n[a]\r\n\r\nZu wenig Speicher bei XXXXXXXX.\r\n"))
      << run.sys.console;
}

// A rule line saved as UTF-8 is taken in code page 437 where it can be (so that it matches the
// mails, which are code page 437), and every run says so on the screen, in the log and in the
// report; /CHECK lists it among its own warnings instead.
TEST_F(ScoreFile, Utf8RuleLinesAreTakenInCodePage437AndWarnedAbout) {
  for (bool check : {false, true}) {
    SCOPED_TRACE(check ? "/CHECK" : "a buffer run");
    FakeRun fresh;
    run.sys.console.clear();
    run.sys.files = fresh.sys.files;
    rules = RuleSet();
    run.ctx.settings.checkMode = check;
    run.ctx.settings.reportEnabled = true;
    run.ctx.reportLines.clear();
    write("# Kommentar f\xC3\xBCr mich\n[*]\nSCORE 1\nNAME Gr\xC3\xBC\xC3\x9F" "e\nBET=*Spa\xC3\x9F*\n"
          "SCORE 2\nBET=*\xE2\x82\xAC*\n");
    ASSERT_EQ(read(), -1);
    EXPECT_EQ(dump(rules), "G *\n S 1 [#1: Gr\x81\xE1" "e]\n  F BET equi '*SPA\xE1*'\n S 2 [#2]\n"
                           "  F BET equi '*\xE2\x82\xAC*'\n");
    const std::string warnings =
        "Warnung in C:\\TARVINO\\TARVINO.SC, Zeile 4: UTF-8-Zeichen statt Codepage 437: \x81 (als "
        "Codepage 437 gelesen)\r\n    NAME Gr\x81\xE1" "e\r\n"
        "Warnung in C:\\TARVINO\\TARVINO.SC, Zeile 5: UTF-8-Zeichen statt Codepage 437: \xE1 (als "
        "Codepage 437 gelesen)\r\n    BET=*Spa\xE1*\r\n"
        "Warnung in C:\\TARVINO\\TARVINO.SC, Zeile 7: UTF-8-Zeichen statt Codepage 437: U+20AC\r\n"
        "    BET=*\xE2\x82\xAC*\r\n\r\n";
    EXPECT_EQ(run.sys.console.find(warnings) != std::string::npos, !check) << run.sys.console;
    std::vector<std::string> log = run.logTexts();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& t) { return t.rfind("Warnung in ", 0) == 0; }),
              check ? 0 : 3);
    EXPECT_EQ(std::count_if(run.ctx.reportLines.begin(), run.ctx.reportLines.end(),
                            [](const std::string& t) { return t.rfind("Warnung in ", 0) == 0; }),
              check ? 0 : 3);
  }
}

}  // namespace
}  // namespace tarvino
