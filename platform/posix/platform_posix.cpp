// The Linux build's system layer. XP's world is case-insensitive: every path component is
// resolved without regard to letter case, and "\" is read as "/".
#include "platform/posix/platform_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <cstdio>
#include <thread>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cp437.h"
#include "platform/error_numbers.h"
#include "platform/flush_behind.h"
#include "platform/thread_support.h"

namespace tarvino {

namespace {

// Run-time error numbers of the system's error codes.
int errorCode(int err, bool writing) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return kErrFileNotFound;
    case ENOTDIR:
      return kErrPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrTooManyFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrAccessDenied;
    case EBADF:
      return kErrInvalidHandle;
    case EXDEV:
      return kErrNotSameDevice;
    case EROFS:
      return kErrWriteProtected;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return kErrDiskWrite;
    case EIO:
      return writing ? kErrDiskWrite : kErrDiskRead;
    default:
      return writing ? kErrDiskWrite : kErrDiskRead;
  }
}

// File names are compared in the program's upper case (code page 437).
std::string upperCased(const std::string& text) {
  std::string copy = text;
  cp437UpperInto(copy, copy.data());
  return copy;
}

// Held by every file operation that writes or changes a name, and for good by the thread that
// runs the break handler, so that a break never cuts such an operation in half and none starts
// while the handler works.
std::recursive_mutex gFileOps;
using FileOps = std::lock_guard<std::recursive_mutex>;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Paths inside the program are code page 437; the file system's names are UTF-8. A path that
// is valid UTF-8 already (a name typed on the command line or taken from the environment) is
// used as it is.
bool validUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                                : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

std::string toDiskText(const std::string& path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) >= 0x80) return validUtf8(path) ? path : cp437ToUtf8(path);
  return path;
}

// The code page 437 text of a UTF-8 name, when every character has a place in the page;
// otherwise the name unchanged.
std::string fromDiskText(const std::string& name) {
  bool high = false;
  for (char c : name) high = high || static_cast<unsigned char>(c) >= 0x80;
  if (!high || !validUtf8(name)) return name;
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto b = static_cast<unsigned char>(name[i]);
    size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? b : b & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (name[i + k] & 0x3F);
    bool found = false;
    unsigned char c = cp437FromCodePoint(cp, &found);
    if (!found) return name;
    out += static_cast<char>(c);
    i += length;
  }
  return out;
}

std::string directoryOf(const std::string& file) {
  size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? "." : file.substr(0, slash + 1);
}

FileResult syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errorCode(errno, false)};
  int result = fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems refuse fsync on directories; the rename itself is still atomic.
  if (result != 0 && err != EINVAL && err != EROFS) return {errorCode(err, true)};
  return {};
}

// Gives the new file `fd` the permissions of `model`: owner and group where the process may
// set them, and the permission bits, less the group's where the group could not be kept.
void takePermissions(int fd, const struct stat& model) {
  mode_t bits = model.st_mode & 0777;
  struct stat now;
  if (fstat(fd, &now) != 0) return;
  if (now.st_uid != model.st_uid || now.st_gid != model.st_gid) {
    if (fchown(fd, model.st_uid, model.st_gid) != 0) {
      if (fchown(fd, static_cast<uid_t>(-1), model.st_gid) != 0) {
        // Neither: the file keeps this user's group.
      }
    }
    if (fstat(fd, &now) != 0 || now.st_gid != model.st_gid) bits &= ~static_cast<mode_t>(070);
  }
  if (fchmod(fd, bits) != 0) {
    // The file was created with 0600, which is never more open than the model.
  }
}

