// The Win32 build's system layer: files, console and keyboard through the ANSI calls of the
// Windows API, faults through the unhandled exception filter.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/win32/platform_win32.h"
#include "platform/error_numbers.h"
#include "platform/flush_behind.h"
#include "platform/thread_support.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <cstring>
#include <thread>
#include <vector>
#include <string>

namespace tarvino {

const BuildInfo& thisBuild() {
  static const BuildInfo kWin32{"Win32", "Win32", '\\', false, LocationNotation::address32, 32};
  return kWin32;
}

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Held by every file operation that writes or changes a name, and for good by the thread the
// console runs the break handler on, so that a break never cuts such an operation in half and
// none starts while the handler works.
std::recursive_mutex gFileOps;
using FileOps = std::lock_guard<std::recursive_mutex>;

// Run-time error numbers of the system's error codes.
int errorCode(DWORD err, bool writing) {
  switch (err) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_DRIVE:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_NO_MORE_FILES:
      return static_cast<int>(err);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return kErrAccessDenied;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return kErrPathNotFound;
    default:
      break;
  }
  // The device errors (write protected, drive not ready, ... general failure) keep the order
  // of their run-time errors 150 to 162.
  if (err >= ERROR_WRITE_PROTECT && err <= ERROR_GEN_FAILURE)
    return kErrWriteProtected + static_cast<int>(err - ERROR_WRITE_PROTECT);
  return writing ? kErrDiskWrite : kErrDiskRead;
}

FileResult lastError(bool writing) { return {errorCode(GetLastError(), writing)}; }

bool isDiskFull(DWORD err) { return err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL; }

// INVALID_FILE_ATTRIBUTES when the path names nothing.
DWORD attributesOf(const Path& path) { return GetFileAttributesA(path.c_str()); }

bool isDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class Win32Mapping : public FileMapping {
 public:
  Win32Mapping(HANDLE section, const char* view, const char* data, size_t size)
      : section_(section), view_(view), data_(data), size_(size) {}
  ~Win32Mapping() override {
    UnmapViewOfFile(view_);
    CloseHandle(section_);
  }
  const char* data() const override { return data_; }
  size_t size() const override { return size_; }

 private:
  HANDLE section_;
  const char* view_;
  const char* data_;
  size_t size_;
};

