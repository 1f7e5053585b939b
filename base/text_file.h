// Line-wise reading of the text files (INI file, XPOINT.CFG, rule files): lines end at LF,
// CR LF or a lone CR; each line is read in full and cut to 255 characters. A last line without
// a line end is still a line. A UTF-8 byte order mark at the start of the file is skipped.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>

#include "base/settings.h"

namespace tarvino {

class LineReader {
 public:
  // Opens the file for reading; a failure is a run-time error at the calling site.
  LineReader(const Context& ctx, const Path& path,
             std::source_location site = std::source_location::current());
  ~LineReader();
  // The next line (without its line end), or false at the end of the file.
  bool next(std::string* line);
  void close();
  // The file began with a UTF-8 byte order mark (known once the first line was read).
  bool byteOrderMark() const { return byteOrderMark_; }

 private:
  bool fill();
  const Context& ctx_;
  std::unique_ptr<File> file_;
  std::unique_ptr<char[]> block_;
  size_t count_ = 0, pos_ = 0;
  bool end_ = false;
  bool started_ = false;
  bool afterCr_ = false;
  bool byteOrderMark_ = false;
};

// Reads a whole text file into its lines; `byteOrderMark`, when given, tells whether the file
// began with a UTF-8 byte order mark.
std::vector<std::string> readTextLines(const Context& ctx, const Path& path,
                                       std::source_location site = std::source_location::current(),
                                       bool* byteOrderMark = nullptr);

}  // namespace tarvino

namespace tarvino {

// A file written through a 64 KiB buffer. Every write is checked: a write the system does
// not take whole (a full disk) ends the run with "Platte voll bei" and the location where the
// file object was made (code 16); other failures are run-time errors. Either way the run's
// stop (ctx.stop) undoes first what its owner registered there, such as removing the file.
class OutputFile {
 public:
  explicit OutputFile(const Context& ctx,
                      std::source_location site = std::source_location::current());
  ~OutputFile();
  void open(const Path& path, WriteMode mode,
            std::source_location site = std::source_location::current());
  // The same; a file that this creates has the permissions of the existing file `like`.
  void openLike(const Path& path, WriteMode mode, const Path& like,
                std::source_location site = std::source_location::current());
  bool isOpen() const { return file_ != nullptr; }
  // The file's size with what is still buffered.
  int64_t size() const { return file_ ? file_->size() + static_cast<int64_t>(pending_) : 0; }
  void write(std::string_view bytes);
  void writeLine(std::string_view text);  // text + CR LF
  // About `bytes` will be written: the system may reserve room for them (File::reserve).
  void reserve(int64_t bytes);
  // From now on the system is asked, every few megabytes written, to make them durable in
  // the background, so that finish(true) has little left to wait for.
  void syncWhileWriting() { syncWhileWriting_ = true; }
  // Bytes that stay valid and unchanged until the file is finished or abandoned (a mapped
  // buffer): they are handed to the system with the other parts in one gathered write,
  // without a copy of their own.
  void writeRef(std::string_view bytes);
  // Parts below this size are copied into the buffer instead.
  static constexpr size_t kSmallestPart = 1024;
  // The same whatever their size: for bytes that would otherwise be copied twice.
  void refer(std::string_view bytes);
  // Writes out what is buffered and the parts referred to, which are free from then on.
  void flush();
  // Writes out the buffer, makes the file durable and closes it. `meanwhile` runs on a second
  // thread while the system makes the file durable (or simply before the close); it must not
  // touch anything the calling thread uses, and its own failures are its caller's to check.
  void finish(bool durable, const std::function<void()>& meanwhile = nullptr);
  // Closes without further checks (error paths).
  void abandon();

 private:
  void drain();
  void countWritten(size_t bytes);
  [[noreturn]] void diskFull();
  const Context& ctx_;
  std::source_location site_;
  void addPart(const char* data, size_t size);
  std::unique_ptr<File> file_;
  std::string buffer_;  // never grows beyond its first capacity, parts point into it
  std::vector<ConstBytes> parts_;
  size_t pending_ = 0;  // bytes in parts_
  bool syncWhileWriting_ = false;
  uint64_t unsynced_ = 0;  // bytes written since the last background flush was asked for
};

}  // namespace tarvino
