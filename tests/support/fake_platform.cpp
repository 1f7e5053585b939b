#include "tests/support/fake_platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include "platform/error_numbers.h"

namespace tarvino {

namespace {

// The name of a file as the fake keeps it: upper case, with "." and ".." components resolved
// as the systems resolve them when they look a path up.
std::string key(const Path& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    bool ordinary = !parts.empty() && !parts.back().empty() && parts.back() != ".." &&
                    parts.back().back() != ':';
    if (part == ".." && ordinary) {
      parts.pop_back();
    } else if (part != "." || path == ".") {
      parts.push_back(part);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string k;
  for (size_t i = 0; i < parts.size(); ++i) k += (i ? "\\" : "") + parts[i];
  if (!path.empty() && path.back() == '\\' && (k.empty() || k.back() != '\\')) k += '\\';
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

// The directory part of a key, without its last separator.
std::string parentOf(const std::string& k) {
  size_t cut = k.rfind('\\');
  return cut == std::string::npos ? std::string() : k.substr(0, cut);
}

class FakeMapping : public FileMapping {
 public:
  FakeMapping(std::string data) : data_(std::move(data)) {}
  const char* data() const override { return data_.data(); }
  size_t size() const override { return data_.size(); }

 private:
  std::string data_;  // a copy: the test may change the file meanwhile
};

class FakeFile : public File {
 public:
  FakeFile(FakePlatform& sys, std::string& data, bool writable)
      : sys_(sys), data_(data), writable_(writable) {}
  FileResult read(void* buffer, size_t count, size_t* got) override {
    size_t n = pos_ >= data_.size() ? 0 : std::min(count, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    *got = n;
    return {};
  }
  FileResult write(const void* data, size_t count, size_t* written) override {
    if (!writable_) return {kErrNotOpenForOutput};
    size_t n = count;
    if (sys_.diskFullAfter >= 0)
      n = static_cast<size_t>(
          std::clamp<int64_t>(sys_.diskFullAfter - sys_.written, 0, static_cast<int64_t>(count)));
    if (pos_ > data_.size()) data_.resize(pos_);
    data_.replace(pos_, std::min(n, data_.size() - pos_), static_cast<const char*>(data), n);
    pos_ += n;
    sys_.written += static_cast<int64_t>(n);
    *written = n;
    return {};
  }
  FileResult seek(int64_t position) override {
    pos_ = static_cast<size_t>(position);
    return {};
  }
  int64_t position() override { return static_cast<int64_t>(pos_); }
  int64_t size() override { return static_cast<int64_t>(data_.size()); }
  FileResult sync() override { return {}; }
  FileResult truncate(int64_t size) override {
    if (!writable_) return {kErrNotOpenForOutput};
    data_.resize(static_cast<size_t>(size));
    return {};
  }
  FileResult close() override { return {}; }
  FileResult map(int64_t offset, size_t length, std::unique_ptr<FileMapping>* out) override {
    if (!sys_.mappable || writable_ || length == 0) return {kMappingUnsupported};
    *out = std::make_unique<FakeMapping>(data_.substr(static_cast<size_t>(offset), length));
    return {};
  }
  void append() { pos_ = data_.size(); }

 private:
  FakePlatform& sys_;
  std::string& data_;
  bool writable_;
  size_t pos_ = 0;
};

}  // namespace

FakePlatform::FakePlatform()
    : build_{"Test", "TestOS", '\\', false, LocationNotation::address32, 32} {
  // TARVINO_FAKE_THREADS=N: the whole suite once more with mapped files and N threads.
  if (const char* threads = std::getenv("TARVINO_FAKE_THREADS")) {
    mappable = true;
    processors = static_cast<unsigned>(std::max(1, std::atoi(threads)));
  }
}

void FakePlatform::runParallel(unsigned count, const std::function<void(unsigned)>& task) {
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back(task, i);
  if (count > 0) task(0);
  for (std::thread& t : threads) t.join();
}

FileResult FakePlatform::openRead(const Path& path, std::unique_ptr<File>* out) {
  accessLog.push_back("open R " + path);
  if (failOpen.count(key(path))) return {kErrAccessDenied};
  auto it = files.find(key(path));
  if (it == files.end()) return {kErrFileNotFound};
  *out = std::make_unique<FakeFile>(*this, it->second, false);
  return {};
}

FileResult FakePlatform::openWrite(const Path& path, WriteMode mode, std::unique_ptr<File>* out) {
  accessLog.push_back(std::string(mode == WriteMode::append ? "open A " : "open W ") + path);
  if (failOpen.count(key(path))) return {kErrAccessDenied};
  std::string& data = files[key(path)];
  if (mode == WriteMode::create) data.clear();
  auto file = std::make_unique<FakeFile>(*this, data, true);
  if (mode == WriteMode::append) file->append();
  *out = std::move(file);
  return {};
}

bool FakePlatform::fileExists(const Path& path) { return files.count(key(path)) > 0; }

bool FakePlatform::directoryExists(const Path& path) {
  std::string k = key(path);
  if (!k.empty() && k.back() == '\\') k.pop_back();
  return directories.count(k) > 0;
}

FileResult FakePlatform::removeFile(const Path& path) {
  accessLog.push_back("remove " + path);
  modes.erase(key(path));
  return files.erase(key(path)) ? FileResult{} : FileResult{kErrFileNotFound};
}

FileResult FakePlatform::renameFile(const Path& from, const Path& to) {
  accessLog.push_back("rename " + from + " " + to);
  if (failRename) return {kErrAccessDenied};
  auto it = files.find(key(from));
  if (it == files.end()) return {kErrFileNotFound};
  files[key(to)] = it->second;
  files.erase(key(from));
  modes.erase(key(to));
  if (modes.count(key(from))) modes[key(to)] = modes[key(from)];
  modes.erase(key(from));
  return {};
}

FileResult FakePlatform::replaceFile(const Path& work, const Path& target, const Path* backup) {
  accessLog.push_back("replace " + work + " " + target);
  if (failRename) return {kErrAccessDenied};
  if (!files.count(key(work))) return {kErrFileNotFound};
  if (backup) {
    if (files.count(key(target))) {
      files[key(*backup)] = files[key(target)];
      modes[key(*backup)] = modeOf(target);
    }
  }
  files[key(target)] = files[key(work)];
  files.erase(key(work));
  modes[key(target)] = modeOf(work);
  modes.erase(key(work));
  return {};
}

FileResult FakePlatform::changeDirectory(const Path& path) {
  return directoryExists(path) ? FileResult{} : FileResult{kErrPathNotFound};
}

namespace {

class FakeLock : public FileLock {
 public:
  FakeLock(std::set<std::string>& held, std::string identity)
      : held_(held), identity_(std::move(identity)) {
    held_.insert(identity_);
  }
  ~FakeLock() override { held_.erase(identity_); }

 private:
  std::set<std::string>& held_;
  std::string identity_;
};

}  // namespace

// A directory is there when it is registered, holds a file or a registered directory, or is
// a drive or the current directory.
bool FakePlatform::directoryPresent(const std::string& k) const {
  if (k.empty() || (k.size() == 2 && k[1] == ':') || directories.count(k)) return true;
  for (const auto& entry : files)
    if (entry.first.rfind(k + "\\", 0) == 0) return true;
  for (const std::string& dir : directories)
    if (dir.rfind(k + "\\", 0) == 0) return true;
  return false;
}

FileResult FakePlatform::lockFile(const Path& path, std::unique_ptr<FileLock>* out) {
  accessLog.push_back("lock " + path);
  std::string id = fileIdentity(path);
  if (!files.count(id) && !directoryPresent(id)) return {kErrFileNotFound};
  if (locked.count(id) || lockedElsewhere.count(id)) return {kErrShareViolation};
  *out = std::make_unique<FakeLock>(locked, id);
  return {};
}

std::string FakePlatform::fileIdentity(const Path& path) {
  std::string k = key(path);
  if (k.size() > 1 && k.back() == '\\') k.pop_back();
  // A name that is not there has an identity only in a directory that is.
  if (!files.count(k) && !directoryPresent(k) && !directoryPresent(parentOf(k))) return {};
  return k;
}

FileResult FakePlatform::openWriteLike(const Path& path, WriteMode mode, const Path& like,
                                       std::unique_ptr<File>* out) {
  bool created = !files.count(key(path));
  if (created && !directoryPresent(parentOf(key(path)))) return {kErrPathNotFound};
  FileResult result = openWrite(path, mode, out);
  if (result.ok() && created && files.count(key(like))) modes[key(path)] = modeOf(like);
  return result;
}

FileResult FakePlatform::mayWrite(const Path& path) {
  if (!files.count(key(path))) return {kErrFileNotFound};
  return (modeOf(path) & 0222) ? FileResult{} : FileResult{kErrAccessDenied};
}

int FakePlatform::modeOf(const Path& path) const {
  auto it = modes.find(key(path));
  return it == modes.end() ? 0644 : it->second;
}

void FakePlatform::setMode(const Path& path, int mode) { modes[key(path)] = mode; }

int FakePlatform::pollKey(int waitMilliseconds) {
  if (!keys.empty()) {
    int k = keys.front();
    keys.erase(keys.begin());
    return k;
  }
  monotonic += waitMilliseconds;
  return -1;
}

std::string FakePlatform::environment(const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

void FakePlatform::exitProcess(int code) {
  if (handler_) {
    auto handler = std::move(handler_);
    handler_ = nullptr;
    handler();
  }
  throw ProcessExit{pending_ ? 0 : code};
}

}  // namespace tarvino