// The entry of `dir` named `name`: the exact name first, else the one equal after
// upper-casing; `name` itself when there is none.
std::string matchEntry(const std::string& dir, const std::string& name) {
  std::string exact = (dir.empty() ? std::string() : dir + "/") + name;
  if (name == "." || name == ".." || exists(exact.empty() ? "/" : exact)) return name;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return name;
  std::string wanted = upperCased(name);
  std::string found = name;
  while (dirent* entry = readdir(d)) {
    if (upperCased(entry->d_name) == wanted) {
      found = entry->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// Mappings of files being read. A file that another program truncates makes the pages past
// its new end raise SIGBUS; the handler puts zero pages in their place, marks the mapping and
// lets the reader go on, so that the run can end with a proper error.
struct MappedRange {
  std::atomic<char*> begin{nullptr};
  std::atomic<size_t> length{0};
  std::atomic<bool> damaged{false};
};
constexpr int kMappedSlots = 8;
MappedRange gMapped[kMappedSlots];

bool repairMapping(void* address) {
  char* at = static_cast<char*>(address);
  for (MappedRange& range : gMapped) {
    char* begin = range.begin.load();
    size_t length = range.length.load();
    if (!begin || at < begin || at >= begin + length) continue;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* from = begin + (static_cast<size_t>(at - begin) / page) * page;
    // The system call itself, not the C library's wrapper: it is safe in a signal handler,
    // and the thread sanitizer does not take the zero pages for a write racing with the
    // threads that read the mapping (they see the old bytes or the zeros, as intended).
#ifdef SYS_mmap
    const long zeros = syscall(SYS_mmap, from, static_cast<size_t>(begin + length - from),
                               PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0L);
    if (zeros == -1) return false;
#else
    void* zeros = mmap(from, static_cast<size_t>(begin + length - from), PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) return false;
#endif
    range.damaged.store(true);
    return true;
  }
  return false;
}

// A write from a mapping whose file another program shortened fails with EFAULT: the kernel
// does not raise SIGBUS for it. Reading one byte of each page here raises it, the handler puts
// zero pages in place and marks the mapping, and the write can be made again.
bool touchPages(const void* data, size_t count) {
  if (count == 0) return false;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const char* begin = static_cast<const char*>(data);
  const char* at = begin - reinterpret_cast<uintptr_t>(begin) % page;
  bool mapped = false;
  for (; at < begin + count; at += page) {
    bool inside = false;
    for (MappedRange& range : gMapped) {
      const char* from = range.begin.load();
      if (from && at + page > from && at < from + range.length.load()) inside = true;
    }
    if (!inside) continue;
    mapped = true;
    // A page of the mapping only; anything else stays a fault of the program.
    (void)*static_cast<const volatile char*>(at < begin ? begin : at);
  }
  return mapped;
}

class PosixMapping : public FileMapping {
 public:
  PosixMapping(char* data, size_t size, MappedRange* slot) : data_(data), size_(size), slot_(slot) {}
  ~PosixMapping() override {
    if (slot_) {
      slot_->begin.store(nullptr);
      slot_->length.store(0);
    }
    munmap(data_, size_);
    if (slot_) slot_->damaged.store(false);
  }
  const char* data() const override { return data_; }
  size_t size() const override { return size_; }
  bool intact() const override { return !slot_ || !slot_->damaged.load(); }
  void populate(size_t offset, size_t length) const override {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t from = offset / page * page;
    if (from >= size_) return;
    const size_t to = std::min(size_, offset + length);
    if (madvise(data_ + from, to - from, MADV_POPULATE_READ) == 0) return;
    // A kernel without the advice (before Linux 5.14) maps a page as it is read; so does a
    // file shortened meanwhile, whose pages past its end the fault handler replaces.
    for (size_t at = from; at < to; at += page)
      (void)*static_cast<const volatile char*>(data_ + at);
  }

 private:
  char* data_;
  size_t size_;
  MappedRange* slot_;
};

class PosixFile : public File {
 public:
  // `createdIn`: the directory of a file that the open created, made durable with the file.
  PosixFile(int fd, bool writable, PosixPlatform* owner, Path path, std::string createdIn = {})
      : fd_(fd), writable_(writable), owner_(owner), path_(std::move(path)),
        createdIn_(std::move(createdIn)) {}
  ~PosixFile() override { close(); }
  FileResult read(void* buffer, size_t count, size_t* got) override {
    return owner_->refuse(path_, readAll(buffer, count, got));
  }
  FileResult write(const void* data, size_t count, size_t* written) override {
    FileOps hold(gFileOps);
    return owner_->refuse(path_, writeAll(data, count, written));
  }
  FileResult writeGather(const ConstBytes* parts, size_t count, size_t* written) override {
    FileOps hold(gFileOps);
    return owner_->refuse(path_, writeParts(parts, count, written));
  }
  FileResult readAt(int64_t position, void* buffer, size_t count, size_t* got) override {
    return owner_->refuse(path_, readAllAt(position, buffer, count, got));
  }
  FileResult sync() override {
    if (FileResult behind = finishBehind(); !behind.ok()) return owner_->refuse(path_, behind);
    if (FileResult trimmed = giveBackReserve(); !trimmed.ok()) return owner_->refuse(path_, trimmed);
    if (fsync(fd_) != 0) return owner_->refuse(path_, {errorCode(errno, true)});
    unflushed_ = 0;
    if (!createdIn_.empty()) {
      if (FileResult synced = syncDirectory(createdIn_); !synced.ok()) return synced;
      createdIn_.clear();
    }
    return {};
  }
  FileResult close() override {
    if (fd_ < 0) return {};
    // A flush started in the background is waited for, and its failure reported: a later
    // fsync of the file may no longer see it.
    FileResult result = finishBehind();
    if (FileResult trimmed = giveBackReserve(); result.ok()) result = trimmed;
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 && writable_ && result.ok()) result = {errorCode(errno, true)};
    return owner_->refuse(path_, result);
  }

 private:
  FileResult readAll(void* buffer, size_t count, size_t* got) {
    *got = 0;
    while (*got < count) {
      ssize_t n = ::read(fd_, static_cast<char*>(buffer) + *got, count - *got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {errorCode(errno, false)};
      }
      if (n == 0) break;
      *got += static_cast<size_t>(n);
    }
    return {};
  }
  FileResult writeAll(const void* data, size_t count, size_t* written) {
    *written = 0;
    if (!writable_) return {kErrNotOpenForOutput};
    bool retried = false;
    while (*written < count) {
      ssize_t n = ::write(fd_, static_cast<const char*>(data) + *written, count - *written);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EFAULT && !retried &&
            touchPages(static_cast<const char*>(data) + *written, count - *written)) {
          retried = true;
          continue;
        }
        // A full disk is a short write; the caller reports it.
        if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) return {};
        return {errorCode(errno, true)};
      }
      if (n == 0) break;
      *written += static_cast<size_t>(n);
    }
    startWriteback(*written);
    return {};
  }
  FileResult writeParts(const ConstBytes* parts, size_t count, size_t* written) {
    *written = 0;
    if (!writable_) return {kErrNotOpenForOutput};
    constexpr size_t kMaxParts = 1024;
    iovec vec[kMaxParts];
    bool retried = false;
    size_t first = 0, skip = 0;  // the next part, and the bytes of it already written
    while (first < count) {
      size_t n = 0;
      for (; n < kMaxParts && first + n < count; ++n) {
        vec[n].iov_base = const_cast<char*>(static_cast<const char*>(parts[first + n].data)) +
                          (n == 0 ? skip : 0);
        vec[n].iov_len = parts[first + n].size - (n == 0 ? skip : 0);
      }
      ssize_t done = ::writev(fd_, vec, static_cast<int>(n));
      if (done < 0) {
        if (errno == EINTR) continue;
        if (errno == EFAULT && !retried) {
          bool mapped = false;
          for (size_t i = 0; i < n; ++i) mapped |= touchPages(vec[i].iov_base, vec[i].iov_len);
          if (mapped) {
            retried = true;
            continue;
          }
        }
        if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) break;
        return {errorCode(errno, true)};
      }
      if (done == 0) break;
      *written += static_cast<size_t>(done);
      size_t left = static_cast<size_t>(done);
      while (first < count && left >= parts[first].size - skip) {
        left -= parts[first].size - skip;
        skip = 0;
        ++first;
      }
      skip += left;
    }
    startWriteback(*written);
    return {};
  }
  FileResult readAllAt(int64_t position, void* buffer, size_t count, size_t* got) {
    *got = 0;
    while (*got < count) {
      ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + *got, count - *got,
                          position + static_cast<int64_t>(*got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {errorCode(errno, false)};
      }
      if (n == 0) break;
      *got += static_cast<size_t>(n);
    }
    return {};
  }

 public:
  FileResult seek(int64_t position) override {
    if (lseek(fd_, position, SEEK_SET) < 0) return owner_->refuse(path_, {errorCode(errno, false)});
    return {};
  }
  int64_t position() override { return lseek(fd_, 0, SEEK_CUR); }
  FileResult map(int64_t offset, size_t length, std::unique_ptr<FileMapping>* out,
                 bool populated) override {
    if (writable_ || length == 0) return {kMappingUnsupported};
    MappedRange* slot = nullptr;
    for (MappedRange& range : gMapped) {
      char* none = nullptr;
      // A slot is claimed by putting a placeholder in; the real address follows.
      if (range.length.load() == 0 && range.begin.compare_exchange_strong(none, reinterpret_cast<char*>(1))) {
        slot = &range;
        break;
      }
    }
    if (!slot) return {kMappingUnsupported};
    void* data =
        mmap(nullptr, length, PROT_READ, MAP_SHARED | (populated ? MAP_POPULATE : 0), fd_, offset);
    if (data == MAP_FAILED) {
      slot->begin.store(nullptr);
      return {kMappingUnsupported};
    }
    madvise(data, length, MADV_SEQUENTIAL);
    madvise(data, length, MADV_WILLNEED);
    slot->damaged.store(false);
    slot->length.store(length);
    slot->begin.store(static_cast<char*>(data));
    *out = std::make_unique<PosixMapping>(static_cast<char*>(data), length, slot);
    return {};
  }
  int64_t size() override {
    struct stat st;
    return fstat(fd_, &st) == 0 ? st.st_size : 0;
  }
  FileResult truncate(int64_t size) override {
    FileOps hold(gFileOps);
    if (ftruncate(fd_, size) != 0) return owner_->refuse(path_, {errorCode(errno, true)});
    return {};
  }
  void reserve(int64_t bytes) override {
    if (!writable_ || bytes <= 0) return;
    struct stat st;
    if (fstat(fd_, &st) != 0) return;
    // Blocks in place of the delayed allocation at write-back; a file system without it
    // refuses, and the writes allocate as they go.
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, st.st_size, bytes) == 0) reserved_ = true;
  }
  void syncBehind() override {
    if (!writable_) return;
    // From now on the flushes behind start the disk writes, on their own thread.
    flushedBehind_ = true;
    behind_.start([this] { return fdatasync(fd_) != 0 ? errorCode(errno, true) : 0; });
  }

 private:
  // Waits for a flush started by syncBehind(); its failure is reported once.
  FileResult finishBehind() { return {behind_.finish()}; }
  // Room reserved behind the end of the file stays allocated until the file is cut there.
  FileResult giveBackReserve() {
    if (!reserved_) return {};
    reserved_ = false;
    struct stat st;
    if (fstat(fd_, &st) != 0 || ftruncate(fd_, st.st_size) != 0) return {errorCode(errno, true)};
    return {};
  }
  // Large files are made durable at the end; starting the disk writes every few megabytes
  // lets them overlap with the work, so that the final fsync has little left to do. A file
  // flushed behind is left to those flushes: here the writing thread would prepare the disk
  // writes itself (a tenth of a large buffer's write time), which another core can do.
  void startWriteback(size_t bytes) {
    if (flushedBehind_) return;
    unflushed_ += bytes;
    if (unflushed_ < kWritebackChunk) return;
    sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    unflushed_ = 0;
  }
  static constexpr size_t kWritebackChunk = 8 << 20;
  int fd_;
  bool writable_;
  PosixPlatform* owner_;
  Path path_;
  std::string createdIn_;
  size_t unflushed_ = 0;
  bool flushedBehind_ = false;
  bool reserved_ = false;
  FlushBehind behind_;  // waited for by close()
};