class Win32File : public File {
 public:
  Win32File(HANDLE handle, bool writable) : handle_(handle), writable_(writable) {}
  ~Win32File() override { close(); }
  FileResult read(void* buffer, size_t count, size_t* got) override {
    *got = 0;
    while (*got < count) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - *got, 1u << 30));
      DWORD n = 0;
      if (!ReadFile(handle_, static_cast<char*>(buffer) + *got, chunk, &n, nullptr)) {
        DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) break;
        return {errorCode(err, false)};
      }
      if (n == 0) break;
      *got += n;
    }
    return {};
  }
  FileResult write(const void* data, size_t count, size_t* written) override {
    *written = 0;
    if (!writable_) return {kErrNotOpenForOutput};
    FileOps hold(gFileOps);
    while (*written < count) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - *written, 1u << 30));
      DWORD n = 0;
      if (!WriteFile(handle_, static_cast<const char*>(data) + *written, chunk, &n, nullptr)) {
        DWORD err = GetLastError();
        // A full disk is a short write; the caller reports it.
        if (isDiskFull(err)) return {};
        return {errorCode(err, true)};
      }
      if (n == 0) break;
      *written += n;
    }
    return {};
  }
  FileResult writeGather(const ConstBytes* parts, size_t count, size_t* written) override {
    // One WriteFile for all parts: Windows gathers only unbuffered page-sized writes.
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += parts[i].size;
    staging_.resize(total);
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
      if (parts[i].size) std::memcpy(staging_.data() + at, parts[i].data, parts[i].size);
      at += parts[i].size;
    }
    return write(staging_.data(), total, written);
  }
  FileResult seek(int64_t position) override {
    LARGE_INTEGER to;
    to.QuadPart = position;
    if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return lastError(false);
    return {};
  }
  int64_t position() override {
    LARGE_INTEGER zero, at;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(handle_, zero, &at, FILE_CURRENT)) return -1;
    return at.QuadPart;
  }
  int64_t size() override {
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_, &size) ? size.QuadPart : 0;
  }
  FileResult map(int64_t offset, size_t length, std::unique_ptr<FileMapping>* out,
                 bool populated) override {
    // A view's pages are mapped at first access either way.
    (void)populated;
    if (writable_ || length == 0) return {kMappingUnsupported};
    // Windows refuses to shorten a file while a view of it exists, so a mapped buffer
    // cannot shrink under the reader.
    HANDLE section = CreateFileMappingA(handle_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!section) return {kMappingUnsupported};
    void* view = MapViewOfFile(section, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                               static_cast<DWORD>(offset & 0xFFFFFFFFu), length);
    if (!view) {
      CloseHandle(section);
      return {kMappingUnsupported};
    }
    const char* data = static_cast<const char*>(view);
    *out = std::make_unique<Win32Mapping>(section, data, data, length);
    return {};
  }
  FileResult truncate(int64_t size) override {
    if (!writable_) return {kErrNotOpenForOutput};
    FileOps hold(gFileOps);
    LARGE_INTEGER to;
    to.QuadPart = size;
    if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_))
      return lastError(true);
    return {};
  }
  void reserve(int64_t bytes) override {
    if (!writable_ || bytes <= 0) return;
    // The allocation size covers the file and the room behind it; the end of the file stays.
    FILE_ALLOCATION_INFO info;
    info.AllocationSize.QuadPart = size() + bytes;
    if (SetFileInformationByHandle(handle_, FileAllocationInfo, &info, sizeof info))
      reserved_ = true;
  }
  void syncBehind() override {
    if (!writable_) return;
    behind_.start(
        [this] { return FlushFileBuffers(handle_) ? 0 : errorCode(GetLastError(), true); });
  }
  FileResult sync() override {
    // Nothing was written through a reading handle, and Windows refuses to flush one.
    if (!writable_) return {};
    FileResult result = finishBehind();
    if (!result.ok()) return result;
    if (FileResult trimmed = giveBackReserve(); !trimmed.ok()) return trimmed;
    if (!FlushFileBuffers(handle_)) return lastError(true);
    return {};
  }
  FileResult close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return {};
    FileResult result = finishBehind();
    if (FileResult trimmed = giveBackReserve(); result.ok()) result = trimmed;
    BOOL closed = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (!closed && writable_ && result.ok()) result = lastError(true);
    return result;
  }

 private:
  // Waits for a flush started by syncBehind(); its failure is reported once.
  FileResult finishBehind() { return {behind_.finish()}; }
  // The allocation back to the end of the file.
  FileResult giveBackReserve() {
    if (!reserved_) return {};
    reserved_ = false;
    FILE_ALLOCATION_INFO info;
    info.AllocationSize.QuadPart = size();
    if (!SetFileInformationByHandle(handle_, FileAllocationInfo, &info, sizeof info))
      return lastError(true);
    return {};
  }
  HANDLE handle_;
  bool writable_;
  std::vector<char> staging_;
  bool reserved_ = false;
  FlushBehind behind_;  // waited for by close()
};

Win32Platform* gPlatform = nullptr;

LONG WINAPI onFault(EXCEPTION_POINTERS* info) {
  // No platform to report it: the system's own handling (the process ends with the
  // exception's code).
  if (!gPlatform) return EXCEPTION_CONTINUE_SEARCH;
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  RunTimeError error;
  switch (record->ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
      error.code = kErrProtectionFault;
      break;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      error.code = kErrDivisionByZero;
      break;
    default:
      error.code = kErrUnhandledException;
      break;
  }
  error.exception = true;
  error.exceptionCode = static_cast<uint32_t>(record->ExceptionCode);
  error.address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record->ExceptionAddress));
  gPlatform->setPendingError(error);
  gPlatform->exitProcess(0);
  return EXCEPTION_EXECUTE_HANDLER;  // not reached
}

}  // namespace

