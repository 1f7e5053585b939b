#include "modes/meaning_check.h"

#include <gtest/gtest.h>

#include "base/text_file.h"
#include "modes/cleaning.h"
#include "rules/action_file.h"
#include "rules/score_file.h"
#include "tests/support/run_context.h"

namespace tarvino {
namespace {

constexpr const char* kBuffer = "C:\\XP\\PUFFER.ZER";

// Puts a CR before every LF, so fixtures can be written with plain \n. A text that already holds
// \r\n would end up with \r\r\n.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Builds one mail: the headers, a LEN header counted from the body, an empty line, then the body.
// Because LEN is computed, mails can be joined end to end into a buffer; a caller must not pass a
// LEN header of its own. The body "x" gives LEN: 1, and no body gives LEN: 0.
std::string mailText(const std::vector<std::string>& headers, std::string_view body = "") {
  std::string text;
  for (const std::string& h : headers) text += h + "\r\n";
  return text + "LEN: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The warnings of the rule files (and the buffer, when given) as "file:line: text".
std::vector<std::string> warningsFor(std::string_view score, std::string_view actions,
                                     const std::string* buffer = nullptr) {
  FakeRun run;
  run.ctx.settings.quietMode = true;
  run.setFile(FakeRun::kScoreFile, crlf(score));
  run.setFile(FakeRun::kActionFile, crlf(actions));
  // Both readers fill the same RuleSet, and the buffer survey below depends on it, since hits are
  // kept per group and entry.
  RuleSet rules;
  readScoreFile(run.ctx, rules);
  readActionFile(run.ctx, rules);
  BufferFacts facts;
  if (buffer) {
    run.setFile(kBuffer, *buffer);
    // A failed survey leaves the facts empty, which would distort the buffer warnings, so it is
    // reported here as a failure of its own.
    EXPECT_TRUE(surveyBuffer(run.ctx, rules, kBuffer, &facts));
  }
  std::vector<std::string> out;
  // The files are read a second time because the checks want physical lines, comments included,
  // beside the parsed rules. A null facts pointer leaves the buffer checks out.
  for (const MeaningWarning& w : meaningWarnings(rules, readTextLines(run.ctx, FakeRun::kScoreFile),
                                                 readTextLines(run.ctx, FakeRun::kActionFile),
                                                 run.ctx.settings.today, buffer ? &facts : nullptr))
    out.push_back(std::to_string(w.file) + ":" + std::to_string(w.line) + ": " + w.text);
  return out;
}

// One fixture: both rule files written with \n, and the complete list of warnings in file and line
// order. An empty list means the rules must pass without any warning.
struct Row {
  const char* label;
  std::string score;
  std::string actions;
  std::vector<std::string> expected;
};

TEST(MeaningCheck, EachCheckWithAFixtureThatTriggersItAndOneThatDoesNot) {
  // The fake clock's today is 22.12.2026.
  const Row rows[] = {
      {"typo in a header name",
       "[*]\nSCORE 1\nBETREF=*x*\nCOUNT EMPF>1\n",
       "",
       {"0:3: unbekannter Headername BETREF", "0:4: unbekannter Headername EMPF"}},
      {"known, X- and U- names",
       "[*]\nSCORE 1\nBET=*x*\nX-Foo=1\nU-Received=*\nCOUNT EMP>1\n",
       "",
       {}},
      {"a filter without a header name",
       "[*]\nSCORE 1\n=x\n",
       "",
       {"0:3: Filter ohne Headernamen"}},
      {"same conditions twice in a group, filters in another order",
       "[*]\nSCORE 1\nBET=a\nABS=b\nSCORE 2\nNAME zwei\nABS=b\nBET=a\n",
       "",
       {"0:5: gleiche Bedingungen wie der Eintrag in Zeile 2 derselben Gruppe"}},
      {"same entry in two groups, or AND against OR",
       "[a]\nSCORE 1\nBET=a\n[b]\nSCORE 1\nBET=a\nOR SCORE 1\nBET=a\n",
       "",
       {}},
      {"KILL over MOVE",
       "",
       "-100 -1 KILL\n-50 10 MOVE /X\n",
       {std::string("1:2: Bereich überschneidet sich bei Score -50 bis -1 mit Zeile 1: dort gilt "
                    "KILL, MOVE ist wirkungslos"_cp)}},
      {"a flag inside a KILL range",
       "",
       "5 5 FLAG_READ\n# Kommentar\n0 10 KILL\n",
       {std::string("1:3: Bereich überschneidet sich bei Score 5 mit Zeile 1: dort gilt KILL, "
                    "FLAG_READ ist wirkungslos"_cp)}},
      {"letters whose case is not folded, where case does not count",
       std::string("[/Café/*]\nSCORE 1\nBET=*Été*\nBET==*café*\nBET!=*ça*\n"
                   "[/ärger/*]\nSCORE 2\nBET=*öl*\nBET<é\n"_cp),
       "",
       {std::string("0:1: Brettmuster: groß und klein von É/é gelten als verschieden "
                    "(gleich nur bei a-z, ä, ö, ü)"_cp),
        std::string("0:3: Muster: groß und klein von É/é gelten als verschieden "
                    "(gleich nur bei a-z, ä, ö, ü)"_cp),
        std::string("0:5: Muster: groß und klein von Ç/ç gelten als verschieden "
                    "(gleich nur bei a-z, ä, ö, ü)"_cp)}},
      {"two MOVE targets",
       "",
       "0 10 MOVE /A\n5 20 MOVE /B\n",
       {std::string("1:2: Bereich überschneidet sich bei Score 5 bis 10 mit Zeile 1: dort gilt "
                    "MOVE /B, MOVE /A ist wirkungslos"_cp)}},
      {"FLAG_DEL and FLAG_HOLD, in either order",
       "",
       "0 10 FLAG_DEL\n5 20 FLAG_HOLD\n20 30 FLAG_DEL\n",
       {std::string("1:2: Bereich überschneidet sich bei Score 5 bis 10 mit Zeile 1: dort gilt "
                    "FLAG_HOLD, FLAG_DEL ist wirkungslos (XP hält eine Mail mit beiden nur)"_cp),
        std::string("1:3: Bereich überschneidet sich bei Score 20 mit Zeile 2: dort gilt "
                    "FLAG_HOLD, FLAG_DEL ist wirkungslos (XP hält eine Mail mit beiden nur)"_cp)}},
      {"FLAG_DEL and FLAG_HOLD side by side, FLAG_DEL with FLAG_READ",
       "",
       "0 10 FLAG_DEL\n11 20 FLAG_HOLD\n0 5 FLAG_READ\n",
       {}},
      {"MOVE with flags, same target, KILL twice, ranges side by side",
       "",
       "-99 -1 MOVE /X\n-99 -1 FLAG_READ\n-50 -1 MOVE /x\n-200 -100 KILL\n-150 -120 KILL\n",
       {}},
      {"expires in 14 days",
       "[*]\nSCORE 1 EXPIRES 2027-01-05\nBET=a\nSCORE 2 EXPIRES 23.12.2026\nBET=b\n",
       "",
       {std::string("0:2: Eintrag läuft in 14 Tag(en) ab (EXPIRES 05.01.2027)"_cp),
        std::string("0:4: Eintrag läuft in 1 Tag(en) ab (EXPIRES 23.12.2026)"_cp)}},
      {"expires in 15 days or never",
       "[*]\nSCORE 1 EXPIRES 2027-01-06\nBET=a\nSCORE 2\nBET=b\n",
       "",
       {}},
      {"UTF-8 umlaut in both files",
       "[*]\nSCORE 1\nBET=*\xC3\x84rger*\n",
       "0 1 MOVE /M\xC3\xBC\x6Cl\n",
       {"0:3: UTF-8-Zeichen statt Codepage 437: \x8E (als Codepage 437 gelesen)",
        "1:1: UTF-8-Zeichen statt Codepage 437: \x81 (als Codepage 437 gelesen)"}},
      {"UTF-8 with a character outside code page 437, and UTF-8 beside a code page 437 umlaut",
       "[*]\nSCORE 1\nBET=*\xE2\x82\xAC*\nBET=*\x84\xC3\xBC*\n",
       "",
       {"0:3: UTF-8-Zeichen statt Codepage 437: U+20AC",
        "0:4: UTF-8-Zeichen statt Codepage 437: \x81"}},
      {"code page 437 umlauts, and UTF-8 in a comment",
       "# \xC3\x84rger\n[*]\nSCORE 1\nNAME \x84\x94\x81\xE1\nBET=*\x8Erger*\n",
       "",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(warningsFor(row.score, row.actions), row.expected);
  }
}

TEST(MeaningCheck, BufferChecksNameDeadBoardPatternsAndEntriesNoMailMeets) {
  std::string buffer = mailText({"EMP: /Z-NETZ/ALT/TEST", "BET: Frage"}, "x") +
                       mailText({"EMP: /Z-NETZ/SOFTWARE/XP", "BET: Hallo"});
  std::string score =
      "[/Z-NETZ/ALT/TSET, /Z-NETZ/SOFTWARE/*]\nSCORE 1\nNAME Hallo\nBET=*hallo*\n"
      "SCORE 2\nNAME nie\nBET=*nie*\n"
      "[/Z-NETZ/ALT/TSET]\nSCORE 3\nBET=*nie*\n";
  EXPECT_EQ(warningsFor(score, "", &buffer),
            (std::vector<std::string>{
                "0:1: Brettmuster /Z-NETZ/ALT/TSET passt auf kein Brett von C:\\XP\\PUFFER.ZER",
                "0:5: Eintrag #2: nie trifft auf keine Mail von C:\\XP\\PUFFER.ZER zu",
                "0:8: Brettmuster /Z-NETZ/ALT/TSET passt auf kein Brett von C:\\XP\\PUFFER.ZER"}));
  // Every pattern matches a board and every entry meets a mail: no warning.
  EXPECT_EQ(
      warningsFor("[/z-netz/*]\nSCORE 1\nBET=*frage*\n[!/Z-NETZ/ALT/*]\nSCORE 2\n", "", &buffer),
      std::vector<std::string>{});
}

TEST(MeaningCheck, WarningsFollowTheConfirmationLinesOnScreenInTheLogAndInTheReport) {
  FakeRun run;
  Settings& s = run.ctx.settings;
  s.quietMode = true;
  s.reportEnabled = true;
  s.reportTarget = "/\xAFTarvino";
  s.bufferName = "C:\\XP\\FEHLT.ZER";  // a buffer that does not exist adds nothing
  run.setFile(FakeRun::kScoreFile, crlf("[*]\nSCORE 1\nBETREF=*x*\n"));
  run.setFile(FakeRun::kActionFile, "");
  RuleSet rules;
  readScoreFile(run.ctx, rules);
  readActionFile(run.ctx, rules);
  // Whatever reading the rules has put on the screen or in the report lines is dropped, so the
  // comparisons below see only what runSyntaxCheck adds.
  run.sys.console.clear();
  run.ctx.reportLines.clear();
  runSyntaxCheck(run.ctx, rules);
  const std::string warning =
      "Warnung in C:\\TARVINO\\TARVINO.SC, Zeile 3: unbekannter Headername BETREF";
  // Quiet mode is on, yet the warning must appear, followed by the offending line indented by four
  // spaces and then the count.
  EXPECT_EQ(run.consoleLines(),
            (std::vector<std::string>{"keine Syntaxfehler im Scorefile C:\\TARVINO\\TARVINO.SC",
                                      "keine Syntaxfehler im Konfigfile C:\\TARVINO\\TARVINO.CFG",
                                      "", warning, "    BETREF=*x*", "1 Warnung(en)",
                                      "Schreibe Report ...", ""}));
  std::vector<std::string> log = run.logTexts();
  // Stops the test before size() - 2 could wrap around on a shorter log.
  ASSERT_GE(log.size(), 2u);
  // The warning and the count are neighbours in the log, so the quoted rule line shown on the
  // screen is not logged between them.
  EXPECT_EQ(log[log.size() - 2], warning);
  EXPECT_EQ(log.back(), "1 Warnung(en)");
  std::string report = run.file(FakeRun::kAutoexecReport);
  // Searched as one piece, which also pins the order and the empty lines before and after the
  // warning block.
  EXPECT_NE(report.find("keine Syntaxfehler im Konfigfile C:\\TARVINO\\TARVINO.CFG\r\n\r\n" +
                        warning + "\r\n    BETREF=*x*\r\n1 Warnung(en)\r\n\r\n"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace tarvino