// The platform that reports faults: the one made last of those still alive. The fault
// handlers are installed while at least one lives; the actions found before are put back when
// the last one goes, so that a later crash ends the process as the system would.
std::atomic<PosixPlatform*> gPlatform{nullptr};
std::mutex gLiveLock;
std::vector<PosixPlatform*> gLive;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
struct sigaction gActionsBefore[std::size(kFaultSignals)];

void onFault(int signal, siginfo_t* info, void*) {
  if (signal == SIGBUS && info && repairMapping(info->si_addr)) return;
  PosixPlatform* platform = gPlatform.load();
  if (!platform) {
    // No platform to report it: the system's own action, as if no handler had been there.
    ::signal(signal, SIG_DFL);
    raise(signal);
    return;
  }
  RunTimeError error;
  error.code = signal == SIGFPE ? kErrDivisionByZero : kErrProtectionFault;
  error.exception = true;
  error.exceptionCode = static_cast<uint32_t>(signal);
  error.address = 0x00401000u;
  platform->setPendingError(error);
  platform->exitProcess(0);
}

}  // namespace

PosixPlatform::PosixPlatform(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) arguments_.push_back(argv[i]);
  const char* vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* var : vars) {
    const char* value = std::getenv(var);
    if (value && *value) {
      std::string v = upperCased(value);
      utf8Console_ = v.find("UTF-8") != std::string::npos || v.find("UTF8") != std::string::npos;
      break;
    }
  }
  std::lock_guard<std::mutex> hold(gLiveLock);
  if (gLive.empty()) {
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kFaultSignals); ++i)
      sigaction(kFaultSignals[i], &action, &gActionsBefore[i]);
  }
  gLive.push_back(this);
  gPlatform.store(this);
}

