#include "base/failure_report.h"

#include <gtest/gtest.h>

#include "base/report_mail.h"
#include "tests/support/run_context.h"

namespace tarvino {
namespace {

constexpr const char* kWork = "C:\\XP\\AUTOEXEC\\TARVINO$.TMP";
const std::string kMessage = "Fehler in C:\\TARVINO\\TARVINO.SC bei 00401000: kein Score.";

// A buffer run with FEHLERREPORT on whose XP directory is known.
struct FailingRun : FakeRun {
  FailingRun() {
    Settings& s = ctx.settings;
    s.failureReport = true;
    s.xpDirectoryFound = true;
    s.failureReportTarget = std::string("/»Tarvino"_cp);
    s.bufferName = "C:\\XP\\PUFFER.ZER";
    s.processor = "486DX";
    s.clockRate = "66 MHz";
    sys.keys = {13};
  }
  int fail(texit code, std::string_view message) {
    return exitCodeOf([&] { fatalExit(ctx, code, message); });
  }
};

// The body lines of the report mail at the end of the drop file, checked against its LEN.
std::vector<std::string> reportBody(const std::string& drop, std::string* header) {
  size_t start = drop.rfind("EMP: ");
  size_t end = drop.find("\r\n\r\n", start);
  *header = drop.substr(start, end - start);
  std::string body = drop.substr(end + 4);
  size_t len = header->find("LEN: ");
  EXPECT_EQ(std::to_string(body.size()), header->substr(len + 5, header->find("\r\n", len) - len - 5));
  std::vector<std::string> lines;
  for (size_t at = 0, next; (next = body.find("\r\n", at)) != std::string::npos; at = next + 2)
    lines.push_back(body.substr(at, next - at));
  return lines;
}

TEST(FailureReport, MessageRuleLineAndBufferInTheLogAndInAutoexec) {
  FailingRun run;
  // A fatal end before the run's first log line and before it took the date.
  run.ctx.settings.today = 0;
  run.ctx.failedRule = {"C:\\TARVINO\\TARVINO.SC", 2, "SCORE x"};
  run.setFile(FakeRun::kAutoexecReport, "EMP: /alt\r\nLEN: 0\r\n\r\n");
  EXPECT_EQ(run.fail(texscore, kMessage), 8);
  const std::vector<std::string> expectedLog = {
      "Tarvino v1.0 Test, 486DX (66 MHz)",
      kMessage,
      "Fehler in Zeile 2 von C:\\TARVINO\\TARVINO.SC:",
      "SCORE x",
      "Puffer unbearbeitet: C:\\XP\\PUFFER.ZER, Exit-Code 8",
      "-----"};
  EXPECT_EQ(run.logTexts(), expectedLog);
  EXPECT_EQ(run.file(FakeRun::kLog).substr(0, 10), "22.12.2026");
  // Behind what XP has not imported yet.
  std::string drop = run.file(FakeRun::kAutoexecReport);
  EXPECT_EQ(drop.substr(0, 21), "EMP: /alt\r\nLEN: 0\r\n\r\n");
  std::string header;
  const std::vector<std::string> body = {kMessage,
                                         "",
                                         "Fehler in Zeile 2 von C:\\TARVINO\\TARVINO.SC:",
                                         "SCORE x",
                                         "",
                                         "Puffer unbearbeitet: C:\\XP\\PUFFER.ZER, Exit-Code 8"};
  EXPECT_EQ(reportBody(drop, &header), body);
  EXPECT_EQ(header.substr(0, header.find("\r\nEDA:")),
            std::string("EMP: /»Tarvino"_cp) + "\r\nABS: Tarvino@2:2476/1103.42\r\n" +
                "BET: Tarvino-Fehler am 22.12.2026 um 10:00:00h");
  EXPECT_FALSE(run.hasFile(kWork));
  // On the screen after the message, before the countdown.
  EXPECT_TRUE(consoleHolds(run, maskLocations(kMessage) + "\r\nFehlerreport in C:\\XP\\AUTOEXEC\\TARVINO.ZER "
                                           "abgelegt.\r\n\rWeiter mit Return"))
      << run.sys.console;
}

TEST(FailureReport, WithoutRuleLineOrLogDirectory) {
  struct Row {
    const char* label;
    bool logStarted;
    std::string logDir;
    std::vector<std::string> log;
  };
  const std::string full = "Platte voll bei 00401000.";
  const std::string untouched = "Puffer unbearbeitet: C:\\XP\\PUFFER.ZER, Exit-Code 16";
  const Row rows[] = {
      {"log begun", true, "C:\\XP\\LOG\\", {full, untouched, "-----"}},
      // A fatal end while the log directory is looked for: the mail alone.
      {"no log directory yet", false, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FailingRun run;
    run.ctx.settings.logStarted = row.logStarted;
    run.ctx.settings.logDir = row.logDir;
    // The buffer run's messages begin with a line end.
    EXPECT_EQ(run.fail(texdiskfull, "\r\n" + full), 16);
    EXPECT_EQ(run.logTexts(), row.log);
    std::string header;
    EXPECT_EQ(reportBody(run.file(FakeRun::kAutoexecReport), &header),
              (std::vector<std::string>{full, "", untouched}));
  }
}

TEST(FailureReport, OnlyForABufferRunWithTheKeyOnceXpIsKnown) {
  struct Row {
    const char* label;
    std::function<void(Settings&)> change;
    texit code;
  };
  const Row rows[] = {
      {"key off", [](Settings& s) { s.failureReport = false; }, texscore},
      {"XP's directory not known yet", [](Settings& s) { s.xpDirectoryFound = false; }, texnodir},
      {"/CHECK", [](Settings& s) { s.checkMode = true; }, texscore},
      {"/EXPIRE", [](Settings& s) { s.expireMode = true; }, texscore},
      {"trial run", [](Settings& s) { s.dryRun = true; }, texscore},
      // Another run at work has logged it, and may be writing the drop file.
      {"another run at work", [](Settings&) {}, texbusy},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FailingRun run;
    row.change(run.ctx.settings);
    EXPECT_EQ(run.fail(row.code, kMessage), row.code);
    EXPECT_FALSE(run.hasFile(FakeRun::kLog));
    EXPECT_FALSE(run.hasFile(FakeRun::kAutoexecReport));
    EXPECT_EQ(run.sys.console.find("Fehlerreport"), std::string::npos);
  }
}

TEST(FailureReport, ADropFileThatCannotTakeItStaysAsItWas) {
  struct Row {
    const char* label;
    std::function<void(FakePlatform&)> fault;
  };
  const Row rows[] = {
      {"work file refused", [](FakePlatform& sys) { sys.failOpen.insert(kWork); }},
      {"disk full", [](FakePlatform& sys) { sys.diskFullAfter = sys.written + 30; }},
      {"replacement refused", [](FakePlatform& sys) { sys.failRename = true; }},
  };
  const std::string earlier = "EMP: /alt\r\nLEN: 0\r\n\r\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FailingRun run;
    run.ctx.settings.logDir.clear();
    run.setFile(FakeRun::kAutoexecReport, earlier);
    row.fault(run.sys);
    // The run's own code, not a run-time error of the report.
    EXPECT_EQ(run.fail(texscore, kMessage), 8);
    EXPECT_EQ(run.file(FakeRun::kAutoexecReport), earlier);
    EXPECT_FALSE(run.hasFile(kWork));
    EXPECT_TRUE(consoleHolds(
        run, "Fehlerreport in C:\\XP\\AUTOEXEC\\TARVINO.ZER nicht möglich.\r\n"_cp))
        << run.sys.console;
  }
}

}  // namespace
}  // namespace tarvino
