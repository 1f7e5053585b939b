#include "engine/framing.h"

#include <algorithm>

#include "base/text.h"

namespace tarvino {

HeaderMeasure measureHeader(std::string_view bytes, std::span<const HeaderLineAt> lines) {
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

MailFrame frameMail(int64_t offset, int64_t bodyStart, int64_t bodyLength, int64_t fileSize,
                    uint8_t emptyEnding) {
  MailFrame frame;
  frame.offset = offset;
  frame.bodyStart = bodyStart;
  frame.end = bodyStart + std::min(bodyLength, fileSize - bodyStart);
  frame.cutBody = frame.end - bodyStart < bodyLength;
  frame.crLfEnd = emptyEnding == 2;
  return frame;
}

}  // namespace tarvino
