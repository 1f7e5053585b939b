// Framing the mails of a ZConnect buffer: where a mail ends, from its header lines. A mail is
// its header up to the empty line and as many bytes of body as its LEN line says, or as far
// as the file goes. Pure functions over bytes, for every path that frames mails (the buffer
// run's passes, the header walk, the durable floor).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/text.h"
#include "engine/header_reader.h"

namespace tarvino {

// What a header's lines say about its mail: the body length of its LEN line (the last one; 0
// without any) and the memory the lines take as the header list keeps them.
struct HeaderMeasure {
  int64_t bodyLength = 0;
  int64_t memory = 0;
  // A LEN line gives a negative length: the mail cannot be framed (the lines after it are
  // not looked at).
  bool negativeLength = false;
};
// The name of a LEN line, compared as header names are (LEN, len, Len ...).
inline bool isLengthLine(std::string_view name) { return nameIs(name, "LEN"); }

// (Inline, as every function here: they run for every header line of the first pass.)
inline HeaderMeasure measureHeader(std::string_view bytes, std::span<const HeaderLineAt> lines) {
  HeaderMeasure measure;
  for (const HeaderLineAt& line : lines) {
    const std::string_view name = lineName(bytes, line);
    if (name.size() == 3 && isLengthLine(name)) {
      measure.bodyLength = decimalOrZero(lineValue(bytes, line));
      if (measure.bodyLength < 0) {
        measure.negativeLength = true;
        return measure;
      }
    }
    // A header list keeps name and value with their bookkeeping.
    measure.memory += static_cast<int64_t>(name.size() + line.valueLength) + 14;
  }
  return measure;
}

// A framed mail: its first byte, its body's first byte (behind the empty line) and the byte
// behind its body. Positions are file positions.
struct MailFrame {
  int64_t offset = 0, bodyStart = 0, end = 0;
  bool cutBody = false;  // the file ends before LEN bytes of body
  bool crLfEnd = false;  // the header's empty line ends in CR LF
  int64_t headerLength() const { return bodyStart - offset; }
  int64_t bodyLength() const { return end - bodyStart; }
};

// The mail from `offset` whose header ends at `bodyStart` (`emptyEnding`: the line end of its
// empty line, 0 where the file ended first), with the body length its LEN line gives, in a
// file of `fileSize` bytes.
inline MailFrame frameMail(int64_t offset, int64_t bodyStart, int64_t bodyLength,
                           int64_t fileSize, uint8_t emptyEnding) {
  MailFrame frame;
  frame.offset = offset;
  frame.bodyStart = bodyStart;
  frame.end = bodyStart + std::min(bodyLength, fileSize - bodyStart);
  frame.cutBody = frame.end - bodyStart < bodyLength;
  frame.crLfEnd = emptyEnding == 2;
  return frame;
}

}  // namespace tarvino