// A pipe or file as keyboard: wine cannot peek into a pipe, so a thread of its own blocks in
// ReadFile and hands each byte over at once. The thread lives until the process ends, so this
// state is never freed.
struct Win32KeyReader {
  static constexpr int kCapacity = 4096;
  HANDLE input = nullptr;
  CRITICAL_SECTION lock;
  CONDITION_VARIABLE changed;  // a byte came, a byte was taken, or the input ended
  unsigned char bytes[kCapacity] = {};
  int first = 0;
  int count = 0;
  bool running = false;
  bool ended = false;

  explicit Win32KeyReader(HANDLE in) : input(in) {
    InitializeCriticalSection(&lock);
    InitializeConditionVariable(&changed);
  }
  ~Win32KeyReader() { DeleteCriticalSection(&lock); }

  static DWORD WINAPI run(void* self) {
    static_cast<Win32KeyReader*>(self)->readAll();
    return 0;
  }

  // Only fixed storage here: ExitProcess may stop this thread at any point.
  void readAll() {
    EnterCriticalSection(&lock);
    running = true;
    WakeAllConditionVariable(&changed);
    LeaveCriticalSection(&lock);
    unsigned char c = 0;
    DWORD n = 0;
    while (ReadFile(input, &c, 1, &n, nullptr) && n == 1) {
      EnterCriticalSection(&lock);
      while (count == kCapacity) SleepConditionVariableCS(&changed, &lock, INFINITE);
      bytes[(first + count) % kCapacity] = c;
      ++count;
      WakeAllConditionVariable(&changed);
      LeaveCriticalSection(&lock);
    }
    EnterCriticalSection(&lock);
    ended = true;
    WakeAllConditionVariable(&changed);
    LeaveCriticalSection(&lock);
    // The thread does not end by itself: under wine, a thread ending while the process ends
    // now and then gets the whole process killed, exit code lost.
    Sleep(INFINITE);
  }

  // The next byte, or -1 when none came within `waitMilliseconds`.
  int take(int waitMilliseconds) {
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(waitMilliseconds, 0));
    EnterCriticalSection(&lock);
    for (;;) {
      if (count > 0) {
        int c = bytes[first];
        first = (first + 1) % kCapacity;
        --count;
        WakeAllConditionVariable(&changed);
        LeaveCriticalSection(&lock);
        return c;
      }
      ULONGLONG now = GetTickCount64();
      // At the end of input no key ever comes: the caller sees it through hasEnded().
      if (ended || now >= deadline) {
        LeaveCriticalSection(&lock);
        return -1;
      }
      SleepConditionVariableCS(&changed, &lock, static_cast<DWORD>(deadline - now));
    }
  }

  // Under wine, ending the process while a new thread is still starting up crashes it.
  void awaitStart() {
    EnterCriticalSection(&lock);
    while (!running) SleepConditionVariableCS(&changed, &lock, INFINITE);
    LeaveCriticalSection(&lock);
  }

  bool hasEnded() {
    EnterCriticalSection(&lock);
    bool result = ended && count == 0;
    LeaveCriticalSection(&lock);
    return result;
  }

  void drop() {
    EnterCriticalSection(&lock);
    first = 0;
    count = 0;
    WakeAllConditionVariable(&changed);
    LeaveCriticalSection(&lock);
  }
};

Win32Platform::Win32Platform(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) arguments_.push_back(argv[i]);
  previousPlatform_ = gPlatform;
  gPlatform = this;
  // A missing floppy or an unreadable drive gives an error code, not a message box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
  previousFilter_ = reinterpret_cast<void*>(SetUnhandledExceptionFilter(onFault));

  DWORD mode = 0;
  stdout_ = GetStdHandle(STD_OUTPUT_HANDLE);
  if (stdout_ == INVALID_HANDLE_VALUE) stdout_ = nullptr;
  consoleOut_ = stdout_ && GetConsoleMode(stdout_, &mode);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (consoleOut_ && GetConsoleScreenBufferInfo(stdout_, &info))
    startAttributes_ = info.wAttributes;

  stdin_ = GetStdHandle(STD_INPUT_HANDLE);
  if (stdin_ == INVALID_HANDLE_VALUE) stdin_ = nullptr;
  consoleIn_ = stdin_ && GetConsoleMode(stdin_, &mode);
  if (!stdin_) {
    inputEnded_ = true;
  } else if (!consoleIn_) {
    // Started now, so that flushKeys finds the bytes already waiting, as a poll would.
    reader_ = new Win32KeyReader(stdin_);
    HANDLE thread = CreateThread(nullptr, 64 * 1024, Win32KeyReader::run, reader_,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread) {
      reader_->awaitStart();
      CloseHandle(thread);
    } else {
      delete reader_;
      reader_ = nullptr;
      inputEnded_ = true;
    }
  }
}

