#include "engine/buffer_reader.h"

#include <cstring>

#include "base/fatal.h"

namespace tarvino {

BufferReader::BufferReader(const Context& ctx, const Path& path, std::source_location site)
    : ctx_(ctx), block_(new char[kBufferBlock]) {
  checkIo(ctx, ctx.sys.openRead(path, &file_), site);
  size_ = file_->size();
}

void BufferReader::close() {
  mapping_.reset();
  if (file_) {
    file_->close();
    file_.reset();
  }
}

bool BufferReader::mapWhole() {
  if (!file_ || size_ <= 0 || static_cast<uint64_t>(size_) > ctx_.sys.mappingWindow())
    return false;
  std::unique_ptr<FileMapping> mapping;
  if (!file_->map(0, static_cast<size_t>(size_), &mapping).ok()) return false;
  mapping_ = std::move(mapping);
  return true;
}

bool BufferReader::unchanged() {
  if (mapping_ && !mapping_->intact()) return false;
  return !file_ || file_->size() == size_;
}

bool BufferReader::fill() {
  int64_t at = blockStart_ + static_cast<int64_t>(count_);
  if (at >= size_) return false;
  if (filePos_ != at) checkIo(ctx_, file_->seek(at));
  filePos_ = at;
  size_t got = 0;
  checkIo(ctx_, file_->read(block_.get(), kBufferBlock, &got));
  filePos_ = at + static_cast<int64_t>(got);
  blockStart_ = at;
  count_ = got;
  pos_ = 0;
  return got > 0;
}

bool BufferReader::readLine(std::string* line) {
  line->clear();
  bool any = false;
  bool sawCr = false;
  for (;;) {
    if (pos_ == count_ && !fill()) return any;
    if (sawCr) {
      if (block_[pos_] == '\n') ++pos_;
      return true;
    }
    const char* start = block_.get() + pos_;
    const char* end = block_.get() + count_;
    const char* p = start;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    line->append(start, p);
    any = true;
    pos_ = static_cast<size_t>(p - block_.get());
    if (p == end) continue;
    ++pos_;
    if (*p == '\n') return true;
    sawCr = true;
  }
}

void BufferReader::seek(int64_t position) {
  if (position >= blockStart_ && position <= blockStart_ + static_cast<int64_t>(count_)) {
    pos_ = static_cast<size_t>(position - blockStart_);
    return;
  }
  blockStart_ = position;
  count_ = pos_ = 0;
}

size_t BufferReader::readAt(int64_t position, char* data, size_t count) {
  size_t got = 0;
  checkIo(ctx_, file_->readAt(position, data, count, &got));
  filePos_ = -1;
  // The block no longer reflects the file position; the next line read starts afresh.
  blockStart_ = filePos_;
  count_ = pos_ = 0;
  return got;
}

bool splitHeaderLine(std::string_view line, std::string* name, std::string* value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name->assign(line.data(), colon);
  for (char& c : *name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  size_t begin = colon + 1, end = line.size();
  while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  value->assign(line.data() + begin, end - begin);
  return true;
}

}  // namespace tarvino
