#include "modes/cleaning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/fatal.h"
#include "tests/support/power_loss.h"
#include "tests/support/run_context.h"

namespace tarvino {
namespace {

// Work and backup file lie in the program directory, also when the score file is in a directory
// below it.
constexpr const char* kWork = "C:\\TARVINO\\TARVINO$.TMP";
constexpr const char* kBackup = "C:\\TARVINO\\TARVINO$.BAK";

std::string lines(const std::vector<std::string>& list, const char* end) {
  std::string text;
  for (const std::string& line : list) text += line + end;
  return text;
}

class Cleaning : public testing::Test {
 protected:
  // Runs the cleaning; the exit code, or -1 when it returned.
  int clean() {
    try {
      cleanScoreFile(run.ctx);
    } catch (const ProcessExit& exit) {
      return exit.code;
    }
    return -1;
  }
  FakeRun run;
};

// What a cleaning keeps of a score file: the expired entries go with their own lines, every
// other byte stays (today is 22.12.2026).
TEST(CleanedScoreText, ExpiredEntriesGoWithTheirOwnLinesOnly) {
  struct Row {
    const char* label;
    std::string before, after;
    int expired;
  };
  const std::string sample = lines({"[*]",
                                    "SCORE 1",
                                    "BET=*x*",
                                    "",
                                    "# Abgelaufen: TARVINO /EXPIRE entfernt ihn.",
                                    "SCORE -30 EXPIRES 2020-06-30",
                                    "NAME Alte Sperre",
                                    "ABS=*@firma.example",
                                    "",
                                    std::string("# Zwei Brettmuster; ? steht für genau ein Zeichen."_cp),
                                    "[/A/*, /B/X?]",
                                    "# COUNT: Crosspostings.",
                                    "SCORE 30",
                                    "COUNT EMP>1"},
                                   "\r\n");
  const Row rows[] = {
      {"the comment of the next entry stays, the expired entry's own goes",
       lines({"[*]", "# A", "SCORE -5 EXPIRES 2020-01-01", "BET=*alt*", "# B: about entry two",
              "SCORE 7", "BET=*neu*"},
             "\n"),
       lines({"[*]", "# B: about entry two", "SCORE 7", "BET=*neu*"}, "\n"), 1},
      {"a comment before a group line is the group's; one blank line stays between entries",
       sample,
       lines({"[*]", "SCORE 1", "BET=*x*", "",
              std::string("# Zwei Brettmuster; ? steht für genau ein Zeichen."_cp),
              "[/A/*, /B/X?]", "# COUNT: Crosspostings.", "SCORE 30", "COUNT EMP>1"},
             "\r\n"),
       1},
      {"a blank line above stays where no blank line follows",
       lines({"[*]", "SCORE 1", "BET=a", "", "; alt", "SCORE 2 EXPIRES 1.1.2001", "BET=b",
              "; zu drei", "SCORE 3", "BET=c"},
             "\n"),
       lines({"[*]", "SCORE 1", "BET=a", "", "; zu drei", "SCORE 3", "BET=c"}, "\n"), 1},
      {"comments and blank lines inside an entry go with it; a comment above a blank line stays",
       lines({"[*]", "; Abschnitt Spam", "", "; eigener", "  or score -9 expires 2026-12-22",
              "; zwischen den Filtern", "", "ABS=*@spam*", "BET=*gratis*", "[b]", "SCORE 1"},
             "\n"),
       lines({"[*]", "; Abschnitt Spam", "", "[b]", "SCORE 1"}, "\n"), 1},
      {"the last entry, the file ending without a line end; a blank line above it goes",
       "[a]\rSCORE 1\rBET=a\r\r# weg\rAND SCORE 2 EXPIRES 1.1.2000\rBET=b", "[a]\rSCORE 1\rBET=a\r",
       1},
      {"the first entry of a group, with its comment right after the group line",
       lines({"[a]", "; nach dem Kopf", "SCORE 1 EXPIRES 2001-06-30", "BET=y", "[c]",
              "SCORE 4 EXPIRES 31.12.2099"},
             "\r\n"),
       lines({"[a]", "[c]", "SCORE 4 EXPIRES 31.12.2099"}, "\r\n"), 1},
      {"two expired entries in a row, and one in another group; lines before the first group",
       lines({"; Kopf", "[a]", "SCORE 1 EXPIRES 1.1.2001", "SCORE 2 EXPIRES 2026-12-22", "NAME n",
              "[b]", "SCORE 3", "score = 9 expires 65535-1-1"},
             "\n"),
       lines({"; Kopf", "[a]", "[b]", "SCORE 3"}, "\n"), 3},
      {"a byte order mark, mixed line ends and a line beyond 255 characters stay as they were",
       "\xEF\xBB\xBF[a]\r\nSCORE 1\nBET=" + std::string(300, 'y') + "\r# " +
           std::string(300, 'k') + "\r\nSCORE 2 EXPIRES 1.1.2001\n",
       "\xEF\xBB\xBF[a]\r\nSCORE 1\nBET=" + std::string(300, 'y') + "\r", 1},
      {"nothing expired: the text as it was", sample.substr(0, sample.find("# Abg")) + "[b]\n",
       sample.substr(0, sample.find("# Abg")) + "[b]\n", 0},
      {"an entry that expires tomorrow stays", "[a]\nSCORE 1 EXPIRES 2026-12-23\n",
       "[a]\nSCORE 1 EXPIRES 2026-12-23\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    int expired = -1;
    EXPECT_EQ(cleanedScoreText(row.before, packDate(2026, 12, 22), &expired), row.after);
    EXPECT_EQ(expired, row.expired);
  }
}

TEST_F(Cleaning, RemovesExpiredEntriesAndKeepsTheOldFileAsBackup) {
  const std::string original = "[de.*]\nSCORE 10\nBET=x\n# alt\nSCORE 5 EXPIRES 2000-01-01\n";
  run.setFile(FakeRun::kScoreFile, original);
  run.setFile(kBackup, "older backup");
  ASSERT_EQ(clean(), -1);
  EXPECT_EQ(run.file(FakeRun::kScoreFile), "[de.*]\nSCORE 10\nBET=x\n");
  EXPECT_EQ(run.file(kBackup), original);
  EXPECT_FALSE(run.hasFile(kWork));
  EXPECT_EQ(run.sys.console,
            "Scorefile C:\\TARVINO\\TARVINO.SC wird bereinigt ...\r\n1 Score(s) expired\r\n\r\n");
  EXPECT_EQ(run.logTexts(), (std::vector<std::string>{"bereinige Scorefile C:\\TARVINO\\TARVINO.SC",
                                                      "1 Score(s) expired"}));
}

// A cleaning that finds nothing to remove changes no file: the score file keeps its bytes and
// the backup of the cleaning before stays (a second /EXPIRE once destroyed it).
TEST_F(Cleaning, NothingExpiredChangesNoFile) {
  const std::string original = "[a]\nSCORE 1\r\nBET=" + std::string(300, 'y') + "\n";
  run.setFile(FakeRun::kScoreFile, original);
  run.setFile(kBackup, "the entry removed before");
  run.ctx.settings.quietMode = true;
  run.ctx.settings.logLevel = tlmin;
  ASSERT_EQ(clean(), -1);
  EXPECT_EQ(run.file(FakeRun::kScoreFile), original);
  EXPECT_EQ(run.file(kBackup), "the entry removed before");
  EXPECT_FALSE(run.hasFile(kWork));
  for (const std::string& call : run.sys.accessLog)
    EXPECT_TRUE(call.rfind("open R ", 0) == 0 || call.rfind("lock ", 0) == 0 ||
                call.find("TARVINO.LOG") != std::string::npos)
        << call;
  // Printed and logged also under /QUIET and at the lowest log level.
  EXPECT_EQ(run.sys.console,
            std::string("Scorefile C:\\TARVINO\\TARVINO.SC wird bereinigt ...\r\n0 Score(s) "
                        "expired\r\nScorefile unverändert.\r\n\r\n"_cp));
  EXPECT_EQ(run.logTexts().back(), "0 Score(s) expired");
}

// The cleaned file has to move from the program directory into RULES, while the backup stays in
// the program directory.
TEST_F(Cleaning, ScoreFileInASubdirectory) {
  run.ctx.settings.scoreFileName = "RULES\\MY.SC";
  run.setFile("C:\\TARVINO\\RULES\\MY.SC", "[a]\r\nSCORE 1 EXPIRES 1.1.2001\r\n");
  ASSERT_EQ(clean(), -1);
  EXPECT_EQ(run.file("C:\\TARVINO\\RULES\\MY.SC"), "[a]\r\n");
  EXPECT_EQ(run.file(kBackup), "[a]\r\nSCORE 1 EXPIRES 1.1.2001\r\n");
}

// Every failure leaves the score file and an older backup byte for byte and no work file.
TEST_F(Cleaning, FailuresLeaveTheScoreFileUnchanged) {
  const std::string original = "[a]\r\nSCORE 1\r\nBET=x\r\nSCORE 2 EXPIRES 1.1.2000\r\n[b]\r\n";
  // The start message reaches the log before the work file gets its first byte, and the disk limit
  // counts both. Its length is therefore added to the limit of each row.
  const std::string logLine = "22.12.2026 10:00:00 bereinige Scorefile C:\\TARVINO\\TARVINO.SC\r\n";
  struct Row {
    const char* label;
    int64_t diskFullAfter;  // bytes of the work file that still fit; -1: no limit
    bool failRename;
    const char* failOpen;
    int error;
  };
  // The cleaned text has lines of 5, 9, 7 and 5 bytes. A limit of 0 stops the first write, 2 cuts
  // through the first line, 14 ends after "SCORE 1" and 21 ends just before "[b]".
  const Row rows[] = {
      {"disk full at once", 0, false, nullptr, 101},
      {"disk full within the first line", 2, false, nullptr, 101},
      {"disk full after some lines", 14, false, nullptr, 101},
      {"disk full before the last line", 21, false, nullptr, 101},
      {"replacement refused", -1, true, nullptr, 5},
      {"work file cannot be created", -1, false, kWork, 5},
      {"score file cannot be opened", -1, false, FakeRun::kScoreFile, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    run.sys.files.clear();
    // The count of written bytes starts again, so that a row's limit is not used up by the rows
    // before it.
    run.sys.written = 0;
    run.sys.clearPendingError();
    run.sys.console.clear();
    run.setFile(FakeRun::kScoreFile, original);
    run.setFile(kBackup, "older backup");
    run.sys.diskFullAfter =
        row.diskFullAfter < 0 ? -1 : static_cast<int64_t>(logLine.size()) + row.diskFullAfter;
    run.sys.failRename = row.failRename;
    run.sys.failOpen.clear();
    if (row.failOpen) run.sys.failOpen.insert(FakeRun::key(row.failOpen));
    // A run-time error ends with exit code 0 here, and its number is left pending because no exit
    // handler is set. Code -1 would mean that the cleaning came back normally.
    EXPECT_EQ(clean(), 0);
    ASSERT_TRUE(run.sys.pendingError());
    EXPECT_EQ(run.sys.pendingError()->code, row.error);
    EXPECT_EQ(run.file(FakeRun::kScoreFile), original);
    EXPECT_EQ(run.file(kBackup), "older backup");
    EXPECT_FALSE(run.hasFile(kWork));
    // The start message is logged before the score file is opened, so it is there in each row; the
    // line with the count must be missing.
    EXPECT_EQ(run.logTexts(),
              std::vector<std::string>{"bereinige Scorefile C:\\TARVINO\\TARVINO.SC"});
  }
}

// A second cleaning, or one beside a buffer run in the program's directory (they would share
// TARVINO$.TMP and TARVINO$.BAK there), ends at once with code 17 and touches nothing.
TEST_F(Cleaning, OneCleaningAtATimeAndNoneBesideABufferRun) {
  const std::string original = "[a]\r\nSCORE 2 EXPIRES 1.1.2000\r\n";
  struct Row {
    const char* held;
    std::string text;
  };
  const Row rows[] = {
      {"C:\\TARVINO\\TARVINO.SC",
       "Scorefile C:\\TARVINO\\TARVINO.SC wird gerade von einem anderen Tarvino-Lauf bereinigt."},
      {"C:\\TARVINO",
       "im Verzeichnis von Scorefile C:\\TARVINO\\TARVINO.SC arbeitet gerade ein anderer "
       "Tarvino-Lauf."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.held);
    // A fresh platform for each row keeps the log and the locks of one refusal out of the next.
    FakeRun other;
    other.setFile(FakeRun::kScoreFile, original);
    other.setFile(kBackup, "older backup");
    other.sys.lockedElsewhere = {row.held};
    try {
      cleanScoreFile(other.ctx);
      ADD_FAILURE() << "the cleaning went on";
    } catch (const ProcessExit& exit) {
      EXPECT_EQ(exit.code, 17);
    }
    EXPECT_TRUE(consoleHolds(other, "Fehler bei XXXXXXXX: " + row.text + "\r\n")) << other.sys.console;
    // The claims come before the start message, so the log holds the refusal and its closing line
    // but no "bereinige".
    EXPECT_EQ(other.logTexts(), (std::vector<std::string>{row.text, "-----"}));
    EXPECT_EQ(other.file(FakeRun::kScoreFile), original);
    EXPECT_EQ(other.file(kBackup), "older backup");
    EXPECT_FALSE(other.hasFile(kWork));
    // In the second row the score file is already claimed when the directory is refused; the
    // exception must give that first claim up again.
    EXPECT_TRUE(other.sys.locked.empty());
  }
  // A cleaning holds both claims while it works and gives them up at its end.
  run.setFile(FakeRun::kScoreFile, original);
  ASSERT_EQ(clean(), -1);
  EXPECT_TRUE(run.sys.locked.empty());
  // After the run the locks are gone, so the access log is what shows that both claims were taken.
  // The directory appears there with its trailing backslash, just as the settings hold it.
  for (const char* claim : {"lock C:\\TARVINO\\TARVINO.SC", "lock C:\\TARVINO\\"})
    EXPECT_NE(std::find(run.sys.accessLog.begin(), run.sys.accessLog.end(), claim),
              run.sys.accessLog.end())
        << claim;
}

// With the exit handler of the start-up, a full disk is reported as run-time error 101.
TEST_F(Cleaning, FullDiskIsReportedByTheExitHandler) {
  run.setFile(FakeRun::kScoreFile, "[a]\r\nSCORE 1\r\n");
  // The log line takes 63 of the 70 bytes. Of the remaining 7 the line "[a]" uses 5 with its line
  // end, so the write of "SCORE 1" with its 9 bytes fails.
  run.sys.diskFullAfter = 70;
  run.sys.setExitHandler([this] {
    // Without lifting the limit, the report of the error would run into the full disk as well.
    run.sys.diskFullAfter = -1;  // the log lives on another drive
    reportRunTimeError(run.ctx);
  });
  EXPECT_EQ(clean(), 0);
  // The handler has taken the error up, unlike in the table of failures above, where it stays
  // pending.
  EXPECT_FALSE(run.sys.pendingError());
  EXPECT_EQ(run.file(FakeRun::kScoreFile), "[a]\r\nSCORE 1\r\n");
  EXPECT_FALSE(run.hasFile(kWork));
  EXPECT_TRUE(consoleHolds(run,
                           "Runtime error 101 at XXXXXXXX TID=1.\r\n\r\n"
                           "Schreibfehler auf Diskette/Platte (Disk write error)\r\n"));
  std::string log = run.file(FakeRun::kLog);
  EXPECT_NE(log.find("Schreibfehler auf Diskette/Platte (Disk write error)\r\n"),
            std::string::npos);
  // The last 27 bytes are 20 blanks in place of the time stamp, five dashes and CR LF.
  EXPECT_EQ(log.substr(log.size() - 27), std::string(20, ' ') + "-----\r\n");
}

// Power loss after every call of the cleaning, under the rules of each build (FakePlatform):
// the score file is the old or the cleaned one, whole; TARVINO$.BAK is the old score file as
// soon as the score file is the cleaned one, and never anything but that or the backup from
// before; once the cleaning has ended, the cleaned file is on the disk; the other files stay
// as they were and the log only grows. Under the DOS rules, between the two renames the score
// file is missing while the cleaned one is whole in the work file and the old one in the
// backup, which the DOS layer's journal names for the next run.
TEST(CleaningPowerLoss, ScoreFileOldOrCleanedWholeAfterEveryCall) {
  const std::string original = "[a]\r\nSCORE 1\r\nBET=x\r\nSCORE 2 EXPIRES 1.1.2000\r\nBET=y\r\n[b]\r\n";
  const std::string earlier = "[alt]\r\n";
  // Two starting states times three sets of rules give six runs, each on a platform of its own.
  for (bool earlierBackup : {false, true}) {
    for (DurabilityRules rules :
         {DurabilityRules::posix, DurabilityRules::win32, DurabilityRules::dos}) {
      SCOPED_TRACE(std::string(earlierBackup ? "a backup from before" : "no backup from before") +
                   ", rules of " + rulesName(rules));
      FakeRun run;
      run.setFile(FakeRun::kScoreFile, original);
      run.setFile(FakeRun::kActionFile, "1..: KILL\r\n");
      run.setFile("C:\\TARVINO\\TARVINO.INI", "[PREFERENCES]\r\n");
      run.setFile(FakeRun::kLog, "21.12.2026 09:00:00 vom Vortag\r\n");
      if (earlierBackup) run.setFile(kBackup, earlier);
      run.sys.durability = rules;
      // The snapshot is taken after all files are set up and before the cleaning, so a difference
      // from it comes from the cleaning.
      const FileSet before = run.sys.files;
      const std::string cleaned = "[a]\r\nSCORE 1\r\nBET=x\r\n[b]\r\n";
      // Returns an empty string when the files are in a permitted state, otherwise what is wrong.
      // With ended set, the old score file is no longer accepted.
      auto check = [&](const FileSet& files, bool ended) -> std::string {
        std::optional<std::string> score = fileIn(files, FakeRun::kScoreFile);
        std::optional<std::string> backup = fileIn(files, kBackup);
        bool isNew = score == cleaned;
        if (!score) {
          // A missing score file passes under the DOS rules alone, and there only while both texts
          // are whole under the other two names. It then counts as cleaned.
          if (rules != DurabilityRules::dos || fileIn(files, kWork) != cleaned ||
              fileIn(files, kBackup) != original)
            return "no score file";
          isNew = true;
        } else if (*score != original && *score != cleaned) {
          return "the score file is neither the old nor the cleaned one";
        }
        // A missing score file fails here too, since an empty optional differs from the cleaned
        // text.
        if (ended && score != cleaned) return "the cleaning has ended, its result is not on the disk";
        // This ties the two files together: no moment may show the cleaned score file without the
        // old text in the backup.
        if (isNew && backup != original) return "the score file is cleaned, the backup is not the old one";
        if (backup && *backup != original && !(earlierBackup && *backup == earlier))
          return "the backup is neither the old score file nor the backup from before";
        for (const auto& [name, contents] : before) {
          if (name == FakeRun::key(FakeRun::kScoreFile) || name == kBackup ||
              name == FakeRun::key(FakeRun::kLog))
            continue;
          if (fileIn(files, name) != contents) return name + " changed";
        }
        // Apart from the files that were there before, only the work file, the backup and the
        // journal may appear.
        for (const auto& [name, contents] : files)
          if (!before.count(name) && name != kWork && name != kBackup &&
              name != "C:\\TARVINO\\TARVINO$.JRN")
            return "a new file " + name;
        const std::string& logBefore = before.at(FakeRun::key(FakeRun::kLog));
        // The old log must be the beginning of the new one. A missing log reads as empty text and
        // fails the comparison.
        if (fileIn(files, FakeRun::key(FakeRun::kLog)).value_or("").compare(0, logBefore.size(), logBefore) != 0)
          return "the log lost lines";
        return "";
      };
      // While the cleaning runs, old and cleaned text are both accepted; the stricter check
      // follows once it has returned.
      PowerLossWatch watch(run.sys, [&](const FileSet& files) { return check(files, false); });
      try {
        cleanScoreFile(run.ctx);
      } catch (const ProcessExit& exit) {
        FAIL() << "the cleaning ended with code " << exit.code;
      }
      EXPECT_EQ(run.file(FakeRun::kScoreFile), cleaned);
      watch.checkNow("after the cleaning", [&](const FileSet& files) { return check(files, true); });
      EXPECT_TRUE(watch.failures().empty()) << watch.failures();
      // Guards against a watch that saw hardly any calls and so would have nothing to report.
      EXPECT_GT(watch.calls(), 5);
    }
  }
}

class SyntaxCheck : public testing::Test {
 protected:
  // The target holds a letter beyond ASCII, written in code page 437; the mail test finds the same
  // bytes again in its EMP line.
  SyntaxCheck() { run.ctx.settings.reportTarget = std::string("/»Tarvino"_cp); }
  FakeRun run;
  // Empty rule files: no meaning check has anything to say.
  void emptyRules() {
    // The meaning checks read both rule files again from the disk, so empty rules alone are not
    // enough and the files are set up as well.
    run.setFile(FakeRun::kScoreFile, "");
    run.setFile(FakeRun::kActionFile, "");
  }
  RuleSet rules;
  const std::string scoreLine = "keine Syntaxfehler im Scorefile C:\\TARVINO\\TARVINO.SC";
  const std::string actionLine = "keine Syntaxfehler im Konfigfile C:\\TARVINO\\TARVINO.CFG";
};

TEST_F(SyntaxCheck, ConfirmsBothFilesAlsoWhenQuiet) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    run.sys.console.clear();
    // This also removes the log and the two rule files. The log must start empty for the exact
    // comparison below, and the rule files are created again in the next step.
    run.sys.files.clear();
    emptyRules();
    run.ctx.settings.quietMode = quiet;
    run.ctx.settings.logLevel = tlmin;
    runSyntaxCheck(run.ctx, rules);
    EXPECT_EQ(run.sys.console, scoreLine + "\r\n" + actionLine + "\r\n");
    EXPECT_EQ(run.logTexts(), (std::vector<std::string>{scoreLine, actionLine}));
    EXPECT_FALSE(run.hasFile(FakeRun::kAutoexecReport));
  }
}

TEST_F(SyntaxCheck, MailsTheReportToAutoexec) {
  run.ctx.settings.reportEnabled = true;
  run.ctx.settings.quietMode = true;
  // Lines gathered before the check must come first in the mail; the check appends its own and
  // does not start the report anew.
  run.ctx.reportLines = {"Vorspann", "Scorefile: C:\\TARVINO\\TARVINO.SC", ""};
  emptyRules();
  runSyntaxCheck(run.ctx, rules);
  EXPECT_EQ(run.sys.console, scoreLine + "\r\n" + actionLine + "\r\nSchreibe Report ...\r\n");
  EXPECT_TRUE(run.ctx.reportLines.empty());
  std::string mail = run.file(FakeRun::kAutoexecReport);
  // Without warnings a single blank line follows the two confirmations.
  std::string body = "Vorspann\r\nScorefile: C:\\TARVINO\\TARVINO.SC\r\n\r\n" + scoreLine + "\r\n" +
                     actionLine + "\r\n\r\n";
  EXPECT_EQ(mail.rfind(std::string("EMP: /»Tarvino\r\n"_cp), 0), 0u);
  // LEN counts the bytes of the body with the CR LF of each line, the last blank one included.
  EXPECT_NE(mail.find("\r\nLEN: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  ASSERT_GE(mail.size(), body.size());
  EXPECT_EQ(mail.substr(mail.size() - body.size()), body);
  // The body has blank lines of its own, but the search finds the first one in the mail, which
  // ends the header. The body must begin right behind it.
  EXPECT_EQ(mail.find("\r\n\r\n") + 4, mail.size() - body.size());
}

}  // namespace
}  // namespace tarvino
