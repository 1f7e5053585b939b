#include "engine/header_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "engine/buffer_reader.h"
#include "tests/support/fake_platform.h"

namespace tarvino {
namespace {

// Every mail of `buffer` as the buffer run frames it, read through one of the two ways: each
// mail as "NAME=value" lines (a cut line marked with "+"), then "/" and the body, or "BROKEN".
std::string walk(const std::string& buffer, bool mapped, size_t block) {
  FakePlatform sys;
  sys.mappable = mapped;
  sys.files["BUF"] = buffer;
  Context ctx(sys);
  BufferReader reader(ctx, "BUF", std::source_location::current(), block);
  EXPECT_EQ(reader.mapWhole(), mapped);
  ReadHeader header;
  HeaderCollector collector;
  std::string out;
  for (int64_t pos = 0; pos < reader.size();) {
    reader.readHeader(pos, &header);
    if (header.result == HeaderScan::broken) return out + "BROKEN";
    int64_t length = 0;
    HeaderLines lines = collector.collect(header.bytes, header.scan);
    for (size_t i = 0; i < lines.size(); ++i) {
      out += std::string(lines[i].name) + "=" + std::string(lines[i].value) +
             (header.scan.lines[i].cut() ? "+" : "") + " ";
      if (lines[i].name == "LEN") length = decimalOrZero(lines[i].value);
    }
    int64_t body = header.bodyStart();
    length = std::min(length, reader.size() - body);
    out += "/" + buffer.substr(static_cast<size_t>(body), static_cast<size_t>(length)) + "\n";
    pos = body + length;
  }
  return out;
}

TEST(HeaderReader, ReadsAndMappingGiveTheSameMails) {
  struct Row {
    const char* label;
    std::string buffer;
    std::string mails;
  };
  const std::string longValue(1500, 'x');
  const Row rows[] = {
      {"CR LF, LF and a lone CR in one header",
       "A: 1\r\nb: 2\nC: 3\rD: 4\r\n\r\nX: 5\n\n", "A=1 B=2 C=3 D=4 /\nX=5 /\n"},
      {"LEN frames the body, also one holding line ends",
       "LEN: 4\r\n\r\n\r\n\r\nB: x\r\n\r\n", "LEN=4 /\r\n\r\n\nB=x /\n"},
      {"LF then CR: the CR is an empty line of its own", "A: 1\n\rrest",
       "A=1 /\nR=BROKEN"},
      {"values lose blanks and tabs at both ends, names keep theirs",
       "bet : \t Hallo Welt \t\r\nLEN:2 \r\n\r\nxy", "BET =Hallo Welt LEN=2 /xy\n"},
      {"only a-z are folded in names", "\x84" "bc: 1\r\n\r\n", "\x84" "BC=1 /\n"},
      {"a line of 1500 characters keeps its first 1024",
       "S: " + longValue + "\r\nT: 1\r\n\r\n",
       "S=" + longValue.substr(0, 1021) + "+ T=1 /\n"},
      {"a line without a colon is broken", "A: 1\r\nkein Doppelpunkt\r\n\r\n", "BROKEN"},
      {"a colon after the 1024th character does not count",
       std::string(1024, 'n') + ": x\r\n\r\n", "BROKEN"},
      {"the file ends inside a header", "A: 1\r\nB: 2", "A=1 B=2 /\n"},
      {"the file ends after a CR", "A: 1\r", "A=1 /\n"},
      {"an empty line where a header is expected is a mail without lines", "\r\nA: 1\r\n",
       "/\nA=1 /\n"},
      {"LEN beyond the end of the file", "LEN: 99\r\n\r\nabc", "LEN=99 /abc\n"},
      {"LEN that is not a number as a whole", "LEN: 3x\r\n\r\nA: 1\r\n\r\n",
       "LEN=3x /\nA=1 /\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string expected = row.mails;
    // "R=BROKEN" stands for the broken rest of a case whose first mail is whole.
    if (expected.size() >= 8 && expected.substr(expected.size() - 8) == "R=BROKEN")
      expected = expected.substr(0, expected.size() - 8) + "BROKEN";
    EXPECT_EQ(walk(row.buffer, true, kReadWindow), expected);
    // Reads of every small size put a line end, a CR LF pair or a header across two reads.
    for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, kReadWindow})
      EXPECT_EQ(walk(row.buffer, false, block), expected) << "reads of " << block;
  }
}

// Names met lately are found by their bytes as they stand: in any letter case, of every
// length around the seven bytes the key holds, at the start of short and long lines, one
// after the other and over and over (so that slots are taken over), always as the names
// themselves say.
TEST(HeaderReader, RecentNamesAgreeWithTheNames) {
  HeaderNames names;
  for (const char* name : {"EMP", "ABS", "BET", "X", "ABCDEFG", "ABCDEFGH", "U-X-NEWSREADER"})
    names.add(name);
  std::vector<std::string> raw;
  for (const char* name : {"EMP", "emp", "Emp", "ABS", "MID", "ROT", "LEN", "X", "x", "Y", "ABCDEF",
                           "ABCDEFG", "abcdefG", "ABCDEFGH", "ABCDEFGX", "U-X-Newsreader"})
    raw.push_back(name);
  for (int i = 0; i < 200; ++i) raw.push_back("N" + std::to_string(i));
  RecentNames recent;
  for (int round = 0; round < 3; ++round)
    for (size_t k = 0; k < raw.size(); ++k) {
      const std::string& name =
          raw[(k * (round ? 7 : 1) + static_cast<size_t>(round)) % raw.size()];
      for (const std::string& line : {name + ":", name + ": ein Wert"}) {
        SCOPED_TRACE(line);
        ASSERT_EQ(recent.find(names, std::string_view(line).substr(0, name.size())),
                  names.findFolding(name));
      }
    }
}

TEST(HeaderReader, SplitLineWaitsForACertainLineEnd) {
  uint64_t length = 0;
  uint8_t ending = 0;
  EXPECT_FALSE(splitLine("abc\r", 0, true, &length, &ending));
  EXPECT_TRUE(splitLine("abc\r", 0, false, &length, &ending));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(ending, 1);
  EXPECT_TRUE(splitLine("abc\r\n", 0, true, &length, &ending));
  EXPECT_EQ(ending, 2);
  EXPECT_TRUE(splitLine("abc\rx", 0, true, &length, &ending));
  EXPECT_EQ(ending, 1);
  EXPECT_FALSE(splitLine("abc", 0, true, &length, &ending));
  EXPECT_TRUE(splitLine("0123456789abcdef\n", 2, true, &length, &ending));
  EXPECT_EQ(length, 14u);
}

}  // namespace
}  // namespace tarvino
