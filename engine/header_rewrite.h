// The one rewriter of mail headers: what the second pass changes in a mail's header for the
// new buffer (EMP, X-XP_F, LEN, the score line) and what the Papierkorb mends in a killed
// mail (LEN, line ends). Pure functions over bytes that write into a sink (the output file,
// a block of the second pass) and count nothing.
//
// A header is given either by marks (a plain header: the first pass noted where its lines
// that may change begin, and every line ends in CR LF) or as it stands, line by line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/header_reader.h"

namespace tarvino {

// A mark: where a header line that may change begins, counted from its mail's first byte,
// with the line's kind in the two top bits. A mail's marks stand in line order, the last one
// followed by kMarkEnd.
enum class LineKind : uint32_t { emp = 0, flags = 1, length = 2, other = 3 };
inline constexpr unsigned kMarkShift = 30;
inline constexpr uint32_t kMarkOffsets = (uint32_t{1} << kMarkShift) - 1;
inline constexpr uint32_t kMarkEnd = UINT32_MAX;
inline constexpr uint32_t markOf(LineKind kind, uint32_t at) {
  return static_cast<uint32_t>(kind) << kMarkShift | at;
}

// The kind of a line by its name as it stands: EMP, X-XP_F, LEN; anything else is `other`.
LineKind lineKindOf(std::string_view name);

// Appends the marks of a mail's header lines (positions within `bytes`, the mail's first byte
// at bytes position `mailAt`): its EMP and X-XP_F lines, and its LEN lines where `cutBody`,
// then kMarkEnd. True when every line ends in CR LF and none is longer than kHeaderLineMax
// (the rewriter then needs nothing but the marks). A header longer than kMarkOffsets has marks
// that mean nothing; it is never written from them.
bool appendMarks(std::string_view bytes, int64_t mailAt, std::span<const HeaderLineAt> lines,
                 bool cutBody, std::vector<uint32_t>& marks);

// What the rewriter does to a header.
struct HeaderChanges {
  // EMP lines become DISKUSSION-IN lines and an EMP line with this board comes first.
  const std::string* moveTarget = nullptr;
  // Every X-XP_F line gets `flags` ORed into its value: XP's importer takes each such line in
  // turn and the last one wins, so each must carry them. A header without one gets a line of
  // its own, unless `flags` is 0.
  bool setFlags = false;
  int flags = 0;
  // Added behind the header's lines: a whole line with its CR LF; empty for none.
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
    line->length = header_.find('\r', line->at) - line->at;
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
template <class Sink, class Lines>
void rewriteHeader(Sink& out, std::string_view header, Lines& lines, const HeaderChanges& changes,
                   RewriteNotes* notes) {
  if (changes.moveTarget) out.writeLine("EMP: " + *changes.moveTarget);
  bool flagLine = false;
  size_t pos = 0;  // the lines before it are written
  RewriteLine line;
  while (lines.next(&line)) {
    const std::string_view text = header.substr(line.at, line.length);
    const std::string_view seen = text.substr(0, kHeaderLineMax);
    size_t colon = seen.find(':');
    if (colon == std::string_view::npos) colon = seen.size();  // only in bytes changed meanwhile
    if (line.length > kHeaderLineMax && notes)
      notes->notes.push_back({false, shortText(asciiUpperCopy(seen.substr(0, colon))) + ": "});
    const bool changed = colon < seen.size() &&
                         ((line.kind == LineKind::emp && changes.moveTarget) ||
                          (line.kind == LineKind::flags && changes.setFlags) ||
                          (line.kind == LineKind::length && changes.bodyLength >= 0));
    // A line that stays and ends in CR LF goes out with the ones around it.
    if (!changed && line.ending == 2) continue;
    out.writeRef(header.substr(pos, line.at - pos));
    pos = line.at + line.length + line.ending;
    if (!changed) {
      out.writeLine(text);
    } else if (line.kind == LineKind::emp) {
      out.write("DISKUSSION-IN");
      out.writeLine(text.substr(colon));
    } else if (line.kind == LineKind::flags) {
      out.writeLine("X-XP_F: " +
                    std::to_string(decimalOrZero(trimmedView(seen.substr(colon + 1))) |
                                   changes.flags));
      flagLine = true;
    } else {
      if (notes) notes->notes.push_back({true, std::string(trimmedView(seen.substr(colon + 1)))});
      out.writeLine("LEN: " + std::to_string(changes.bodyLength));
    }
  }
  out.writeRef(header.substr(pos, lines.end() - pos));
  if (changes.setFlags && !flagLine && changes.flags != 0)
    out.writeLine("X-XP_F: " + std::to_string(changes.flags));
  if (!changes.scoreLine.empty()) out.write(changes.scoreLine);
}

}  // namespace tarvino
