#include "rules/action_file.h"

#include <gtest/gtest.h>

#include <climits>

#include "tests/support/run_context.h"

namespace tarvino {
namespace {

// Settings and report lines in `run` carry over from one read() to the next within a test; the
// console, the log file and the rules start afresh.
class ActionFile : public testing::Test {
 protected:
  // Reads the lines as the action file; the exit code, or -1 when the reader returned.
  int read(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    run.setFile(FakeRun::kActionFile, text);
    run.sys.console.clear();
    run.sys.files.erase(FakeRun::key(FakeRun::kLog));
    // Carriage return, the answer to the "Weiter mit Return" prompt that follows an error.
    run.sys.keys = {13};
    rules = RuleSet();
    // On the simulated system a fatal exit arrives as a ProcessExit exception, so a test can go on
    // after it.
    try {
      readActionFile(run.ctx, rules);
    } catch (const ProcessExit& exit) {
      return exit.code;
    }
    return -1;
  }
  FakeRun run;
  RuleSet rules;
};

TEST_F(ActionFile, Rules) {
  struct Row {
    std::string line;
    int32_t low, high;
    taction action;
    std::string target;
    char mark;
  };
  // A "$" marks hexadecimal, also behind a sign: "$FF" is 255 and "-$10" is -16. Commands match in
  // either case, while a target keeps its spelling. Words beyond the needed ones are ignored, and
  // both ends of the 32-bit range are accepted as bounds.
  const Row rows[] = {
      {"-9999 -100 KILL", -9999, -100, tkill, "", 'k'},
      {"50 50 FLAG_EMPH", 50, 50, tfemph, "", 'e'},
      {"0 10 kill", 0, 10, tkill, "", 'k'},
      {"0 10 Flag_Del", 0, 10, tfdel, "", 'd'},
      {"0 10 FLAG_HOLD", 0, 10, tfhold, "", 'h'},
      {"0 10 flag_read", 0, 10, tfread, "", 'r'},
      {"0 10 MOVE /Junk", 0, 10, tmove, "/Junk", 'm'},
      {"0 10 move /Junk extra words", 0, 10, tmove, "/Junk", 'm'},
      {std::string("0 10 MOVE /»Müll"_cp), 0, 10, tmove, std::string("/»Müll"_cp), 'm'},
      {"$10 $FF KILL", 16, 255, tkill, "", 'k'},
      {"-$10 +5 KILL", -16, 5, tkill, "", 'k'},
      {"0   10    KILL   ", 0, 10, tkill, "", 'k'},
      {"0 10 KILL und mehr", 0, 10, tkill, "", 'k'},
      {"-2147483648 2147483647 FLAG_READ", INT32_MIN, INT32_MAX, tfread, "", 'r'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    ASSERT_EQ(read({row.line}), -1) << run.sys.console;
    ASSERT_EQ(rules.actionRules.size(), 1u);
    const ActionRule& rule = rules.actionRules[0];
    EXPECT_EQ(rule.low, row.low);
    EXPECT_EQ(rule.high, row.high);
    EXPECT_EQ(rule.action, row.action);
    EXPECT_EQ(rule.target, row.target);
    EXPECT_EQ(run.consoleLines().at(1), std::string(1, row.mark));
  }
}

TEST_F(ActionFile, Errors) {
  struct Row {
    std::string line;
    std::string piece;
    std::string marks;  // printed before the error display
  };
  const Row rows[] = {
      {"100 10 KILL", ": kleinere Zahl zuerst!", ""},
      // Only a blank separates the words; the message names the tab.
      {"0\t10 KILL", std::string(": Zahl erwartet. (Tabulator in der Zeile: nur Leerzeichen trennen die Wörter)"_cp), ""},
      {"x 10 KILL", ": Zahl erwartet.", ""},
      {"0 y KILL", ": Zahl erwartet.", ""},
      {"0 10,5 KILL", ": Zahl erwartet.", ""},
      {"2147483648 0 KILL", ": Zahl erwartet.", ""},
      {"0 10 delete", ": falsches Kommando: DELETE", ""},
      {"0 10 KILL\tMOVE", std::string(": falsches Kommando: KILL\tMOVE (Tabulator in der Zeile: nur Leerzeichen trennen die Wörter)"_cp), ""},
      {std::string("0 10 lösche"_cp), std::string(": falsches Kommando: LÖSCHE"_cp), ""},
      {"0", ": fehlerhafter Eintrag.", ""},
      {"0 10", ": fehlerhafter Eintrag.", ""},
      {"0 10   ", ": fehlerhafter Eintrag.", ""},
      {"0 10 MOVE", ": fehlerhafter Eintrag.", "m"},
      {"0 10 MOVE   ", ": fehlerhafter Eintrag.", "m"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(read({"; Aktionen", "", "  1 2 KILL", row.line}), 11);
    std::string display = "k" + row.marks + "\r\n\r\nFehler in Zeile 4:\r\n" + row.line +
                          "\r\n\r\nFehler in C:\\TARVINO\\TARVINO.CFG bei XXXXXXXX" + row.piece +
                          "\r\n\rWeiter mit Return ... [00:30] ";
    std::string console = maskLocations(run.sys.console);
    ASSERT_GE(console.size(), display.size());
    EXPECT_EQ(console.substr(console.size() - display.size()), display);
  }
}

TEST_F(ActionFile, EmptyOrCommentsOnly) {
  for (const std::vector<std::string>& lines :
       {std::vector<std::string>{}, std::vector<std::string>{"; nur", "# Kommentare", "", " \t"}}) {
    EXPECT_EQ(read(lines), -1);
    EXPECT_TRUE(rules.actionRules.empty());
    // The letter line is empty here, then comes the blank line, and the last element is what
    // follows the final line end.
    EXPECT_EQ(run.consoleLines(),
              (std::vector<std::string>{"Konfigfile C:\\TARVINO\\TARVINO.CFG wird eingelesen ...",
                                        "", "", ""}));
  }
}

TEST_F(ActionFile, OrderMarksLogAndReport) {
  run.ctx.settings.reportEnabled = true;
  ASSERT_EQ(read({"-9999 -100 KILL", "# Kommentar", "0 0 FLAG_HOLD", "  50 60 MOVE Wichtig",
                  "1 9 FLAG_DEL"}),
            -1);
  ASSERT_EQ(rules.actionRules.size(), 4u);
  EXPECT_EQ(rules.actionRules[2].target, "Wichtig");
  EXPECT_EQ(rules.actionRules[3].action, tfdel);
  EXPECT_EQ(run.sys.console,
            "Konfigfile C:\\TARVINO\\TARVINO.CFG wird eingelesen ...\r\nkhmd\r\n\r\n");
  // No count of rules anywhere.
  EXPECT_EQ(run.logTexts(), std::vector<std::string>{"lese Konfigfile C:\\TARVINO\\TARVINO.CFG"});
  EXPECT_EQ(run.ctx.reportLines,
            (std::vector<std::string>{"Konfigfile: C:\\TARVINO\\TARVINO.CFG", ""}));

  // Quiet mode drops the announcement as well as the letters, and at tlmin the reader writes no
  // log line, so no log file appears.
  run.ctx.settings.quietMode = true;
  run.ctx.settings.logLevel = tlmin;
  ASSERT_EQ(read({"0 10 KILL"}), -1);
  EXPECT_EQ(run.sys.console, "");
  EXPECT_FALSE(run.hasFile(FakeRun::kLog));
}

TEST_F(ActionFile, ShortMemoryIsErrorSix) {
  // Less than one ActionRule needs, so the memory check stops at the first rule, after its line
  // has been parsed without a fault.
  run.sys.freeMemory = 8;
  EXPECT_EQ(read({"0 10 KILL"}), 6);
  EXPECT_TRUE(consoleHolds(
      run, "Fehler in Zeile 1:\r\n0 10 KILL\r\n\r\nZu wenig Speicher bei XXXXXXXX.\r\n"));
}

}  // namespace
}  // namespace tarvino
