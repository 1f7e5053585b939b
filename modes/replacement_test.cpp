// The buffer replaced under power loss after every call of a run, on the rules of each build.
#include "modes/replacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "engine/buffer_reader.h"
#include "modes/own_files.h"
#include "report/statistics.h"
#include "tests/support/buffer_run_fixture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/power_loss.h"
#include "tests/support/rule_builders.h"

namespace tarvino {
namespace {

using Runner = BufferRunFixture;

// Power loss after every call of a run, under the rules of each build (FakePlatform): the
// buffer is the old or the new one, whole; with PUFFERBACKUP the backup is the old buffer as
// soon as the buffer is the new one, and never anything but the old buffer or the backup from
// before; once the buffer is the new one, the report mails for AUTOEXEC are there; when the
// run has ended, its result is on the disk; no other file of the user changes, the log only
// grows, and TARVINO.ZER only ever gains whole mails. The DOS layer cannot replace in one
// step: between its two renames the buffer (or TARVINO.ZER) is missing, the new one is whole
// in the work file and the old buffer in the hold file (the backup, else TARVINO$.OLD), which
// its journal names for the next run.
struct PowerLossRow {
  const char* label;
  bool backup = false;         // PUFFERBACKUP
  bool earlierBackup = false;  // a TARVINO$.BAK from the run before
  bool trace = false;
  bool report = false;
  bool threads = false;  // mapped buffer, four scoring threads
  bool killAll = false;  // no mail written: the reports go to AUTOEXEC
  bool earlierReport = false;  // TARVINO.ZER holds a report XP has not imported yet
  const char* trash = nullptr;  // PAPIERKORB
  bool earlierTrash = false;    // it holds mails killed before
};

const std::string kEarlierBackup = "BET: vorvorher\r\n\r\n";
const std::string kEarlierReport = "EMP: /TARVINO\r\nLEN: 7\r\n\r\nvorher\n";
const std::string kAutoexecWork = "C:\\XP\\AUTOEXEC\\TARVINO$.TMP";
const std::string kHold = "C:\\XP\\TARVINO$.OLD";
// The DOS layer's journal and hold file while it replaces the buffer or TARVINO.ZER.
const std::string kDosReplaceFiles[] = {"C:\\XP\\TARVINO$.JRN", kHold,
                                        "C:\\XP\\AUTOEXEC\\TARVINO$.JRN",
                                        "C:\\XP\\AUTOEXEC\\TARVINO$.OLD"};
const std::string kEarlierTrash = "EMP: /ALT\r\nBET: frueher entsorgt\r\n\r\n";

void powerLossSetup(Runner& r, const PowerLossRow& row) {
  Settings& s = r.settings();
  s.keepBufferBackup = row.backup;
  s.traceMode = row.trace;
  s.reportEnabled = row.report || row.trace;
  s.insertScoreHeader = true;
  // Also when the whole suite runs with threads: each row's own.
  r.sys.mappable = row.threads;
  r.sys.processors = row.threads ? 4 : 1;
  r.rules.scoreGroups = {group({"*"}, {entry(10, {textFilter("BET", equi, "*GRATIS*")})})};
  r.rules.actionRules = row.killAll ? std::vector<ActionRule>{always(tkill)}
                                    : std::vector<ActionRule>{{10, INT32_MAX, tkill, ""},
                                                              {INT32_MIN, 9, tfread, ""}};
  r.file(kBuffer) = "EMP: /A\r\nBET: Alles GRATIS\r\n\r\n"
                    "EMP: /B\r\nBET: zwei\r\nLEN: 3000\r\n\r\n" +
                    std::string(3000, 'z') + "EMP: /C\r\nBET: drei\r\nX-XP_F: 8\r\n\r\n";
  if (row.earlierBackup) r.file(kBackup) = kEarlierBackup;
  if (row.earlierReport) r.file(kAutoexec) = kEarlierReport;
  if (row.trash) {
    s.trashFile = row.trash;
    r.sys.directories.insert("C:\\XP\\KORB");
    if (row.earlierTrash) r.file(row.trash) = kEarlierTrash;
  }
  r.file(kLog) = "21.12.2026 09:00:00 vom Vortag\r\n";
  r.file("C:\\XP\\XPOINT.CFG") = "LOGDIR=C:\\XP\\LOG\\\r\n";
  r.file("C:\\XP\\ANDERER.ZER") = "BET: nicht anfassen\r\n\r\n";
  r.file("C:\\TARVINO\\TARVINO.SC") = "[*]\r\nSCORE 10\r\nBET=*gratis*\r\n";
  r.file("C:\\TARVINO\\TARVINO.CFG") = "10..: KILL\r\n";
  r.file("C:\\TARVINO\\TARVINO.INI") = "[PREFERENCES]\r\n";
}

// "" or what is wrong with the files a power loss left. `ended`: the run had ended.
std::string powerLossCheck(const FileSet& files, const FileSet& before, const FileSet& result,
                           const PowerLossRow& row, DurabilityRules rules, bool ended) {
  const std::string& oldBuffer = before.at(kBuffer);
  const std::string& newBuffer = result.at(kBuffer);
  std::optional<std::string> buffer = fileIn(files, kBuffer);
  std::optional<std::string> backup = fileIn(files, kBackup);
  bool isNew = buffer == newBuffer;
  if (!buffer) {
    if (rules != DurabilityRules::dos) return "no buffer";
    if (fileIn(files, kWork) != newBuffer) return "no buffer, and the work file is not the new one";
    if (fileIn(files, row.backup ? kBackup : kHold) != oldBuffer)
      return "no buffer, and the hold file is not the old one";
    isNew = true;
  } else if (*buffer != oldBuffer && *buffer != newBuffer) {
    return "the buffer is neither the old nor the new one (" + std::to_string(buffer->size()) +
           " bytes)";
  }
  if (ended && buffer != newBuffer) return "the run has ended, the new buffer is not on the disk";
  if (isNew && row.backup && backup != oldBuffer)
    return "the buffer is the new one, the backup is not the old buffer";
  if (backup && *backup != oldBuffer && !(row.earlierBackup && *backup == kEarlierBackup))
    return "the backup is neither the old buffer nor the backup from before";
  const std::string trash = row.trash ? row.trash : "";
  const std::string trashJournal = row.trash ? trashJournalPath(trash) : "";
  const std::string trashDirectory = trash.substr(0, trash.rfind('\\') + 1);
  for (const auto& [name, contents] : before) {
    if (name == kBuffer || name == kBackup || name == kLog || name == kAutoexec || name == trash)
      continue;
    if (fileIn(files, name) != contents) return name + " changed";
  }
  for (const auto& [name, contents] : files) {
    if (before.count(name) == 0 && name != kWork && name != kTraceFile && name != kBackup &&
        name != kLog && name != kAutoexec && name != kAutoexecWork && name != trash &&
        name != trashJournal && !(row.trash && name == trashJournalWorkPath(trash)) &&
        // The DOS layer's journal and hold file while it puts the Papierkorb's journal in place.
        !(row.trash && rules == DurabilityRules::dos &&
          (name == trashDirectory + "TARVINO$.JRN" || name == trashDirectory + "TARVINO$.OLD")) &&
        std::find(std::begin(kDosReplaceFiles), std::end(kDosReplaceFiles), name) ==
            std::end(kDosReplaceFiles))
      return "a new file " + name;
  }
  // The Papierkorb keeps what it held, and every killed mail once the buffer is the new one.
  if (row.trash) {
    std::string trashBefore = fileIn(before, trash).value_or("");
    std::optional<std::string> kept = fileIn(files, trash);
    if (kept.value_or("").compare(0, trashBefore.size(), trashBefore) != 0)
      return "the Papierkorb lost what it held";
    if (isNew && kept != fileIn(result, trash))
      return "the buffer is the new one, the Papierkorb does not hold every killed mail";
  }
  std::string log = fileIn(files, kLog).value_or("");
  if (log.compare(0, before.at(kLog).size(), before.at(kLog)) != 0) return "the log lost lines";
  std::string reportsBefore = fileIn(before, kAutoexec).value_or("");
  std::string reportsAfter = fileIn(result, kAutoexec).value_or("");
  std::optional<std::string> reports = fileIn(files, kAutoexec);
  std::vector<std::string> allowed = wholeAppends(reportsBefore, reportsAfter);
  if (reports && std::find(allowed.begin(), allowed.end(), *reports) == allowed.end())
    return "TARVINO.ZER holds a mail cut short or lost what it held";
  if (!reports && !reportsBefore.empty()) {
    // The DOS layer's replacement again: for a moment the new file is only the work file.
    if (rules != DurabilityRules::dos || fileIn(files, kAutoexecWork) != reportsAfter)
      return "TARVINO.ZER is gone";
    reports = reportsAfter;
  }
  if (isNew && reports.value_or("") != reportsAfter)
    return "the buffer is the new one, its reports for AUTOEXEC are not all there";
  return "";
}

TEST(BufferRunPowerLoss, BufferOldOrNewWholeAfterEveryCall) {
  const PowerLossRow rows[] = {
      {"without backup, no backup from before"},
      {"without backup, a backup from before", false, true},
      {"with backup, none from before", true},
      {"with backup and one from before", true, true},
      {"with backup and one from before, threads", true, true, false, false, true},
      {"status report in the buffer", true, true, false, true},
      {"trace and status report in the buffer, threads", false, true, true, true, true},
      {"all killed: status report to AUTOEXEC", true, false, false, true, false, true},
      {"all killed: trace and status report to AUTOEXEC beside an earlier report", false, true,
       true, true, false, true, true},
      {"a Papierkorb beside the buffer with mails killed before", true, true, false, true, false,
       false, false, "C:\\XP\\PAPIER.ZER", true},
      {"a new Papierkorb in another directory, threads", false, false, false, false, true, false,
       false, "C:\\XP\\KORB\\PAPIER.ZER"},
      {"all killed into a new Papierkorb", true, false, false, true, false, true, false,
       "C:\\XP\\PAPIER.ZER"},
  };
  for (const PowerLossRow& row : rows) {
    for (DurabilityRules rules :
         {DurabilityRules::posix, DurabilityRules::win32, DurabilityRules::dos}) {
      SCOPED_TRACE(std::string(row.label) + ", rules of " + rulesName(rules));
      Runner expected;
      powerLossSetup(expected, row);
      std::srand(1);  // the same message ids
      ASSERT_EQ(expected.exec(), kCompleted);
      const FileSet result = expected.sys.files;

      Runner r;
      powerLossSetup(r, row);
      r.sys.durability = rules;
      const FileSet before = r.sys.files;
      PowerLossWatch watch(r.sys, [&](const FileSet& files) {
        return powerLossCheck(files, before, result, row, rules, false);
      });
      std::srand(1);
      ASSERT_EQ(r.exec(), kCompleted);
      EXPECT_EQ(r.sys.files, result) << "the same run without power loss";
      watch.checkNow("after the run", [&](const FileSet& files) {
        return powerLossCheck(files, before, result, row, rules, true);
      });
      EXPECT_TRUE(watch.failures().empty()) << watch.failures();
      EXPECT_GT(watch.calls(), 10);
    }
  }
}

}  // namespace
}  // namespace tarvino
