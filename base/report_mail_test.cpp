#include "base/report_mail.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/dates.h"
#include "tests/support/run_context.h"

namespace tarvino {
namespace {

constexpr const char* kBody = "C:\\WORK\\TARVIN2$.TMP";

// 5 March 1999, 07:08:09, report to /»Tarvino.
class ReportMail : public testing::Test {
 protected:
  ReportMail() { prepare(run); }
  static void prepare(FakeRun& r) {
    r.ctx.settings.today = packDate(1999, 3, 5);
    r.sys.clock = {2026, 12, 22, 7, 8, 9, 50};
    r.ctx.settings.reportTarget = std::string("/»Tarvino"_cp);
    r.ctx.settings.reportEnabled = true;
    r.sys.keys = {13};
  }
  // Writes one report; the exit code, or -1 when the writer returned.
  static int write(FakeRun& r, const std::vector<std::string>& lines, const std::string& body,
                   const std::string& target = FakeRun::kAutoexecReport) {
    try {
      writeReport(r.ctx, lines, body, target);
    } catch (const ProcessExit& exit) {
      return exit.code;
    }
    return -1;
  }
  // The message as it must be, with the id digits of `mail`'s MID line.
  static std::string expected(const std::string& mail, int64_t length, const std::string& body) {
    size_t at = mail.find("\r\nMID: 2:2476/1103.42 ");
    std::string id = at == std::string::npos ? "" : mail.substr(at + 22, 8);
    return std::string("EMP: /»Tarvino\r\n"_cp) +
           "ABS: Tarvino@2:2476/1103.42\r\n"
           "BET: Tarvino am 05.03.1999 um 07:08:09h\r\n"
           "EDA: 19990305070809W+0\r\n"
           "MID: 2:2476/1103.42 " +
           id +
           "\r\n"
           "ROT: \r\n"
           "MAILER: XP  / Tarvino v1.0@TestOS\r\n"
           "X_C:\r\n"
           "LEN: " +
           std::to_string(length) +
           "\r\n"
           "X-XP-NTP: 30\r\n"
           "X-XP-FTO: \r\n"
           "X-Charset: IBMPC 2\r\n"
           "\r\n" +
           body;
  }
  FakeRun run;
};

TEST_F(ReportMail, LineListMessage) {
  // With lines given, the body file name is not looked at, so "ignored" need not exist.
  ASSERT_EQ(write(run, {"a", "", "bcd"}, "ignored"), -1);
  std::string mail = run.file(FakeRun::kAutoexecReport);
  EXPECT_EQ(mail, expected(mail, 10, "a\r\n\r\nbcd\r\n"));
  // The id is the time stamp in seconds, its lowest eight bits mixed with a random byte.
  size_t at = mail.find("MID: 2:2476/1103.42 ");
  ASSERT_NE(at, std::string::npos);
  std::string id = mail.substr(at + 20, 8);
  ASSERT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  uint32_t seconds = static_cast<uint32_t>(unixSeconds(1999, 3, 5, 7, 8, 9));
  // The shift drops the eight bits that the random byte may have changed; the remaining bits must
  // match the time stamp.
  EXPECT_EQ(static_cast<uint32_t>(std::stoul(id, nullptr, 16)) >> 8, seconds >> 8);
}

TEST_F(ReportMail, ASecondMessageIsAppended) {
  std::srand(7);
  ASSERT_EQ(write(run, {"eins"}, ""), -1);
  std::string first = run.file(FakeRun::kAutoexecReport);
  // The same seed and the same clock give the same id, so the file must hold the first message
  // exactly twice.
  std::srand(7);
  ASSERT_EQ(write(run, {"eins"}, ""), -1);
  EXPECT_EQ(run.file(FakeRun::kAutoexecReport), first + first);
  EXPECT_EQ(first, expected(first, 6, "eins\r\n"));
  // Each time a work file beside it takes the drop file's place in one step.
  EXPECT_EQ(run.sys.accessLog,
            (std::vector<std::string>{
                "open W C:\\XP\\AUTOEXEC\\TARVINO$.TMP",
                "replace C:\\XP\\AUTOEXEC\\TARVINO$.TMP C:\\XP\\AUTOEXEC\\TARVINO.ZER",
                "open W C:\\XP\\AUTOEXEC\\TARVINO$.TMP", "open R C:\\XP\\AUTOEXEC\\TARVINO.ZER",
                "replace C:\\XP\\AUTOEXEC\\TARVINO$.TMP C:\\XP\\AUTOEXEC\\TARVINO.ZER"}));
  EXPECT_FALSE(run.hasFile("C:\\XP\\AUTOEXEC\\TARVINO$.TMP"));
}

// Any other target (the run's new buffer) is appended to in place.
TEST_F(ReportMail, WorkBufferIsAppendedTo) {
  const std::string buffer = "C:\\XP\\TARVINO$.TMP";
  run.setFile(buffer, "BET: vorher\r\n\r\n");
  ASSERT_EQ(write(run, {"eins"}, "", buffer), -1);
  std::string mail = run.file(buffer).substr(17);
  EXPECT_EQ(run.file(buffer), "BET: vorher\r\n\r\n" + expected(mail, 6, "eins\r\n"));
  EXPECT_EQ(run.sys.accessLog, std::vector<std::string>{"open A " + buffer});
}

TEST_F(ReportMail, BodyFileIsCopiedAndDeleted) {
  struct Row {
    const char* label;
    size_t size;
  };
  // The sizes cover no block, exactly one full block, and two full blocks with a remainder of 904
  // bytes.
  const Row rows[] = {{"empty", 0}, {"one block", 2048}, {"three blocks", 5000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeRun r;
    prepare(r);
    std::string content;
    // The pattern repeats after 251 bytes, which does not divide 2048, so a block copied twice or
    // out of order would show.
    for (size_t i = 0; i < row.size; ++i) content += static_cast<char>(i * 7 % 251);
    r.setFile(kBody, content);
    ASSERT_EQ(write(r, {}, kBody), -1);
    std::string mail = r.file(FakeRun::kAutoexecReport);
    EXPECT_EQ(mail, expected(mail, static_cast<int64_t>(row.size), content));
    EXPECT_FALSE(r.hasFile(kBody));
  }
}

TEST_F(ReportMail, MissingBodyFileOrMemory) {
  struct Row {
    const char* label;
    std::string body;
    bool bodyExists;
    int64_t freeMemory;
    int code;
    std::string message;
  };
  // 2047 free bytes are one fewer than the copy block needs, which tests the limit itself.
  const Row rows[] = {
      {"missing", kBody, false, 1 << 20, 1,
       "Fehler bei XXXXXXXX: Datei C:\\WORK\\TARVIN2$.TMP nicht gefunden.\r\n"},
      {"no name", "", false, 1 << 20, 1, "Fehler bei XXXXXXXX: Datei  nicht gefunden.\r\n"},
      {"no memory for the copy buffer", kBody, true, 2047, 6,
       "Fehler bei XXXXXXXX: zu wenig Speicher\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeRun r;
    prepare(r);
    if (row.bodyExists) r.setFile(kBody, "body");
    r.sys.freeMemory = row.freeMemory;
    EXPECT_EQ(write(r, {}, row.body), row.code);
    EXPECT_TRUE(consoleHolds(r, row.message)) << r.sys.console;
    // These failures come before any output is opened, so no drop file may appear, and an existing
    // body file must remain.
    EXPECT_FALSE(r.hasFile(FakeRun::kAutoexecReport));
    EXPECT_EQ(r.hasFile(kBody), row.bodyExists);
  }
}

// A short write ends with "Platte voll" (code 16), the body file stays. The drop file stays as
// it was, with no work file beside it; in the run's new buffer what was written stays (the
// buffer run's stop removes the file).
TEST_F(ReportMail, DiskFull) {
  std::string body(5000, 'b');
  const std::string earlier = "EMP: /X\r\nLEN: 2\r\n\r\nab";
  struct Row {
    const char* label;
    bool bodyFile;
    bool behindHeader;  // fits counts from the end of the header
    int64_t fits;       // bytes of the new message that reach the disk
  };
  const Row rows[] = {
      {"first header line", false, false, 3},
      {"line end of a header line", false, false, 15},
      {"empty line after the header", true, true, -1},
      {"body line", false, true, 3},
      {"line end of the last body line", false, true, 23},
      {"second copied block", true, true, 2048 + 100},
      {"last copied block", true, true, 4096 + 903},
  };
  for (const std::string target : {FakeRun::kAutoexecReport, "C:\\XP\\TARVINO$.TMP"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(target + ", " + row.label);
      FakeRun whole, cut;
      prepare(whole);
      prepare(cut);
      for (FakeRun* r : {&whole, &cut}) {
        r->setFile(kBody, body);
        r->setFile(target, earlier);
      }
      std::vector<std::string> lines;
      if (!row.bodyFile) lines = {"Zeile eins", "Zeile zwei"};
      std::srand(3);
      ASSERT_EQ(write(whole, lines, row.bodyFile ? kBody : "", target), -1);
      std::string full = whole.file(target);
      const bool drop = target == FakeRun::kAutoexecReport;
      int64_t fits = row.fits;
      if (row.behindHeader)
        fits += static_cast<int64_t>(full.find("\r\n\r\n", earlier.size()) + 4 - earlier.size());
      ASSERT_LT(fits + static_cast<int64_t>(earlier.size()), static_cast<int64_t>(full.size()));

      std::srand(3);
      // The copy of what the drop file held is written too.
      cut.sys.diskFullAfter = fits + (drop ? static_cast<int64_t>(earlier.size()) : 0);
      // The run's stop is undone first.
      bool told = false;
      RunStop::Step step = cut.ctx.stop.add([&] { told = true; });
      EXPECT_EQ(write(cut, lines, row.bodyFile ? kBody : "", target), 16);
      EXPECT_TRUE(told);
      EXPECT_TRUE(consoleHolds(cut, "Platte voll bei XXXXXXXX.\r\n")) << cut.sys.console;
      if (drop) {
        EXPECT_EQ(cut.file(target), earlier);
        EXPECT_FALSE(cut.hasFile("C:\\XP\\AUTOEXEC\\TARVINO$.TMP"));
      } else {
        EXPECT_EQ(cut.file(target), full.substr(0, earlier.size() + static_cast<size_t>(fits)));
      }
      EXPECT_TRUE(cut.hasFile(kBody));
    }
  }
}

TEST(ReportMailPath, AutoexecDropFile) {
  FakeRun run;
  EXPECT_EQ(autoexecReportPath(run.ctx), "C:\\XP\\AUTOEXEC\\TARVINO.ZER");
}

}  // namespace
}  // namespace tarvino
