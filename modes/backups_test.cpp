// The two backups of Tarvino, the buffer's and the score file's: each keeps what it promises,
// also where both would be TARVINO$.BAK in one directory, and only a run that changed its file
// replaces it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/fatal.h"
#include "modes/buffer_run.h"
#include "modes/cleaning.h"
#include "modes/own_files.h"
#include "tests/support/power_loss.h"
#include "tests/support/rule_builders.h"
#include "tests/support/run_context.h"

namespace tarvino {
namespace {

constexpr const char* kProgramBuffer = "C:\\TARVINO\\PUFFER.ZER";
constexpr const char* kBufferBackup = "C:\\TARVINO\\TARVPUF$.BAK";
constexpr const char* kScoreBackup = "C:\\TARVINO\\TARVINO$.BAK";
constexpr const char* kWork = "C:\\TARVINO\\TARVINO$.TMP";

void bufferIn(FakeRun& run, const std::string& buffer, const std::string& dir) {
  run.ctx.settings.bufferName = buffer;
  run.ctx.settings.bufferDir = dir;
}

// -1 when the step returned, else its exit code.
int step(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProcessExit& exit) {
    return exit.code;
  }
  return -1;
}

TEST(BufferBackup, SecondNameOnlyWhereTheBufferLiesBesideTheRules) {
  struct Row {
    const char* buffer;
    const char* dir;
    const char* backup;
    bool notice;
  };
  const Row rows[] = {
      {"C:\\XP\\PUFFER.ZER", "C:\\XP\\", "C:\\XP\\TARVINO$.BAK", false},
      {"C:\\TARVINO\\PUFFER.ZER", "C:\\TARVINO\\", "C:\\TARVINO\\TARVPUF$.BAK", true},
      {"c:\\tarvino\\puffer.zer", "c:\\tarvino\\", "c:\\tarvino\\TARVPUF$.BAK", true},
      {"C:\\XP\\..\\TARVINO\\PUFFER.ZER", "C:\\XP\\..\\TARVINO\\",
       "C:\\XP\\..\\TARVINO\\TARVPUF$.BAK", true},
      {"C:\\TARVINO\\SUB\\PUFFER.ZER", "C:\\TARVINO\\SUB\\", "C:\\TARVINO\\SUB\\TARVINO$.BAK",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.buffer);
    FakeRun run;
    run.sys.directories.insert("C:\\TARVINO\\SUB");
    bufferIn(run, row.buffer, row.dir);
    EXPECT_EQ(bufferBackupPath(run.ctx), row.backup);
    EXPECT_EQ(bufferBackupNotice(run.ctx),
              row.notice ? "Puffer im Programmverzeichnis: Sicherung als " + std::string(row.backup) +
                               " (TARVINO$.BAK ist die des Scorefiles)"
                         : "");
    // The run's own files name it, so that no list or Papierkorb takes its place.
    bool listed = false;
    for (const RunFile& file : runFiles(run.ctx))
      listed = listed || (file.path == row.backup && file.role == "Sicherungsdatei");
    EXPECT_TRUE(listed);
  }
}

// A run whose new buffer holds the buffer's bytes exactly replaces nothing: the buffer and
// the backup of the run that changed it stay, with PUFFERBACKUP and without.
TEST(BufferBackup, ARunThatChangesNothingKeepsBufferAndBackup) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "PUFFERBACKUP=JA" : "no PUFFERBACKUP");
    FakeRun run;
    bufferIn(run, "C:\\XP\\PUFFER.ZER", "C:\\XP\\");
    run.ctx.settings.keepBufferBackup = keep;
    // Already in the order of SORT=BETREFF (equal scores alone would swap places).
    run.ctx.settings.sortKey = tssubject;
    const std::string buffer = "EMP: /A\r\nBET: eins\r\n\r\nEMP: /B\r\nBET: zwei\r\nLEN: 3\r\n\r\nabc";
    run.setFile("C:\\XP\\PUFFER.ZER", buffer);
    run.setFile("C:\\XP\\TARVINO$.BAK", "the buffer with the killed mail");
    RuleSet rules;
    ASSERT_EQ(step([&] { scoreBuffer(run.ctx, rules); }), -1);
    EXPECT_EQ(run.file("C:\\XP\\PUFFER.ZER"), buffer);
    EXPECT_EQ(run.file("C:\\XP\\TARVINO$.BAK"), "the buffer with the killed mail");
    EXPECT_FALSE(run.hasFile("C:\\XP\\TARVINO$.TMP"));
    for (const std::string& call : run.sys.accessLog)
      EXPECT_TRUE(call.rfind("replace ", 0) != 0 && call.rfind("remove C:\\XP\\TARVINO$.BAK", 0) != 0)
          << call;
    EXPECT_NE(run.sys.console.find("Puffer C:\\XP\\PUFFER.ZER unver\x84ndert: nicht ersetzt.\r\n"),
              std::string::npos)
        << run.sys.console;
    EXPECT_EQ(run.logTexts().back(), "Puffer C:\\XP\\PUFFER.ZER unver\x84ndert: nicht ersetzt");
  }
}

