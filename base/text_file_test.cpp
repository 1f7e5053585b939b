#include "base/text_file.h"

#include <gtest/gtest.h>

#include "tests/support/run_context.h"

namespace tarvino {
namespace {

constexpr const char* kFile = "C:\\TARVINO\\FILE.TXT";

TEST(LineReader, LinesOfAFile) {
  const std::string block(65535, 'a');  // the reader's block is 64 KiB
  struct Row {
    const char* label;
    std::string text;
    std::vector<std::string> lines;
  };
  // The split row puts 3 + 65532 = 65535 bytes before its CR, so the CR is the last byte of the
  // first block and the LF the first of the second; afterCr_ must survive fill(), or an extra
  // empty line would appear. In the block-end row the LF itself is byte 65536.
  const Row rows[] = {
      {"empty file", "", {}},
      {"one empty line", "\r\n", {""}},
      {"CR LF and LF mixed", "a\r\nb\nc\r\n", {"a", "b", "c"}},
      {"last line without line end", "a\r\nb", {"a", "b"}},
      {"a lone CR ends a line", "a\rb\r\n", {"a", "b"}},
      {"CR-only line ends", "a\r\rb\rc", {"a", "", "b", "c"}},
      {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
      {"byte order mark skipped", "\xEF\xBB\xBF[a]\r\n", {"[a]"}},
      {"byte order mark alone", "\xEF\xBB\xBF", {}},
      {"the mark counts only at the start", "a\xEF\xBB\xBF\n", {"a\xEF\xBB\xBF"}},
      {"cut to 255", std::string(300, 'x') + "\r\ny", {std::string(255, 'x'), "y"}},
      {"256 characters", std::string(256, 'x') + "\r\n", {std::string(255, 'x')}},
      {"255 characters and CR LF", std::string(255, 'x') + "\r\n", {std::string(255, 'x')}},
      {"CR LF split across blocks",
       "b\r\n" + block.substr(3) + "\r\nnext\r\n",
       {"b", std::string(255, 'a'), "next"}},
      {"line end at a block end", block + "\n" + "z", {std::string(255, 'a'), "z"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeRun run;
    run.setFile(kFile, row.text);
    EXPECT_EQ(readTextLines(run.ctx, kFile), row.lines);
  }
}

TEST(LineReader, TellsOfAByteOrderMark) {
  const std::pair<std::string, bool> rows[] = {
      {"\xEF\xBB\xBF# UTF-8\n", true}, {"# plain\n", false}, {"\xEF\xBB", false}, {"", false}};
  for (const auto& [text, mark] : rows) {
    SCOPED_TRACE(text);
    FakeRun run;
    run.setFile(kFile, text);
    // Starts as the opposite of the expected value, so a call that left it unset would fail.
    bool seen = !mark;
    readTextLines(run.ctx, kFile, std::source_location::current(), &seen);
    EXPECT_EQ(seen, mark);
  }
}

TEST(LineReader, MissingFileIsARunTimeError) {
  FakeRun run;
  EXPECT_EQ(exitCodeOf([&] { readTextLines(run.ctx, kFile); }), 0);
  ASSERT_TRUE(run.sys.pendingError());
  EXPECT_EQ(run.sys.pendingError()->code, 2);
}

TEST(OutputFile, WritesThroughItsBufferAndEndsTheRunAtAShortWrite) {
  FakeRun run;
  {
    OutputFile out(run.ctx);
    out.open(kFile, WriteMode::create);
    out.writeLine("eins");
    out.write(std::string(70000, 'b'));  // larger than the buffer
    out.writeLine("");
    out.finish(true);
  }
  EXPECT_EQ(run.file(kFile), "eins\r\n" + std::string(70000, 'b') + "\r\n");

  for (int64_t fits : {0, 3, 7, 70005}) {
    SCOPED_TRACE(fits);
    FakeRun cut;
    cut.sys.diskFullAfter = fits;
    OutputFile out(cut.ctx);
    // The run's stop is undone before the message.
    std::string consoleAtUndo = "-";
    RunStop::Step step = cut.ctx.stop.add([&] { consoleAtUndo = cut.sys.console; });
    out.open(kFile, WriteMode::create);
    EXPECT_EQ(exitCodeOf([&] {
                out.writeLine("eins");
                out.write(std::string(70000, 'b'));
                out.writeLine("zwei");
                out.finish(false);
              }),
              16);
    EXPECT_EQ(cut.file(kFile).size(), static_cast<size_t>(fits));
    EXPECT_EQ(consoleAtUndo, "");
    EXPECT_TRUE(consoleHolds(cut, "\r\nPlatte voll bei XXXXXXXX.")) << cut.sys.console;
  }
}

TEST(OutputFile, LargeWritesGoOutInPiecesAndAreFlushedBehind) {
  // 36 MB in parts of 12 MB from memory that stays valid (as a mapping does), between short
  // lines: the file holds them in order; asked to flush while writing, the file is flushed
  // in the background about every 32 MB, otherwise never.
  const std::string big(12 << 20, 'm');
  for (bool behind : {true, false}) {
    SCOPED_TRACE(behind);
    FakeRun run;
    size_t flushes = 0;
    run.sys.afterCall = [&](const std::string& call) {
      if (call.rfind("sync-behind ", 0) == 0) ++flushes;
    };
    OutputFile out(run.ctx);
    out.open(kFile, WriteMode::create);
    out.reserve(40 << 20);
    if (behind) out.syncWhileWriting();
    std::string expected;
    for (int i = 0; i < 3; ++i) {
      out.writeLine("Teil " + std::to_string(i));
      out.writeRef(std::string_view(big).substr(0, big.size() - static_cast<size_t>(i)));
      expected += "Teil " + std::to_string(i) + "\r\n" + big.substr(0, big.size() - static_cast<size_t>(i));
    }
    out.finish(true);
    EXPECT_EQ(run.file(kFile) == expected, true);
    EXPECT_EQ(flushes, behind ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tarvino
