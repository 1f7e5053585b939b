// The one rewriter of mail headers: what the second pass changes in a mail's header for the
// new buffer (EMP and DISKUSSION-IN, X-XP_F, LEN, the score line) and what the Papierkorb
// mends in a killed mail (LEN, line ends). Pure functions over bytes that write into a sink (the output file,
// a block of the second pass) and count nothing.
//
// A header is given either by marks (a plain header: the first pass noted where its lines
// that may change begin, and every line ends in CR LF) or as it stands, line by line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/framing.h"
#include "engine/header_reader.h"

namespace tarvino {

// A mark: where a header line that may change begins, counted from its mail's first byte,
// with the line's kind in the three top bits. A mail's marks stand in line order, the last one
// followed by kMarkEnd. `other` lines have no mark.
enum class LineKind : uint32_t { emp = 0, flags = 1, length = 2, score = 3, discussion = 4, other = 5 };
inline constexpr unsigned kMarkShift = 29;
inline constexpr uint32_t kMarkOffsets = (uint32_t{1} << kMarkShift) - 1;
inline constexpr uint32_t kMarkEnd = UINT32_MAX;
inline constexpr uint32_t markOf(LineKind kind, uint32_t at) {
  return static_cast<uint32_t>(kind) << kMarkShift | at;
}

// The kind of a line by its name as it stands: EMP, X-XP_F, LEN, X-Tarvino (the score line
// of a run before), DISKUSSION-IN; anything else is `other`. (Inline: the first pass asks it
// of every header line.)
inline LineKind lineKindOf(std::string_view name) {
  switch (name.size()) {
    case 3:
      if (nameIs(name, "EMP")) return LineKind::emp;
      if (isLengthLine(name)) return LineKind::length;
      break;
    case 6:
      if (nameIs(name, "X-XP_F")) return LineKind::flags;
      break;
    case 9:
      if (nameIs(name, "X-TARVINO")) return LineKind::score;
      break;
    case 13:
      if (nameIs(name, "DISKUSSION-IN")) return LineKind::discussion;
      break;
  }
  return LineKind::other;
}

// What the marks of a header tell besides where its lines are.
struct HeaderMarks {
  // Every line ends in CR LF and none is longer than kHeaderLineMax: the rewriter needs
  // nothing but the marks.
  bool plain = true;
  bool scoreLine = false;  // it has an X-Tarvino line: a run scored it before
};

// Appends the marks of a mail's header lines (positions within `bytes`, the mail's first byte
// at bytes position `mailAt`): its EMP, X-XP_F, X-Tarvino and DISKUSSION-IN lines, and its LEN
// lines where `cutBody`, then kMarkEnd. A header longer than kMarkOffsets has marks that mean
// nothing; it is never written from them.
HeaderMarks appendMarks(std::string_view bytes, int64_t mailAt,
                        std::span<const HeaderLineAt> lines, bool cutBody,
                        std::vector<uint32_t>& marks);

// What the rewriter does to a header.
struct HeaderChanges {
  // EMP lines become DISKUSSION-IN lines and an EMP line with this board comes first. An EMP
  // line of a board that a DISKUSSION-IN line names already goes, and a mail that has
  // DISKUSSION-IN lines and this board in every EMP line (moved there by a run before) keeps
  // its addresses as they are.
  const std::string* moveTarget = nullptr;
  // Every X-XP_F line gets `flags` ORed into its value: XP's importer takes each such line in
  // turn and the last one wins, so each must carry them. A header without one gets a line of
  // its own, unless `flags` is 0.
  bool setFlags = false;
  int flags = 0;
  // The score line, a whole line with its CR LF; empty for none. It takes the place of the
  // header's first X-Tarvino line (a run before wrote it), further ones go; without one it
  // is added behind the header's lines. Without a score line X-Tarvino lines stay.
  std::string_view scoreLine;
  // From 0 on: the body the file holds of a mail whose LEN says more; each LEN line gets it.
  int64_t bodyLength = -1;
};

// What a rewrite met, in line order: lines longer than kHeaderLineMax (their name in capitals
// and ": ") and the LEN values that were replaced.
struct RewriteNotes {
  struct Note {
    bool replacedLength;  // else a line cut at kHeaderLineMax
    std::string text;
  };
  std::vector<Note> notes;
};

// A line of a header as the rewriter goes through them.
struct RewriteLine {
  size_t at = 0, length = 0;  // within the header, without the line end
  bool measured = true;       // false: `length` is to be found (the next CR)
  uint8_t ending = 0;         // 2 for CR LF, 1 for LF or CR, 0 at the end of the data
  LineKind kind = LineKind::other;
};

// The lines of a plain header (ending with its empty line, CR LF) that its marks name.
class MarkedLines {
 public:
  MarkedLines(std::string_view header, const uint32_t* marks) : header_(header), marks_(marks) {}
  bool next(RewriteLine* line) {
    if (*marks_ == kMarkEnd) return false;
    const uint32_t mark = *marks_++;
    line->at = mark & kMarkOffsets;
    line->measured = false;  // most marked lines stay: their length is found when needed
    line->ending = 2;
    line->kind = static_cast<LineKind>(mark >> kMarkShift);
    return true;
  }
  // Where the header's lines end: its empty line.
  size_t end() const { return header_.size() - 2; }

 private:
  std::string_view header_;
  const uint32_t* marks_;
};

// Every line of a header as it stands (any line ends; up to its empty line or the end of the
// bytes).
class ScannedLines {
 public:
  explicit ScannedLines(std::string_view header) : header_(header) {}
  bool next(RewriteLine* line);
  size_t end() const { return end_; }