// The filter found before goes back when the platform goes, so that a later crash ends the
// process as the system would.
Win32Platform::~Win32Platform() {
  if (gPlatform != this) return;
  SetUnhandledExceptionFilter(reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(previousFilter_));
  gPlatform = previousPlatform_;
}

const BuildInfo& Win32Platform::build() const { return thisBuild(); }

FileResult Win32Platform::openRead(const Path& path, std::unique_ptr<File>* out) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (isDirectory(attributesOf(path))) return noteRefused(path, {kErrAccessDenied}, true);
    return noteRefused(path, {errorCode(err, false)});
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return noteRefused(path, {kErrAccessDenied}, true);
  }
  *out = std::make_unique<Win32File>(h, false);
  return {};
}

FileResult Win32Platform::openWrite(const Path& path, WriteMode mode, std::unique_ptr<File>* out) {
  FileOps hold(gFileOps);
  bool append = mode == WriteMode::append;
  // Appending without FILE_WRITE_DATA puts every write at the current end, like O_APPEND.
  DWORD access = append ? (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA) | FILE_READ_ATTRIBUTES
                        : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  HANDLE h = CreateFileA(path.c_str(), access, kShareAll, nullptr,
                         append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FileResult failed = lastError(true);
    return noteRefused(path, failed, isDirectory(attributesOf(path)));
  }
  if (append) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    SetFilePointerEx(h, zero, nullptr, FILE_END);
  }
  *out = std::make_unique<Win32File>(h, true);
  return {};
}

bool Win32Platform::fileExists(const Path& path) {
  DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || isDirectory(attributes)) return false;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool Win32Platform::directoryExists(const Path& path) {
  std::string p = path.empty() ? "." : path;
  // "\" and "C:\" name roots; elsewhere one trailing separator is dropped.
  bool driveRoot = p.size() == 3 && p[1] == ':';
  if (p.size() > 1 && !driveRoot && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return isDirectory(attributesOf(p));
}

FileResult Win32Platform::removeFile(const Path& path) {
  FileOps hold(gFileOps);
  if (!DeleteFileA(path.c_str())) return noteRefused(path, lastError(true));
  return {};
}

FileResult Win32Platform::renameFile(const Path& from, const Path& to) {
  FileOps hold(gFileOps);
  // Like rename(2): an existing `to` is replaced, other drives are refused (17).
  if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD err = GetLastError();
    return noteRefused(err == ERROR_FILE_NOT_FOUND ? from : to, {errorCode(err, true)});
  }
  return {};
}

namespace {

// Errors of CreateHardLinkA that mean "no links here" rather than a problem with the files.
bool linksRefused(DWORD err) {
  switch (err) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_TOO_MANY_LINKS:
      return true;
    default:
      return false;
  }
}

