// The one interface between Tarvino and the operating system. Everything outside platform/
// reaches files, console, keyboard, clock and process through a Platform passed in explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/build_info.h"
#include "platform/error_numbers.h"

namespace tarvino {

// Paths are code page 437 texts in the notation of the build (Win32: "\", POSIX: "/"; the POSIX
// layer also accepts "\" and resolves every component without regard to letter case).
using Path = std::string;

// Outcome of a file operation: 0 or the run-time error number of the failure (2 file not found,
// 3 path not found, 5 access denied, 100 read error, 101 write error, ...).
struct FileResult {
  int code = 0;
  bool ok() const { return code == 0; }
};

// A read-only view of part of a file, valid while the object lives. A file that shrinks under
// the view does not crash the process: the bytes that vanished read as zeros and intact()
// turns false.
class FileMapping {
 public:
  virtual ~FileMapping() = default;
  virtual const char* data() const = 0;
  virtual size_t size() const = 0;
  virtual bool intact() const { return true; }
  // Maps the pages of [offset, offset + length) now, where the mapping was made without its
  // pages; otherwise the first access maps them.
  virtual void populate(size_t offset, size_t length) const {
    (void)offset;
    (void)length;
  }
};

// The error number of a mapping that the build or the file does not support.
inline constexpr int kMappingUnsupported = 1;

// A run of bytes to write, for gathered writes.
struct ConstBytes {
  const void* data;
  size_t size;
};

// An open file. Reads and writes report the count actually moved; a short write is no error
// of its own (the caller decides, e.g. "Platte voll").
class File {
 public:
  virtual ~File() = default;
  virtual FileResult read(void* buffer, size_t count, size_t* got) = 0;
  virtual FileResult write(const void* data, size_t count, size_t* written) = 0;
  // Writes the parts one after the other, as write() does for one.
  virtual FileResult writeGather(const ConstBytes* parts, size_t count, size_t* written) {
    *written = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t n = 0;
      FileResult result = write(parts[i].data, parts[i].size, &n);
      *written += n;
      if (!result.ok() || n != parts[i].size) return result;
    }
    return {};
  }
  virtual FileResult seek(int64_t position) = 0;
  // Reads at a position; the file position afterwards is unspecified.
  virtual FileResult readAt(int64_t position, void* buffer, size_t count, size_t* got) {
    FileResult result = seek(position);
    return result.ok() ? read(buffer, count, got) : result;
  }
  virtual int64_t position() = 0;
  virtual int64_t size() = 0;
  // Maps `length` bytes from `offset` (a multiple of Platform::mappingGranularity()) of a file
  // opened for reading; builds without mappings say kMappingUnsupported and callers read.
  // With `populated` the pages are mapped at once (one thread); without, at first access or
  // by FileMapping::populate() (a range on each of several threads).
  virtual FileResult map(int64_t offset, size_t length, std::unique_ptr<FileMapping>* out,
                         bool populated = true) {
    (void)populated;
    (void)offset;
    (void)length;
    (void)out;
    return {kMappingUnsupported};
  }
  // Reserves room on the disk for `bytes` more bytes behind the end of the file, without
  // changing its size, so that the writes that follow need no allocation of their own; where
  // the system cannot, nothing happens. Room left unwritten is given back by sync() and close().
  virtual void reserve(int64_t bytes) { (void)bytes; }
  // Starts making the bytes written so far durable and returns at once (on a helper thread
  // where the build has threads; elsewhere nothing happens). Nothing counts as durable before
  // sync() has returned: it waits for the started flush, reports a failure of it, and makes
  // the rest durable. close() also waits for it and reports its failure.
  virtual void syncBehind() {}
  // Pushes everything written to stable storage (fsync / FlushFileBuffers); on POSIX, for a
  // file that openWriteLike created, also its directory entry.
  virtual FileResult sync() = 0;
  // Cuts (or extends) the file to `size` bytes; the position afterwards is unspecified.
  virtual FileResult truncate(int64_t size) = 0;
  virtual FileResult close() = 0;
};

enum class WriteMode { create, append };  // create empties an existing file

// A claim on a file or directory that no other process can hold at the same time. It ends
// when the object is destroyed or the process ends in whatever way (the system drops it), so
// a killed run leaves nothing behind that stops the next one.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

struct LocalTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, hundredths = 0;
};

// A run-time error waiting for the exit handler: the error number, the code address as eight
// hex digits' value and, for processor/system exceptions, the exception code.
struct RunTimeError {
  int code = 0;
  uint32_t address = 0;
  bool exception = false;
  uint32_t exceptionCode = 0;
  std::string path;  // the file or directory that was refused, when known
  bool directory = false;
};

// The file or directory of the last failed file operation, with the error it gave.
struct RefusedPath {
  std::string path;
  int code = 0;
  bool directory = false;
};

// A task on a thread of its own (started by Platform::startTask); the object waits for the
// task's end when it goes, also while the process is ending by an exception in a test.
class BackgroundTask {
 public:
  virtual ~BackgroundTask() = default;
  // Returns when the task has ended.
  virtual void wait() {}
};

