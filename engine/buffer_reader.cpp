/*
 * Reads mail headers either from a mapping of the whole file or from a window that is refilled by
 * positioned reads. mapWhole is optional: readHeader uses the mapping if there is one and falls
 * back to the window otherwise. The size taken at opening bounds the mapping and the window, and
 * unchanged compares the file with it later.
 */
#include "engine/buffer_reader.h"

#include <algorithm>
#include <cstring>

#include "base/fatal.h"

namespace tarvino {

BufferReader::BufferReader(const Context& ctx, const Path& path, std::source_location site,
                           size_t block)
    : ctx_(ctx), block_(block) {
  // The caller's location is passed on, so the error names the place that wanted the buffer.
  checkIo(ctx, ctx.sys.openRead(path, &file_), site);
  size_ = file_->size();
}

void BufferReader::close() {
  mapping_.reset();
  if (file_) {
    file_->close();
    file_.reset();
  }
  window_ = std::string();
}

bool BufferReader::mapWhole(bool populated) {
  if (!file_ || size_ <= 0 || static_cast<uint64_t>(size_) > ctx_.sys.mappingWindow())
    return false;
  std::unique_ptr<FileMapping> mapping;
  if (!file_->map(0, static_cast<size_t>(size_), &mapping, populated).ok()) return false;
  mapping_ = std::move(mapping);
  return true;
}

bool BufferReader::unchanged() {
  if (mapping_ && !mapping_->intact()) return false;
  return !file_ || file_->size() == size_;
}

void BufferReader::fillWindow(int64_t position, size_t count) {
  const int64_t windowEnd = windowAt_ + static_cast<int64_t>(window_.size());
  // A window of 500 bytes at 1000 asked for position 1200 drops 200 bytes and keeps 300, so only
  // the missing part is read.
  if (position >= windowAt_ && position <= windowEnd) {
    // Keep what the window already holds from `position` on.
    window_.erase(0, static_cast<size_t>(position - windowAt_));
  } else {
    window_.clear();
  }
  windowAt_ = position;
  windowEnded_ = false;
  // Cuts the request at the known file size; a position at or past the end asks for nothing.
  count = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(count), std::max<int64_t>(size_ - position, 0)));
  while (window_.size() < count) {
    size_t have = window_.size();
    window_.resize(count);
    size_t got = readAt(position + static_cast<int64_t>(have), window_.data() + have,
                        count - have);
    window_.resize(have + got);
    if (got == 0) {
      // The file holds fewer bytes than it did at the start; the run notices it at its end.
      windowEnded_ = true;
      break;
    }
  }
}

void BufferReader::readHeader(int64_t position, ReadHeader* header) {
  if (mapping_) {
    header->bytes = mapped();
    // The mapping starts at byte 0 of the file, so the file position is the index as well.
    header->bytesAt = 0;
    header->result =
        scanHeader(header->bytes, static_cast<size_t>(position), false, &header->scan);
    return;
  }
  size_t want = block_;
  if (position < windowAt_ || position >= windowAt_ + static_cast<int64_t>(window_.size()))
    fillWindow(position, want);
  for (;;) {
    const size_t from = static_cast<size_t>(position - windowAt_);
    const bool more =
        !windowEnded_ && windowAt_ + static_cast<int64_t>(window_.size()) < size_;
    header->result = scanHeader(window_, from, more, &header->scan);
    if (header->result != HeaderScan::needMore) break;
    // The header goes on behind the window: read it whole, twice as much each time.
    want = std::max(want, window_.size() - from) * 2;
    fillWindow(position, want);
  }
  // Set after the loop, because refilling can move the window's memory.
  header->bytes = window_;
  header->bytesAt = windowAt_;
}

size_t BufferReader::readAt(int64_t position, char* data, size_t count) {
  size_t got = 0;
  checkIo(ctx_, file_->readAt(position, data, count, &got));
  return got;
}

}  // namespace tarvino
