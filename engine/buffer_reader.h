// Reading a ZConnect buffer: through a read-only mapping where the system allows it, else by
// reads into a window that holds at least the whole header being read. Either way the headers
// go through the one header reader (header_reader.h).
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>

#include "base/settings.h"
#include "engine/header_reader.h"

namespace tarvino {

inline constexpr size_t kReadWindow = 65536;

// The header of one mail as read: its lines, with positions within `bytes`, which hold the
// buffer from the file position `bytesAt` on.
struct ReadHeader {
  MailHeaderScan scan;
  std::string_view bytes;
  int64_t bytesAt = 0;
  HeaderScan result = HeaderScan::complete;
  // The file position of the body (the byte after the empty line).
  int64_t bodyStart() const { return bytesAt + static_cast<int64_t>(scan.end); }
};

class BufferReader {
 public:
  // Opens the buffer read-only; a failure is a run-time error at the calling site.
  // `block` is the least read into the window.
  BufferReader(const Context& ctx, const Path& path,
               std::source_location site = std::source_location::current(),
               size_t block = kReadWindow);
  int64_t size() const { return size_; }
  // Reads the header of the mail at `position` (before the end of the file); the bytes stay
  // valid until the next call. A read failure is a run-time error.
  void readHeader(int64_t position, ReadHeader* header);
  // Reads up to `count` bytes at `position`; returns the count read.
  size_t readAt(int64_t position, char* data, size_t count);
  void close();
  bool isOpen() const { return file_ != nullptr; }
  // Maps the whole buffer read-only when the system and the size allow it; false otherwise,
  // and the reader keeps working by reads. Without `populated` the pages are mapped as they
  // are first read, or by populate().
  bool mapWhole(bool populated = true);
  // Maps the pages of mapped()[offset, offset + length) now.
  void populate(size_t offset, size_t length) const {
    if (mapping_) mapping_->populate(offset, length);
  }
  // The mapped buffer; empty without a mapping.
  std::string_view mapped() const {
    return mapping_ ? std::string_view(mapping_->data(), mapping_->size()) : std::string_view();
  }
  // The buffer still has the size it had when it was opened and its mapping lost no bytes.
  bool unchanged();

 private:
  // Makes the window hold the file from `position` on, at least `count` bytes of it where
  // the file has them.
  void fillWindow(int64_t position, size_t count);
  const Context& ctx_;
  std::unique_ptr<File> file_;
  std::unique_ptr<FileMapping> mapping_;
  std::string window_;
  int64_t windowAt_ = 0;  // file position of window_[0]
  bool windowEnded_ = false;
  size_t block_;  // the last read into the window found the file's end early
  int64_t size_ = 0;
};

}  // namespace tarvino