 private:
  std::string_view header_;
  size_t pos_ = 0, end_ = 0;
};

// Bytes referred to are copied: for a header that does not stay in place until the sink has
// written it out (one read into a window of its own).
template <class Sink>
struct CopyingSink {
  Sink& out;
  void write(std::string_view bytes) { out.write(bytes); }
  void writeLine(std::string_view text) { out.writeLine(text); }
  void writeRef(std::string_view bytes) { out.write(bytes); }
};

// Writes the header's lines as `changes` say into `out` (write, writeLine: the text and CR LF,
// writeRef: bytes that stay in place), without its empty line: the lines that stay go out as
// they stand, every line with CR LF. The lines come from `lines` (MarkedLines, ScannedLines);
// `notes`, when given, gets what the rewrite met.
// The value of a header line as the rewriter compares boards: trimmed, within the first
// kHeaderLineMax characters.
inline std::string_view boardOf(std::string_view text) {
  const std::string_view seen = text.substr(0, kHeaderLineMax);
  const size_t colon = seen.find(':');
  return colon == std::string_view::npos ? std::string_view() : trimmedView(seen.substr(colon + 1));
}
// Boards compare without regard to the case of a-z, as XP files them.
bool sameBoard(std::string_view a, std::string_view b);
// The length of a marked line (up to its CR), where it is not known yet.
inline void measure(std::string_view header, RewriteLine& line) {
  if (line.measured) return;
  line.length = header.find('\r', line.at) - line.at;
  line.measured = true;
}

// Writes the header's lines as `changes` say into `out` (write, writeLine: the text and CR LF,
// writeRef: bytes that stay in place), without its empty line: the lines that stay go out as
// they stand, every line with CR LF. The lines come from `lines` (MarkedLines, ScannedLines,
// which can be gone through twice by copying); `notes`, when given, gets what the rewrite met.
template <class Sink, class Lines>
void rewriteHeader(Sink& out, std::string_view header, Lines& lines, const HeaderChanges& changes,
                   RewriteNotes* notes) {
  RewriteLine line;
  // A move looks at the addresses first: a mail moved before keeps them, and no board is
  // named by two DISKUSSION-IN lines.
  const std::string* moveTarget = changes.moveTarget;
  std::vector<std::string_view> discussed;
  if (moveTarget) {
    bool everyEmpThere = true, anyEmp = false;
    for (Lines ahead = lines; ahead.next(&line);) {
      if (line.kind != LineKind::discussion && line.kind != LineKind::emp) continue;
      measure(header, line);
      const std::string_view board = boardOf(header.substr(line.at, line.length));
      if (line.kind == LineKind::discussion) discussed.push_back(board);
      if (line.kind == LineKind::emp) {
        anyEmp = true;
        everyEmpThere = everyEmpThere && sameBoard(board, *moveTarget);
      }
    }
    if (!discussed.empty() && anyEmp && everyEmpThere) moveTarget = nullptr;
  }
  if (moveTarget) out.writeLine("EMP: " + *moveTarget);
  bool flagLine = false, scoreWritten = false;
  size_t pos = 0;  // the lines before it are written
  while (lines.next(&line)) {
    const bool mayChange = (line.kind == LineKind::emp && moveTarget) ||
                           (line.kind == LineKind::flags && changes.setFlags) ||
                           (line.kind == LineKind::length && changes.bodyLength >= 0) ||
                           (line.kind == LineKind::score && !changes.scoreLine.empty());
    // A line that stays and ends in CR LF goes out with the ones around it (a marked line is
    // never longer than kHeaderLineMax: a header with such a line is not written by marks).
    if (!mayChange && line.ending == 2 && (!line.measured || line.length <= kHeaderLineMax))
      continue;
    measure(header, line);
    const std::string_view text = header.substr(line.at, line.length);
    const std::string_view seen = text.substr(0, kHeaderLineMax);
    size_t colon = seen.find(':');
    if (colon == std::string_view::npos) colon = seen.size();  // only in bytes changed meanwhile
    if (line.length > kHeaderLineMax && notes)
      notes->notes.push_back({false, shortText(asciiUpperCopy(seen.substr(0, colon))) + ": "});
    const bool changed = mayChange && colon < seen.size();
    if (!changed && line.ending == 2) continue;
    out.writeRef(header.substr(pos, line.at - pos));
    pos = line.at + line.length + line.ending;
    if (!changed) {
      out.writeLine(text);
    } else if (line.kind == LineKind::emp) {
      const std::string_view board = boardOf(text);
      const bool named = std::any_of(discussed.begin(), discussed.end(),
                                     [&](std::string_view d) { return sameBoard(d, board); });
      if (named) continue;
      out.write("DISKUSSION-IN");
      out.writeLine(text.substr(colon));
    } else if (line.kind == LineKind::flags) {
      out.writeLine("X-XP_F: " +
                    std::to_string(decimalOrZero(trimmedView(seen.substr(colon + 1))) |
                                   changes.flags));
      flagLine = true;
    } else if (line.kind == LineKind::score) {
      if (!scoreWritten) out.write(changes.scoreLine);
      scoreWritten = true;
    } else {
      if (notes) notes->notes.push_back({true, std::string(trimmedView(seen.substr(colon + 1)))});
      out.writeLine("LEN: " + std::to_string(changes.bodyLength));
    }
  }
  out.writeRef(header.substr(pos, lines.end() - pos));
  if (changes.setFlags && !flagLine && changes.flags != 0)
    out.writeLine("X-XP_F: " + std::to_string(changes.flags));
  if (!changes.scoreLine.empty() && !scoreWritten) out.write(changes.scoreLine);
}

}  // namespace tarvino
