#include "engine/header_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvino {
namespace {

// What a sink was given: the bytes, and "|" before each part referred to.
struct Collected {
  std::string bytes, shape;
  void write(std::string_view b) {
    bytes += b;
    shape += b;
  }
  void writeLine(std::string_view t) {
    write(t);
    write("\r\n");
  }
  void writeRef(std::string_view b) {
    if (b.empty()) return;
    bytes += b;
    shape += "|";
    shape += b;
  }
};

struct Changes {
  std::string move = {};  // empty: not moved
  bool setFlags = true;
  int flags = 0;
  std::string scoreLine = {};
  int64_t bodyLength = -1;
  HeaderChanges get() const {
    HeaderChanges c;
    if (!move.empty()) c.moveTarget = &move;
    c.setFlags = setFlags;
    c.flags = flags;
    c.scoreLine = scoreLine;
    c.bodyLength = bodyLength;
    return c;
  }
};

std::string notesOf(const RewriteNotes& notes) {
  std::string out;
  for (const auto& note : notes.notes) out += (note.replacedLength ? "LEN " : "CUT ") + note.text + ";";
  return out;
}

// The header's lines rewritten from its scan, and (where it is plain) from its marks: both
// must give the same bytes.
TEST(HeaderRewrite, WritesTheLinesAsTheChangesSay) {
  struct Row {
    const char* label;
    std::string header;  // with its empty line
    Changes changes;
    std::string out;  // the lines written (without the empty line)
    std::string notes;
    bool plain;
  };
  const std::string longLine = "Lang: " + std::string(1100, 'x');
  const Row rows[] = {
      {"nothing changes", "ABS: a\r\nBET: b\r\n\r\n", {}, "ABS: a\r\nBET: b\r\n", "", true},
      {"moved: a new EMP first, the old ones become DISKUSSION-IN",
       "EMP: /a\r\nBET: b\r\nemp:/c\r\n\r\n", {.move = "/neu"},
       "EMP: /neu\r\nDISKUSSION-IN: /a\r\nBET: b\r\nDISKUSSION-IN:/c\r\n", "", true},
      {"every X-XP_F line gets the flags, none is added",
       "X-XP_F: 1\r\nBET: b\r\nx-xp_f:  8 \r\n\r\n", {.flags = 4},
       "X-XP_F: 5\r\nBET: b\r\nX-XP_F: 12\r\n", "", true},
      {"an X-XP_F line is written anew without flags too", "X-XP_F:  02\r\n\r\n", {},
       "X-XP_F: 2\r\n", "", true},
      {"without one, a line with the flags", "BET: b\r\n\r\n", {.flags = 10},
       "BET: b\r\nX-XP_F: 10\r\n", "", true},
      {"the score line comes last", "BET: b\r\n\r\n", {.flags = 1, .scoreLine = "X-Tarvino: 7\r\n"},
       "BET: b\r\nX-XP_F: 1\r\nX-Tarvino: 7\r\n", "", true},
      {"a LEN line is replaced where the body is cut", "LEN: 100\r\nBET: b\r\n\r\n",
       {.bodyLength = 42}, "LEN: 42\r\nBET: b\r\n", "LEN 100;", true},
      {"other line ends become CR LF", "ABS: a\nBET: b\rEMP: /x\n\n", {.move = "/m"},
       "EMP: /m\r\nABS: a\r\nBET: b\r\nDISKUSSION-IN: /x\r\n", "", false},
      {"a header without its empty line (the file ended)", "ABS: a\r\nBET: b", {},
       "ABS: a\r\nBET: b\r\n", "", false},
      {"a long line stays whole and is noted", longLine + "\r\nBET: b\r\n\r\n", {},
       longLine + "\r\nBET: b\r\n", "CUT LANG: ;", false},
      {"the Papierkorb's mending: LEN only, flags as they are",
       "X-XP_F: 03\nLEN: 9\nEMP: /a\n\n", {.setFlags = false, .bodyLength = 2},
       "X-XP_F: 03\r\nLEN: 2\r\nEMP: /a\r\n", "LEN 9;", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const HeaderChanges changes = row.changes.get();
    Collected scanned;
    RewriteNotes notes;
    ScannedLines lines(row.header);
    rewriteHeader(scanned, row.header, lines, changes, &notes);
    EXPECT_EQ(scanned.bytes, row.out);
    EXPECT_EQ(notesOf(notes), row.notes);

    MailHeaderScan scan;
    scanHeader(row.header, 0, false, &scan);
    std::vector<uint32_t> marks;
    const bool plain = appendMarks(row.header, 0, scan.lines, row.changes.bodyLength >= 0, marks) &&
                       scan.emptyEnding == 2;
    EXPECT_EQ(plain, row.plain);
    if (!plain) continue;
    Collected marked;
    RewriteNotes markedNotes;
    MarkedLines byMarks(row.header, marks.data());
    rewriteHeader(marked, row.header, byMarks, changes, &markedNotes);
    EXPECT_EQ(marked.bytes, row.out);
    EXPECT_EQ(notesOf(markedNotes), row.notes);
  }
}

TEST(HeaderRewrite, LinesThatStayGoOutAsOneRunOfTheHeader) {
  const std::string header = "ABS: a\r\nBET: b\r\nEMP: /x\r\nMID: m\r\nOAB: o\r\n\r\n";
  const std::string move = "/neu";
  HeaderChanges changes;
  changes.moveTarget = &move;
  changes.setFlags = true;
  MailHeaderScan scan;
  scanHeader(header, 0, false, &scan);
  std::vector<uint32_t> marks;
  ASSERT_TRUE(appendMarks(header, 0, scan.lines, false, marks));
  EXPECT_EQ(marks.size(), 2u);  // the EMP line and the end
  Collected out;
  MarkedLines lines(header, marks.data());
  rewriteHeader(out, header, lines, changes, nullptr);
  EXPECT_EQ(out.shape, "EMP: /neu\r\n|ABS: a\r\nBET: b\r\nDISKUSSION-IN: /x\r\n|MID: m\r\nOAB: o\r\n");
  // A copying sink gets the same bytes.
  Collected copied;
  CopyingSink<Collected> copying{copied};
  MarkedLines again(header, marks.data());
  rewriteHeader(copying, header, again, changes, nullptr);
  EXPECT_EQ(copied.shape, out.bytes);
}

}  // namespace
}  // namespace tarvino
