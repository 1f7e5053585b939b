// An in-memory system for unit tests: files with an access log, a settable clock, scripted
// key presses, captured console output, and failure switches.
//
// Names follow the Windows and DOS rule: letter case does not count, "." and ".." components
// are resolved, and a file's identity is its full name; a name that does not exist has one
// only in a directory that does (registered, or holding a file). Locks follow the systems' rule
// that a claim dies with its holder: a FileLock object releases its claim when destroyed, so a
// run that ends by a (thrown) process exit leaves none behind; a second claim of this process
// is refused as another's; `lockedElsewhere` stands for claims of another process.
// Permissions are one number per file (POSIX mode bits); a file without one counts as 0644;
// openWriteLike gives a file it creates the model's bits at once and refuses a directory that
// is not there. What is not modelled: hard and symbolic links, owners and groups, sharing
// modes, and openWrite creates files also in directories that were never made.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarvino {

// Thrown by the fake's exitProcess so a test can watch a run end.
struct ProcessExit {
  int code;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();
  const BuildInfo& build() const override { return build_; }
  FileResult openRead(const Path& path, std::unique_ptr<File>* out) override;
  FileResult openWrite(const Path& path, WriteMode mode, std::unique_ptr<File>* out) override;
  bool fileExists(const Path& path) override;
  bool directoryExists(const Path& path) override;
  FileResult removeFile(const Path& path) override;
  FileResult renameFile(const Path& from, const Path& to) override;
  FileResult replaceFile(const Path& work, const Path& target, const Path* backup) override;
  FileResult changeDirectory(const Path& path) override;
  FileResult lockFile(const Path& path, std::unique_ptr<FileLock>* out) override;
  std::string fileIdentity(const Path& path) override;
  FileResult openWriteLike(const Path& path, WriteMode mode, const Path& like,
                           std::unique_ptr<File>* out) override;
  FileResult mayWrite(const Path& path) override;
  int modeOf(const Path& path) const;  // the permission bits of a file (0644 when not set)
  void setMode(const Path& path, int mode);
  LocalTime now() override { return clock; }
  int64_t monotonicMilliseconds() override { return monotonic; }
  void writeConsole(std::string_view text) override { console += text; }
  void clearScreen() override { console += "<CLS>"; }
  void setKeyWait(bool) override {}
  int pollKey(int waitMilliseconds) override;
  void flushKeys() override {}
  void idleSlice() override {
    ++idleCalls;
    monotonic += idleMilliseconds;
  }
  void setBuild(const BuildInfo& build) { build_ = build; }
  std::vector<std::string> arguments() override { return args; }
  Path ownPath() override { return programPath; }
  std::string environment(const std::string& name) override;
  int64_t largestFreeBlock() override { return freeMemory; }
  uint32_t threadId() override { return 1; }
  size_t mappingWindow() override { return mappable ? size_t{1} << 30 : 0; }
  unsigned processorCount() override { return processors; }
  void runParallel(unsigned count, const std::function<void(unsigned)>& task) override;
  void setExitHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
  void setPendingError(const RunTimeError& error) override { pending_ = error; }
  std::optional<RunTimeError> pendingError() override { return pending_; }
  void clearPendingError() override { pending_.reset(); }
  [[noreturn]] void exitProcess(int code) override;
  [[noreturn]] void abortProcess(int code) override { throw ProcessExit{code}; }

  // State a test sets and reads.
  std::map<std::string, std::string> files;
  std::set<std::string> directories;
  std::vector<std::string> accessLog;  // "open R path", "rename a b", ...
  std::string console;
  LocalTime clock{2026, 12, 22, 10, 0, 0, 0};
  int64_t monotonic = 0;
  std::vector<int> keys;  // key presses, delivered at once
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  Path programPath = "C:\\TARVINO\\TARVINO.EXE";
  int64_t freeMemory = 1 << 30;
  bool mappable = false;   // files opened for reading can be mapped
  unsigned processors = 1;
  int idleCalls = 0;
  int64_t idleMilliseconds = 10;  // time that one idleSlice lets pass
  std::set<std::string> locked;          // identities claimed by live FileLock objects
  std::set<std::string> lockedElsewhere;  // identities claimed by another process
  std::map<std::string, int> modes;      // permission bits by upper-cased name
  // Failure switches.
  std::set<std::string> failOpen;
  int64_t diskFullAfter = -1;  // bytes written in all before writes fall short
  bool failRename = false;
  int64_t written = 0;

 private:
  bool directoryPresent(const std::string& key) const;
  BuildInfo build_;
  std::function<void()> handler_;
  std::optional<RunTimeError> pending_;
};

}  // namespace tarvino
