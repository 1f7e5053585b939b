#include "engine/header_rewrite.h"

#include "engine/framing.h"

namespace tarvino {

bool sameBoard(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  return true;
}

HeaderMarks appendMarks(std::string_view bytes, int64_t mailAt,
                        std::span<const HeaderLineAt> lines, bool cutBody,
                        std::vector<uint32_t>& marks) {
  // A header of many lines (a mail to thousands of boards) gets room for its marks at once.
  const size_t most = marks.size() + lines.size() + 1;
  if (most > marks.capacity()) marks.reserve(std::max(most, 2 * marks.capacity()));
  HeaderMarks found;
  for (const HeaderLineAt& line : lines) {
    const LineKind kind = lineKindOf(lineName(bytes, line));
    if (kind != LineKind::other && (kind != LineKind::length || cutBody)) {
      const auto at = static_cast<uint32_t>(
          (static_cast<int64_t>(line.start) - mailAt) & kMarkOffsets);
      marks.push_back(markOf(kind, at));
    }
    if (kind == LineKind::score) found.scoreLine = true;
    if (line.ending != 2 || line.cut()) found.plain = false;
  }
  marks.push_back(kMarkEnd);
  return found;
}

bool ScannedLines::next(RewriteLine* line) {
  if (pos_ >= header_.size()) return false;
  uint64_t length = 0;
  uint8_t ending = 0;
  splitLine(header_, pos_, false, &length, &ending);
  if (length == 0) {  // the empty line
    end_ = pos_;
    pos_ = header_.size();
    return false;
  }
  const std::string_view text = header_.substr(pos_, static_cast<size_t>(length));
  line->at = pos_;
  line->length = static_cast<size_t>(length);
  line->measured = true;
  line->ending = ending;
  line->kind = lineKindOf(text.substr(0, std::min(text.find(':'), kHeaderLineMax)));
  pos_ += static_cast<size_t>(length) + ending;
  end_ = pos_;
  return true;
}

}  // namespace tarvino