// The access list of an existing file, for a new file that must be no more open than it;
// empty when there is none to take.
std::vector<char> accessListOf(const Path& path, bool withOwner) {
  SECURITY_INFORMATION wanted = DACL_SECURITY_INFORMATION;
  if (withOwner) wanted |= OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
  DWORD needed = 0;
  GetFileSecurityA(path.c_str(), wanted, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::vector<char> descriptor(needed);
  if (!GetFileSecurityA(path.c_str(), wanted, descriptor.data(), needed, &needed)) return {};
  return descriptor;
}

// Creates `path` anew with the access list `descriptor` (none: the directory's); the handle,
// or INVALID_HANDLE_VALUE with the error in GetLastError (ERROR_FILE_EXISTS when it exists).
HANDLE createWithAccessList(const Path& path, DWORD access, const Path& like) {
  // With the owner and group the access list reads as it was meant; a user who may not give
  // a file that owner gets the access list alone.
  for (bool withOwner : {true, false}) {
    std::vector<char> descriptor = accessListOf(like, withOwner);
    SECURITY_ATTRIBUTES attributes{sizeof attributes,
                                   descriptor.empty() ? nullptr : descriptor.data(), FALSE};
    HANDLE h = CreateFileA(path.c_str(), access, kShareAll, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD err = GetLastError();
    if (h != INVALID_HANDLE_VALUE || !withOwner ||
        (err != ERROR_INVALID_OWNER && err != ERROR_ACCESS_DENIED &&
         err != ERROR_PRIVILEGE_NOT_HELD))
      return h;
  }
  return INVALID_HANDLE_VALUE;
}

// A durable copy of `from` as `to`, as private as `from` from the start; no partial `to` is
// left behind.
FileResult copyFile(const Path& from, const Path& to) {
  HANDLE in = CreateFileA(from.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return lastError(false);
  DeleteFileA(to.c_str());
  HANDLE out = createWithAccessList(to, GENERIC_WRITE, from);
  if (out == INVALID_HANDLE_VALUE) {
    FileResult failed = lastError(true);
    CloseHandle(in);
    return failed;
  }
  FileResult result;
  std::vector<char> block(65536);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) {
      result = lastError(false);
      break;
    }
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out, block.data(), got, &put, nullptr) || put != got) {
      result = {kErrDiskWrite};
      break;
    }
  }
  if (result.ok() && !FlushFileBuffers(out)) result = lastError(true);
  CloseHandle(out);
  CloseHandle(in);
  if (!result.ok()) DeleteFileA(to.c_str());
  return result;
}

}  // namespace

FileResult Win32Platform::replaceFile(const Path& work, const Path& target, const Path* backup) {
  FileOps hold(gFileOps);
  if (backup) {
    if (attributesOf(*backup) != INVALID_FILE_ATTRIBUTES && !DeleteFileA(backup->c_str()))
      return noteRefused(*backup, lastError(true));
    if (!CreateHardLinkA(backup->c_str(), target.c_str(), nullptr)) {
      DWORD err = GetLastError();
      if (!linksRefused(err)) return noteRefused(*backup, {errorCode(err, true)});
      if (FileResult copied = copyFile(target, *backup); !copied.ok())
        return noteRefused(*backup, copied);
    }
  }
  // One rename: the target's name always points to the old or the new file. Write-through
  // returns only when the new directory entry is on the disk.
  if (!MoveFileExA(work.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return noteRefused(target, lastError(true));
  return {};
}

FileResult Win32Platform::changeDirectory(const Path& path) {
  if (!SetCurrentDirectoryA(path.c_str())) {
    DWORD err = GetLastError();
    bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
                   err == ERROR_DIRECTORY || err == ERROR_INVALID_NAME;
    return noteRefused(path, {missing ? 3 : errorCode(err, false)}, true);
  }
  return {};
}

namespace {

// The claims of this process, by mutex name: a named mutex may be taken again by the thread
// that holds it, a second claim of this process must be refused all the same.
std::mutex gClaimsLock;
std::set<std::string> gClaims;

class Win32Lock : public FileLock {
 public:
  Win32Lock(HANDLE mutex, std::string name) : mutex_(mutex), name_(std::move(name)) {}
  ~Win32Lock() override {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
    std::lock_guard<std::mutex> hold(gClaimsLock);
    gClaims.erase(name_);
  }

 private:
  HANDLE mutex_;
  std::string name_;
};

std::string upperPath(std::string text) {
  for (char& c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 'a' && b <= 'z') c = static_cast<char>(b - 32);
  }
  return text;
}

}  // namespace

FileResult Win32Platform::lockFile(const Path& path, std::unique_ptr<FileLock>* out) {
  // The claim is a named mutex for the file's volume and file number, so every name of the
  // file (other case, short name, hard link) meets it; the system abandons the mutex of a
  // process that ends in whatever way, and the next run takes it over.
  HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError(false);
  BY_HANDLE_FILE_INFORMATION info;
  BOOL known = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!known) return lastError(false);
  char name[64];
  std::snprintf(name, sizeof name, "Tarvino-%08lX-%08lX%08lX",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  {
    std::lock_guard<std::mutex> hold(gClaimsLock);
    if (gClaims.count(name)) return {kErrShareViolation};
  }
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  if (!mutex) return lastError(false);
  DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return {kErrShareViolation};
  }
  std::lock_guard<std::mutex> hold(gClaimsLock);
  gClaims.insert(name);
  *out = std::make_unique<Win32Lock>(mutex, name);
  return {};
}

