#include "base/text_file.h"

#include "base/fatal.h"
#include "base/text.h"

namespace tarvino {

namespace {
constexpr size_t kBlock = 65536;
// Parts of a gathered write beyond this size are written in pieces of it.
constexpr size_t kLargestPart = size_t{8} << 20;
// Bytes written between two flushes in the background (syncWhileWriting).
constexpr uint64_t kSyncBehindEvery = uint64_t{32} << 20;
}

LineReader::LineReader(const Context& ctx, const Path& path, std::source_location site)
    : ctx_(ctx), block_(new char[kBlock]) {
  checkIo(ctx, ctx.sys.openRead(path, &file_), site);
}

LineReader::~LineReader() { close(); }

void LineReader::close() {
  if (file_) {
    file_->close();
    file_.reset();
  }
}

bool LineReader::fill() {
  if (end_ || !file_) return false;
  size_t got = 0;
  checkIo(ctx_, file_->read(block_.get(), kBlock, &got));
  count_ = got;
  pos_ = 0;
  if (got == 0) end_ = true;
  // A UTF-8 byte order mark at the start of the file (editors write one) is no text.
  if (!started_ && got >= 3 && block_[0] == '\xEF' && block_[1] == '\xBB' && block_[2] == '\xBF') {
    byteOrderMark_ = true;
    pos_ = 3;
  }
  started_ = true;
  return pos_ < count_;
}

bool LineReader::next(std::string* line) {
  line->clear();
  bool any = false;
  for (;;) {
    if (pos_ == count_ && !fill()) break;
    char c = block_[pos_++];
    // The LF of a CR LF whose CR ended the line before.
    if (afterCr_) {
      afterCr_ = false;
      if (c == '\n') continue;
    }
    any = true;
    // LF, CR LF and a lone CR (old Macintosh editors) all end a line.
    if (c == '\n' || c == '\r') {
      afterCr_ = c == '\r';
      return true;
    }
    if (line->size() < kShortTextMax) *line += c;
  }
  return any;
}

std::vector<std::string> readTextLines(const Context& ctx, const Path& path,
                                       std::source_location site, bool* byteOrderMark) {
  LineReader reader(ctx, path, site);
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(&line)) lines.push_back(line);
  if (byteOrderMark) *byteOrderMark = reader.byteOrderMark();
  return lines;
}

}  // namespace tarvino

namespace tarvino {

OutputFile::OutputFile(const Context& ctx, std::source_location site) : ctx_(ctx), site_(site) {
  buffer_.reserve(kBlock);
}

void OutputFile::diskFull() { fatalExit(ctx_, texdiskfull, "\r\n" + diskFullMessage(ctx_, site_)); }

OutputFile::~OutputFile() { abandon(); }

void OutputFile::open(const Path& path, WriteMode mode, std::source_location site) {
  checkIo(ctx_, ctx_.sys.openWrite(path, mode, &file_), site);
}

void OutputFile::openLike(const Path& path, WriteMode mode, const Path& like,
                          std::source_location site) {
  checkIo(ctx_, ctx_.sys.openWriteLike(path, mode, like, &file_), site);
}

void OutputFile::addPart(const char* data, size_t size) {
  if (size == 0) return;
  if (!parts_.empty()) {
    ConstBytes& last = parts_.back();
    if (static_cast<const char*>(last.data) + last.size == data) {
      last.size += size;
      pending_ += size;
      return;
    }
  }
  parts_.push_back({data, size});
  pending_ += size;
}

void OutputFile::countWritten(size_t bytes) {
  if (!syncWhileWriting_) return;
  unsynced_ += bytes;
  if (unsynced_ < kSyncBehindEvery) return;
  unsynced_ = 0;
  file_->syncBehind();
}

void OutputFile::drain() {
  if (parts_.empty()) {
    buffer_.clear();
    return;
  }
  size_t written = 0;
  size_t wanted = pending_;
  FileResult result = parts_.size() == 1
                          ? file_->write(parts_[0].data, parts_[0].size, &written)
                          : file_->writeGather(parts_.data(), parts_.size(), &written);
  parts_.clear();
  pending_ = 0;
  buffer_.clear();
  checkIo(ctx_, result);
  if (written != wanted) diskFull();
  countWritten(written);
}

void OutputFile::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBlock || bytes.size() >= kBlock) drain();
  if (bytes.size() >= kBlock) {
    size_t written = 0;
    checkIo(ctx_, file_->write(bytes.data(), bytes.size(), &written));
    if (written != bytes.size()) diskFull();
    countWritten(written);
    return;
  }
  size_t at = buffer_.size();
  buffer_.append(bytes);
  addPart(buffer_.data() + at, bytes.size());
}

void OutputFile::writeRef(std::string_view bytes) {
  // A small part costs the system more as a part of its own than as a copy.
  if (bytes.size() < kSmallestPart) {
    write(bytes);
    return;
  }
  refer(bytes);
}

void OutputFile::refer(std::string_view bytes) {
  // A large part goes out in pieces, so that the disk starts on it while the rest follows.
  while (bytes.size() > kLargestPart) {
    addPart(bytes.data(), kLargestPart);
    drain();
    bytes.remove_prefix(kLargestPart);
  }
  addPart(bytes.data(), bytes.size());
  // Large enough writes for the system, few enough parts for one gathered write.
  if (pending_ >= (size_t{1} << 20) || parts_.size() >= 1000) drain();
}

void OutputFile::flush() { drain(); }

void OutputFile::reserve(int64_t bytes) { file_->reserve(bytes); }

void OutputFile::writeLine(std::string_view text) {
  write(text);
  write("\r\n");
}

void OutputFile::finish(bool durable, const std::function<void()>& meanwhile) {
  drain();
  if (durable) {
    FileResult synced;
    if (meanwhile) {
      ctx_.sys.runParallel(2, [&](unsigned i) {
        if (i == 0)
          synced = file_->sync();
        else
          meanwhile();
      });
    } else {
      synced = file_->sync();
    }
    if (!synced.ok()) {
      if (synced.code == 101) diskFull();
      checkIo(ctx_, synced);
    }
  } else if (meanwhile) {
    meanwhile();
  }
  FileResult closed = file_->close();
  file_.reset();
  if (!closed.ok()) {
    if (closed.code == 101) diskFull();
    checkIo(ctx_, closed);
  }
}

void OutputFile::abandon() {
  if (file_) {
    file_->close();
    file_.reset();
  }
  buffer_.clear();
  parts_.clear();
  pending_ = 0;
}

}  // namespace tarvino
