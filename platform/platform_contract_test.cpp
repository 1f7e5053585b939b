// The same file cases against the fake platform and the real one in a temporary directory, so
// that the fake the unit tests rely on cannot drift from the system's behaviour.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/platform_posix.h"
#include "tests/support/durability_scenario.h"
#include "tests/support/fake_platform.h"
#include "tests/support/power_loss.h"

namespace tarvino {
namespace {

struct Subject {
  std::string name;
  std::function<std::unique_ptr<Platform>()> make;
};

void PrintTo(const Subject& subject, std::ostream* out) { *out << subject.name; }

class PlatformContract : public ::testing::TestWithParam<Subject> {
 protected:
  void SetUp() override {
    sys_ = GetParam().make();
    sep_ = std::string(1, sys_->build().separator);
    if (auto* fake = dynamic_cast<FakePlatform*>(sys_.get())) {
      root_ = "C:\\T";
      fake->directories.insert("C:\\T");
    } else {
      char pattern[] = "/tmp/tarvino-contract-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      root_ = pattern;
      temp_ = root_;
    }
  }
  void TearDown() override {
    if (!temp_.empty()) std::system(("rm -rf '" + temp_ + "'").c_str());
  }

  std::string path(const std::string& name) { return root_ + sep_ + name; }

  void makeDirectory(const std::string& name) {
    if (auto* fake = dynamic_cast<FakePlatform*>(sys_.get())) {
      std::string key = path(name);
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      fake->directories.insert(key);
    } else {
      ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0);
    }
  }

  void put(const std::string& name, const std::string& data, WriteMode mode = WriteMode::create) {
    std::unique_ptr<File> file;
    ASSERT_EQ(sys_->openWrite(path(name), mode, &file).code, 0);
    size_t written = 0;
    ASSERT_EQ(file->write(data.data(), data.size(), &written).code, 0);
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(file->sync().code, 0);
    EXPECT_EQ(file->close().code, 0);
  }

  std::string get(const std::string& name) {
    std::unique_ptr<File> file;
    FileResult opened = sys_->openRead(path(name), &file);
    if (!opened.ok()) return "<" + std::to_string(opened.code) + ">";
    std::string data(static_cast<size_t>(file->size()), '\0');
    size_t got = 0;
    EXPECT_EQ(file->read(data.data(), data.size(), &got).code, 0);
    data.resize(got);
    file->close();
    return data;
  }

  std::unique_ptr<Platform> sys_;
  std::string root_, temp_, sep_;
};

TEST_P(PlatformContract, WriteAppendAndReadBack) {
  put("A.TXT", "eins");
  EXPECT_EQ(get("A.TXT"), "eins");
  put("A.TXT", "zwei", WriteMode::append);
  EXPECT_EQ(get("A.TXT"), "einszwei");
  put("A.TXT", "neu");
  EXPECT_EQ(get("A.TXT"), "neu") << "create empties an existing file";
  put("B.TXT", "b", WriteMode::append);
  EXPECT_EQ(get("B.TXT"), "b") << "append creates a missing file";

  std::unique_ptr<File> file;
  ASSERT_EQ(sys_->openRead(path("A.TXT"), &file).code, 0);
  char two[2];
  size_t got = 0;
  EXPECT_EQ(file->readAt(1, two, 2, &got).code, 0);
  EXPECT_EQ(std::string(two, got), "eu");
  EXPECT_EQ(file->readAt(2, two, 2, &got).code, 0);
  EXPECT_EQ(got, 1u) << "a read at the end gives what is there";
}

TEST_P(PlatformContract, ReservedRoomAndFlushesBehindLeaveTheFileAsWritten) {
  // Room reserved far beyond what is written, flushes started while writing: the file holds
  // exactly the bytes written, and the room not used is given back when it is closed.
  const std::string part(300000, 'x');
  for (bool syncAtEnd : {true, false}) {
    SCOPED_TRACE(syncAtEnd ? "made durable, then closed" : "closed at once");
    std::unique_ptr<File> file;
    ASSERT_EQ(sys_->openWrite(path("R.TXT"), WriteMode::create, &file).code, 0);
    file->reserve(64 << 20);
    std::string expected;
    for (int i = 0; i < 5; ++i) {
      size_t written = 0;
      ASSERT_EQ(file->write(part.data(), part.size(), &written).code, 0);
      ASSERT_EQ(written, part.size());
      expected += part;
      file->syncBehind();
      file->syncBehind();  // while one runs: nothing more
    }
    EXPECT_EQ(file->size(), static_cast<int64_t>(expected.size()));
    if (syncAtEnd) {
      EXPECT_EQ(file->sync().code, 0);
    }
    EXPECT_EQ(file->close().code, 0);
    EXPECT_EQ(get("R.TXT"), expected);
    if (temp_.empty()) continue;
    struct stat st;
    ASSERT_EQ(::stat(path("R.TXT").c_str(), &st), 0);
    EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, static_cast<int64_t>(expected.size()) + (1 << 20))
        << "the reserved room is given back";
  }
}

TEST_P(PlatformContract, ExistenceTestsAndFailures) {
  put("DATEI", "x");
  makeDirectory("ORDNER");
  EXPECT_TRUE(sys_->fileExists(path("DATEI")));
  EXPECT_FALSE(sys_->fileExists(path("NIX")));
  EXPECT_FALSE(sys_->fileExists(path("ORDNER"))) << "a directory is no file";
  EXPECT_TRUE(sys_->directoryExists(path("ORDNER")));
  EXPECT_TRUE(sys_->directoryExists(path("ORDNER") + sep_)) << "one trailing separator";
  EXPECT_FALSE(sys_->directoryExists(path("NIX")));
  EXPECT_EQ(get("NIX"), "<2>");
  EXPECT_EQ(sys_->removeFile(path("NIX")).code, 2);
  EXPECT_EQ(sys_->removeFile(path("DATEI")).code, 0);
  EXPECT_FALSE(sys_->fileExists(path("DATEI")));
  EXPECT_EQ(sys_->changeDirectory(path("NIX")).code, 3);
}

TEST_P(PlatformContract, RenameAndReplace) {
  put("ALT", "alt");
  EXPECT_EQ(sys_->renameFile(path("ALT"), path("NEU")).code, 0);
  EXPECT_EQ(get("NEU"), "alt");
  EXPECT_FALSE(sys_->fileExists(path("ALT")));

  put("ZIEL", "vorher");
  put("ARBEIT", "nachher");
  EXPECT_EQ(sys_->replaceFile(path("ARBEIT"), path("ZIEL"), nullptr).code, 0);
  EXPECT_EQ(get("ZIEL"), "nachher");
  EXPECT_FALSE(sys_->fileExists(path("ARBEIT")));

  put("BACKUP", "uralt");
  put("ARBEIT", "dritte");
  std::string backup = path("BACKUP");
  EXPECT_EQ(sys_->replaceFile(path("ARBEIT"), path("ZIEL"), &backup).code, 0);
  EXPECT_EQ(get("ZIEL"), "dritte");
  EXPECT_EQ(get("BACKUP"), "nachher") << "the backup is the target as it was";
  EXPECT_FALSE(sys_->fileExists(path("ARBEIT")));

  EXPECT_EQ(sys_->replaceFile(path("NIX"), path("ZIEL"), nullptr).code, 2);
  EXPECT_EQ(get("ZIEL"), "dritte") << "a missing work file leaves the target";
}