PosixPlatform::~PosixPlatform() {
  stopBreakWatcher();
  std::lock_guard<std::mutex> hold(gLiveLock);
  gLive.erase(std::find(gLive.begin(), gLive.end(), this));
  gPlatform.store(gLive.empty() ? nullptr : gLive.back());
  if (gLive.empty())
    for (size_t i = 0; i < std::size(kFaultSignals); ++i)
      sigaction(kFaultSignals[i], &gActionsBefore[i], nullptr);
}

const BuildInfo& PosixPlatform::build() const { return thisBuild(); }

std::string PosixPlatform::resolve(const Path& path) {
  std::string p = toDiskText(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  // Absolute directories found once are reused (the log is written line by line) while they
  // still exist as directories; a directory of the exact name is taken as it is.
  static std::mutex cacheLock;
  static std::map<std::string, std::string> directories;
  size_t last = p.rfind('/');
  if (!p.empty() && p[0] == '/' && last != std::string::npos && last > 0) {
    std::string dir = p.substr(0, last);
    std::string known;
    {
      std::lock_guard<std::mutex> hold(cacheLock);
      auto it = directories.find(dir);
      if (it != directories.end()) known = it->second;
    }
    struct stat st;
    if (known.empty() || stat(known.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      known = resolve(dir);
      if (stat(known.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) known.clear();
      std::lock_guard<std::mutex> hold(cacheLock);
      if (known.empty()) {
        directories.erase(dir);
      } else {
        directories[dir] = known;
      }
    }
    if (!known.empty()) {
      std::string leaf = p.substr(last + 1);
      if (leaf.empty()) return known + "/";
      return known + "/" + matchEntry(known, leaf);
    }
  }
  std::string result;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    result = "/";
    i = 1;
  }
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string::npos) slash = p.size();
    std::string part = p.substr(i, slash - i);
    if (!part.empty()) {
      std::string dir = result;
      if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      std::string name = matchEntry(dir, part);
      if (!result.empty() && result.back() != '/') result += '/';
      result += name;
    }
    if (slash < p.size() && slash + 1 == p.size() && !result.empty() && result.back() != '/')
      result += '/';
    i = slash + 1;
  }
  return result.empty() ? "." : result;
}

