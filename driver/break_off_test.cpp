#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "driver/startup.h"
#include "modes/buffer_run.h"
#include "modes/own_files.h"
#include "tests/support/rule_builders.h"
#include "tests/support/run_context.h"

namespace tarvino {
namespace {

const std::string kBuffer = "C:\\XP\\PUFFER.ZER";
const std::string kTrash = "C:\\XP\\PAPIER.ZER";
const std::string kEarlierTrash = "EMP: /ALT\r\nBET: frueher\r\n\r\n";
// What a run may leave behind and the break handler must remove.
const char* const kWorkFiles[] = {"C:\\XP\\TARVINO$.TMP", "TARVIN2$.TMP",
                                  "C:\\XP\\AUTOEXEC\\TARVINO$.TMP", "C:\\XP\\TARVINO$.PK",
                                  "C:\\XP\\TARVINO$.PKN"};

struct BreakRow {
  const char* label;
  bool trace;
  bool killAll;  // the reports go to AUTOEXEC
};

void prepare(FakeRun& run, const BreakRow& row) {
  Settings& s = run.ctx.settings;
  s.bufferName = kBuffer;
  s.bufferDir = "C:\\XP\\";
  s.reportTarget = "USER@HOME";
  s.reportEnabled = true;
  s.traceMode = row.trace;
  s.keepBufferBackup = true;
  s.trashFile = kTrash;
  run.setFile(kBuffer, "EMP: /A\r\nBET: Alles GRATIS\r\n\r\nEMP: /B\r\nBET: zwei\r\nLEN: 3\r\n\r\nxyz");
  run.setFile(kTrash, kEarlierTrash);
  run.setFile(FakeRun::kLog, "21.12.2026 09:00:00 vom Vortag\r\n");
}

RuleSet rulesFor(const BreakRow& row) {
  RuleSet rules;
  rules.scoreGroups = {group({"*"}, {entry(10, {textFilter("BET", equi, "*GRATIS*")})})};
  rules.actionRules = {{row.killAll ? INT32_MIN : 10, INT32_MAX, tkill, ""}};
  return rules;
}

// Ctrl+C after every call of a buffer run that can change a file: the run's work files are
// gone, the buffer is the old one (or the new one, once the replacement has happened), the
// Papierkorb holds what it held or, once its appends are on the disk, every killed mail (with
// the new buffer always), and the log's last line says the run was broken off.
TEST(BreakOff, AfterEveryCallOfABufferRun) {
  const BreakRow rows[] = {{"plain", false, false},
                           {"trace report in the buffer", true, false},
                           {"all killed: the reports to AUTOEXEC", true, true}};
  for (const BreakRow& row : rows) {
    FakeRun clean;
    prepare(clean, row);
    RuleSet cleanRules = rulesFor(row);
    int calls = 0;
    clean.sys.afterCall = [&](const std::string& call) {
      if (call.rfind("replace: ", 0) != 0) ++calls;
    };
    std::srand(1);  // the same message ids in every run
    scoreBuffer(clean.ctx, cleanRules);
    clean.sys.afterCall = nullptr;
    const std::string newBuffer = clean.file(kBuffer), newTrash = clean.file(kTrash);
    ASSERT_GT(calls, 10);
    const std::string killed = newTrash.substr(kEarlierTrash.size());
    // What the Papierkorb holds after a further run on the new buffer.
    FakeRun further;
    prepare(further, row);
    further.sys.files = clean.sys.files;
    RuleSet furtherRules = rulesFor(row);
    std::srand(1);
    scoreBuffer(further.ctx, furtherRules);
    const std::string trashAfterNewBuffer = further.file(kTrash);
    for (int at = 1; at <= calls; ++at) {
      SCOPED_TRACE(std::string(row.label) + ", break after call " + std::to_string(at));
      FakeRun run;
      prepare(run, row);
      const std::string oldBuffer = run.file(kBuffer);
      RuleSet rules = rulesFor(row);
      run.sys.setBreakHandler([&run] { breakOff(run.ctx); });
      int seen = 0;
      bool broken = false;
      const std::thread::id main = std::this_thread::get_id();
      std::string where;
      run.sys.afterCall = [&](const std::string& call) {
        // The steps inside a replacement are no calls of their own: a break waits for its end.
        if (call.rfind("replace: ", 0) == 0) return;
        if (broken || ++seen < at || std::this_thread::get_id() != main) return;
        broken = true;
        where = call;
        run.sys.breakRun();
      };
      std::srand(1);
      EXPECT_EQ(exitCodeOf([&] { scoreBuffer(run.ctx, rules); }), 130) << where;
      run.sys.afterCall = nullptr;
      for (const char* work : kWorkFiles) EXPECT_FALSE(run.hasFile(work)) << work << ", " << where;
      const std::string buffer = run.file(kBuffer);
      EXPECT_TRUE(buffer == oldBuffer || buffer == newBuffer) << where;
      // Just before the replacement the Papierkorb is left as it is: its mails are whole, and
      // a break then may find the buffer still the old one (the mails twice, none lost).
      const std::string trash = run.file(kTrash);
      if (buffer == newBuffer) {
        EXPECT_EQ(trash, newTrash) << where;
      } else {
        EXPECT_TRUE(trash == kEarlierTrash || trash == newTrash) << where;
      }
      std::vector<std::string> log = run.logTexts();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(), kBrokenOff) << where;
      EXPECT_EQ(std::count(log.begin(), log.end(), std::string(kBrokenOff)), 1) << where;

      // The power fails after the break: what the break cut back from the Papierkorb is cut
      // back on the disk before its journal goes, so the next run keeps each killed mail once
      // (twice only where the break came after the journal's end, the run's last step
      // before the replacement).
      const std::vector<std::string>& calls = run.sys.accessLog;
      const bool emptied =
          std::find(calls.begin(), calls.end(), "open A " + trashJournalPath(kTrash)) != calls.end();
      for (const CrashImage& image : run.sys.crashImages()) {
        FakeRun next;
        prepare(next, row);
        next.sys.files = image.files;
        RuleSet again = rulesFor(row);
        std::srand(1);
        try {
          scoreBuffer(next.ctx, again);
        } catch (const ProcessExit& exit) {
          ADD_FAILURE() << "the next run ended with " << exit.code << ", " << image.how;
          continue;
        }
        const std::string trashAfter = next.file(kTrash);
        if (image.files.at(FakeRun::key(kBuffer)) == newBuffer) {
          EXPECT_EQ(trashAfter, trashAfterNewBuffer) << where << ", " << image.how;
        } else {
          EXPECT_TRUE(trashAfter == newTrash || (emptied && trashAfter == newTrash + killed))
              << where << ", " << image.how << ": " << trashAfter.size() << " bytes";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvino
