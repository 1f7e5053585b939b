// The platform layer of the two DOS programs, one source for both: the DOS build (TARVINO_DOS16
// defined: the 16-bit rows of the build table) and the DPMI32 build. Both run as 32-bit
// programs behind the extender and reach DOS and the BIOS through its realInt.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/dos/dos_identity.h"
#include "platform/dos/runtime/dos_calls.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "platform/error_numbers.h"

namespace tarvino {

namespace {

#ifdef TARVINO_DOS16
constexpr bool kDos16 = true;
DosVersion askDosVersion() {
  DosVersion v;
  dosVersion(&v.major, &v.minor, &v.maker);
  return v;
}
#else
constexpr bool kDos16 = false;
#endif

BuildInfo makeBuild() {
#ifdef TARVINO_DOS16
  BuildInfo build{"DOS", "DOS", '\\', false, LocationNotation::segmentOffset, 16};
  build.countdownInTicks = true;
  build.computedSystemName = currentDosSystemName;
#else
  BuildInfo build{"DPMI32", "DPMI32", '\\', false, LocationNotation::address32, 32};
#endif
  return build;
}

class DosFile : public File {
 public:
  explicit DosFile(int handle) : handle_(handle) {}
  ~DosFile() override {
    if (handle_ >= 0) dosClose(handle_);
  }
  FileResult read(void* buffer, size_t count, size_t* got) override {
    uint32_t n = 0;
    int err = handle_ < 0 ? 103 : dosRead(handle_, buffer, static_cast<uint32_t>(count), &n);
    *got = n;
    return {err};
  }
  FileResult write(const void* data, size_t count, size_t* written) override {
    uint32_t n = 0;
    int err = handle_ < 0 ? 103 : dosWrite(handle_, data, static_cast<uint32_t>(count), &n);
    *written = n;
    return {err};
  }
  FileResult seek(int64_t position) override {
    if (handle_ < 0) return {kErrFileNotOpen};
    if (position < 0 || position > 0x7FFFFFFF) return {kErrSeek};
    return {dosSeek(handle_, 0, static_cast<int32_t>(position), nullptr)};
  }
  int64_t position() override {
    uint32_t at = 0;
    if (handle_ < 0 || dosSeek(handle_, 1, 0, &at)) return -1;
    return at;
  }
  int64_t size() override {
    uint32_t here = 0, end = 0;
    if (handle_ < 0 || dosSeek(handle_, 1, 0, &here) || dosSeek(handle_, 2, 0, &end)) return -1;
    dosSeek(handle_, 0, static_cast<int32_t>(here), nullptr);
    return end;
  }
  FileResult sync() override { return {handle_ < 0 ? 103 : dosCommit(handle_)}; }
  FileResult truncate(int64_t size) override;
  FileResult close() override {
    if (handle_ < 0) return {kErrFileNotOpen};
    int err = dosClose(handle_);
    handle_ = -1;
    return {err};
  }

 private:
  int handle_;
};

// "C:\" and "\" name roots; elsewhere one trailing separator is dropped.
std::string withoutTrailingSeparator(const Path& path) {
  std::string p = path.empty() ? "." : path;
  bool driveRoot = p.size() == 3 && p[1] == ':';
  if (p.size() > 1 && !driveRoot && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

bool isRoot(const std::string& p) {
  return p == "\\" || p == "/" || (p.size() == 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'));
}

unsigned driveOf(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':') return static_cast<unsigned>((p[0] | 0x20) - 'a');
  RealModeRegs r{};
  r.eax = 0x1900;
  dosInt(0x21, &r);
  return r.eax & 0xFF;
}

// Sharing and identity through DOS itself. Sharing modes work where SHARE is loaded or a
// multitasking host (Windows, OS/2) keeps them; elsewhere DOS ignores them.
constexpr unsigned kReadDenyNone = 0x40;
constexpr unsigned kReadWriteDenyWrite = 0x22;

// Opens with access and sharing mode (INT 21h AH=3Dh with the sharing bits).
int dosShareOpen(const char* path, unsigned mode, int* handle) {
  size_t n = std::strlen(path);
  if (n >= 260) return kErrPathNotFound;
  std::memcpy(dosExtender->xfer, path, n + 1);
  RealModeRegs r{};
  r.eax = 0x3D00 | (mode & 0xFF);
  r.ds = static_cast<uint16_t>(dosExtender->xferSegment);
  r.edx = 0;
  if (dosInt(0x21, &r)) return static_cast<int>(r.eax & 0xFFFF);
  *handle = static_cast<int>(r.eax & 0xFFFF);
  return 0;
}

// The full path of `path` as DOS spells it (INT 21h AH=60h: drive, directories, upper case);
// empty when DOS cannot say (an invalid drive or directory).
std::string dosTrueName(const std::string& path) {
  if (path.empty() || path.size() >= 260) return {};
  std::memcpy(dosExtender->xfer, path.c_str(), path.size() + 1);
  RealModeRegs r{};
  r.eax = 0x6000;
  r.ds = static_cast<uint16_t>(dosExtender->xferSegment);
  r.esi = 0;
  r.es = static_cast<uint16_t>(dosExtender->xferSegment);
  r.edi = 512;
  if (dosInt(0x21, &r)) return {};
  const char* name = reinterpret_cast<const char*>(dosExtender->xfer + 512);
  size_t length = 0;
  while (length < 128 && name[length]) ++length;
  std::string text(name, length);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return text;
}

FileResult DosFile::truncate(int64_t size) {
  if (handle_ < 0) return {kErrFileNotOpen};
  if (FileResult at = seek(size); !at.ok()) return at;
  // A write of no bytes ends the file at the position.
  RealModeRegs r{};
  r.eax = 0x4000;
  r.ebx = static_cast<uint32_t>(handle_);
  r.ecx = 0;
  r.ds = static_cast<uint16_t>(dosExtender->xferSegment);
  r.edx = 0;
  if (dosInt(0x21, &r)) return {static_cast<int>(r.eax & 0xFFFF)};
  return {};
}

// A claim on a buffer: a handle with write access that denies writing to every other open.
// DOS refuses to rename or delete a file that is open under SHARE, so the platform gives the
// handle up just before it replaces or removes the file.
class DosLock : public FileLock {
 public:
  DosLock(int handle, std::string identity, std::vector<DosLock*>& registry)
      : handle_(handle), identity_(std::move(identity)), registry_(registry) {
    registry_.push_back(this);
  }
  ~DosLock() override {
    release();
    registry_.erase(std::find(registry_.begin(), registry_.end(), this));
  }
  void release() {
    if (handle_ >= 0) dosClose(handle_);
    handle_ = -1;
  }
  const std::string& identity() const { return identity_; }

 private:
  int handle_;
  std::string identity_;
  std::vector<DosLock*>& registry_;
};

// A file (or a read-only file) of that name: no directory, no volume label.
bool fileOrReadOnly(const Path& path) {
  unsigned attributes;
  return dosAttributes(path.c_str(), &attributes) == 0 && !(attributes & 0x18);
}

// The replacement of a file on DOS, which cannot rename onto an existing name. The old file
// must leave its name before the new one can take it; so that a stop between the steps never
// leaves the only copy of either under a name that a later run deletes, a journal beside the
// target names the files before the first rename, and the next run's recoverJournal finishes
// or takes back what it finds:
//   1. an older backup (or hold file) goes;
//   2. the journal TARVINO$.JRN: work file, target, hold file (the backup, else TARVINO$.OLD),
//      whether the hold file is kept; written, committed, closed;
//   3. target -> hold file;  4. work file -> target;  5. no backup wanted: the hold file goes;
//   6. the journal goes.
// The work file is complete and on the disk before (the callers make it durable).
constexpr const char* kJournalName = "TARVINO$.JRN";
constexpr const char* kHoldName = "TARVINO$.OLD";
constexpr const char* kJournalEnd = "END";

std::string directoryOf(const Path& path) {
  size_t at = path.find_last_of("\\:/");
  return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

int writeJournal(const Path& journal, const Path& work, const Path& target, const Path& hold,
                 bool keep) {
  std::string text = "TARVINO$ JRN\r\nW=" + work + "\r\nT=" + target + "\r\nH=" + hold +
                     "\r\nK=" + (keep ? "1" : "0") + "\r\n" + kJournalEnd + "\r\n";
  int handle;
  if (int err = dosCreate(journal.c_str(), &handle)) return err;
  uint32_t written = 0;
  int err = dosWrite(handle, text.data(), static_cast<uint32_t>(text.size()), &written);
  if (!err && written != text.size()) err = kErrDiskWrite;
  if (!err) err = dosCommit(handle);
  int closed = dosClose(handle);
  return err ? err : closed;
}

int journaledReplace(const Path& work, const Path& target, const Path* backup) {
  std::string journal = directoryOf(target) + kJournalName;
  std::string hold = backup ? *backup : directoryOf(target) + kHoldName;
  int err = 0;
  if (fileOrReadOnly(hold)) err = dosDelete(hold.c_str());
  if (!err) err = writeJournal(journal, work, target, hold, backup != nullptr);
  if (err) {
    dosDelete(journal.c_str());
    return err;
  }
  bool moved = false;
  if (fileOrReadOnly(target)) {
    if ((err = dosRename(target.c_str(), hold.c_str()))) {
      dosDelete(journal.c_str());
      return err;
    }
    moved = true;
  }
  if ((err = dosRename(work.c_str(), target.c_str()))) {
    // The old file back under its name; the work file stays a leftover.
    if (moved) dosRename(hold.c_str(), target.c_str());
    dosDelete(journal.c_str());
    dosDiskReset();
    return err;
  }
  if (!backup && moved) err = dosDelete(hold.c_str());
  dosDelete(journal.c_str());
  dosDiskReset();
  return err;
}

// The journal's fields, or false when it is not whole (it was being written: nothing else had
// changed yet).
bool readJournal(const Path& journal, std::string* work, std::string* target, std::string* hold,
                 bool* keep) {
  int handle;
  if (dosOpen(journal.c_str(), 0, &handle)) return false;
  char buffer[2048];
  uint32_t got = 0;
  int err = dosRead(handle, buffer, sizeof buffer, &got);
  dosClose(handle);
  if (err) return false;
  std::string text(buffer, got);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  if (lines.size() != 6 || lines[0] != "TARVINO$ JRN" || lines[5] != kJournalEnd) return false;
  if (lines[1].rfind("W=", 0) || lines[2].rfind("T=", 0) || lines[3].rfind("H=", 0) ||
      (lines[4] != "K=0" && lines[4] != "K=1"))
    return false;
  *work = lines[1].substr(2);
  *target = lines[2].substr(2);
  *hold = lines[3].substr(2);
  *keep = lines[4] == "K=1";
  return true;
}

std::vector<Path> recoverJournal(const Path& dir) {
  std::string journal = dir + kJournalName;
  std::vector<Path> restored;
  if (!fileOrReadOnly(journal)) return restored;
  std::string work, target, hold;
  bool keep = false;
  if (readJournal(journal, &work, &target, &hold, &keep)) {
    bool haveWork = fileOrReadOnly(work), haveTarget = fileOrReadOnly(target);
    bool haveHold = fileOrReadOnly(hold);
    int err = 0;
    if (haveWork && !haveTarget) {
      // Stopped between steps 3 and 4: the complete new file takes the name.
      err = dosRename(work.c_str(), target.c_str());
      if (!err) restored.push_back(target);
      if (!err && !keep && haveHold) err = dosDelete(hold.c_str());
    } else if (!haveTarget && haveHold) {
      err = dosRename(hold.c_str(), target.c_str());
      if (!err) restored.push_back(target);
    } else if (haveTarget && !haveWork && haveHold && !keep) {
      err = dosDelete(hold.c_str());  // stopped after step 4: the old file was to go
    } else if (haveTarget && haveWork && haveHold) {
      // The hold file exists only after step 3 (step 1 removed it), so someone else has made
      // a new target since: the old file, complete, gets a name that no run removes.
      for (int n = 0; n < 100 && !err; ++n) {
        std::string rescue = directoryOf(target) + "TARVINO$.R" + char('0' + n / 10) +
                             char('0' + n % 10);
        if (fileOrReadOnly(rescue)) continue;
        err = dosRename(hold.c_str(), rescue.c_str());
        if (!err) restored.push_back(rescue);
        break;
      }
    }
    // Work file and target both there and no hold file: the renames had not begun, the work
    // file is a leftover that the run removes.
    if (err) return restored;  // the journal stays for the next run
  }
  dosDelete(journal.c_str());
  dosDiskReset();
  return restored;
}

class DosPlatform;
DosPlatform* gPlatform = nullptr;

// The run-time error of a fault: a stack overflow (the program's own check, or the guard page
// below the stack hit with the stack pointer beside it) is 202; processor exceptions by number.
int faultCode(uint32_t exception, uint32_t esp) {
  if (exception == DOS_FAULT_STACK) return 202;
  uint32_t bottom = reinterpret_cast<uint32_t>(dosExtender->stackBottom);
  if ((exception == 12 || exception == 14) && esp - (bottom - 4096) < 2 * 4096) return 202;
  switch (exception) {
    case 0:
      return kErrDivisionByZero;
    case 4:
      return kErrArithmeticOverflow;
    case 5:
      return kErrRangeCheck;  // bound range
    case 16:
    case 19:
      return kErrFloatingPoint;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
      return kErrProtectionFault;
    default:
      return kDos16 ? kErrProtectionFault : kErrUnhandledException;
  }
}

}  // namespace
}  // namespace tarvino

// The extender calls the fault handler on the top of the program's stack, where the frames of
// main and the run still live (the report needs them): the handler first moves to a stack of
// its own.
extern "C" {
alignas(16) uint8_t dosFaultStack[64 * 1024];
void dosFaultEntry(uint32_t exception, uint32_t eip, uint32_t errorCode, uint32_t esp);
void dosFaultReport(uint32_t exception, uint32_t eip, uint32_t errorCode, uint32_t esp);
}
__asm__(
    ".text\n"
    ".globl dosFaultEntry\n"
    "dosFaultEntry:\n"
    "  movl 4(%esp), %eax\n"
    "  movl 8(%esp), %edx\n"
    "  movl 12(%esp), %ecx\n"
    "  movl 16(%esp), %ebx\n"
    "  movl $0, dosStackLimit\n"  // the report's stack lies below the program's
    "  leal dosFaultStack+65536, %esp\n"
    "  pushl %ebx\n"
    "  pushl %ecx\n"
    "  pushl %edx\n"
    "  pushl %eax\n"
    "  cld\n"
    "  call dosFaultReport\n"
    "1: hlt\n"
    "  jmp 1b\n");

namespace tarvino {
namespace {

class DosPlatform : public Platform {
 public:
  DosPlatform(int argc, char** argv) : build_(makeBuild()) {
    for (int i = 1; i < argc; ++i) arguments_.emplace_back(argv[i]);
    ownPath_ = argc > 0 ? argv[0] : "TARVINO.EXE";
    gPlatform = this;
    dosExtender->faultHandler = dosFaultEntry;
#ifdef TARVINO_DOS16
    setDosVersionQuery(askDosVersion);
    idle_ = dosIdleAction(askDosVersion());
#endif
  }

  const BuildInfo& build() const override { return build_; }

  FileResult openRead(const Path& path, std::unique_ptr<File>* out) override {
    int handle;
    // Reading beside the run's own claim on the buffer needs a sharing mode; DOS before 3.0
    // knows none (invalid access code).
    int err = dosShareOpen(path.c_str(), kReadDenyNone, &handle);
    if (err == kErrInvalidAccess) err = dosOpen(path.c_str(), 0, &handle);
    if (err) return noteRefused(path, {err}, isDirectory(path));
    *out = std::make_unique<DosFile>(handle);
    return {};
  }

  FileResult openWrite(const Path& path, WriteMode mode, std::unique_ptr<File>* out) override {
    // A compatibility-mode handle keeps every other process out by itself under SHARE, and
    // would meet this process's own claim.
    releaseClaim(path);
    int handle;
    int err;
    if (mode == WriteMode::append) {
      err = dosOpen(path.c_str(), 1, &handle);
      if (err == 2) err = dosCreate(path.c_str(), &handle);
      if (!err) dosSeek(handle, 2, 0, nullptr);
    } else {
      err = dosCreate(path.c_str(), &handle);
    }
    if (err) return noteRefused(path, {err}, isDirectory(path));
    *out = std::make_unique<DosFile>(handle);
    return {};
  }

  bool fileExists(const Path& path) override {
    unsigned attributes;
    if (path.empty() || dosAttributes(path.c_str(), &attributes)) return false;
    if (attributes & 0x18) return false;  // directory or volume label
    // A file that may be read but not written counts as missing in the DOS build.
    if (kDos16 && (attributes & 0x01)) return false;
    return true;
  }

  // An existing directory of that name (a refused open names it as a directory).
  bool isDirectory(const Path& path) {
    unsigned attributes;
    return !path.empty() && dosAttributes(path.c_str(), &attributes) == 0 && (attributes & 0x10);
  }

  bool directoryExists(const Path& path) override {
    std::string p = withoutTrailingSeparator(path);
    if (isRoot(p)) return dosDriveValid(driveOf(p));
    if (p.size() == 2 && p[1] == ':') return dosDriveValid(driveOf(p));
    unsigned attributes;
    return dosAttributes(p.c_str(), &attributes) == 0 && (attributes & 0x10);
  }

  FileResult removeFile(const Path& path) override {
    releaseClaim(path);
    return noteRefused(path, {dosDelete(path.c_str())});
  }

  FileResult renameFile(const Path& from, const Path& to) override {
    releaseClaim(from);
    releaseClaim(to);
    // Like rename(2): an existing `to` is replaced.
    int err = dosRename(from.c_str(), to.c_str());
    if (err == 5 && fileOrReadOnly(to)) {
      err = dosDelete(to.c_str());
      if (!err) err = dosRename(from.c_str(), to.c_str());
    }
    return noteRefused(err == kErrFileNotFound ? from : to, {err});
  }

  FileResult replaceFile(const Path& work, const Path& target, const Path* backup) override {
    releaseClaim(target);
    journalDir_ = directoryOf(target);
    journaling_ = true;
    int err = journaledReplace(work, target, backup);
    journaling_ = false;
    return noteRefused(target, {err});
  }

  std::vector<Path> recoverReplace(const Path& dir) override {
    journalDir_ = dir;
    journaling_ = true;
    std::vector<Path> restored = recoverJournal(dir);
    journaling_ = false;
    return restored;
  }

  FileResult changeDirectory(const Path& path) override {
    std::string p = withoutTrailingSeparator(path);
    if (p.size() >= 2 && p[1] == ':') {
      if (int err = dosSetDrive(driveOf(p))) return noteRefused(path, {err}, true);
      if (p.size() == 2) return {};
    }
    int err = dosChangeDir(p.c_str());
    return noteRefused(path, {err == kErrFileNotFound ? kErrPathNotFound : err}, true);
  }

  FileResult lockFile(const Path& path, std::unique_ptr<FileLock>* out) override {
    unsigned attributes;
    if (int err = dosAttributes(path.c_str(), &attributes)) return {err};
    std::string identity = dosTrueName(path);
    // Directories cannot be claimed on DOS; a claim of this process is refused as another's.
    for (DosLock* lock : locks_)
      if (!identity.empty() && lock->identity() == identity) return {kErrShareViolation};
    if (attributes & 0x10) {
      *out = std::make_unique<DosLock>(-1, identity, locks_);
      return {};
    }
    int handle = -1;
    int err = dosShareOpen(path.c_str(), kReadWriteDenyWrite, &handle);
    // Without sharing (DOS before 3.0) or for a read-only file there is nothing to hold.
    if (err == kErrInvalidAccess || (err == kErrAccessDenied && (attributes & 0x01))) {
      *out = std::make_unique<DosLock>(-1, identity, locks_);
      return {};
    }
    if (err == kErrAccessDenied || err == kErrShareViolation || err == 33) return {kErrShareViolation};
    if (err) return {err};
    *out = std::make_unique<DosLock>(handle, identity, locks_);
    return {};
  }

  std::string fileIdentity(const Path& path) override { return dosTrueName(path); }

  Path fullPath(const Path& path) override {
    std::string full = dosTrueName(path);
    return full.empty() ? path : full;
  }

  int consoleColumns() override {
    if (!dosIsDevice(1)) return 80;
    unsigned columns = dosExtender->lowMemory[0x400 + 0x4A];
    return columns >= 20 ? static_cast<int>(columns) : 80;
  }

  FileResult mayWrite(const Path& path) override {
    unsigned attributes;
    if (int err = dosAttributes(path.c_str(), &attributes)) return noteRefused(path, {err});
    return noteRefused(path, {(attributes & 0x01) ? kErrAccessDenied : 0});
  }

  LocalTime now() override {
    LocalTime t;
    unsigned y, mo, d, h, mi, s, hs, d2;
    do {
      dosDate(&y, &mo, &d);
      dosTime(&h, &mi, &s, &hs);
      unsigned y2, mo2;
      dosDate(&y2, &mo2, &d2);
    } while (d != d2);
    t.year = static_cast<int>(y);
    t.month = static_cast<int>(mo);
    t.day = static_cast<int>(d);
    t.hour = static_cast<int>(h);
    t.minute = static_cast<int>(mi);
    t.second = static_cast<int>(s);
    t.hundredths = static_cast<int>(hs);
    return t;
  }

  int64_t monotonicMilliseconds() override {
    return static_cast<int64_t>(dosTicks()) * 10000 / 182;
  }
  uint32_t timerTicks() override { return dosTicks(); }

  void idleSlice() override {
    RealModeRegs r{};
    switch (idle_) {
      case IdleAction::none:
        return;
      case IdleAction::halt:
        // The program runs in ring 3 (in each of the extender's modes), where HLT is a
        // protection fault; the session's call to release the time slice does the same.
      case IdleAction::releaseSlice:
        r.eax = 0x1680;
        dosInt(0x2F, &r);
        return;
      case IdleAction::biosWait:
        r.eax = 0x8600;
        r.ecx = 0;
        r.edx = 1;
        dosInt(0x15, &r);
        return;
    }
  }

  void writeConsole(std::string_view text) override {
    uint32_t written;
    if (!text.empty()) dosWrite(1, text.data(), static_cast<uint32_t>(text.size()), &written);
  }

  void clearScreen() override {
    if (!dosIsDevice(1)) return;
    // Scroll the whole window up with the normal attribute, cursor to the top left.
    RealModeRegs r{};
    r.eax = 0x0F00;
    dosInt(0x10, &r);
    unsigned page = (r.ebx >> 8) & 0xFF;
    const uint8_t* bda = dosExtender->lowMemory + 0x400;
    unsigned columns = bda[0x4A] ? bda[0x4A] : 80;
    unsigned rows = bda[0x84] ? bda[0x84] + 1u : 25;
    r = RealModeRegs{};
    r.eax = 0x0600;
    r.ebx = 0x0700;
    r.ecx = 0;
    r.edx = ((rows - 1) << 8) | (columns - 1);
    dosInt(0x10, &r);
    r = RealModeRegs{};
    r.eax = 0x0200;
    r.ebx = page << 8;
    r.edx = 0;
    dosInt(0x10, &r);
  }

  void setKeyWait(bool) override {}

  int pollKey(int waitMilliseconds) override {
    uint32_t start = dosTicks();
    uint32_t wait =
        waitMilliseconds > 0 ? static_cast<uint32_t>(waitMilliseconds) * 182 / 10000 + 1 : 0;
    for (;;) {
      int key = readKey();
      if (key >= 0) return key;
      if (dosTicks() - start >= wait) return -1;
      // Waiting as a client of a DPMI host (Windows, OS/2): the rest of the time slice goes
      // back to the system instead of being spent polling.
      if (dosExtender->mode == EXTENDER_MODE_DPMI) {
        RealModeRegs r{};
        r.eax = 0x1680;
        dosInt(0x2F, &r);
      }
    }
  }

  void flushKeys() override {
    while (readKey() >= 0) {
    }
  }

  std::vector<std::string> arguments() override { return arguments_; }
  Path ownPath() override { return ownPath_; }
  std::string environment(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
  }

  int64_t largestFreeBlock() override {
    // What the extender's memory still holds above the break, and the free top of the heap.
    int64_t above = dosHeapLeft();
    struct mallinfo info = mallinfo();
    return above + static_cast<int64_t>(info.keepcost);
  }

  uint32_t threadId() override { return 1; }
  void setBreakHandler(std::function<void()> handler) override { breakHandler_ = std::move(handler); }
  // Ctrl+Break, seen as a DOS or BIOS call returns: the program's own handles are closed first
  // (DOS must not write the directory entry of a file that the handler removes when the
  // process ends); a replacement that the break cut off is finished, or taken back, as its
  // journal says, so that the buffer is the old or the new one; then the break handler runs.
  void breakOff() {
    if (!breakHandler_) return;
    std::function<void()> run = std::move(breakHandler_);
    breakHandler_ = nullptr;
    for (int handle = 5; handle < 20; ++handle) dosClose(handle);
    if (journaling_) recoverJournal(journalDir_);
    run();
  }
  [[noreturn]] void endProcess(int code) override {
    std::fflush(nullptr);
    dosExit(static_cast<uint32_t>(code) & 0xFF);
  }

  [[noreturn]] void abortProcess(int code) override {
    std::fflush(nullptr);
    dosExit(static_cast<uint32_t>(code) & 0xFF);
  }

 private:
  // A key from the BIOS keyboard buffer, or -1; extended keys give 0.
  static int readKey() {
    RealModeRegs r{};
    r.eax = 0x0100;
    dosInt(0x16, &r);
    if (r.flags & 0x40) return -1;  // ZF: no key waiting
    r = RealModeRegs{};
    r.eax = 0x0000;
    dosInt(0x16, &r);
    return static_cast<int>(r.eax & 0xFF);
  }

  void releaseClaim(const Path& path) {
    if (locks_.empty()) return;
    std::string identity = dosTrueName(path);
    for (DosLock* lock : locks_)
      if (!identity.empty() && lock->identity() == identity) lock->release();
  }

  BuildInfo build_;
  std::vector<std::string> arguments_;
  Path ownPath_;
  std::function<void()> breakHandler_;
  // While a replacement or its recovery runs: the directory of its journal.
  bool journaling_ = false;
  Path journalDir_;
  IdleAction idle_ = IdleAction::none;
  std::vector<DosLock*> locks_;
};

}  // namespace

void reportFault(uint32_t exception, uint32_t eip, uint32_t esp) {
  if (!gPlatform) dosExtender->exit(255);
  // Ctrl+Break ends the run at once, as the system would end any program, once the break
  // handler has removed the run's work files.
  if (exception == EXTENDER_FAULT_BREAK) {
    gPlatform->breakOff();
    gPlatform->abortProcess(255);
  }
  RunTimeError error;
  error.code = faultCode(exception, esp);
  error.exception = exception != DOS_FAULT_STACK;
  error.exceptionCode = exception;
  error.address = eip;
  gPlatform->setPendingError(error);
  gPlatform->exitProcess(0);
}

const BuildInfo& thisBuild() {
  static const BuildInfo build = makeBuild();
  return build;
}

std::unique_ptr<Platform> makeSystemPlatform(int argc, char** argv) {
  return std::make_unique<DosPlatform>(argc, argv);
}

}  // namespace tarvino

void dosFaultReport(uint32_t exception, uint32_t eip, uint32_t, uint32_t esp) {
  tarvino::reportFault(exception, eip, esp);
}
