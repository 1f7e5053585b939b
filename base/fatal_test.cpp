/*
 * Drives the countdown prompt, the fatal exit, the memory checks and the run-time error path
 * against the fake platform in FakeRun. A test queues key codes or sets the free memory, calls the
 * function, and then looks at the console text, the monotonic counter, the pending error or the
 * exit code that exitCodeOf returns. Code locations are compared in masked form or with each
 * other, since they depend on the line of the call.
 */
#include "base/fatal.h"

#include <gtest/gtest.h>

#include "base/fatal.h"
#include "base/text.h"
#include "tests/support/run_context.h"

namespace tarvino {
namespace {

// The seconds texts the countdown showed, in order ("00:30", ...).
std::vector<std::string> shownCounts(const std::string& console) {
  std::vector<std::string> counts;
  // Takes the five characters after each " [", which countdownPrompt writes before the minutes.
  for (size_t at = console.find(" ["); at != std::string::npos; at = console.find(" [", at + 1))
    counts.push_back(console.substr(at + 2, 5));
  return counts;
}

TEST(WaitForKey, ReturnEndsAtOnceWithoutEcho) {
  FakeRun run;
  // waitForKey calls flushKeys before it polls, so the test needs a fake that keeps queued keys
  // through that call.
  run.sys.keys = {13};
  EXPECT_EQ(waitForKey(run.ctx, "Weiter mit Return ...", 546, "\r"), 13);
  // Return is code 13, below 32, and is therefore not written after the prompt.
  EXPECT_EQ(run.sys.console, "\rWeiter mit Return ... [00:30] ");
  EXPECT_EQ(run.sys.monotonic, 0);
}

TEST(WaitForKey, RunningOutReturnsZeroAfterThirtySeconds) {
  struct Row {
    const char* label;
    std::vector<int> keys;
  };
  const Row rows[] = {
      {"no key", {}},
      {"ignored keys", {'x', 'q', 27, 10}},
  };
  std::vector<std::string> expected;
  // 546 ticks of 55 ms are 30030 ms. The loop ends once less than 1000 ms remain, which is after
  // the pass showing 00:01, so this countdown has thirty prompts and no 00:00.
  for (int s = 30; s >= 1; --s)
    expected.push_back("00:" + wordDigitsOf(static_cast<uint16_t>(s), 10, 2));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeRun run;
    run.sys.keys = row.keys;
    EXPECT_EQ(waitForKey(run.ctx, "Weiter mit Return ...", 546, "\r"), 0);
    EXPECT_EQ(shownCounts(run.sys.console), expected);
    // Thirty passes of 1000 ms. After an ignored key the poll goes on for the rest of the same
    // pass, so such keys do not change the length of the wait.
    EXPECT_EQ(run.sys.monotonic, 30000);
    // Every pass rewrites the prompt in place; ignored keys are not echoed.
    EXPECT_EQ(run.sys.console.find('\n'), std::string::npos);
    EXPECT_EQ(run.sys.console.find('x'), std::string::npos);
    EXPECT_EQ(run.sys.console.find('q'), std::string::npos);
    EXPECT_TRUE(run.sys.keys.empty());
  }
}

TEST(WaitForKey, AcceptedKeysAfterIgnoredOnesAndTheirEcho) {
  struct Row {
    const char* label;
    std::vector<int> keys;
    std::string accepted;
    int result;
    std::string console;
  };
  // Each row expects a single prompt: an ignored key is dropped inside the first pass, and the
  // prompt is rewritten only when a new pass begins.
  const Row rows[] = {
      {"Return after an ignored key", {'x', 13}, "\r", 13, "\rP [00:30] "},
      {"printable key echoed", {'n', 'j'}, "jJ", 'j', "\rP [00:30] j"},
      {"escape accepted, not echoed", {27}, "\x1b\r", 27, "\rP [00:30] "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeRun run;
    run.sys.keys = row.keys;
    EXPECT_EQ(waitForKey(run.ctx, "P", 546, row.accepted), row.result);
    EXPECT_EQ(run.sys.console, row.console);
  }
}

// The DOS build counts timer ticks and idles while it polls.
TEST(WaitForKey, TickCountdownOfTheDosBuild) {
  BuildInfo dos{"DOS", "", '\\', false, LocationNotation::segmentOffset, 16};
  // Sends waitForKey into waitForKeyInTicks instead of the one-second passes tested above.
  dos.countdownInTicks = true;
  struct Row {
    const char* label;
    std::vector<int> keys;
    int result;
  };
  const Row rows[] = {
      {"no key", {}, 0},
      {"ignored keys", {'x', 27, 10}, 0},
      {"Return", {13}, 13},
      {"Return after ignored keys", {'x', 'y', 13}, 13},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeRun run;
    run.sys.setBuild(dos);
    run.sys.keys = row.keys;
    EXPECT_EQ(waitForKey(run.ctx, "Weiter mit Return ...", 546, "\r"), row.result);
    EXPECT_EQ(run.sys.console.find('x'), std::string::npos);
    EXPECT_TRUE(run.sys.keys.empty());
    std::vector<std::string> counts = shownCounts(run.sys.console);
    ASSERT_FALSE(counts.empty());
    // The seconds are (remaining + 17) * 100 / 1820; with 546 ticks left, 56300 / 1820 gives 30.
    EXPECT_EQ(counts.front(), "00:30");
    if (row.result != 0) {
      // A key shows the prompt once more and ends the wait at once.
      EXPECT_EQ(counts.size(), row.keys.size());
      EXPECT_LT(run.sys.monotonic, 1000);
      continue;
    }
    // Each second shown once, down to 00:00; 546 ticks are 30 seconds.
    std::vector<std::string> expected;
    // Unlike the millisecond countdown this one reaches 00:00: with one tick left, 18 * 100 / 1820
    // is 0.
    for (int s = 30; s >= 0; --s)
      expected.push_back("00:" + wordDigitsOf(static_cast<uint16_t>(s), 10, 2));
    // An ignored key makes the loop show the prompt again with the same count, so 00:30 may be
    // repeated at the front. Comparing the last 31 entries leaves these repeats out.
    EXPECT_EQ(
        std::vector<std::string>(counts.begin() + (counts.size() - expected.size()), counts.end()),
        expected);
    EXPECT_GE(run.sys.monotonic, 30000);
    EXPECT_LE(run.sys.monotonic, 30000 + 2 * run.sys.idleMilliseconds);
    // A round that shows the prompt idles twice and a round with nothing new once, so twice the
    // number of prompts is a lower bound.
    EXPECT_GE(run.sys.idleCalls, 2 * static_cast<int>(counts.size()));
  }
}

TEST(FatalExit, PrintsMessageAndPromptAndEndsWithTheCode) {
  struct Row {
    const char* label;
    std::string message;
    texit code;
  };
  const Row rows[] = {
      {"message", "Fehler bei 0040ABCD: Puffer fehlt.", texmissing},
      {"empty message gives an empty line", "", texbuffer},
      {"code 255", "x", texbreak},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeRun run;
    run.sys.keys = {13};
    EXPECT_EQ(exitCodeOf([&] { fatalExit(run.ctx, row.code, row.message); }),
              static_cast<int>(row.code));
    // The message ends with CR LF from say, then comes the carriage return that begins the prompt.
    EXPECT_EQ(run.sys.console, row.message + "\r\n\rWeiter mit Return ... [00:30] ");
  }
}

TEST(FatalExit, CountsDownWhenNobodyAnswersAndTheExitHandlerReportsNothing) {
  FakeRun run;
  // fatalExit sets no pending error, so reportRunTimeError returns at once and writes neither to
  // the console nor to the log.
  run.sys.setExitHandler([&] { reportRunTimeError(run.ctx); });
  EXPECT_EQ(exitCodeOf([&] { fatalExit(run.ctx, texexpires, "Meldung"); }), 4);
  EXPECT_EQ(shownCounts(run.sys.console).size(), 30u);
  EXPECT_EQ(run.sys.console.rfind("Meldung\r\n", 0), 0u);
  EXPECT_EQ(run.sys.console.find("Runtime error"), std::string::npos);
  EXPECT_FALSE(run.hasFile(FakeRun::kLog));
}

TEST(Memory, AddTextLineChecksLengthPlusNine) {
  FakeRun run;
  // "abc" asks for 3 + 9 = 12 bytes, which just fits; "abcd" below asks for 13.
  run.sys.freeMemory = 12;
  addTextLine(run.ctx, "abc");
  EXPECT_EQ(run.ctx.reportLines, std::vector<std::string>{"abc"});

  run.sys.freeMemory = 12;
  run.sys.keys = {13};
  EXPECT_EQ(exitCodeOf([&] { addTextLine(run.ctx, "abcd"); }), 6);
  EXPECT_TRUE(consoleHolds(run, "Fehler bei XXXXXXXX: zu wenig Speicher\r\n"));
  // The check comes before push_back, so the refused line is not in the report.
  EXPECT_EQ(run.ctx.reportLines.size(), 1u);
}

TEST(Memory, AddTextLineCutsLongLines) {
  FakeRun run;
  // The line is cut before the memory check, which thus asks for 264 bytes, not 309.
  addTextLine(run.ctx, std::string(300, 'r'));
  EXPECT_EQ(run.ctx.reportLines, std::vector<std::string>{std::string(255, 'r')});
}

TEST(Memory, HeapUsageLine) {
  FakeRun run;
  run.ctx.settings.heapAtStart = 1048576;
  run.sys.freeMemory = 262144;
  showHeapUsage(run.ctx);
  EXPECT_EQ(run.sys.console, "Heap: 1024.0 KB, belegt: 768.0 KB, frei: 256.0 KB ( 25.0%)\r\n");
}

TEST(ErrorLocation, StablePerSiteAndDistinctBetweenSites) {
  FakeRun run;
  // The lambda is one call site, so both of its calls hash the same line number. The direct call
  // has to stand on another line, because siteAddress ignores the column.
  auto here = [&] { return errorLocation(run.ctx); };
  std::string first = here();
  std::string other = errorLocation(run.ctx);
  EXPECT_EQ(here(), first);
  EXPECT_NE(other, first);
  EXPECT_EQ(maskLocations("bei " + first), "bei XXXXXXXX");
}

TEST(RunTimeError, FailedFileOperationLeavesThePendingError) {
  FakeRun run;
  // The process code is 0 even though the operation failed; the number 101 survives only in the
  // pending error.
  EXPECT_EQ(exitCodeOf([&] { checkIo(run.ctx, FileResult{101}); }), 0);
  ASSERT_TRUE(run.sys.pendingError());
  EXPECT_EQ(run.sys.pendingError()->code, 101);
  checkIo(run.ctx, FileResult{});  // success passes
}

}  // namespace
}  // namespace tarvino
