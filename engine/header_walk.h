// Reading the headers of a buffer's mails again, at any position and without changing
// anything: for the trial run and for the buffer checks of /CHECK. Lines end as in the first
// pass (CR LF, LF or a lone CR); scoring sees each line's first 1024 characters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/settings.h"
#include "engine/scoring.h"

namespace tarvino {

struct WalkedMail {
  MailHeader header;    // every header line as the scoring sees it
  std::string subject;  // BET and ABS values, at most 255 characters
  std::string sender;
  int64_t bodyStart = 0;   // the byte after the empty line
  int64_t bodyLength = 0;  // LEN, limited by the end of the file
};

class HeaderWalk {
 public:
  // Opens the buffer read-only; a failure is a run-time error.
  HeaderWalk(const Context& ctx, const Path& path);
  int64_t size() const { return size_; }
  // The header of the mail that starts at `offset`; false when a non-empty header line holds
  // no colon or LEN is negative (a broken buffer).
  bool read(int64_t offset, WalkedMail* mail);
  // The position of the next mail after `mail`.
  static int64_t next(const WalkedMail& mail) { return mail.bodyStart + mail.bodyLength; }

 private:
  int peek(int64_t position);
  bool readLine(int64_t* position, std::string* line);
  const Context& ctx_;
  std::unique_ptr<File> file_;
  int64_t size_ = 0;
  std::string block_;
  int64_t blockStart_ = 0;
};

}  // namespace tarvino
