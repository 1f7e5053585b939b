#include "engine/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvino {
namespace {

TEST(Framing, MailsEndWhereTheirLenAndTheFileSay) {
  struct Row {
    const char* label;
    std::string buffer;  // one mail from byte 0
    int64_t end;         // -1: not framed (a negative LEN)
    bool cutBody;
    bool crLfEnd;
    int64_t memory;
  };
  const Row rows[] = {
      {"LEN frames the body", "LEN: 3\r\n\r\nabcNEXT", 13, false, true, 3 + 1 + 14},
      {"no LEN: an empty body", "BET: x\r\n\r\nabc", 10, false, true, 3 + 1 + 14},
      {"the file ends first", "LEN: 30\r\n\r\nabc", 14, true, true, 3 + 2 + 14},
      {"the last LEN line counts", "LEN: 9\nlen: 1\n\nab", 16, false, false, 2 * (3 + 1 + 14)},
      {"a value that is no number is 0", "LEN: 3x\r\n\r\nabc", 11, false, true, 3 + 2 + 14},
      {"a negative LEN is not framed", "LEN: -1\r\nBET: x\r\n\r\n", -1, false, true, 0},
      {"the header ends with the file", "LEN: 5\r\n", 8, true, false, 3 + 1 + 14},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MailHeaderScan scan;
    ASSERT_EQ(scanHeader(row.buffer, 0, false, &scan), HeaderScan::complete);
    const HeaderMeasure measure = measureHeader(row.buffer, scan.lines);
    EXPECT_EQ(measure.negativeLength, row.end < 0);
    if (row.end < 0) continue;
    EXPECT_EQ(measure.memory, row.memory);
    const MailFrame frame =
        frameMail(0, static_cast<int64_t>(scan.end), measure.bodyLength,
                  static_cast<int64_t>(row.buffer.size()), scan.emptyEnding);
    EXPECT_EQ(frame.end, row.end);
    EXPECT_EQ(frame.cutBody, row.cutBody);
    EXPECT_EQ(frame.crLfEnd, row.crLfEnd);
    EXPECT_EQ(frame.headerLength(), static_cast<int64_t>(scan.end));
  }
}

// One task after the other, as a build without threads runs them.
const ParallelRun kInTurn = [](unsigned count, const std::function<void(unsigned)>& task) {
  for (unsigned i = 0; i < count; ++i) task(i);
};

TEST(Framing, AHeaderScannedInPartsIsTheHeaderScannedInOne) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "EMP: /brett/" + std::to_string(i) + "\r\n";
  struct Row {
    const char* label;
    std::string data;  // the header from byte 3 on
  };
  const Row rows[] = {
      {"many lines, then the empty line and a body", "xx\n" + many + "\r\nBODY"},
      {"mixed line ends", "xx\n" + many + "A: 1\nB: 2\rC: 3\n\n"},
      {"a broken line in the middle", "xx\n" + many.substr(0, 20000) + "kein doppelpunkt\r\n" + many},
      {"the data ends inside the header", "xx\n" + many + "LEN: 5"},
      {"the data ends with a CR", "xx\n" + many + "A: 1\r"},
      {"a short header", "xx\nA: 1\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MailHeaderScan one;
    const HeaderScan oneResult = scanHeader(row.data, 3, false, &one);
    for (unsigned threads : {1u, 2u, 4u, 7u}) {
      SCOPED_TRACE(threads);
      HeaderLineRoom room;
      size_t count = 0;
      HeaderScan result = HeaderScan::needMore;
      uint64_t end = 0;
      uint8_t emptyEnding = 9;
      ASSERT_TRUE(scanHeaderInParts(row.data, 3, threads, kInTurn, room, &count, &result, &end,
                                    &emptyEnding));
      EXPECT_EQ(result, oneResult);
      EXPECT_EQ(end, one.end);
      EXPECT_EQ(emptyEnding, one.emptyEnding);
      ASSERT_EQ(count, one.lines.size());
      for (size_t i = 0; i < count; ++i) {
        const HeaderLineAt& a = room.data()[i];
        const HeaderLineAt& b = one.lines[i];
        ASSERT_TRUE(a.start == b.start && a.length == b.length && a.colon == b.colon &&
                    a.valueAt == b.valueAt && a.valueLength == b.valueLength &&
                    a.ending == b.ending)
            << "line " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarvino
