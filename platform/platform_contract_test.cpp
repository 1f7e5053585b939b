// The same file cases against the fake platform and the real one in a temporary directory, so
// that the fake the unit tests rely on cannot drift from the system's behaviour.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