std::string Win32Platform::fileIdentity(const Path& path) {
  // An existing file is known by its volume and file number, so that a hard link or a short
  // name meets it too; another name by its full path.
  HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    BOOL known = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (known) {
      char id[64];
      std::snprintf(id, sizeof id, "%08lX:%08lX%08lX",
                    static_cast<unsigned long>(info.dwVolumeSerialNumber),
                    static_cast<unsigned long>(info.nFileIndexHigh),
                    static_cast<unsigned long>(info.nFileIndexLow));
      return id;
    }
  }
  char full[MAX_PATH * 2];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return {};
  std::string text(full, n);
  // A short (8.3) name of an existing file is spelt out in full.
  char longer[MAX_PATH * 2];
  DWORD m = GetLongPathNameA(text.c_str(), longer, sizeof longer);
  if (m > 0 && m < sizeof longer) text.assign(longer, m);
  if (text.size() > 3 && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  std::string dir = text.substr(0, text.find_last_of("\\/") + 1);
  if (!dir.empty() && !isDirectory(attributesOf(dir))) return {};
  return upperPath(text);
}

bool Win32Platform::sameEntry(const Path& a, const Path& b) {
  auto infoOf = [](const Path& path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BOOL known = GetFileInformationByHandle(h, info);
    CloseHandle(h);
    return known != 0;
  };
  BY_HANDLE_FILE_INFORMATION infoA, infoB;
  if (!infoOf(a, &infoA) || !infoOf(b, &infoB)) return Platform::sameEntry(a, b);
  if (infoA.dwVolumeSerialNumber != infoB.dwVolumeSerialNumber ||
      infoA.nFileIndexHigh != infoB.nFileIndexHigh || infoA.nFileIndexLow != infoB.nFileIndexLow)
    return false;
  // A file of one entry is reached through it by every path (a link leads there too); of a
  // file with hard links, each full name is an entry of its own.
  if (infoA.nNumberOfLinks <= 1) return true;
  auto fullName = [](const Path& path) {
    char full[MAX_PATH * 2];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) return std::string();
    char longer[MAX_PATH * 2];
    DWORD m = GetLongPathNameA(full, longer, sizeof longer);
    return upperPath(m > 0 && m < sizeof longer ? std::string(longer, m) : std::string(full, n));
  };
  std::string fullA = fullName(a);
  return !fullA.empty() && fullA == fullName(b);
}

FileResult Win32Platform::openWriteLike(const Path& path, WriteMode mode, const Path& like,
                                        std::unique_ptr<File>* out) {
  FileOps hold(gFileOps);
  bool append = mode == WriteMode::append;
  DWORD access = append ? (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA) | FILE_READ_ATTRIBUTES
                        : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  HANDLE h = createWithAccessList(path, access, like);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return openWrite(path, mode, out);
    return {errorCode(err, true)};
  }
  *out = std::make_unique<Win32File>(h, true);
  return {};
}

FileResult Win32Platform::mayWrite(const Path& path) {
  DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return noteRefused(path, lastError(false));
  if (attributes & FILE_ATTRIBUTE_READONLY) return noteRefused(path, {kErrAccessDenied});
  // The access list may forbid it too; opening for writing changes nothing.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // Another program's open is no matter of permission.
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return {};
    return noteRefused(path, {errorCode(err, true)});
  }
  CloseHandle(h);
  return {};
}

LocalTime Win32Platform::now() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  LocalTime t;
  t.year = local.wYear;
  t.month = local.wMonth;
  t.day = local.wDay;
  t.hour = local.wHour;
  t.minute = local.wMinute;
  t.second = local.wSecond;
  t.hundredths = local.wMilliseconds / 10;
  return t;
}

int64_t Win32Platform::monotonicMilliseconds() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  int64_t c = counter.QuadPart;
  return c / frequency * 1000 + c % frequency * 1000 / frequency;
}

void Win32Platform::writeConsole(std::string_view text) {
  // Held as the file operations are: after a break nothing more appears on the screen.
  FileOps hold(gFileOps);
  if (!stdout_) return;
  if (consoleOut_ && !codePageSet_) {
    savedOutputCodePage_ = GetConsoleOutputCP();
    SetConsoleOutputCP(437);
    codePageSet_ = true;
  }
  // The bytes go out as they are: they already carry CR LF and code page 437.
  size_t done = 0;
  while (done < text.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 16384));
    DWORD n = 0;
    if (!WriteFile(stdout_, text.data() + done, chunk, &n, nullptr) || n == 0) break;
    done += n;
  }
}

void Win32Platform::clearScreen() {
  if (!consoleOut_) return;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(stdout_, &info)) return;
  DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  COORD home = {0, 0};
  DWORD n = 0;
  FillConsoleOutputCharacterA(stdout_, ' ', cells, home, &n);
  FillConsoleOutputAttribute(stdout_, startAttributes_, cells, home, &n);
  SetConsoleTextAttribute(stdout_, startAttributes_);
  SetConsoleCursorPosition(stdout_, home);
}

// Console keys come as input events, which need no line or echo mode; a pipe is read by the
// reader thread from the start. So there is nothing to switch.
void Win32Platform::setKeyWait(bool) {}

int Win32Platform::pollConsoleKey(int waitMilliseconds) {
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(waitMilliseconds, 0));
  for (;;) {
    DWORD waiting = 0;
    while (GetNumberOfConsoleInputEvents(stdin_, &waiting) && waiting > 0) {
      INPUT_RECORD record;
      DWORD got = 0;
      if (!ReadConsoleInputA(stdin_, &record, 1, &got) || got == 0) break;
      // Key-down events with a character; Return gives 13. Shift, arrows and the like,
      // key releases, mouse and window events are dropped.
      if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
          record.Event.KeyEvent.uChar.AsciiChar != 0)
        return static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
    }
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return -1;
    DWORD left = static_cast<DWORD>(deadline - now);
    DWORD woken = WaitForSingleObject(stdin_, left);
    if (woken == WAIT_TIMEOUT) return -1;
    if (woken != WAIT_OBJECT_0) {
      Sleep(left);
      return -1;
    }
  }
}

bool Win32Platform::keysEnded() {
  return !consoleIn_ && (inputEnded_ || !reader_ || reader_->hasEnded());
}

int Win32Platform::pollKey(int waitMilliseconds) {
  if (consoleIn_) return pollConsoleKey(waitMilliseconds);
  if (inputEnded_ || !reader_) return -1;
  int c = reader_->take(waitMilliseconds);
  // From a pipe, Return arrives as LF.
  return c == '\n' ? '\r' : c;
}

void Win32Platform::flushKeys() {
  if (consoleIn_) {
    FlushConsoleInputBuffer(stdin_);
  } else if (reader_) {
    reader_->drop();
  }
}

std::vector<std::string> Win32Platform::arguments() { return arguments_; }

Path Win32Platform::fullPath(const Path& path) {
  char full[MAX_PATH * 2];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return path;
  return std::string(full, n);
}

int Win32Platform::consoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (consoleOut_ && GetConsoleScreenBufferInfo(stdout_, &info)) {
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns >= 20) return columns;
  }
  return 80;
}