Path PosixPlatform::shownPath(const Path& path) {
  if (!build().keepsCase || path.empty()) return path;
  return fromDiskText(resolve(path));
}

Path PosixPlatform::fullPath(const Path& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || p[0] != '/') {
    char here[4096];
    if (!getcwd(here, sizeof here)) return path;
    p = fromDiskText(here) + "/" + p;
  }
  // "." and ".." by the names alone, as the user wrote them.
  std::vector<std::string> parts;
  for (size_t at = 0; at <= p.size();) {
    size_t slash = p.find('/', at);
    if (slash == std::string::npos) slash = p.size();
    std::string part = p.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string whole;
  for (const std::string& part : parts) whole += "/" + part;
  if (whole.empty() || p.back() == '/') whole += "/";
  return shownPath(whole);
}

int PosixPlatform::consoleColumns() {
  struct winsize size;
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20)
    return size.ws_col;
  return 80;
}

FileResult PosixPlatform::openRead(const Path& path, std::unique_ptr<File>* out) {
  std::string real = resolve(path);
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      std::string dir = real.substr(0, real.find_last_of('/') + 1);
      struct stat st;
      if (!dir.empty() && stat(dir.c_str(), &st) != 0) return noteRefused(path, {kErrPathNotFound});
    }
    return noteRefused(path, {errorCode(err, false)});
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return noteRefused(path, {kErrAccessDenied}, true);
  }
  *out = std::make_unique<PosixFile>(fd, false, this, path);
  return {};
}

FileResult PosixPlatform::openWrite(const Path& path, WriteMode mode, std::unique_ptr<File>* out) {
  FileOps hold(gFileOps);
  std::string real = resolve(path);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == WriteMode::append ? O_APPEND : O_TRUNC);
  int fd = ::open(real.c_str(), flags, 0644);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return noteRefused(path, {kErrPathNotFound});
    return noteRefused(path, {errorCode(err, true)}, err == EISDIR);
  }
  *out = std::make_unique<PosixFile>(fd, true, this, path);
  return {};
}

bool PosixPlatform::fileExists(const Path& path) {
  std::string real = resolve(path);
  struct stat st;
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool PosixPlatform::directoryExists(const Path& path) {
  std::string p = path;
  if (!p.empty() && (p.back() == '\\' || p.back() == '/') && p.size() > 1) p.pop_back();
  std::string real = resolve(p);
  struct stat st;
  return stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(real.c_str(), X_OK) == 0;
}

FileResult PosixPlatform::removeFile(const Path& path) {
  FileOps hold(gFileOps);
  if (::unlink(resolve(path).c_str()) != 0) return noteRefused(path, {errorCode(errno, true)});
  return {};
}

FileResult PosixPlatform::renameFile(const Path& from, const Path& to) {
  FileOps hold(gFileOps);
  if (::rename(resolve(from).c_str(), resolve(to).c_str()) != 0)
    return noteRefused(errno == ENOENT ? from : to, {errorCode(errno, true)});
  return {};
}

namespace {

FileResult syncDirectoryOf(const std::string& file) { return syncDirectory(directoryOf(file)); }

FileResult copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {errorCode(errno, false)};
  // The copy is as private as the original from the start.
  struct stat model;
  if (fstat(in, &model) != 0) model.st_mode = 0600;
  ::unlink(to.c_str());
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return {errorCode(err, true)};
  }
  takePermissions(out, model);
  char buffer[65536];
  FileResult result;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = {errorCode(errno, false)};
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = {kErrDiskWrite};
        break;
      }
      done += w;
    }
    if (!result.ok()) break;
  }
  if (result.ok() && fsync(out) != 0) result = {kErrDiskWrite};
  if (::close(out) != 0 && result.ok()) result = {kErrDiskWrite};
  ::close(in);
  if (!result.ok()) ::unlink(to.c_str());
  return result;
}

}  // namespace

FileResult PosixPlatform::replaceFile(const Path& work, const Path& target, const Path* backup) {
  FileOps hold(gFileOps);
  std::string realWork = resolve(work);
  std::string realTarget = resolve(target);
  if (backup) {
    std::string realBackup = resolve(*backup);
    if (exists(realBackup) && ::unlink(realBackup.c_str()) != 0)
      return noteRefused(*backup, {errorCode(errno, true)});
    if (::link(realTarget.c_str(), realBackup.c_str()) != 0) {
      int err = errno;
      if (err != EPERM && err != EXDEV && err != EMLINK && err != ENOTSUP && err != EOPNOTSUPP)
        return noteRefused(*backup, {errorCode(err, true)});
      // Copied under another name first, so that the backup's name never shows a part.
      std::string copy = realBackup + "~";
      if (FileResult copied = copyFile(realTarget, copy); !copied.ok())
        return noteRefused(*backup, copied);
      if (::rename(copy.c_str(), realBackup.c_str()) != 0) {
        int renameErr = errno;
        ::unlink(copy.c_str());
        return noteRefused(*backup, {errorCode(renameErr, true)});
      }
    }
  }
  if (::rename(realWork.c_str(), realTarget.c_str()) != 0)
    return noteRefused(target, {errorCode(errno, true)});
  return noteRefused(target, syncDirectoryOf(realTarget));
}

