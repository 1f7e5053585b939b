// The same file cases against the fake platform and the real one in a temporary directory, so
// that the fake the unit tests rely on cannot drift from the system's behaviour.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "platform/posix/platform_posix.h"
#include "tests/support/fake_platform.h"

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
