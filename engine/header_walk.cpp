#include "engine/header_walk.h"

#include "base/fatal.h"
#include "base/text.h"
#include "engine/buffer_reader.h"

namespace tarvino {

namespace {
constexpr size_t kWalkBlock = 65536;
}

HeaderWalk::HeaderWalk(const Context& ctx, const Path& path) : ctx_(ctx) {
  checkIo(ctx, ctx.sys.openRead(path, &file_));
  size_ = file_->size();
}

int HeaderWalk::peek(int64_t position) {
  if (position >= size_) return -1;
  if (position < blockStart_ || position >= blockStart_ + static_cast<int64_t>(block_.size())) {
    block_.resize(kWalkBlock);
    size_t got = 0;
    checkIo(ctx_, file_->readAt(position, block_.data(), kWalkBlock, &got));
    block_.resize(got);
    blockStart_ = position;
    if (got == 0) return -1;
  }
  return static_cast<unsigned char>(block_[static_cast<size_t>(position - blockStart_)]);
}

bool HeaderWalk::readLine(int64_t* position, std::string* line) {
  line->clear();
  if (peek(*position) < 0) return false;
  for (;;) {
    int c = peek(*position);
    if (c < 0) return true;
    ++*position;
    if (c == '\n') return true;
    if (c == '\r') {
      if (peek(*position) == '\n') ++*position;
      return true;
    }
    line->push_back(static_cast<char>(c));
  }
}

bool HeaderWalk::read(int64_t offset, WalkedMail* mail) {
  mail->header.clear();
  mail->subject.clear();
  mail->sender.clear();
  int64_t position = offset, length = 0;
  std::string line, name, value;
  while (readLine(&position, &line) && !line.empty()) {
    std::string_view seen(line.data(), std::min(line.size(), kHeaderLineMax));
    if (!splitHeaderLine(seen, &name, &value)) return false;
    std::string_view key = std::string_view(name).substr(0, kShortTextMax);
    if (key == "LEN") {
      length = decimalOrZero(value);
      if (length < 0) return false;
    } else if (key == "BET") {
      mail->subject = shortText(value);
    } else if (key == "ABS") {
      mail->sender = shortText(value);
    }
    HeaderLine h;
    h.name = name;
    h.value = value;
    h.folded = asciiUpperCopy(value);
    mail->header.push_back(std::move(h));
  }
  mail->bodyStart = position;
  mail->bodyLength = std::min(length, size_ - position);
  return true;
}

}  // namespace tarvino
