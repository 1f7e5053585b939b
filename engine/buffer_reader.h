// Reading a ZConnect buffer: header lines end at CR LF, LF or a lone CR (also when the CR and
// the LF fall into different blocks); bodies are skipped by their LEN.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>

#include "base/settings.h"

namespace tarvino {

inline constexpr size_t kHeaderLineMax = 1024;  // what scoring and sorting see of a line
inline constexpr size_t kBufferBlock = 65536;

class BufferReader {
 public:
  // Opens the buffer read-only; a failure is a run-time error at the calling site.
  BufferReader(const Context& ctx, const Path& path,
               std::source_location site = std::source_location::current());
  int64_t size() const { return size_; }
  // Byte position of the next byte to hand out.
  int64_t position() const { return blockStart_ + static_cast<int64_t>(pos_); }
  // The next line, whole and without its line end; false when no byte was left.
  bool readLine(std::string* line);
  // A position inside the current block only moves within it; anything else empties it.
  void seek(int64_t position);
  // Reads up to `count` bytes at `position` (second pass); returns the count read.
  size_t readAt(int64_t position, char* data, size_t count);
  void close();
  bool isOpen() const { return file_ != nullptr; }
  // Maps the whole buffer read-only when the system and the size allow it; false otherwise,
  // and the reader keeps working by reads.
  bool mapWhole();
  // The mapped buffer; empty without a mapping.
  std::string_view mapped() const {
    return mapping_ ? std::string_view(mapping_->data(), mapping_->size()) : std::string_view();
  }
  // The buffer still has the size it had when it was opened and its mapping lost no bytes.
  bool unchanged();

 private:
  bool fill();
  const Context& ctx_;
  std::unique_ptr<File> file_;
  std::unique_ptr<FileMapping> mapping_;
  std::unique_ptr<char[]> block_;
  int64_t size_ = 0;
  int64_t blockStart_ = 0;  // file position of block_[0]
  int64_t filePos_ = 0;     // where the file stands
  size_t count_ = 0, pos_ = 0;
};

// Splits "name: value": name with a-z turned into A-Z, value without blanks and tabs at both
// ends. False when the line holds no colon.
bool splitHeaderLine(std::string_view line, std::string* name, std::string* value);

}  // namespace tarvino