Path Win32Platform::ownPath() {
  std::string buffer(MAX_PATH, '\0');
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return "TARVINO.EXE";
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

std::string Win32Platform::environment(const std::string& name) {
  std::string value(256, '\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableA(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n is the size needed, including the terminating zero
  }
}

int64_t Win32Platform::largestFreeBlock() {
  constexpr int64_t kAmple = 0x7FFFFFFF;
  // The largest free range of the address space: one allocation needs it in one piece.
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  auto address = static_cast<const char*>(system.lpMinimumApplicationAddress);
  auto end = static_cast<const char*>(system.lpMaximumApplicationAddress);
  int64_t largest = 0;
  MEMORY_BASIC_INFORMATION region;
  while (address < end && VirtualQuery(address, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_FREE)
      largest = std::max<int64_t>(largest, static_cast<int64_t>(region.RegionSize));
    address = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
  }
  int64_t limit = largest > 0 ? std::min(largest, kAmple) : kAmple;
  // And no more than the system can still commit.
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) {
    limit = std::min<int64_t>(limit, static_cast<int64_t>(std::min<DWORDLONG>(
                                         status.ullAvailVirtual, status.ullAvailPageFile)));
  }
  return limit;
}

uint32_t Win32Platform::threadId() { return GetCurrentThreadId(); }

size_t Win32Platform::mappingWindow() {
  // A 32-bit process has 2 GB of address space: a buffer up to 1 GB is mapped whole, a larger
  // one is read.
  return sizeof(void*) >= 8 ? (size_t{1} << 40) : (size_t{1} << 30);
}

size_t Win32Platform::mappingGranularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity ? info.dwAllocationGranularity : 65536;
}

unsigned Win32Platform::processorCount() {
  // More than eight scoring threads cost more than they bring here (measured under wine on
  // 15 cores: 2.1 s with eight threads, 5.2 s with fifteen; the heap is shared).
  unsigned count = 0;
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    for (; process; process &= process - 1) ++count;
  } else {
    count = std::max(1u, std::thread::hardware_concurrency());
  }
  return std::min(count, 8u);
}

std::unique_ptr<BackgroundTask> Win32Platform::startTask(std::function<void()> task) {
  return startThreadTask(std::move(task));
}

std::unique_ptr<Signal> Win32Platform::makeSignal() { return std::make_unique<ThreadSignal>(); }

void Win32Platform::runParallel(unsigned count, const std::function<void(unsigned)>& task) {
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back(task, i);
  if (count > 0) task(0);
  for (std::thread& t : threads) t.join();
}

namespace {

// Ctrl+C, Ctrl+Break or the console window closing: the console runs this on a thread of its
// own. It takes the file operations for good, runs the break handler and ends the process as
// Windows ends a broken-off console program.
BOOL WINAPI onConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
    return FALSE;
  Win32Platform* platform = gPlatform;
  if (!platform) return FALSE;
  gFileOps.lock();  // never given back: the process ends
  platform->runBreakHandler();
  std::fflush(nullptr);
  ExitProcess(STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void Win32Platform::setBreakHandler(std::function<void()> handler) {
  {
    std::lock_guard<std::mutex> hold(breakLock_);
    breakHandler_ = std::move(handler);
  }
  if (!breakHooked_) breakHooked_ = SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
}

void Win32Platform::runBreakHandler() {
  std::function<void()> run;
  {
    std::lock_guard<std::mutex> hold(breakLock_);
    run = std::move(breakHandler_);
    breakHandler_ = nullptr;
  }
  if (run) run();
  restoreConsole();
}


void Win32Platform::restoreConsole() {
  if (codePageSet_) {
    SetConsoleOutputCP(savedOutputCodePage_);
    codePageSet_ = false;
  }
}

void Win32Platform::endProcess(int code) {
  std::fflush(nullptr);
  restoreConsole();
  ExitProcess(static_cast<UINT>(code));
}

void Win32Platform::abortProcess(int code) {
  setKeyWait(false);
  std::fflush(nullptr);
  restoreConsole();
  ExitProcess(static_cast<UINT>(code));
}

std::unique_ptr<Platform> makeSystemPlatform(int argc, char** argv) {
  return std::make_unique<Win32Platform>(argc, argv);
}

}  // namespace tarvino