// Power loss after every call of four runs in a row in the program's directory, under the
// rules of each build: a buffer run that kills a mail (its backup TARVPUF$.BAK), a cleaning
// that removes an entry (its backup TARVINO$.BAK), a cleaning that removes nothing, a buffer
// run that changes nothing. Each backup holds what it promises at every moment: the buffer
// before the run that changed it, the score file before the cleaning that changed it; neither
// run touches the other's backup, and the runs that change nothing change no file.
TEST(BackupsPowerLoss, EachBackupKeepsWhatItPromisesAfterEveryCall) {
  const std::string spam = "EMP: /A\r\nBET: GRATIS\r\n\r\n";
  // In the order of SORT=BETREFF.
  const std::string mails = "EMP: /B\r\nBET: drei\r\n\r\nEMP: /A\r\nBET: zwei\r\nLEN: 40\r\n\r\n" +
                            std::string(40, 'z');
  const std::string score = "[*]\r\nSCORE -100\r\nBET=*gratis*\r\n# alt\r\nSCORE 1 EXPIRES 1.1.2020\r\n";
  const std::string cleaned = "[*]\r\nSCORE -100\r\nBET=*gratis*\r\n";
  const std::string earlierScoreBackup = "[vorher]\r\n";
  for (DurabilityRules rules :
       {DurabilityRules::posix, DurabilityRules::win32, DurabilityRules::dos}) {
    SCOPED_TRACE(std::string("rules of ") + rulesName(rules));
    FakeRun run;
    bufferIn(run, kProgramBuffer, "C:\\TARVINO\\");
    run.ctx.settings.keepBufferBackup = true;
    run.ctx.settings.sortKey = tssubject;
    run.setFile(kProgramBuffer, spam + mails);
    run.setFile(FakeRun::kScoreFile, score);
    run.setFile(kScoreBackup, earlierScoreBackup);
    run.setFile(FakeRun::kLog, "");
    run.sys.durability = rules;
    RuleSet ruleSet;
    ruleSet.scoreGroups = {group({"*"}, {entry(-100, {textFilter("BET", equi, "*GRATIS*")})})};
    ruleSet.actionRules = {{-9999, -100, tkill, ""}};
    auto holds = [](const FileSet& files, const char* name, const std::string& want) {
      return fileIn(files, FakeRun::key(name)) == want;
    };
    // What the DOS layer leaves between its two renames: the target missing, the new file in
    // the work file and the old one in the backup.
    auto dosBetween = [&](const FileSet& files, const char* target, const std::string& now,
                          const char* backup, const std::string& old) {
      return rules == DurabilityRules::dos && !fileIn(files, FakeRun::key(target)) &&
             holds(files, kWork, now) && holds(files, backup, old);
    };

    struct Step {
      const char* label;
      std::function<void()> body;
      std::function<std::string(const FileSet&)> check;
    };
    const Step steps[] = {
        {"a buffer run that kills a mail",
         [&] { scoreBuffer(run.ctx, ruleSet); },
         [&](const FileSet& files) -> std::string {
           if (!holds(files, kScoreBackup, earlierScoreBackup)) return "the score file's backup changed";
           if (!holds(files, FakeRun::kScoreFile, score)) return "the score file changed";
           if (holds(files, kProgramBuffer, mails) ||
               dosBetween(files, kProgramBuffer, mails, kBufferBackup, spam + mails))
             return holds(files, kBufferBackup, spam + mails) ? "" : "the buffer is new, its backup not the old one";
           if (!holds(files, kProgramBuffer, spam + mails)) return "the buffer is neither old nor new";
           return "";
         }},
        {"a cleaning that removes an entry",
         [&] { cleanScoreFile(run.ctx); },
         [&](const FileSet& files) -> std::string {
           if (!holds(files, kBufferBackup, spam + mails)) return "the buffer's backup changed";
           if (!holds(files, kProgramBuffer, mails)) return "the buffer changed";
           if (holds(files, FakeRun::kScoreFile, cleaned) ||
               dosBetween(files, FakeRun::kScoreFile, cleaned, kScoreBackup, score))
             return holds(files, kScoreBackup, score) ? "" : "the score file is cleaned, its backup not the old one";
           if (!holds(files, FakeRun::kScoreFile, score)) return "the score file is neither old nor cleaned";
           // The earlier backup goes right before the new one is made from the old score file.
           if (fileIn(files, FakeRun::key(kScoreBackup)) && !holds(files, kScoreBackup, earlierScoreBackup) &&
               !holds(files, kScoreBackup, score))
             return "the score file's backup is neither the earlier nor the old score file";
           return "";
         }},
        {"a cleaning that removes nothing", [&] { cleanScoreFile(run.ctx); }, nullptr},
        {"a buffer run that changes nothing",
         [&] {
           ruleSet.actionRules.clear();
           scoreBuffer(run.ctx, ruleSet);
         },
         nullptr},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.label);
      run.sys.settle();
      const FileSet before = run.sys.files;
      // The runs that change nothing: every file as it was, the log aside.
      auto unchanged = [&](const FileSet& files) -> std::string {
        for (const auto& [name, contents] : before)
          if (name != FakeRun::key(FakeRun::kLog) && fileIn(files, name) != contents)
            return name + " changed";
        for (const auto& [name, contents] : files)
          if (!before.count(name) && name != kWork) return "a new file " + name;
        return "";
      };
      PowerLossWatch watch(run.sys, s.check ? s.check : unchanged);
      ASSERT_EQ(step(s.body), -1) << run.sys.console;
      watch.checkNow("after the run", s.check ? s.check : unchanged);
      EXPECT_TRUE(watch.failures().empty()) << watch.failures();
    }
    EXPECT_EQ(run.file(kProgramBuffer), mails);
    EXPECT_EQ(run.file(kBufferBackup), spam + mails);
    EXPECT_EQ(run.file(FakeRun::kScoreFile), cleaned);
    EXPECT_EQ(run.file(kScoreBackup), score);
  }
}

}  // namespace
}  // namespace tarvino