// Threads handing work to each other: what they share is changed and asked for while the
// signal is held (a mutex and a condition variable where the build has threads).
class Signal {
 public:
  virtual ~Signal() = default;
  // Runs `change` while holding the signal, then wakes one thread waiting on it, or all.
  virtual void notify(const std::function<void()>& change, bool all = false) {
    (void)all;
    change();
  }
  // Runs `look` while holding the signal, and wakes nobody.
  virtual void hold(const std::function<void()>& look) { look(); }
  // Returns once `ready` (asked while the signal is held) is true. Builds without threads
  // never wait: there `ready` must be true when it is first asked.
  virtual void wait(const std::function<bool()>& ready) { (void)ready(); }
};

// Holds a spin lock for a scope: the DOS programs have no std::mutex, and the places that use
// it hold it only for moments.
struct SpinHold {
  explicit SpinHold(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~SpinHold() { flag_.clear(std::memory_order_release); }
  SpinHold(const SpinHold&) = delete;
  SpinHold& operator=(const SpinHold&) = delete;
  std::atomic_flag& flag_;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual const BuildInfo& build() const = 0;

  // Files and directories.
  virtual FileResult openRead(const Path& path, std::unique_ptr<File>* out) = 0;
  virtual FileResult openWrite(const Path& path, WriteMode mode, std::unique_ptr<File>* out) = 0;
  virtual bool fileExists(const Path& path) = 0;       // a regular file that can be opened
  virtual bool directoryExists(const Path& path) = 0;  // one trailing separator is ignored
  virtual FileResult removeFile(const Path& path) = 0;
  virtual FileResult renameFile(const Path& from, const Path& to) = 0;
  // Makes `work` (already durable) the new `target` in one atomic step. With `backup`, any
  // older backup is removed first and the backup is made from the current target while the
  // target stays in place. Afterwards the directory entry is made durable. The target's name
  // never points to nothing or to a partial file.
  virtual FileResult replaceFile(const Path& work, const Path& target, const Path* backup) = 0;
  // As replaceFile without a backup, but where names keep their case the target's last name
  // is exactly the one written: an existing file whose name differs from it only in letter
  // case (what it held the caller has put into `work`) goes once the new name is in place.
  // Builds that ignore letter case just replace.
  virtual FileResult replaceFileExactName(const Path& work, const Path& target) {
    return replaceFile(work, target, nullptr);
  }
  // Where replaceFile takes several steps (DOS cannot rename over a file): finishes what such
  // a call left in `dir` when the program or the machine stopped between its steps, so that
  // each target holds a complete file again, the new one or the old one, and nothing complete
  // is deleted. Returns the targets it put back in place; empty where there was nothing to do.
  virtual std::vector<Path> recoverReplace(const Path& dir) {
    (void)dir;
    return {};
  }
  // Makes the name of `path` (a file just created) durable, as replaceFile does for its target.
  // Builds whose file system logs name changes in order carry it to the disk with the next
  // replaceFile and do nothing here.
  virtual FileResult makeNameDurable(const Path& path) {
    (void)path;
    return {};
  }
  virtual FileResult changeDirectory(const Path& path) = 0;
  // A path as the user is to see it. Builds that keep the letter case give the names of the
  // existing files and directories as they are on disk; the others give the path unchanged.
  virtual Path shownPath(const Path& path) { return path; }
  // The whole path of `path` from the root (with its drive where the system has drives), a
  // relative one taken from the current directory, "." and ".." taken out; shown as
  // shownPath shows it. Unchanged where the system cannot tell.
  virtual Path fullPath(const Path& path) { return path; }
  // The path and error of the last failed file operation (empty path when none was noted).
  RefusedPath refused() const {
    SpinHold hold(refusedLock_);
    return refused_;
  }

  // Claims an existing file or directory without waiting: kErrShareViolation when another
  // claim holds it (of another process, or an earlier one of this process that still lives).
  // Where the system has no such means (DOS without SHARE, directories on DOS), the claim
  // holds nothing and always succeeds.
  virtual FileResult lockFile(const Path& path, std::unique_ptr<FileLock>* out) = 0;
  // A text that is the same for two paths exactly when they name the same file: on POSIX the
  // device and inode (links followed), or for a name that does not exist those of its
  // directory and the name; on Windows the volume and file number of an existing file, else
  // (and on DOS) the full path without regard to letter case.
  // Empty when not even the directory exists.
  virtual std::string fileIdentity(const Path& path) = 0;
  // True when the two paths lead to one directory entry (symbolic links followed): removing
  // the one name takes away what the other names. Two hard links of a file are two entries
  // of one file. Builds without links compare fileIdentity.
  virtual bool sameEntry(const Path& a, const Path& b) {
    std::string id = fileIdentity(a);
    return !id.empty() && id == fileIdentity(b);
  }
  // Opens like openWrite; a file that the call creates has the permissions of the existing
  // file `like` from the start (mode, and owner and group where the process may set them;
  // never open to more users than `like`). Builds without permissions just open.
  virtual FileResult openWriteLike(const Path& path, WriteMode mode, const Path& like,
                                   std::unique_ptr<File>* out) {
    (void)like;
    return openWrite(path, mode, out);
  }
  // 0 when the user may write the existing file `path`, else the error a write would meet
  // (5: read-only by its permissions or attribute, 150: a read-only medium).
  virtual FileResult mayWrite(const Path& path) = 0;

  // Clock.
  virtual LocalTime now() = 0;
  virtual int64_t monotonicMilliseconds() = 0;

  // Console (code page 437 text) and keyboard.
  virtual void writeConsole(std::string_view text) = 0;
  virtual void clearScreen() = 0;
  virtual void setKeyWait(bool waiting) = 0;      // raw keyboard while a countdown runs
  virtual int pollKey(int waitMilliseconds) = 0;  // a key code, or -1 when none came in time
  virtual void flushKeys() = 0;
  // The columns of the console that standard output writes to; 80 where it is no console
  // (a file, a pipe) or the system cannot tell.
  virtual int consoleColumns() { return 80; }
  // Standard input is at its end: no key will ever come, a countdown need not wait.
  virtual bool keysEnded() { return false; }
  // Timer ticks (18.2 per second) from a fixed moment, for a countdown in ticks.
  virtual uint32_t timerTicks() {
    return static_cast<uint32_t>(monotonicMilliseconds() * 182 / 10000);
  }
  // Gives the rest of the processor's time slice back where the system offers that.
  virtual void idleSlice() {}

  // Process.
  virtual std::vector<std::string> arguments() = 0;  // without the program name
  virtual Path ownPath() = 0;
  virtual std::string environment(const std::string& name) = 0;
  virtual int64_t largestFreeBlock() = 0;
  virtual uint32_t threadId() = 0;
  // The largest part of a file worth mapping at once, and the alignment of a mapping's start.
  virtual size_t mappingWindow() { return 0; }
  virtual size_t mappingGranularity() { return 65536; }
  // Processors this process may use; builds without threads say 1.
  virtual unsigned processorCount() { return 1; }
  // Runs task(0) ... task(count - 1) and returns when all have ended; in parallel where the
  // build has threads. The tasks must not end the process.
  virtual void runParallel(unsigned count, const std::function<void(unsigned)>& task) {
    for (unsigned i = 0; i < count; ++i) task(i);
  }
  // Starts `task` on a thread of its own where the build has threads, else runs it at once.
  // The task must not end the process.
  virtual std::unique_ptr<BackgroundTask> startTask(std::function<void()> task) {
    task();
    return std::make_unique<BackgroundTask>();
  }
  virtual std::unique_ptr<Signal> makeSignal() { return std::make_unique<Signal>(); }
  // `handler` runs once when the user breaks the run off (Ctrl+C or Ctrl+Break; on POSIX also a
  // hang-up or a termination request), on a thread of its own where the build has threads;
  // the process then ends as the system ends a broken-off program. Meanwhile no other file
  // operation of the process starts, and none that changes a name or writes is cut in half.
  // Where the break comes between the steps of a replaceFile or recoverReplace (DOS, where the
  // break comes as a system call returns), those are finished or taken back first, as the
  // journal says.
  virtual void setBreakHandler(std::function<void()> handler) { (void)handler; }
  // The handler runs once at every process end that goes through exitProcess or a caught
  // run-time fault; it reads pendingError().
  virtual void setExitHandler(std::function<void()> handler) { exitHandler_ = std::move(handler); }
  void setPendingError(const RunTimeError& error) { pendingError_ = error; }
  std::optional<RunTimeError> pendingError() const { return pendingError_; }
  void clearPendingError() { pendingError_.reset(); }
  // Leaves the raw keyboard, runs the exit handler (once), then ends the process with `code`,
  // or with 0 where a run-time error is pending (the exit handler has reported it).
  [[noreturn]] void exitProcess(int code) {
    setKeyWait(false);
    if (exitHandler_) {
      auto handler = std::move(exitHandler_);
      exitHandler_ = nullptr;
      handler();
    }
    endProcess(pendingError_ ? 0 : code);
    __builtin_unreachable();  // a virtual call keeps no [[noreturn]] for the compiler
  }
  // Ends the process at once, without the exit handler.
  [[noreturn]] virtual void abortProcess(int code) = 0;

 protected:
  // The build's own end of the process with `code` (standard output flushed first); it runs
  // nothing of the program's any more.
  [[noreturn]] virtual void endProcess(int code) = 0;

  // Notes the path of a failed file operation for the run-time error report; gives `result`.
  FileResult noteRefused(const Path& path, FileResult result, bool directory = false) {
    if (!result.ok()) {
      SpinHold hold(refusedLock_);
      refused_ = {path, result.code, directory};
    }
    return result;
  }

 private:
  // File failures of scoring threads are rare: a spin lock is enough.
  mutable std::atomic_flag refusedLock_ = ATOMIC_FLAG_INIT;
  RefusedPath refused_;
  std::function<void()> exitHandler_;
  std::optional<RunTimeError> pendingError_;
};

}  // namespace tarvino
