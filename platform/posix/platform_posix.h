#pragma once

#include <signal.h>

#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace tarvino {

class PosixPlatform : public Platform {
 public:
  PosixPlatform(int argc, char** argv);
  ~PosixPlatform() override;
  const BuildInfo& build() const override;
  FileResult openRead(const Path& path, std::unique_ptr<File>* out) override;
  FileResult openWrite(const Path& path, WriteMode mode, std::unique_ptr<File>* out) override;
  bool fileExists(const Path& path) override;
  bool directoryExists(const Path& path) override;
  FileResult removeFile(const Path& path) override;
  FileResult renameFile(const Path& from, const Path& to) override;
  FileResult replaceFile(const Path& work, const Path& target, const Path* backup) override;
  FileResult replaceFileExactName(const Path& work, const Path& target) override;
  FileResult makeNameDurable(const Path& path) override;
  FileResult changeDirectory(const Path& path) override;
  Path shownPath(const Path& path) override;
  Path fullPath(const Path& path) override;
  int consoleColumns() override;
  FileResult lockFile(const Path& path, std::unique_ptr<FileLock>* out) override;
  std::string fileIdentity(const Path& path) override;
  bool sameEntry(const Path& a, const Path& b) override;
  FileResult openWriteLike(const Path& path, WriteMode mode, const Path& like,
                           std::unique_ptr<File>* out) override;
  FileResult mayWrite(const Path& path) override;
  LocalTime now() override;
  int64_t monotonicMilliseconds() override;
  void writeConsole(std::string_view text) override;
  void clearScreen() override;
  void setKeyWait(bool waiting) override;
  int pollKey(int waitMilliseconds) override;
  void flushKeys() override;
  bool keysEnded() override { return inputEnded_; }
  std::vector<std::string> arguments() override;
  Path ownPath() override;
  std::string environment(const std::string& name) override;
  int64_t largestFreeBlock() override;
  uint32_t threadId() override;
  size_t mappingWindow() override;
  size_t mappingGranularity() override;
  unsigned processorCount() override;
  void runParallel(unsigned count, const std::function<void(unsigned)>& task) override;
  std::unique_ptr<BackgroundTask> startTask(std::function<void()> task) override;
  std::unique_ptr<Signal> makeSignal() override;
  void setBreakHandler(std::function<void()> handler) override;
  [[noreturn]] void abortProcess(int code) override;

  // The existing file system path of a program path (case-insensitive per component).
  static std::string resolve(const Path& path);
  // Notes a failed operation on an open file for the run-time error report.
  FileResult refuse(const Path& path, FileResult result) { return noteRefused(path, result); }

 private:
  [[noreturn]] void endProcess(int code) override;
  void stopBreakWatcher();
  std::vector<std::string> arguments_;
  std::mutex breakLock_;
  std::function<void()> breakHandler_;
  std::thread breakWatcher_;
  struct sigaction breakActionsBefore_[3] = {};
  bool utf8Console_ = false;
  bool inputEnded_ = false;
};

}  // namespace tarvino
