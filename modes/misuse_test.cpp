// The buffer run against misuse: claims held by another run, a buffer that is one of the run's
// own files, a buffer the user may not write, permissions, and the Papierkorb.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "modes/buffer_run.h"
#include "platform/cp437.h"
#include "tests/support/fake_platform.h"
#include "tests/support/rule_builders.h"

namespace tarvino {
namespace {

const std::string kBuffer = "C:\\XP\\PUFFER.ZER";
const std::string kWork = "C:\\XP\\TARVINO$.TMP";
const std::string kBackup = "C:\\XP\\TARVINO$.BAK";
const std::string kLog = "C:\\XP\\LOG\\TARVINO.LOG";
const std::string kTrash = "C:\\XP\\MUELL.ZER";
const std::string kKeep = "EMP: /A\r\nBET: gut\r\nLEN: 2\r\n\r\nok";
const std::string kSpam = "EMP: /A\r\nBET: spam\r\nLEN: 4\r\n\r\nweg!";
constexpr int kCompleted = -1;

struct MisuseRun {
  MisuseRun() : ctx(sys) {
    Settings& s = ctx.settings;
    s.bufferName = kBuffer;
    s.bufferDir = "C:\\XP\\";
    s.programDir = "C:\\TARVINO\\";
    s.xpPath = "C:\\XP\\";
    s.logDir = "C:\\XP\\LOG\\";
    s.logDirConfigured = true;
    s.keepBufferBackup = true;
    s.today = packDate(2026, 12, 22);
    rules.scoreGroups = {group({"*"}, {entry(-100, {textFilter("BET", equi, "*SPAM*")})})};
    rules.actionRules = {ActionRule{-9999, -100, tkill, "", 1}};
    sys.files[kBuffer] = kKeep + kSpam;
  }
  int exec() {
    try {
      scoreBuffer(ctx, rules);
    } catch (const ProcessExit& e) {
      return e.code;
    }
    return kCompleted;
  }
  FakePlatform sys;
  Context ctx;
  RuleSet rules;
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

}  // namespace
}  // namespace tarvino
