#pragma once

#include <mutex>

#include "platform/platform.h"

namespace tarvino {

// Keyboard bytes from a pipe or a file, read ahead by a thread of their own.
struct Win32KeyReader;

class Win32Platform : public Platform {
 public:
  Win32Platform(int argc, char** argv);
  ~Win32Platform() override;
  const BuildInfo& build() const override;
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
  bool keysEnded() override;
  std::vector<std::string> arguments() override;
  Path ownPath() override;
  Path fullPath(const Path& path) override;
  int consoleColumns() override;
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
  // Runs the break handler once (the console's control handler).
  void runBreakHandler();
  [[noreturn]] void abortProcess(int code) override;

 private:
  [[noreturn]] void endProcess(int code) override;
  int pollConsoleKey(int waitMilliseconds);
  void restoreConsole();

  std::vector<std::string> arguments_;
  void* stdout_ = nullptr;  // HANDLE
  bool consoleOut_ = false;
  bool codePageSet_ = false;
  unsigned int savedOutputCodePage_ = 0;
  uint16_t startAttributes_ = 0x07;
  void* stdin_ = nullptr;  // HANDLE
  bool consoleIn_ = false;
  bool inputEnded_ = false;
  void* previousFilter_ = nullptr;  // LPTOP_LEVEL_EXCEPTION_FILTER
  std::mutex breakLock_;
  std::function<void()> breakHandler_;
  bool breakHooked_ = false;
  Win32Platform* previousPlatform_ = nullptr;
  Win32KeyReader* reader_ = nullptr;  // never freed: its thread may block until the end
};

}  // namespace tarvino
