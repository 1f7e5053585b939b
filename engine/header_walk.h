// Reading the headers of a buffer's mails again, at any position and without changing
// anything: for the trial run and for the buffer checks of /CHECK. The headers go through the
// one header reader, as in the buffer run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/settings.h"
#include "engine/buffer_reader.h"
#include "engine/header_reader.h"

namespace tarvino {

struct WalkedMail {
  OwnedHeader header;   // every header line as the scoring sees it
  std::string subject;  // BET and ABS values, at most 255 characters
  std::string sender;
  int64_t bodyStart = 0;   // the byte after the empty line
  int64_t bodyLength = 0;  // LEN, limited by the end of the file
};

class HeaderWalk {
 public:
  // Opens the buffer read-only; a failure is a run-time error.
  HeaderWalk(const Context& ctx, const Path& path);
  int64_t size() const { return reader_.size(); }
  // The header of the mail that starts at `offset`; false when a non-empty header line holds
  // no colon or LEN is negative (a broken buffer).
  bool read(int64_t offset, WalkedMail* mail);
  // The position of the next mail after `mail`.
  static int64_t next(const WalkedMail& mail) { return mail.bodyStart + mail.bodyLength; }

 private:
  BufferReader reader_;
  ReadHeader read_;
  HeaderCollector collector_;
};

}  // namespace tarvino
