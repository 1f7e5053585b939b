/*
 * Reads one mail's header at a given offset into the caller's record, whose body start and length
 * then lead to the next mail.
 */
#include "engine/header_walk.h"

#include "base/text.h"

namespace tarvino {

HeaderWalk::HeaderWalk(const Context& ctx, const Path& path) : reader_(ctx, path) {}

bool HeaderWalk::read(int64_t offset, WalkedMail* mail) {
  mail->header.clear();
  reader_.readHeader(offset, &read_);
  if (read_.result == HeaderScan::broken) return false;
  // Stays 0 without a LEN line; of several, the last counts.
  int64_t length = 0;
  for (const HeaderLine& line : collector_.collect(read_.bytes, read_.scan)) {
    if (line.name == "LEN") {
      length = decimalOrZero(line.value);
      if (length < 0) return false;
    }
    mail->header.add(line.name, line.value);
  }
  mail->subject = collector_.subject;
  mail->sender = collector_.sender;
  mail->bodyStart = read_.bodyStart();
  // With 300 bytes left after the header, LEN 500 gives 300.
  mail->bodyLength = std::min(length, reader_.size() - mail->bodyStart);
  return true;
}

}  // namespace tarvino
