#include "engine/header_walk.h"

#include "engine/framing.h"

namespace tarvino {

HeaderWalk::HeaderWalk(const Context& ctx, const Path& path) : reader_(ctx, path) {}

bool HeaderWalk::read(int64_t offset, WalkedMail* mail) {
  mail->header.clear();
  reader_.readHeader(offset, &read_);
  if (read_.result == HeaderScan::broken) return false;
  const HeaderMeasure measure = measureHeader(read_.bytes, read_.scan.lines);
  if (measure.negativeLength) return false;
  for (const HeaderLine& line : collector_.collect(read_.bytes, read_.scan))
    mail->header.add(line.name, line.value);
  mail->subject = collector_.subject;
  mail->sender = collector_.sender;
  const MailFrame frame = frameMail(offset, read_.bodyStart(), measure.bodyLength, reader_.size(),
                                    read_.scan.emptyEnding);
  mail->bodyStart = frame.bodyStart;
  mail->bodyLength = frame.bodyLength();
  return true;
}

}  // namespace tarvino
