/*
 * Checks the date and time formats, the exact bytes that reach the log, the path rule and the
 * failure codes. A FakeRun supplies the clock, the files and the disk errors, so expected lines
 * can be written out in full.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "tests/support/run_context.h"

namespace tarvino {
namespace {

TEST(Log, FormatDateAndTime) {
  struct Row {
    PackedDate date;
    tdtyp style;
    const char* text;
  };
  const Row rows[] = {
      {packDate(1999, 6, 21), ger, "21.06.1999"},  {packDate(1999, 6, 21), usa, "06/21/1999"},
      {packDate(2000, 3, 5), ger, "05.03.2000"},   {packDate(2000, 3, 5), usa, "03/05/2000"},
      {packDate(65535, 3, 5), ger, "05.03."},      {packDate(65535, 3, 5), usa, "03/05/"},
      {packDate(1700, 12, 31), ger, "31.12.1700"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(formatDate(row.date, row.style), row.text);
  }
  EXPECT_EQ(formatTime(14, 3, 27), "14:03:27");
  EXPECT_EQ(formatTime(0, 0, 0), "00:00:00");
  EXPECT_EQ(formatTime(23, 59, 9), "23:59:09");
}

TEST(Log, LinesAreAppendedWithTheRunDateAndTheCurrentTime) {
  FakeRun run;
  run.ctx.settings.today = packDate(1999, 6, 21);
  // The clock's date differs from settings.today on purpose: the expected lines show 1999 from the
  // settings beside the time from the clock.
  run.sys.clock = {2000, 1, 1, 14, 3, 27, 55};
  writeLogLine(run.ctx, "lese Scorefile D:\\TOOLS\\TARVINO.SC");
  run.sys.clock = {2000, 1, 2, 0, 0, 1, 0};  // past midnight: the date stays
  writeLogLine(run.ctx, "");
  writeLogContinuation(run.ctx, "-----");
  // 300 characters go in and 255 are expected; the limit covers the text alone, not the twenty
  // characters in front of it.
  writeLogLine(run.ctx, std::string(300, 'z'));
  EXPECT_EQ(run.file(FakeRun::kLog),
            "21.06.1999 14:03:27 lese Scorefile D:\\TOOLS\\TARVINO.SC\r\n"
            "21.06.1999 00:00:01 \r\n"
            "                    -----\r\n"
            "21.06.1999 00:00:01 " +
                std::string(255, 'z') + "\r\n");
}

TEST(Log, ASecondRunAppendsBehindTheFirst) {
  FakeRun run;
  run.setFile(FakeRun::kLog, "earlier run\r\n                    -----\r\n");
  writeLogLine(run.ctx, "Tarvino v1.0 Test, 486 (33 MHz)");
  EXPECT_EQ(run.file(FakeRun::kLog),
            "earlier run\r\n                    -----\r\n"
            "22.12.2026 10:00:00 Tarvino v1.0 Test, 486 (33 MHz)\r\n");
}

TEST(Log, BlanksAreRemovedFromThePath) {
  FakeRun run;
  run.ctx.settings.logDir = "D:\\MY LOGS\\ X \\";
  EXPECT_EQ(logFilePath(run.ctx), "D:\\MYLOGS\\X\\TARVINO.LOG");
  // The line goes to the path without blanks, while the blank inside the text stays.
  writeLogLine(run.ctx, "a b");
  EXPECT_EQ(run.file("D:\\MYLOGS\\X\\TARVINO.LOG"), "22.12.2026 10:00:00 a b\r\n");
}

TEST(Log, FailuresAreRunTimeErrors) {
  struct Row {
    const char* label;
    bool failOpen;
    int64_t diskFullAfter;
    int code;
  };
  // The line for "x" is 23 bytes long with its line end, so a disk that is full after 10 cuts it
  // short.
  const Row rows[] = {
      {"open refused", true, -1, 5},
      {"disk full", false, 10, 101},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeRun run;
    if (row.failOpen) run.sys.failOpen.insert(FakeRun::kLog);
    run.sys.diskFullAfter = row.diskFullAfter;
    EXPECT_EQ(tryWriteLogLine(run.ctx, "x", true, run.ctx.settings.today).code, row.code);
    // The raising call must leave the same code as pending error that the plain call returned.
    EXPECT_EQ(exitCodeOf([&] { writeLogLine(run.ctx, "x"); }), 0);
    ASSERT_TRUE(run.sys.pendingError());
    EXPECT_EQ(run.sys.pendingError()->code, row.code);
  }
}

}  // namespace
}  // namespace tarvino