FileResult PosixPlatform::replaceFileExactName(const Path& work, const Path& target) {
  FileOps hold(gFileOps);
  std::string realWork = resolve(work);
  // An existing file of another case, else the name as written.
  std::string matched = resolve(target);
  std::string written = toDiskText(target);
  std::replace(written.begin(), written.end(), '\\', '/');
  std::string exact = matched.substr(0, matched.rfind('/') + 1) +
                      written.substr(written.rfind('/') + 1);
  if (::rename(realWork.c_str(), exact.c_str()) != 0)
    return noteRefused(target, {errorCode(errno, true)});
  if (FileResult synced = syncDirectoryOf(exact); !synced.ok()) return noteRefused(target, synced);
  // The new file holds what the old one did: should the old one stay (it cannot be removed,
  // or the machine stops first), the exact name is found first from now on anyway.
  if (matched != exact && ::unlink(matched.c_str()) == 0) syncDirectoryOf(exact);
  return {};
}

FileResult PosixPlatform::makeNameDurable(const Path& path) {
  return noteRefused(path, syncDirectoryOf(resolve(path)));
}

FileResult PosixPlatform::changeDirectory(const Path& path) {
  std::string real = resolve(path);
  if (::chdir(real.c_str()) != 0) {
    int err = errno;
    return noteRefused(path, {err == ENOENT || err == ENOTDIR ? 3 : errorCode(err, false)}, true);
  }
  return {};
}

namespace {

class PosixLock : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

FileResult PosixPlatform::lockFile(const Path& path, std::unique_ptr<FileLock>* out) {
  std::string real = resolve(path);
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errorCode(errno, false)};
  // flock belongs to the open file: any other open of the same file (through whatever name)
  // is refused while this one lives, and the kernel drops it when the process ends.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) {
      ::close(fd);
      return {kErrShareViolation};
    }
    // A file system without locks: nothing to hold.
    break;
  }
  *out = std::make_unique<PosixLock>(fd);
  return {};
}

std::string PosixPlatform::fileIdentity(const Path& path) {
  std::string real = resolve(path);
  struct stat st;
  if (stat(real.c_str(), &st) == 0)
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  if (!real.empty() && real.back() == '/') return {};
  std::string dir = directoryOf(real);
  if (stat(dir.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" +
         real.substr(real.find_last_of('/') + 1);
}

bool PosixPlatform::sameEntry(const Path& a, const Path& b) {
  std::string realA = resolve(a), realB = resolve(b);
  struct stat stA, stB;
  if (stat(realA.c_str(), &stA) != 0 || stat(realB.c_str(), &stB) != 0)
    return Platform::sameEntry(a, b);
  if (stA.st_dev != stB.st_dev || stA.st_ino != stB.st_ino) return false;
  // One file: the same entry when both paths come to one name once every link is followed.
  char* canonicalA = realpath(realA.c_str(), nullptr);
  char* canonicalB = realpath(realB.c_str(), nullptr);
  bool same = canonicalA && canonicalB && std::strcmp(canonicalA, canonicalB) == 0;
  std::free(canonicalA);
  std::free(canonicalB);
  return same;
}

FileResult PosixPlatform::openWriteLike(const Path& path, WriteMode mode, const Path& like,
                                        std::unique_ptr<File>* out) {
  FileOps hold(gFileOps);
  struct stat model;
  if (stat(resolve(like).c_str(), &model) != 0) return openWrite(path, mode, out);
  std::string real = resolve(path);
  // Created with 0600 and no more, then given the model's owner, group and mode: nobody else
  // can open it in between.
  int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC |
                                    (mode == WriteMode::append ? O_APPEND : 0), 0600);
  if (fd >= 0) {
    takePermissions(fd, model);
    *out = std::make_unique<PosixFile>(fd, true, this, path, directoryOf(real));
    return {};
  }
  if (errno != EEXIST) {
    int err = errno;
    if (err == ENOENT) return noteRefused(path, {kErrPathNotFound});
    return noteRefused(path, {errorCode(err, true)}, err == EISDIR);
  }
  return openWrite(path, mode, out);
}

FileResult PosixPlatform::mayWrite(const Path& path) {
  std::string real = resolve(path);
  if (access(real.c_str(), W_OK) != 0) return noteRefused(path, {errorCode(errno, true)});
  // The superuser may write anything: a file without any write permission is still one
  // that its owner protected.
  struct stat st;
  if (geteuid() == 0 && stat(real.c_str(), &st) == 0 && (st.st_mode & 0222) == 0)
    return noteRefused(path, {kErrAccessDenied});
  return {};
}

LocalTime PosixPlatform::now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  LocalTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.hundredths = static_cast<int>(tv.tv_usec / 10000);
  return t;
}