// Another process that holds a claim: a child that claims and waits (the fake's claims of
// other processes stand in for it there). kill() ends it as a crash would.
class OtherProcess {
 public:
  OtherProcess(Platform& sys, const std::string& path) : sys_(sys) {
    if (auto* fake = dynamic_cast<FakePlatform*>(&sys)) {
      identity_ = fake->fileIdentity(path);
      claimed_ = !fake->locked.count(identity_) && !fake->lockedElsewhere.count(identity_);
      if (claimed_) fake->lockedElsewhere.insert(identity_);
      return;
    }
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      std::unique_ptr<FileLock> lock;
      char answer = sys.lockFile(path, &lock).ok() ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char answer = 0;
    claimed_ = pid_ > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~OtherProcess() { kill(); }
  bool claimed() const { return claimed_; }
  void kill() {
    if (auto* fake = dynamic_cast<FakePlatform*>(&sys_)) {
      if (claimed_) fake->lockedElsewhere.erase(identity_);
      claimed_ = false;
    } else if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  Platform& sys_;
  std::string identity_;
  pid_t pid_ = -1;
  bool claimed_ = false;
};

TEST_P(PlatformContract, OneClaimAtATime) {
  put("PUFFER.ZER", "x");
  makeDirectory("ORDNER");
  std::unique_ptr<FileLock> first, second;
  ASSERT_EQ(sys_->lockFile(path("PUFFER.ZER"), &first).code, 0);
  EXPECT_EQ(sys_->lockFile(path("PUFFER.ZER"), &second).code, kErrShareViolation)
      << "a second claim while the first lives";
  EXPECT_EQ(sys_->lockFile(path("puffer.zer"), &second).code, kErrShareViolation)
      << "also under another spelling";
  first.reset();
  EXPECT_EQ(sys_->lockFile(path("puffer.zer"), &second).code, 0) << "free once dropped";
  EXPECT_EQ(sys_->lockFile(path("NIX"), &first).code, kErrFileNotFound);

  ASSERT_EQ(sys_->lockFile(path("ORDNER"), &first).code, 0) << "a directory";
  EXPECT_EQ(sys_->lockFile(path("ORDNER") + sep_, &second).code, kErrShareViolation);
  first.reset();
  EXPECT_EQ(sys_->lockFile(path("ORDNER") + sep_, &second).code, 0);
}

TEST_P(PlatformContract, AClaimOfAnotherProcessEndsWithIt) {
  put("PUFFER.ZER", "x");
  makeDirectory("ORDNER");
  for (const std::string name : {"PUFFER.ZER", "ORDNER"}) {
    SCOPED_TRACE(name);
    OtherProcess other(*sys_, path(name));
    ASSERT_TRUE(other.claimed());
    std::unique_ptr<FileLock> lock;
    EXPECT_EQ(sys_->lockFile(path(name), &lock).code, kErrShareViolation);
    other.kill();
    EXPECT_EQ(sys_->lockFile(path(name), &lock).code, 0) << "the killed holder's claim is gone";
    OtherProcess late(*sys_, path(name));
    EXPECT_FALSE(late.claimed()) << "and this process's claim keeps the other out";
  }
}

TEST_P(PlatformContract, FileIdentity) {
  put("A.ZER", "a");
  put("B.ZER", "b");
  makeDirectory("ORDNER");
  const std::string a = sys_->fileIdentity(path("A.ZER"));
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(sys_->fileIdentity(path("A.ZER")), a) << "stable";
  EXPECT_EQ(sys_->fileIdentity(path("a.zer")), a) << "another spelling";
  EXPECT_EQ(sys_->fileIdentity(path("ORDNER") + sep_ + ".." + sep_ + "A.ZER"), a)
      << "through the parent directory";
  EXPECT_NE(sys_->fileIdentity(path("B.ZER")), a);
  EXPECT_EQ(sys_->fileIdentity(path("ORDNER")), sys_->fileIdentity(path("ORDNER") + sep_))
      << "a directory, with or without its separator";
  EXPECT_NE(sys_->fileIdentity(path("ORDNER")), a);
  // A name that does not exist yet is known by its directory and name.
  const std::string fresh = sys_->fileIdentity(path("NEU.ZER"));
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, a);
  EXPECT_NE(fresh, sys_->fileIdentity(path("ORDNER") + sep_ + "NEU.ZER"));
  EXPECT_EQ(sys_->fileIdentity(path("NIX") + sep_ + "NEU.ZER"), "")
      << "nor even the directory exists";

  EXPECT_TRUE(sys_->sameEntry(path("A.ZER"), path("a.zer")));
  EXPECT_TRUE(sys_->sameEntry(path("A.ZER"), path("ORDNER") + sep_ + ".." + sep_ + "A.ZER"));
  EXPECT_FALSE(sys_->sameEntry(path("A.ZER"), path("B.ZER")));
  EXPECT_TRUE(sys_->sameEntry(path("NEU.ZER"), path("NEU.ZER")));
  EXPECT_FALSE(sys_->sameEntry(path("NEU.ZER"), path("A.ZER")));
}

TEST_P(PlatformContract, WritePermission) {
  put("RW.ZER", "x");
  put("RO.ZER", "x");
  if (auto* fake = dynamic_cast<FakePlatform*>(sys_.get())) {
    fake->setMode(path("RO.ZER"), 0444);
  } else {
    ASSERT_EQ(::chmod(path("RO.ZER").c_str(), 0444), 0);
  }
  EXPECT_EQ(sys_->mayWrite(path("RW.ZER")).code, 0);
  EXPECT_EQ(sys_->mayWrite(path("RO.ZER")).code, kErrAccessDenied)
      << "no write permission (also for the superuser, who could write it)";
  EXPECT_EQ(sys_->mayWrite(path("NIX")).code, kErrFileNotFound);
}

TEST_P(PlatformContract, CreatedLikeAnotherFile) {
  auto* fake = dynamic_cast<FakePlatform*>(sys_.get());
  auto setMode = [&](const std::string& name, int mode) {
    if (fake) {
      fake->setMode(path(name), mode);
    } else {
      ASSERT_EQ(::chmod(path(name).c_str(), static_cast<mode_t>(mode)), 0);
    }
  };
  auto modeOf = [&](const std::string& name) {
    if (fake) return fake->modeOf(path(name));
    struct stat st;
    return ::stat(path(name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  mode_t umaskBefore = ::umask(022);
  put("MODELL", "m");
  for (int mode : {0600, 0640, 0444, 0604}) {
    SCOPED_TRACE(mode);
    setMode("MODELL", mode);
    sys_->removeFile(path("NEU"));
    std::unique_ptr<File> file;
    ASSERT_EQ(sys_->openWriteLike(path("NEU"), WriteMode::create, path("MODELL"), &file).code, 0);
    EXPECT_EQ(modeOf("NEU"), mode) << "before anything is written";
    size_t written = 0;
    EXPECT_EQ(file->write("neu", 3, &written).code, 0);
    EXPECT_EQ(file->close().code, 0);
    EXPECT_EQ(get("NEU"), "neu");
  }
  // An existing file keeps its own permissions and is opened as openWrite opens it.
  setMode("MODELL", 0600);
  put("DA", "da");
  setMode("DA", 0644);
  std::unique_ptr<File> file;
  ASSERT_EQ(sys_->openWriteLike(path("DA"), WriteMode::append, path("MODELL"), &file).code, 0);
  size_t written = 0;
  EXPECT_EQ(file->write("+", 1, &written).code, 0);
  EXPECT_EQ(file->close().code, 0);
  EXPECT_EQ(get("DA"), "da+");
  EXPECT_EQ(modeOf("DA"), 0644);
  // Without a model the file is made as openWrite makes it.
  ASSERT_EQ(sys_->openWriteLike(path("OHNE"), WriteMode::create, path("NIX"), &file).code, 0);
  EXPECT_EQ(file->close().code, 0);
  EXPECT_EQ(modeOf("OHNE"), 0644);
  EXPECT_EQ(sys_->openWriteLike(path("NIX") + sep_ + "NEU", WriteMode::create, path("MODELL"),
                                &file).code,
            kErrPathNotFound);
  ::umask(umaskBefore);
}

// In a child where changing a file's owner, group or mode always fails (seccomp): what
// openWriteLike gives then is what the file has from its first moment, before the platform
// could set anything. `work` runs in the child; its result is the child's exit status.
int withoutPermissionChanges(const std::function<int()>& work) {
#if defined(__x86_64__)
  pid_t pid = fork();
  if (pid == 0) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_chmod, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchown, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchownat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_chown, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(100);
    _exit(work());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
#else
  (void)work;
  return 101;
#endif
}

TEST(PosixPermissions, ACreatedFileIsNeverMoreOpenThanItsModel) {
  char pattern[] = "/tmp/tarvino-modes-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  static char name[] = "tarvino_tests";
  static char* argv[] = {name, nullptr};
  PosixPlatform sys(1, argv);
  const std::string model = root + "/MODELL", created = root + "/NEU";
  ASSERT_EQ(::close(::open(model.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  const mode_t umaskBefore = ::umask(0);
  for (mode_t mode : {0600, 0640, 0644}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(model.c_str(), mode), 0);
    ::unlink(created.c_str());
    int status = withoutPermissionChanges([&] {
      std::unique_ptr<File> file;
      if (!sys.openWriteLike(created, WriteMode::create, model, &file).ok()) return 1;
      struct stat st;
      if (::stat(created.c_str(), &st) != 0) return 2;
      // Nobody but the owner, and the owner no more than reading and writing.
      return (st.st_mode & 0777 & ~static_cast<mode_t>(0600)) == 0 ? 0 : 3;
    });
    if (status == 101) GTEST_SKIP() << "no seccomp filter for this processor";
    EXPECT_EQ(status, 0) << "1: not opened, 2: not there, 3: more open than the owner";
  }
  // A model of another group, where the group cannot be given: the group's bits go.
  if (geteuid() == 0) {
    ASSERT_EQ(::chmod(model.c_str(), 0640), 0);
    ASSERT_EQ(::chown(model.c_str(), 4242, 4343), 0);
    ::unlink(created.c_str());
    std::unique_ptr<File> file;
    ASSERT_EQ(sys.openWriteLike(created, WriteMode::create, model, &file).code, 0);
    file->close();
    struct stat st;
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, 4242u) << "the superuser gives the model's owner";
    EXPECT_EQ(st.st_gid, 4343u);
  }
  ::umask(umaskBefore);
  std::system(("rm -rf '" + root + "'").c_str());
}

// Every name of a file meets its claim: a hard link and a symbolic link, in another directory.
// Only a symbolic link is the same entry.
TEST(PosixClaims, ThroughLinks) {
  char pattern[] = "/tmp/tarvino-links-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  static char name[] = "tarvino_tests";
  static char* argv[] = {name, nullptr};
  PosixPlatform sys(1, argv);
  ASSERT_EQ(::mkdir((root + "/xp").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/anders").c_str(), 0755), 0);
  const std::string buffer = root + "/xp/PUFFER.ZER";
  ASSERT_EQ(::close(::open(buffer.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  ASSERT_EQ(::link(buffer.c_str(), (root + "/anders/HART.ZER").c_str()), 0);
  ASSERT_EQ(::symlink(buffer.c_str(), (root + "/anders/LINK.ZER").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/xp").c_str(), (root + "/XPLINK").c_str()), 0);
  const std::string names[] = {root + "/anders/HART.ZER", root + "/anders/LINK.ZER",
                               root + "/XPLINK/PUFFER.ZER", root + "/xp/../xp/PUFFER.ZER"};
  for (const std::string& other : names) {
    SCOPED_TRACE(other);
    EXPECT_EQ(sys.fileIdentity(other), sys.fileIdentity(buffer));
    // Removing a hard link leaves the file to its other name; a symbolic one leads to the
    // buffer's own entry.
    EXPECT_EQ(sys.sameEntry(other, buffer), other.find("HART") == std::string::npos);
    std::unique_ptr<FileLock> first, second;
    ASSERT_EQ(sys.lockFile(buffer, &first).code, 0);
    EXPECT_EQ(sys.lockFile(other, &second).code, kErrShareViolation);
    first.reset();
    ASSERT_EQ(sys.lockFile(other, &first).code, 0);
    EXPECT_EQ(sys.lockFile(buffer, &second).code, kErrShareViolation);
    OtherProcess child(sys, buffer);
    EXPECT_FALSE(child.claimed()) << "nor in another process";
  }
  // A directory through a link to it.
  std::unique_ptr<FileLock> first, second;
  ASSERT_EQ(sys.lockFile(root + "/xp", &first).code, 0);
  EXPECT_EQ(sys.lockFile(root + "/XPLINK", &second).code, kErrShareViolation);
  EXPECT_EQ(sys.fileIdentity(root + "/XPLINK/NEU.ZER"), sys.fileIdentity(root + "/xp/NEU.ZER"))
      << "a new name through a linked directory";
  std::system(("rm -rf '" + root + "'").c_str());
}

// The memory figure is what the system can give this process: within an address-space limit
// it is the room left below the limit and falls with what the process takes; without one, a
// 64-bit process on a machine with memory to spare sees more than 2 GB.
TEST(PosixMemory, TheFigureIsWhatTheSystemCanGive) {
  static char name[] = "tarvino_tests";
  static char* argv[] = {name, nullptr};
  PosixPlatform sys(1, argv);
  int64_t available = -1;
  if (FILE* info = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, info))
      if (std::sscanf(line, "MemAvailable: %" SCNd64, &available) == 1) break;
    std::fclose(info);
  }
  // MemAvailable is in kB.
  if (sizeof(void*) == 8 && available > (int64_t{4} << 20)) {
    EXPECT_GT(sys.largestFreeBlock(), int64_t{2} << 30) << "no 2 GB ceiling on 64-bit";
  }

  pid_t pid = fork();
  if (pid == 0) {
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) _exit(10);
    std::fclose(statm);
    const int64_t room = int64_t{64} << 20;
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + room);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
    int64_t before = sys.largestFreeBlock();
    if (before > room || before < room / 2) _exit(12);
    void* taken = mmap(nullptr, 32 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (taken == MAP_FAILED) _exit(13);
    int64_t after = sys.largestFreeBlock();
    _exit(after <= before - (31 << 20) ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "12: the figure is not the room below the limit, 14: it did not fall with 32 MB taken";
}

// Another program shortens a file while it is mapped: the pages past the new end read as
// zeros and the mapping says it is no longer intact, whether the program reads them itself,
// maps them in advance (a mapping made without its pages) or hands them to a write (where the
// kernel reports EFAULT instead of raising SIGBUS).
TEST(PosixMapping, AShortenedFileReadsAsZerosAndTheMappingSaysSo) {
  char pattern[] = "/tmp/tarvino-map-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  static char name[] = "tarvino_tests";
  static char* argv[] = {name, nullptr};
  PosixPlatform sys(1, argv);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const std::string bytes(page * 8, 'x');
  for (const char* how : {"write", "gather", "read", "populate"}) {
    SCOPED_TRACE(how);
    std::unique_ptr<File> file;
    ASSERT_EQ(sys.openWrite(root + "/PUFFER.ZER", WriteMode::create, &file).code, 0);
    size_t written = 0;
    ASSERT_TRUE(file->write(bytes.data(), bytes.size(), &written).ok());
    file->close();
    ASSERT_EQ(sys.openRead(root + "/PUFFER.ZER", &file).code, 0);
    std::unique_ptr<FileMapping> mapping;
    ASSERT_TRUE(file->map(0, bytes.size(), &mapping, std::string(how) != "populate").ok());
    ASSERT_TRUE(mapping->intact());
    ASSERT_EQ(::truncate((root + "/PUFFER.ZER").c_str(), static_cast<off_t>(page * 2)), 0);
    std::string copy;
    if (std::string(how) == "populate") {
      mapping->populate(page, page * 6);
      EXPECT_FALSE(mapping->intact()) << "the pages past the end are found while mapping them";
      copy.assign(mapping->data(), mapping->size());
    } else if (std::string(how) == "read") {
      copy.assign(mapping->data(), mapping->size());
    } else {
      std::unique_ptr<File> out;
      ASSERT_EQ(sys.openWrite(root + "/TARVINO$.TMP", WriteMode::create, &out).code, 0);
      FileResult result;
      if (std::string(how) == "write") {
        result = out->write(mapping->data(), mapping->size(), &written);
      } else {
        const ConstBytes parts[] = {{mapping->data(), page * 3},
                                    {mapping->data() + page * 3, mapping->size() - page * 3}};
        result = out->writeGather(parts, 2, &written);
      }
      EXPECT_TRUE(result.ok()) << "a write from a shortened mapping is no write error";
      EXPECT_EQ(written, bytes.size());
      out->close();
      std::ifstream in(root + "/TARVINO$.TMP", std::ios::binary);
      copy.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string expected = bytes.substr(0, page * 2) + std::string(page * 6, '\0');
    EXPECT_TRUE(copy == expected) << copy.size() << " bytes, the first difference at "
                                  << std::mismatch(copy.begin(), copy.end(), expected.begin(),
                                                   expected.end()).first - copy.begin();
    EXPECT_FALSE(mapping->intact());
    mapping.reset();
    file->close();
  }
  std::system(("rm -rf '" + root + "'").c_str());
}

// XP's world is case-insensitive: the Linux layer finds entries in any letter case and reads
// "\" as "/"; a new file keeps its name unless one of another case exists.
TEST(PosixPaths, CaseInsensitiveResolution) {
  char pattern[] = "/tmp/tarvino-paths-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string root = pattern;
  ASSERT_EQ(::mkdir((root + "/Xp").c_str(), 0755), 0);
  static char name[] = "tarvino_tests";
  static char* argv[] = {name, nullptr};
  PosixPlatform sys(1, argv);
  std::unique_ptr<File> file;
  ASSERT_EQ(sys.openWrite(root + "/Xp/puffer.zer", WriteMode::create, &file).code, 0);
  file->close();
  EXPECT_EQ(PosixPlatform::resolve(root + "/XP/PUFFER.ZER"), root + "/Xp/puffer.zer");
  EXPECT_EQ(PosixPlatform::resolve(root + "\\xp\\Puffer.Zer"), root + "/Xp/puffer.zer");
  EXPECT_EQ(PosixPlatform::resolve(root + "/XP/NEU.ZER"), root + "/Xp/NEU.ZER");
  EXPECT_TRUE(sys.fileExists(root + "/XP/PUFFER.ZER"));
  EXPECT_TRUE(sys.directoryExists(root + "/XP/"));
  ASSERT_EQ(sys.openWrite(root + "/XP/PUFFER.ZER", WriteMode::append, &file).code, 0);
  file->close();
  EXPECT_FALSE(sys.fileExists(root + "/Xp/PUFFER.ZER") &&
               PosixPlatform::resolve(root + "/Xp/PUFFER.ZER") == root + "/Xp/PUFFER.ZER")
      << "no second file in another case";
  std::system(("rm -rf '" + root + "'").c_str());
}

// A whole path: a relative one from the current directory, "." and ".." taken out by their
// names, the names of existing entries as they are on disk.
TEST(PosixPaths, FullPath) {
  char pattern[] = "/tmp/tarvino-full-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string root = pattern;
  ASSERT_EQ(::mkdir((root + "/Xp").c_str(), 0755), 0);
  static char name[] = "tarvino_tests";
  static char* argv[] = {name, nullptr};
  PosixPlatform sys(1, argv);
  EXPECT_EQ(sys.fullPath(root + "/xp/./../XP/Muell.zer"), root + "/Xp/Muell.zer");
  EXPECT_EQ(sys.fullPath(root + "\\XP\\"), root + "/Xp/");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir((root + "/Xp").c_str()), 0);
  const std::string relative = sys.fullPath("MUELL.ZER"), up = sys.fullPath("../Xp/a");
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(relative, root + "/Xp/MUELL.ZER");
  EXPECT_EQ(up, root + "/Xp/a");
  std::system(("rm -rf '" + root + "'").c_str());
}

// The fake's power loss, rule by rule (fake_platform.h): what must and what may be on the disk
// after a call, so that the tables built on it cannot pass because the fake got lenient.
TEST(FakePowerLoss, EachBuildsRules) {
  using Files = std::map<std::string, std::string>;
  auto someShow = [](FakePlatform& fake, const std::function<bool(const Files&)>& what) {
    for (const CrashImage& image : fake.crashImages())
      if (what(image.files)) return true;
    return false;
  };
  auto allShow = [](FakePlatform& fake, const std::function<bool(const Files&)>& what) {
    for (const CrashImage& image : fake.crashImages())
      if (!what(image.files)) return false;
    return true;
  };
  auto holds = [](const char* name, const char* contents) {
    return [=](const Files& files) {
      auto it = files.find(name);
      return contents ? it != files.end() && it->second == contents : it == files.end();
    };
  };
  for (DurabilityRules rules :
       {DurabilityRules::posix, DurabilityRules::win32, DurabilityRules::dos}) {
    SCOPED_TRACE(rulesName(rules));
    FakePlatform fake;
    fake.durability = rules;
    fake.files = {{"Z", "alt"}, {"B", "uralt"}};
    std::unique_ptr<File> file;
    ASSERT_TRUE(fake.openWriteLike("W", WriteMode::create, "Z", &file).ok());
    size_t written = 0;
    ASSERT_TRUE(file->write("neu", 3, &written).ok());
    EXPECT_TRUE(someShow(fake, holds("W", nullptr))) << "a new name waits";
    EXPECT_TRUE(someShow(fake, holds("W", ""))) << "unsynced contents may be lost";
    EXPECT_TRUE(someShow(fake, holds("W", "n"))) << "or cut short";
    ASSERT_TRUE(file->sync().ok());
    ASSERT_TRUE(file->close().ok());
    if (rules == DurabilityRules::posix) {
      EXPECT_TRUE(allShow(fake, holds("W", "neu")))
          << "the first sync of a file openWriteLike created fsyncs its directory";
    } else {
      EXPECT_TRUE(someShow(fake, holds("W", nullptr))) << "a sync does not make the name durable";
    }
    EXPECT_TRUE(allShow(fake, [](const Files& f) { return !f.count("W") || f.at("W") == "neu"; }));

    std::vector<std::vector<CrashImage>> during;
    fake.afterCall = [&](const std::string&) { during.push_back(fake.crashImages()); };
    std::string backup = "B";
    ASSERT_TRUE(fake.replaceFile("W", "Z", &backup).ok());
    fake.afterCall = nullptr;
    EXPECT_TRUE(allShow(fake, holds("Z", "neu"))) << "the replacement is on the disk";
    EXPECT_TRUE(allShow(fake, holds("B", "alt")));
    bool targetMissing = false, backupMissing = false;
    for (const auto& images : during)
      for (const CrashImage& image : images) {
        targetMissing = targetMissing || !image.files.count("Z");
        backupMissing = backupMissing || !image.files.count("B");
      }
    EXPECT_EQ(targetMissing, rules == DurabilityRules::dos) << "only DOS replaces in two steps";
    EXPECT_TRUE(backupMissing) << "the old backup goes first";

    ASSERT_TRUE(fake.renameFile("Z", "Y").ok());
    EXPECT_TRUE(someShow(fake, holds("Z", "neu"))) << "a rename waits";
    EXPECT_TRUE(someShow(fake, holds("Y", "neu")));
    ASSERT_TRUE(fake.openWrite("Y", WriteMode::append, &file).ok());
    ASSERT_TRUE(file->sync().ok());
    ASSERT_TRUE(file->close().ok());
    EXPECT_TRUE(someShow(fake, holds("Z", "neu"))) << "a file the open did not create: it waits";
    fake.crash(CrashContents::lost, 0);
    EXPECT_EQ(fake.files, (Files{{"B", "alt"}, {"Z", "neu"}}));
  }
}

// What a Linux file system keeps over a power loss, replayed from an strace of a program: the
// rules the fake models as "posix" (fake_platform.h), applied to the system calls themselves.
// An fsync of a file makes its contents durable, an fsync of a directory the waiting name
// changes of the files in it (open with O_CREAT, rename, link, unlink, each one atomic step);
// after a power loss the names are the durable ones plus any prefix of the waiting changes,
// and each file holds its durable contents, its current ones, or half of what came since (a
// file only cut shorter: its old or its new length).
// Only the files of one directory are followed; fallocate and sync_file_range change nothing
// here, mmap writes and O_DIRECT are not modelled.
class TracedDisk {
 public:
  using Files = std::map<std::string, std::string>;

  TracedDisk(std::string dir, const Files& start) : dir_(std::move(dir)) {
    for (const auto& [name, contents] : start) {
      int inode = next_++;
      names_[name] = durableNames_[name] = inode;
      data_[inode] = durable_[inode] = contents;
    }
  }

  // One line of `strace -f -xx -y -s 65536`; false when it cannot be read.
  bool apply(const std::string& line) {
    size_t open = line.find('(');
    size_t close = line.rfind(") = ");
    if (open == std::string::npos || close == std::string::npos || close < open) return true;
    // The process id, padded to five places, then the call's name.
    size_t begin = line.find_first_not_of(' ', line.find(' '));
    std::string name = line.substr(begin, open - begin);
    std::vector<std::string> args = split(line.substr(open + 1, close - open - 1));
    std::string result = line.substr(close + 4);
    if (result.rfind("-1", 0) == 0 || result[0] == '?') return true;  // failed: no change
    long ret = std::strtol(result.c_str(), nullptr, 10);
    auto fdOf = [&](const std::string& arg) { return static_cast<int>(std::strtol(arg.c_str(), nullptr, 10)); };
    auto pathAt = [&](const std::string& dirArg, const std::string& pathArg) {
      std::string path = unquote(pathArg);
      if (!path.empty() && path[0] == '/') return path;
      return annotation(dirArg) + "/" + path;
    };
    if (name == "openat" || name == "open") {
      std::string path = name == "open" ? unquote(args[0]) : pathAt(args[0], args[1]);
      const std::string& flags = args[name == "open" ? 1 : 2];
      if (path + "/" == dir_ || path == dir_) {
        fds_[static_cast<int>(ret)] = {0, true, false, 0};
        return true;
      }
      std::optional<std::string> leaf = inDir(path);
      if (!leaf) return true;
      auto it = names_.find(*leaf);
      int inode = 0;
      if (it == names_.end()) {
        if (flags.find("O_CREAT") == std::string::npos) return true;
        inode = next_++;
        durable_[inode] = "";
        names_[*leaf] = inode;
        waiting_.push_back({{*leaf, inode}});
      } else {
        inode = it->second;
      }
      if (flags.find("O_TRUNC") != std::string::npos) data_[inode].clear();
      fds_[static_cast<int>(ret)] = {inode, false, flags.find("O_APPEND") != std::string::npos, 0};
    } else if ((name == "write" || name == "pwrite64") && fds_.count(fdOf(args[0]))) {
      writeTo(fdOf(args[0]), unquote(args[1]).substr(0, static_cast<size_t>(ret)),
              name == "pwrite64" ? std::optional<int64_t>(std::strtoll(args[3].c_str(), nullptr, 10))
                                 : std::nullopt);
    } else if (name == "writev" && fds_.count(fdOf(args[0]))) {
      std::string bytes;
      for (size_t at = args[1].find("iov_base="); at != std::string::npos;
           at = args[1].find("iov_base=", at + 1))
        bytes += unquote(args[1].substr(at + 9, args[1].find(',', at) - at - 9));
      writeTo(fdOf(args[0]), bytes.substr(0, static_cast<size_t>(ret)), std::nullopt);
    } else if (name == "ftruncate") {
      auto fd = fds_.find(fdOf(args[0]));
      if (fd != fds_.end() && !fd->second.directory)
        data_[fd->second.inode].resize(std::strtoul(args[1].c_str(), nullptr, 10));
    } else if (name == "fsync" || name == "fdatasync") {
      auto fd = fds_.find(fdOf(args[0]));
      if (fd == fds_.end()) return true;
      if (fd->second.directory) {
        for (const Change& change : waiting_)
          for (const auto& [leaf, inode] : change) {
            if (inode) {
              durableNames_[leaf] = inode;
            } else {
              durableNames_.erase(leaf);
            }
          }
        waiting_.clear();
      } else {
        durable_[fd->second.inode] = data_[fd->second.inode];
      }
    } else if (name == "close") {
      fds_.erase(fdOf(args[0]));
    } else if (name == "rename" || name == "renameat" || name == "renameat2") {
      bool at = name != "rename";
      std::optional<std::string> from = inDir(at ? pathAt(args[0], args[1]) : unquote(args[0]));
      std::optional<std::string> to = inDir(at ? pathAt(args[2], args[3]) : unquote(args[1]));
      if (!from || !to || !names_.count(*from)) return false;
      int inode = names_[*from];
      names_.erase(*from);
      names_[*to] = inode;
      waiting_.push_back({{*to, inode}, {*from, 0}});
    } else if (name == "link" || name == "linkat") {
      bool at = name == "linkat";
      std::optional<std::string> from = inDir(at ? pathAt(args[0], args[1]) : unquote(args[0]));
      std::optional<std::string> to = inDir(at ? pathAt(args[2], args[3]) : unquote(args[1]));
      if (!from || !to || !names_.count(*from)) return false;
      names_[*to] = names_[*from];
      waiting_.push_back({{*to, names_[*from]}});
    } else if (name == "unlink" || name == "unlinkat") {
      std::optional<std::string> leaf =
          inDir(name == "unlinkat" ? pathAt(args[0], args[1]) : unquote(args[0]));
      if (!leaf || !names_.count(*leaf)) return true;
      names_.erase(*leaf);
      waiting_.push_back({{*leaf, 0}});
    }
    return true;
  }

  // The call marker this line sets (access(dir + "@n")), or 0.
  int marker(const std::string& line) const {
    if (line.find(" access(") == std::string::npos) return 0;
    std::string path = unquote(split(line.substr(line.find('(') + 1))[0]);
    std::optional<std::string> leaf = inDir(path);
    return leaf && (*leaf)[0] == '@' ? std::atoi(leaf->c_str() + 1) : 0;
  }

  // Every state a power loss now may leave, as in FakePlatform::crashImages.
  std::vector<Files> states() {
    std::vector<Files> out;
    std::map<std::string, int> names = durableNames_;
    for (size_t kept = 0; kept <= waiting_.size(); ++kept) {
      if (kept > 0)
        for (const auto& [leaf, inode] : waiting_[kept - 1]) {
          if (inode) {
            names[leaf] = inode;
          } else {
            names.erase(leaf);
          }
        }
      for (int contents = 0; contents < 3; ++contents) {
        Files files;
        for (const auto& [leaf, inode] : names) {
          const std::string& durable = durable_[inode];
          std::string now = contents == 0 ? durable : data_[inode];
          bool shortened =
              now.size() < durable.size() && durable.compare(0, now.size(), now) == 0;
          if (contents == 2 && now != durable && !shortened) {
            bool appended = now.size() > durable.size() && now.compare(0, durable.size(), durable) == 0;
            now = appended ? now.substr(0, durable.size() + (now.size() - durable.size()) / 2)
                           : now.substr(0, now.size() / 2);
          }
          files[leaf] = now;
        }
        out.push_back(files);
      }
    }
    return out;
  }

 private:
  using Change = std::vector<std::pair<std::string, int>>;
  struct Open {
    int inode;
    bool directory;
    bool append;
    int64_t offset;
  };

  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    int depth = 0;
    bool quoted = false;
    std::string part;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') quoted = !quoted;
      if (!quoted && (c == '[' || c == '{' || c == '<')) ++depth;
      if (!quoted && (c == ']' || c == '}' || c == '>')) --depth;
      if (!quoted && depth == 0 && c == ',' && i + 1 < text.size() && text[i + 1] == ' ') {
        parts.push_back(part);
        part.clear();
        ++i;
        continue;
      }
      part += c;
    }
    parts.push_back(part);
    return parts;
  }
  // The bytes of a quoted argument in -xx form ("\x41\x42"), or of a <...> annotation.
  static std::string unquote(const std::string& arg) {
    std::string bytes;
    size_t at = arg.find("\\x");
    // The escapes of one quoted text or annotation follow each other up to its end.
    while (at != std::string::npos && at + 4 <= arg.size() && arg.compare(at, 2, "\\x") == 0) {
      bytes += static_cast<char>(std::strtol(arg.substr(at + 2, 2).c_str(), nullptr, 16));
      at += 4;
    }
    return bytes;
  }
  static std::string annotation(const std::string& arg) {
    size_t open = arg.find('<');
    return open == std::string::npos ? "" : unquote(arg.substr(open));
  }
  std::optional<std::string> inDir(const std::string& path) const {
    if (path.size() <= dir_.size() || path.compare(0, dir_.size(), dir_) != 0) return std::nullopt;
    std::string leaf = path.substr(dir_.size());
    if (leaf.find('/') != std::string::npos) return std::nullopt;
    return leaf;
  }
  void writeTo(int fd, const std::string& bytes, std::optional<int64_t> at) {
    auto it = fds_.find(fd);
    if (it == fds_.end() || it->second.directory) return;
    std::string& data = data_[it->second.inode];
    size_t pos = at ? static_cast<size_t>(*at)
                    : it->second.append ? data.size() : static_cast<size_t>(it->second.offset);
    if (data.size() < pos + bytes.size()) data.resize(pos + bytes.size());
    data.replace(pos, bytes.size(), bytes);
    if (!at) it->second.offset = static_cast<int64_t>(pos + bytes.size());
  }

  std::string dir_;
  int next_ = 1;
  std::map<std::string, int> names_, durableNames_;
  std::map<int, std::string> data_, durable_;
  std::vector<Change> waiting_;
  std::map<int, Open> fds_;
};

// The scenario's files of a state, by their bare names.
std::map<std::string, std::string> scenarioFiles(const std::map<std::string, std::string>& files,
                                                 const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const char* name : kScenarioFiles) {
    auto it = files.find(prefix + name);
    if (it != files.end()) out[name] = it->second;
  }
  return out;
}

std::string describe(const std::map<std::string, std::string>& files) {
  std::string text = "{";
  for (const auto& [name, contents] : files) {
    std::string shown;
    for (char c : contents) shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    text += " " + name + "=\"" + shown + "\"";
  }
  return text + " }";
}

// The real POSIX layer against the fake's posix rules: the scenario runs on the real platform
// under strace, its system calls replayed on TracedDisk; whatever a power loss during or after
// one of its platform calls may leave on Linux must be a state the fake also shows for that
// call, or the power-loss tables would pass on promises the real layer does not keep (a
// missing fsync of the directory, of the work file, of a copied backup). Once with hard links
// and once with link(2) refused (a file system without them: the backup is copied).
TEST(PosixDurability, LayerKeepsTheFakesPromises) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) {
    if (const char* strict = std::getenv("TARVINO_STRICT"); strict && std::string(strict) == "1")
      FAIL() << "strace is missing";
    GTEST_SKIP() << "strace is missing";
  }
  for (bool linksRefused : {false, true}) {
    SCOPED_TRACE(linksRefused ? "link(2) refused" : "with hard links");
    char pattern[] = "/tmp/tarvino-durability-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = std::string(pattern) + "/";
    std::map<std::string, std::string> start;
    for (const auto& [name, contents] : kScenarioStart) {
      start[name] = contents;
      int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, contents, std::strlen(contents)), static_cast<ssize_t>(std::strlen(contents)));
      ::close(fd);
    }
    ::sync();
    const std::string trace = dir + "@trace";
    std::string command =
        "strace -f -qq -xx -y -s 65536 -o '" + trace +
        "' -e trace=open,openat,creat,write,writev,pwrite64,ftruncate,fsync,fdatasync,close,"
        "rename,renameat,renameat2,link,linkat,unlink,unlinkat,access " +
        (linksRefused ? "-e inject=link,linkat:error=EPERM " : "") + "'" +
        TARVINO_DURABILITY_SCENARIO + "' '" + dir + "'";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;

    // The states each call of the real run may leave: from the end of the call before to its
    // own end, after every system call in it. calls[n] is call n + 1; the last one holds what
    // follows the last call.
    TracedDisk disk(dir, start);
    std::vector<std::vector<std::map<std::string, std::string>>> real(1);
    auto lookReal = [&] {
      for (const auto& state : disk.states()) real.back().push_back(scenarioFiles(state, ""));
    };
    lookReal();
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
      if (int call = disk.marker(line)) {
        ASSERT_EQ(call, static_cast<int>(real.size())) << line;
        lookReal();
        real.emplace_back();
        lookReal();
        continue;
      }
      ASSERT_TRUE(disk.apply(line)) << line;
      lookReal();
    }

    // The same calls on the fake.
    FakePlatform fake;
    for (const auto& [name, contents] : start) fake.files[std::string("C:\\T\\") + name] = contents;
    std::vector<std::vector<std::map<std::string, std::string>>> promised(1);
    auto look = [&] {
      for (const CrashImage& image : fake.crashImages())
        promised.back().push_back(scenarioFiles(image.files, "C:\\T\\"));
    };
    look();
    fake.afterCall = [&](const std::string&) { look(); };
    ASSERT_EQ(runDurabilityScenario(fake, "C:\\T\\", [&](int) {
                look();
                promised.emplace_back();
                look();
              }),
              0);
    ASSERT_EQ(real.size(), promised.size()) << "calls seen in the trace";
    std::vector<std::string> drift;
    for (size_t call = 0; call < real.size(); ++call) {
      const auto& allowed = promised[call];
      for (const auto& state : real[call]) {
        std::string text = "during or after call " + std::to_string(call + 1) +
                           " a power loss may leave " + describe(state);
        if (std::find(allowed.begin(), allowed.end(), state) == allowed.end() &&
            std::find(drift.begin(), drift.end(), text) == drift.end())
          drift.push_back(text);
      }
    }
    std::string shown;
    for (size_t i = 0; i < drift.size() && i < 5; ++i) shown += drift[i] + "\n";
    EXPECT_TRUE(drift.empty()) << drift.size() << " states the fake does not show, e.g.\n"
                               << shown << "(the trace is " << trace << ")";
    if (drift.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    FakeAndReal, PlatformContract,
    ::testing::Values(Subject{"Fake", [] { return std::make_unique<FakePlatform>(); }},
                      Subject{"Posix",
                              [] {
                                static char name[] = "tarvino_tests";
                                static char* argv[] = {name, nullptr};
                                return std::make_unique<PosixPlatform>(1, argv);
                              }}),
    [](const ::testing::TestParamInfo<Subject>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvino
