// The buffer run against misuse: claims held by another run, a buffer that is one of the run's
// own files, a buffer the user may not write, permissions, and the Papierkorb.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "modes/buffer_run.h"
#include "platform/cp437.h"
#include "tests/support/buffer_run_fixture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/power_loss.h"
#include "tests/support/rule_builders.h"

namespace tarvino {
namespace {

const std::string kTrash = "C:\\XP\\MUELL.ZER";
const std::string kKeep = "EMP: /A\r\nBET: gut\r\nLEN: 2\r\n\r\nok";
const std::string kSpam = "EMP: /A\r\nBET: spam\r\nLEN: 4\r\n\r\nweg!";

// A run with a backup that kills the spam mail of a buffer of two.
struct MisuseRun : BufferRunFixture {
  MisuseRun() {
    settings().keepBufferBackup = true;
    rules.scoreGroups = {group({"*"}, {entry(-100, {textFilter("BET", equi, "*SPAM*")})})};
    rules.actionRules = {ActionRule{-9999, -100, tkill, "", 1}};
    sys.files[kBuffer] = kKeep + kSpam;
  }
};

TEST(Misuse, RefusalsBeforeAnythingChanges) {
  struct Row {
    const char* label;
    std::function<void(MisuseRun&)> arrange;
    int code;
    int runTimeError;  // 0: none
    std::string message;
  };
  const Row rows[] = {
      {"another run holds the buffer", [](MisuseRun& r) { r.sys.lockedElsewhere.insert(kBuffer); },
       17, 0, ": Puffer C:\\XP\\PUFFER.ZER wird gerade von einem anderen Tarvino-Lauf bearbeitet."},
      {"another run works in the directory",
       [](MisuseRun& r) { r.sys.lockedElsewhere.insert("C:\\XP"); }, 17, 0,
       ": im Verzeichnis von Puffer C:\\XP\\PUFFER.ZER arbeitet gerade ein anderer"},
      {"another run appends to the Papierkorb",
       [](MisuseRun& r) {
         r.ctx.settings.trashFile = kTrash;
         r.sys.files[kTrash] = "";
         r.sys.lockedElsewhere.insert(kTrash);
       },
       17, 0, ": Papierkorb C:\\XP\\MUELL.ZER wird gerade von einem anderen Tarvino-Lauf benutzt."},
      {"the buffer is the backup",
       [](MisuseRun& r) {
         r.sys.files[kBackup] = r.sys.files[kBuffer];
         r.ctx.settings.bufferName = "c:\\xp\\tarvino$.bak";
       },
       18, 0,
       ": Puffer c:\\xp\\tarvino$.bak ist die Sicherungsdatei C:\\XP\\TARVINO$.BAK von Tarvino"},
      {"the buffer is the Papierkorb", [](MisuseRun& r) { r.ctx.settings.trashFile = kBuffer; }, 18,
       0, ": Puffer C:\\XP\\PUFFER.ZER ist der Papierkorb und wird nicht bearbeitet."},
      {"the Papierkorb is the log",
       [](MisuseRun& r) {
         r.ctx.settings.trashFile = kLog;
         r.sys.files[kLog] = "";
       },
       15, 0, std::string(": PAPIERKORB: Datei C:\\XP\\LOG\\TARVINO.LOG gehört zu Tarvino und XP (Logdatei)"_cp)},
      {"the Papierkorb is no buffer",
       [](MisuseRun& r) {
         r.ctx.settings.trashFile = kTrash;
         r.sys.files[kTrash] = "Liebe Grüße\r\n";
       },
       15, 0, ": PAPIERKORB: Datei C:\\XP\\MUELL.ZER ist kein ZC-Puffer"},
      {"a read-only buffer", [](MisuseRun& r) { r.sys.setMode(kBuffer, 0444); }, 0, 5, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MisuseRun r;
    row.arrange(r);
    auto before = r.sys.files;
    before.erase(kLog);
    EXPECT_EQ(r.exec(), row.code);
    EXPECT_EQ(r.sys.pendingError() ? r.sys.pendingError()->code : 0, row.runTimeError);
    if (!row.message.empty()) {
      EXPECT_NE(r.sys.console.find(row.message), std::string::npos) << r.sys.console;
    }
    auto after = r.sys.files;
    after.erase(kLog);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(r.sys.locked.empty()) << "the claims end with the run";
  }
}

TEST(Misuse, ClaimsLastTheRunAndEndWithIt) {
  MisuseRun r;
  r.ctx.settings.trashFile = kTrash;
  EXPECT_EQ(r.exec(), kCompleted);
  EXPECT_TRUE(r.sys.locked.empty());
  for (const char* claimed : {"lock C:\\XP\\PUFFER.ZER", "lock C:\\XP\\", "lock C:\\XP\\MUELL.ZER"})
    EXPECT_NE(std::find(r.sys.accessLog.begin(), r.sys.accessLog.end(), claimed),
              r.sys.accessLog.end())
        << claimed;
  // A run that ends early gives its claims up as well.
  MisuseRun broken;
  broken.sys.files[kBuffer] = "EMP ohne Doppelpunkt\r\n\r\n";
  EXPECT_EQ(broken.exec(), 13);
  EXPECT_TRUE(broken.sys.locked.empty());
}

TEST(Misuse, NewFilesKeepThePermissionsOfTheOld) {
  MisuseRun r;
  r.ctx.settings.trashFile = kTrash;
  r.sys.setMode(kBuffer, 0600);
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_EQ(r.sys.files[kBuffer], kKeep);
  EXPECT_EQ(r.sys.modeOf(kBuffer), 0600);
  EXPECT_EQ(r.sys.modeOf(kBackup), 0600);
  EXPECT_EQ(r.sys.modeOf(kTrash), 0600);
}

TEST(Misuse, PapierkorbGetsEveryKilledMailAndLosesNothingOnAFullDisk) {
  MisuseRun r;
  r.ctx.settings.trashFile = kTrash;
  r.sys.files[kTrash] = kSpam;
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_EQ(r.sys.files[kTrash], kSpam + kSpam);
  EXPECT_EQ(r.sys.files[kBuffer], kKeep);

  // The disk fills while the killed mail is appended: the buffer and the Papierkorb stay.
  MisuseRun full;
  full.ctx.settings.trashFile = kTrash;
  full.sys.files[kTrash] = kSpam;
  full.sys.files[kBuffer] = kSpam + kKeep;
  full.sys.diskFullAfter = 3;
  EXPECT_EQ(full.exec(), 16);
  EXPECT_EQ(full.sys.files[kTrash], kSpam);
  EXPECT_EQ(full.sys.files[kBuffer], kSpam + kKeep);
  EXPECT_FALSE(full.sys.files.count(kWork));
}

const std::string kJournal = "C:\\XP\\TARVINO$.PK";

std::string journal(const std::string& name, const std::string& identity, size_t length) {
  return "Tarvino-Papierkorb\r\n" + name + "\r\n" + identity + "\r\n" + std::to_string(length) +
         "\r\n";
}

// A journal left by a run that was broken off: the Papierkorb it names goes back to the
// length it gives (that run's killed mails are still in its buffer), then the run appends its
// own; a journal that is empty (its run got past it), cut, stale or about a file that is gone
// or shorter changes nothing. The journal goes in every case.
TEST(Misuse, PapierkorbTakenBackToWhereABrokenOffRunBegan) {
  const std::string earlier = kKeep;  // a mail some earlier run kept
  const std::string cut = kSpam.substr(0, 20);
  struct Row {
    const char* label;
    std::string trash;        // before the run
    std::string journal;      // "" : none
    std::string other;        // MUELL2.ZER beside it, when not empty
    std::string trashAfter;   // what the run leaves
    std::string otherAfter;
    std::string line;         // on the screen and in the log, when not empty
  };
  const std::string removed = "Papierkorb C:\\XP\\MUELL.ZER: Rest eines abgebrochenen Laufs "
                              "entfernt (20 Byte(s) ab Byte " + std::to_string(earlier.size()) +
                              ")";
  const Row rows[] = {
      {"a cut mail", earlier + cut, journal("MUELL.ZER", kTrash, earlier.size()), "",
       earlier + kSpam, "", removed},
      {"whole mails of the broken-off run", earlier + kSpam + kSpam,
       journal("MUELL.ZER", kTrash, earlier.size()), "", earlier + kSpam,
       "", "Papierkorb C:\\XP\\MUELL.ZER: Rest eines abgebrochenen Laufs entfernt (" +
               std::to_string(2 * kSpam.size()) + " Byte(s) ab Byte " +
               std::to_string(earlier.size()) + ")"},
      {"nothing appended yet", earlier, journal("MUELL.ZER", kTrash, earlier.size()), "",
       earlier + kSpam, "", ""},
      {"an empty journal: the appended mails stay", earlier + kSpam, " ", "",
       earlier + kSpam + kSpam, "", ""},
      {"a journal cut while it was written", earlier,
       journal("MUELL.ZER", kTrash, earlier.size()).substr(0, 40), "", earlier + kSpam, "", ""},
      {"a journal of another file under the name", earlier + cut,
       journal("MUELL.ZER", "C:\\ANDERS\\MUELL.ZER", earlier.size()), "", earlier + cut + kSpam,
       "", ""},
      {"a Papierkorb shorter than the journal says", earlier,
       journal("MUELL.ZER", kTrash, earlier.size() + 5), "", earlier + kSpam, "", ""},
      {"another Papierkorb of the directory", earlier,
       journal("MUELL2.ZER", "C:\\XP\\MUELL2.ZER", 2), "abcdef", earlier + kSpam, "ab",
       "Papierkorb C:\\XP\\MUELL2.ZER: Rest eines abgebrochenen Laufs entfernt (4 Byte(s) ab "
       "Byte 2)"},
      {"a journal of a Papierkorb that is gone", earlier,
       journal("MUELL2.ZER", "C:\\XP\\MUELL2.ZER", 2), "", earlier + kSpam, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MisuseRun r;
    r.ctx.settings.trashFile = kTrash;
    r.sys.files[kTrash] = row.trash;
    if (!row.journal.empty()) r.sys.files[kJournal] = row.journal == " " ? "" : row.journal;
    if (!row.other.empty()) r.sys.files["C:\\XP\\MUELL2.ZER"] = row.other;
    ASSERT_EQ(r.exec(), kCompleted) << r.sys.console;
    EXPECT_EQ(r.sys.files[kTrash], row.trashAfter);
    if (!row.other.empty()) {
      EXPECT_EQ(r.sys.files["C:\\XP\\MUELL2.ZER"], row.otherAfter);
    }
    EXPECT_FALSE(r.sys.files.count(kJournal)) << "the journal goes";
    EXPECT_EQ(r.sys.files[kBuffer], kKeep);
    if (row.line.empty()) {
      EXPECT_EQ(r.sys.console.find("abgebrochenen"), std::string::npos) << r.sys.console;
    } else {
      EXPECT_NE(r.sys.console.find(row.line + ".\r\n"), std::string::npos)
          << r.sys.console;
      EXPECT_NE(r.sys.files[kLog].find(" " + row.line + "\r\n"), std::string::npos)
          << r.sys.files[kLog];
    }
  }
}

// The journal is durable with the Papierkorb's length before the first killed mail goes out,
// emptied only right before the buffer is replaced, and removed after it.
TEST(Misuse, PapierkorbJournalFramesTheAppend) {
  MisuseRun r;
  r.ctx.settings.trashFile = kTrash;
  r.sys.files[kTrash] = kSpam;
  ASSERT_EQ(r.exec(), kCompleted);
  const std::vector<std::string>& log = r.sys.accessLog;
  auto at = [&](const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) - log.begin();
  };
  auto last = [&](const std::string& entry) {
    return log.rend() - std::find(log.rbegin(), log.rend(), entry) - 1;
  };
  EXPECT_LT(at("replace C:\\XP\\TARVINO$.PKN " + kJournal), at("open W " + kWork))
      << "in place before the appends";
  EXPECT_LT(last("open A " + kJournal), at("replace " + kWork + " " + kBuffer))
      << "emptied before the replacement";
  EXPECT_LT(at("replace " + kWork + " " + kBuffer), at("remove " + kJournal));
  EXPECT_EQ(r.sys.files[kTrash], kSpam + kSpam);
  EXPECT_FALSE(r.sys.files.count(kJournal));

  // A run that fails takes its append back and leaves no journal.
  for (bool failRename : {false, true}) {
    SCOPED_TRACE(failRename ? "replacement refused" : "disk full");
    MisuseRun failed;
    failed.ctx.settings.trashFile = kTrash;
    failed.sys.files[kTrash] = kSpam;
    failed.sys.failRename = failRename;
    if (!failRename) failed.sys.diskFullAfter = 80;
    failed.exec();
    EXPECT_EQ(failed.sys.files[kTrash], kSpam);
    EXPECT_FALSE(failed.sys.files.count(kJournal));
    EXPECT_EQ(failed.sys.files[kBuffer], kKeep + kSpam);
  }
}

TEST(Misuse, PapierkorbJournalAndDirectory) {
  // The journal is one of the run's files.
  MisuseRun asBuffer;
  asBuffer.ctx.settings.trashFile = kTrash;
  asBuffer.sys.files[kJournal] = asBuffer.sys.files[kBuffer];
  asBuffer.ctx.settings.bufferName = kJournal;
  EXPECT_EQ(asBuffer.exec(), 18);
  MisuseRun asTrash;
  asTrash.ctx.settings.trashFile = kJournal;
  EXPECT_EQ(asTrash.exec(), 15);
  EXPECT_NE(asTrash.sys.console.find("gehört zu Tarvino und XP (Arbeitsdatei)"_cp),
            std::string::npos);
  // A Papierkorb in another directory: that directory is claimed too, for its journal.
  MisuseRun elsewhere;
  elsewhere.ctx.settings.trashFile = "C:\\KORB\\MUELL.ZER";
  elsewhere.sys.directories.insert("C:\\KORB");
  elsewhere.sys.lockedElsewhere.insert("C:\\KORB");
  EXPECT_EQ(elsewhere.exec(), 17);
  EXPECT_NE(elsewhere.sys.console.find(": im Verzeichnis von Papierkorb C:\\KORB\\MUELL.ZER "
                                       "arbeitet gerade ein anderer Tarvino-Lauf."),
            std::string::npos)
      << elsewhere.sys.console;
  EXPECT_EQ(elsewhere.sys.files[kBuffer], kKeep + kSpam);
  elsewhere.sys.lockedElsewhere.clear();
  EXPECT_EQ(elsewhere.exec(), kCompleted);
  EXPECT_EQ(elsewhere.sys.files["C:\\KORB\\MUELL.ZER"], kSpam);
  EXPECT_TRUE(elsewhere.sys.locked.empty());
}

// A power loss after any call of a run with a Papierkorb, and then a whole run: the
// Papierkorb holds what it held and every killed mail once, well framed; twice only when the
// power went after the journal was emptied and before the replacement was on the disk.
const std::string kEarlierTrash = "EMP: /ALT\r\nBET: frueher\r\n\r\n";
const std::string kSpam2 = "EMP: /B\r\nBET: mehr spam\r\nLEN: 5\r\n\r\nweg!!";

// A run with a Papierkorb that holds mails killed before, on a buffer with two mails to kill.
void arrangeTrash(MisuseRun& r, DurabilityRules rules) {
  r.ctx.settings.trashFile = kTrash;
  r.sys.files[kTrash] = kEarlierTrash;
  r.sys.files[kBuffer] = kSpam + kKeep + kSpam2;
  r.sys.durability = rules;
}

// What a run without power loss appends to the Papierkorb.
std::string killedMails(DurabilityRules rules) {
  MisuseRun reference;
  arrangeTrash(reference, rules);
  if (reference.exec() != kCompleted) return "";
  return reference.sys.files[kTrash].substr(kEarlierTrash.size());
}

// The run after a power loss that left `files`: "" when it ends well and the Papierkorb then
// holds the mails killed before and `killed` (what the buffer's killed mails are) once. Twice only when the run
// before got past the journal's end (`run` opened the journal to empty it): the window before
// its buffer's replacement, counted in `twice`.
std::string papierkorbAfterNextRun(const FileSet& files, DurabilityRules rules,
                                   const std::string& killed, const FakePlatform& run,
                                   size_t* twice) {
  // The DOS layer's next run puts a buffer between its two renames back (not modelled).
  if (!files.count(kBuffer)) return "";
  MisuseRun next;
  next.ctx.settings.trashFile = kTrash;
  next.sys.files = files;
  next.sys.durability = rules;
  int code = next.exec();
  if (code != kCompleted) return "the next run ended with " + std::to_string(code);
  if (next.sys.files[kBuffer] != kKeep) return "the next run did not score the buffer";
  if (next.sys.files.count(kJournal)) return "the journal is left";
  const std::string& trash = next.sys.files[kTrash];
  if (trash == kEarlierTrash + killed) return "";
  const std::vector<std::string>& calls = run.accessLog;
  bool emptied = std::find(calls.begin(), calls.end(), "open A " + kJournal) != calls.end();
  if (trash == kEarlierTrash + killed + killed && emptied) {
    ++*twice;
    return "";
  }
  return "the Papierkorb holds " + std::to_string(trash.size()) + " bytes";
}

TEST(MisusePowerLoss, ThePapierkorbAfterTheNextRun) {
  for (DurabilityRules rules :
       {DurabilityRules::posix, DurabilityRules::win32, DurabilityRules::dos}) {
    SCOPED_TRACE(rulesName(rules));
    const std::string killed = killedMails(rules);
    ASSERT_EQ(killed.size(), kSpam.size() + kSpam2.size());

    MisuseRun r;
    arrangeTrash(r, rules);
    size_t twice = 0;
    PowerLossWatch watch(r.sys, [&](const FileSet& files) {
      return papierkorbAfterNextRun(files, rules, killed, r.sys, &twice);
    });
    ASSERT_EQ(r.exec(), kCompleted);
    EXPECT_TRUE(watch.failures().empty()) << watch.failures();
    EXPECT_GT(watch.states(), 100u);
    EXPECT_GT(twice, 0u) << "the window between the journal's end and the replacement";
  }
}

// A power loss while a run takes back what a broken-off run left (whole mails and a cut one):
// the Papierkorb is cut back on the disk before that run's journal goes, so the run after
// still keeps each killed mail once.
TEST(MisusePowerLoss, WhileTheNextRunTakesBackWhatABrokenOffRunLeft) {
  for (DurabilityRules rules :
       {DurabilityRules::posix, DurabilityRules::win32, DurabilityRules::dos}) {
    SCOPED_TRACE(rulesName(rules));
    const std::string killed = killedMails(rules);
    MisuseRun r;
    arrangeTrash(r, rules);
    r.sys.files[kTrash] = kEarlierTrash + killed + killed.substr(0, 20);
    r.sys.files[kJournal] = journal("MUELL.ZER", kTrash, kEarlierTrash.size());
    size_t twice = 0;
    PowerLossWatch watch(r.sys, [&](const FileSet& files) {
      return papierkorbAfterNextRun(files, rules, killed, r.sys, &twice);
    });
    ASSERT_EQ(r.exec(), kCompleted);
    ASSERT_NE(r.sys.console.find("Rest eines abgebrochenen Laufs entfernt"), std::string::npos)
        << r.sys.console;
    EXPECT_TRUE(watch.failures().empty()) << watch.failures();
  }
}

// A run that fails on a full disk (any of its writes falling short) takes back what it
// appended to the Papierkorb, durably before its journal goes: the run after a power loss
// then keeps each killed mail once.
TEST(MisusePowerLoss, AfterARunThatFailedOnAFullDisk) {
  for (DurabilityRules rules :
       {DurabilityRules::posix, DurabilityRules::win32, DurabilityRules::dos}) {
    SCOPED_TRACE(rulesName(rules));
    const std::string killed = killedMails(rules);
    // The bytes written before each write of a run that ends well.
    std::vector<int64_t> limits;
    {
      MisuseRun reference;
      arrangeTrash(reference, rules);
      reference.sys.afterCall = [&](const std::string& call) {
        if (call.rfind("write ", 0) == 0)
          limits.push_back(reference.sys.written -
                           std::atoll(call.substr(call.rfind(' ') + 1).c_str()));
      };
      ASSERT_EQ(reference.exec(), kCompleted);
    }
    ASSERT_GT(limits.size(), 3u);
    int appendedThenFailed = 0;
    for (int64_t limit : limits) {
      SCOPED_TRACE("disk full after " + std::to_string(limit) + " bytes");
      MisuseRun r;
      arrangeTrash(r, rules);
      r.sys.diskFullAfter = limit;
      bool synced = false;
      r.sys.afterCall = [&](const std::string& call) {
        synced = synced || call == "sync " + kTrash;
      };
      int code = r.exec();
      r.sys.afterCall = nullptr;
      if (code == kCompleted) continue;
      // A full disk before the replacement takes the Papierkorb back at once; a run-time error
      // (the log full) leaves it to the journal and the next run.
      if (code == 16 && r.sys.files[kBuffer] != kKeep) {
        EXPECT_EQ(r.sys.files[kTrash], kEarlierTrash);
        if (synced) ++appendedThenFailed;
      }
      size_t twice = 0;
      for (const CrashImage& image : r.sys.crashImages()) {
        std::string wrong = papierkorbAfterNextRun(image.files, rules, killed, r.sys, &twice);
        EXPECT_EQ(wrong, "") << image.how;
      }
    }
    EXPECT_GT(appendedThenFailed, 0) << "a failure after the Papierkorb's mails were on the disk";
  }
}

}  // namespace
}  // namespace tarvino