int64_t PosixPlatform::monotonicMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void PosixPlatform::writeConsole(std::string_view text) {
  // Held as the file operations are: after a break nothing more appears on the screen.
  FileOps hold(gFileOps);
  std::string out;
  out.reserve(text.size());
  // Texts carry CR LF line ends; a POSIX terminal wants LF. A lone CR (progress) stays.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  if (utf8Console_) out = cp437ToUtf8(out);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void PosixPlatform::clearScreen() {
  if (isatty(STDOUT_FILENO)) writeConsole("\x1b[0m\x1b[2J\x1b[H");
}

namespace {

struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalRaw = 0;

// Ctrl+C or a hang-up during the countdown: give the terminal back before the signal ends
// the process as usual.
void onInterrupt(int signal) {
  if (gTerminalRaw) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  gTerminalRaw = 0;
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// A break (SIGINT, SIGTERM, SIGHUP) once a break handler is set: the signal handler only
// passes the signal number through a pipe; a thread of its own takes the file operations for
// good, gives the terminal back, runs the handler and ends the process by the same signal.
int gBreakPipe[2] = {-1, -1};
constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t gBreakHandled = 0;

void onBreakSignal(int signal) {
  unsigned char number = static_cast<unsigned char>(signal);
  int saved = errno;
  ssize_t sent = ::write(gBreakPipe[1], &number, 1);
  (void)sent;  // a full pipe means a break is on its way already
  errno = saved;
}

}  // namespace

void PosixPlatform::setBreakHandler(std::function<void()> handler) {
  {
    std::lock_guard<std::mutex> hold(breakLock_);
    breakHandler_ = std::move(handler);
  }
  if (breakWatcher_.joinable()) return;
  if (pipe2(gBreakPipe, O_CLOEXEC) != 0) return;
  breakWatcher_ = std::thread([this] {
    for (;;) {
      unsigned char number = 0;
      ssize_t n = ::read(gBreakPipe[0], &number, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || number == 0) return;  // the platform goes
      gFileOps.lock();  // never given back: the process ends
      if (gTerminalRaw) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
      gTerminalRaw = 0;
      std::function<void()> run;
      {
        std::lock_guard<std::mutex> hold(breakLock_);
        run = breakHandler_;
      }
      if (run && !gBreakHandled) {
        gBreakHandled = 1;
        run();
      }
      std::fflush(nullptr);
      int signal = number;
      ::signal(signal, SIG_DFL);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, signal);
      pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
      raise(signal);
      _exit(128 + signal);
    }
  });
  struct sigaction action {};
  action.sa_handler = onBreakSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kBreakSignals); ++i)
    sigaction(kBreakSignals[i], &action, &breakActionsBefore_[i]);
}

void PosixPlatform::stopBreakWatcher() {
  if (!breakWatcher_.joinable()) return;
  for (size_t i = 0; i < std::size(kBreakSignals); ++i)
    sigaction(kBreakSignals[i], &breakActionsBefore_[i], nullptr);
  unsigned char stop = 0;
  if (::write(gBreakPipe[1], &stop, 1) == 1) {
    breakWatcher_.join();
  } else {
    breakWatcher_.detach();
  }
  ::close(gBreakPipe[0]);
  ::close(gBreakPipe[1]);
  gBreakPipe[0] = gBreakPipe[1] = -1;
}

void PosixPlatform::setKeyWait(bool waiting) {
  if (!isatty(STDIN_FILENO)) return;
  if (waiting && !gTerminalRaw) {
    if (tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0) return;
    struct termios t = gSavedTerminal;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_iflag &= static_cast<tcflag_t>(~ICRNL);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // With a break handler, Ctrl+C, a hang-up or a termination request go to it.
    if (!breakWatcher_.joinable())
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, onInterrupt);
    ::signal(SIGQUIT, onInterrupt);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) gTerminalRaw = 1;
  } else if (!waiting && gTerminalRaw) {
    tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    gTerminalRaw = 0;
  }
}

int PosixPlatform::pollKey(int waitMilliseconds) {
  // At the end of input no key can come: the caller sees keysEnded() and need not wait.
  if (inputEnded_) return -1;
  struct pollfd p {
    STDIN_FILENO, POLLIN, 0
  };
  int ready = poll(&p, 1, waitMilliseconds);
  if (ready <= 0) return -1;
  unsigned char c;
  ssize_t n = ::read(STDIN_FILENO, &c, 1);
  if (n <= 0) {
    inputEnded_ = true;
    return pollKey(waitMilliseconds);
  }
  // From a pipe or a cooked terminal, Return arrives as LF.
  return c == '\n' ? '\r' : c;
}

void PosixPlatform::flushKeys() {
  if (inputEnded_) return;
  if (isatty(STDIN_FILENO)) {
    tcflush(STDIN_FILENO, TCIFLUSH);
    return;
  }
  // A pipe: drop what is already waiting, without blocking.
  for (;;) {
    struct pollfd p {
      STDIN_FILENO, POLLIN, 0
    };
    if (poll(&p, 1, 0) <= 0) return;
    unsigned char c;
    if (::read(STDIN_FILENO, &c, 1) <= 0) {
      inputEnded_ = true;
      return;
    }
  }
}

std::vector<std::string> PosixPlatform::arguments() { return arguments_; }

Path PosixPlatform::ownPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "./tarvino";
  return std::string(buffer, static_cast<size_t>(n));
}

std::string PosixPlatform::environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

namespace {

// A number from a line "NAME value" of a /proc or /sys file, or -1.
int64_t fieldOf(const char* path, const char* name) {
  FILE* file = std::fopen(path, "r");
  if (!file) return -1;
  char line[256];
  int64_t value = -1;
  size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, name, length) == 0 && line[length] == ' ') {
      value = std::strtoll(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(file);
  return value;
}

// The first number of a file ("max" and the like give -1).
int64_t numberIn(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return -1;
  long long value = -1;
  if (std::fscanf(file, "%lld", &value) != 1) value = -1;
  std::fclose(file);
  return value;
}

// What the memory controller of this process's control group still allows: its limit less
// what it holds besides file pages, which it reclaims as any page cache; -1 without a limit.
int64_t controlGroupRoom() {
  FILE* file = std::fopen("/proc/self/cgroup", "r");
  if (!file) return -1;
  char line[512];
  std::string group;
  bool unified = false;
  while (std::fgets(line, sizeof line, file))
    if (std::strncmp(line, "0::", 3) == 0) {
      unified = true;
      group = line + 3;
      while (!group.empty() && (group.back() == '\n' || group.back() == '/')) group.pop_back();
    }
  std::fclose(file);
  if (!unified) return -1;
  std::string dir = "/sys/fs/cgroup" + group;
  int64_t max = numberIn(dir + "/memory.max");
  int64_t current = numberIn(dir + "/memory.current");
  if (max < 0 || current < 0) return -1;
  int64_t cached = fieldOf((dir + "/memory.stat").c_str(), "file");
  return max - current + std::max<int64_t>(cached, 0);
}

}  // namespace

int64_t PosixPlatform::largestFreeBlock() {
  // What the system can still give this process. The mapped buffer is page cache, which the
  // system reclaims when memory runs short: it counts as available, not as used.
  int64_t limit = INT64_MAX;
  long page = sysconf(_SC_PAGESIZE);
  long pages = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm) {
    if (std::fscanf(statm, "%ld %ld %ld %ld %ld %ld", &pages, &resident, &shared, &text, &lib,
                    &data) != 6)
      pages = resident = shared = data = 0;
    std::fclose(statm);
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = std::min<int64_t>(limit, static_cast<int64_t>(rl.rlim_cur) -
                                         static_cast<int64_t>(pages) * page);
  if (getrlimit(RLIMIT_DATA, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = std::min<int64_t>(limit, static_cast<int64_t>(rl.rlim_cur) -
                                         static_cast<int64_t>(data) * page);
  int64_t available = fieldOf("/proc/meminfo", "MemAvailable:");
  if (available >= 0) {
    limit = std::min<int64_t>(limit, available * 1024);
  } else if (long free = sysconf(_SC_AVPHYS_PAGES); free > 0) {
    limit = std::min<int64_t>(limit, static_cast<int64_t>(free) * page);
  }
  if (int64_t room = controlGroupRoom(); room >= 0) limit = std::min(limit, room);
  // A 32-bit process has at most 2 GB for its own data, whatever the machine has.
  if (sizeof(void*) < 8)
    limit = std::min<int64_t>(limit, 0x7FFFFFFF - static_cast<int64_t>(resident - shared) * page);
  return limit < 0 ? 0 : limit;
}

size_t PosixPlatform::mappingWindow() {
  // A 64-bit process maps a buffer whole; a 32-bit one up to 1 GB, a larger one is read.
  return sizeof(void*) >= 8 ? (size_t{1} << 40) : (size_t{1} << 30);
}

size_t PosixPlatform::mappingGranularity() {
  return static_cast<size_t>(std::max<long>(sysconf(_SC_PAGESIZE), 4096));
}

unsigned PosixPlatform::processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::unique_ptr<BackgroundTask> PosixPlatform::startTask(std::function<void()> task) {
  return startThreadTask(std::move(task));
}

std::unique_ptr<Signal> PosixPlatform::makeSignal() { return std::make_unique<ThreadSignal>(); }

void PosixPlatform::runParallel(unsigned count, const std::function<void(unsigned)>& task) {
  std::vector<SpreadThread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([&task, i] { task(i); });
  if (count > 0) task(0);
  for (SpreadThread& t : threads) t.join();
}

uint32_t PosixPlatform::threadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void PosixPlatform::endProcess(int code) {
  std::fflush(nullptr);
  _exit(code);
}

void PosixPlatform::abortProcess(int code) {
  setKeyWait(false);
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace tarvino
