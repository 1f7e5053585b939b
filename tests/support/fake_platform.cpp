#include "tests/support/fake_platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "platform/error_numbers.h"
#include "platform/thread_support.h"

namespace tarvino {

namespace {

// The name of a file as the fake keeps it: upper case, with "." and ".." components resolved
// as the systems resolve them when they look a path up.
std::string key(const Path& path) {
  // Splits at the backslashes and joins again, so that different spellings of a path give one map
  // key: "c:\t\.\x\..\a" becomes the parts "c:", "t", "a" and then "C:\T\A".
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    // Only a real component can be taken back by "..": an empty part, a drive such as "C:" or an
    // earlier ".." stays, and the new ".." is added behind it.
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
  // The cast matters for bytes above 127: toupper() is undefined for negative values, which a
  // signed char would give.
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

// The directory part of a key, without its last separator.
std::string parentOf(const std::string& k) {
  // "C:\T\A" gives "C:\T"; a bare name gives the empty string, which directoryPresent() takes as
  // the current directory.
  size_t cut = k.rfind('\\');
  return cut == std::string::npos ? std::string() : k.substr(0, cut);
}

// Unlike parentOf() it takes both separators. makeDurable() compares its result to decide which
// name changes belong to a directory, so both sides must come from this function.
std::string directoryOf(const std::string& name) {
  size_t slash = name.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

class FakeMapping : public FileMapping {
 public:
  FakeMapping(std::string data) : data_(std::move(data)) {}
  const char* data() const override { return data_.data(); }
  size_t size() const override { return data_.size(); }

 private:
  std::string data_;  // a copy: the test may change the file meanwhile
};

}  // namespace

// An open file: its inode, so that it follows renames and outlives the removal of its name,
// as a POSIX file descriptor does.
class FakeFile : public File {
 public:
  FakeFile(FakePlatform& sys, int inode, std::string name, bool writable)
      : sys_(sys), inode_(inode), name_(std::move(name)), writable_(writable) {}
  // openWriteLike created the file: its first sync makes its name durable on posix.
  void created() { created_ = true; }
  // A position at or past the end is not an error: the call succeeds with *got = 0.
  FileResult read(void* buffer, size_t count, size_t* got) override {
    std::lock_guard<std::recursive_mutex> hold(sys_.lock_);
    sys_.adopt();
    const std::string& data = *sys_.contentsOf(inode_);
    size_t n = pos_ >= data.size() ? 0 : std::min(count, data.size() - pos_);
    std::memcpy(buffer, data.data() + pos_, n);
    pos_ += n;
    *got = n;
    return {};
  }
  FileResult write(const void* data, size_t count, size_t* written) override {
    if (!writable_) return {kErrNotOpenForOutput};
    std::lock_guard<std::recursive_mutex> hold(sys_.lock_);
    sys_.adopt();
    size_t n = count;
    // diskFullAfter limits the bytes written over all files together; a negative value means no
    // limit. With a limit of 10, 8 bytes already written and 5 asked for, 2 are stored and the
    // call still succeeds, so the caller has to compare *written with its count.
    if (sys_.diskFullAfter >= 0)
      n = static_cast<size_t>(
          std::clamp<int64_t>(sys_.diskFullAfter - sys_.written, 0, static_cast<int64_t>(count)));
    std::string& contents = *sys_.contentsOf(inode_);
    // A write after a seek beyond the end fills the gap with zero bytes, as on a real file system.
    if (pos_ > contents.size()) contents.resize(pos_);
    // Overwrites what is there and lets the rest grow the file: 5 bytes at position 8 of a 10-byte
    // file replace 2 and leave 13.
    contents.replace(pos_, std::min(n, contents.size() - pos_), static_cast<const char*>(data), n);
    pos_ += n;
    sys_.written += static_cast<int64_t>(n);
    *written = n;
    sys_.called("write " + name_ + " " + std::to_string(n));
    return {};
  }
  FileResult seek(int64_t position) override {
    pos_ = static_cast<size_t>(position);
    return {};
  }
  int64_t position() override { return static_cast<int64_t>(pos_); }
  int64_t size() override {
    std::lock_guard<std::recursive_mutex> hold(sys_.lock_);
    sys_.adopt();
    return static_cast<int64_t>(sys_.contentsOf(inode_)->size());
  }
  // Reserving room changes nothing that a reader or a power loss could see.
  void reserve(int64_t bytes) override {
    if (!writable_) return;
    std::lock_guard<std::recursive_mutex> hold(sys_.lock_);
    sys_.called("reserve " + name_ + " " + std::to_string(bytes));
  }
  // A flush in the background makes nothing durable that the power loss model would not
  // already keep or lose: until a sync() has returned, the written bytes are as unsafe as
  // any unsynced write (crash images lose them, keep them or tear them).
  void syncBehind() override {
    if (!writable_) return;
    std::lock_guard<std::recursive_mutex> hold(sys_.lock_);
    sys_.called("sync-behind " + name_);
  }
  FileResult sync() override {
    std::lock_guard<std::recursive_mutex> hold(sys_.lock_);
    sys_.adopt();
    // Durable contents belong to the inode, not the name, so a file synced under its work name
    // keeps its durable bytes through a later rename.
    sys_.durableData_[inode_] = sys_.currentOf(inode_);
    if (created_ && sys_.durability == DurabilityRules::posix) {
      // Takes along the other waiting name changes of the same directory too, as makeDurable()
      // works by directory. The flag is cleared below, so later syncs cover the contents only.
      const std::string directory = directoryOf(name_);
      sys_.makeDurable(&directory);
    }
    created_ = false;
    sys_.called("sync " + name_);
    return {};
  }
  FileResult truncate(int64_t size) override {
    if (!writable_) return {kErrNotOpenForOutput};
    std::lock_guard<std::recursive_mutex> hold(sys_.lock_);
    sys_.adopt();
    // The durable copy keeps its old length until the next sync(); imageAfter() treats such a pure
    // shortening specially.
    sys_.contentsOf(inode_)->resize(static_cast<size_t>(size));
    sys_.called("truncate " + name_ + " " + std::to_string(size));
    return {};
  }
  FileResult close() override {
    // A second close succeeds without a second report to the hook. Closing makes nothing durable:
    // without a sync() before it, a crash image can still lose the bytes.
    if (closed_) return {};
    closed_ = true;
    if (writable_) {
      std::lock_guard<std::recursive_mutex> hold(sys_.lock_);
      sys_.called("close " + name_);
    }
    return {};
  }
  FileResult map(int64_t offset, size_t length, std::unique_ptr<FileMapping>* out,
                 bool populated) override {
    (void)populated;
    // Only files opened for reading can be mapped, and only when the test switched mapping on. An
    // empty range is refused as well.
    if (!sys_.mappable || writable_ || length == 0) return {kMappingUnsupported};
    std::lock_guard<std::recursive_mutex> hold(sys_.lock_);
    sys_.adopt();
    *out = std::make_unique<FakeMapping>(
        sys_.contentsOf(inode_)->substr(static_cast<size_t>(offset), length));
    return {};
  }
  // Sets the position once, at opening; later writes follow pos_ and do not look for the end
  // again.
  void append() { pos_ = sys_.contentsOf(inode_)->size(); }

 private:
  // A reference, so the platform must outlive the files it opened.
  FakePlatform& sys_;
  int inode_;
  // The key at opening time. It is not updated by a rename, so the reports to the hook go on using
  // the old name.
  std::string name_;
  bool writable_;
  bool created_ = false;
  bool closed_ = false;
  size_t pos_ = 0;
};

FakePlatform::FakePlatform()
    : build_{"Test", "TestOS", '\\', false, LocationNotation::address32, 32} {
  // TARVINO_FAKE_THREADS=N: the whole suite once more with mapped files and N threads.
  if (const char* threads = std::getenv("TARVINO_FAKE_THREADS")) {
    mappable = true;
    // Text that is not a number gives 0 from atoi() and so one processor.
    processors = static_cast<unsigned>(std::max(1, std::atoi(threads)));
  }
}

std::unique_ptr<BackgroundTask> FakePlatform::startTask(std::function<void()> task) {
  return startThreadTask(std::move(task));
}

std::unique_ptr<Signal> FakePlatform::makeSignal() { return std::make_unique<ThreadSignal>(); }

// A task that ends the process (a break, a fatal error: ProcessExit here) does not leave the
// others running: they are joined first (a real process would end them at once), then the
// first task's exit goes on.
void FakePlatform::runParallel(unsigned count, const std::function<void(unsigned)>& task) {
  // One slot for each task: a thread writes only its own, so no lock is needed, and the joins come
  // before the slots are read.
  std::vector<std::exception_ptr> ended(count);
  auto run = [&](unsigned i) {
    try {
      task(i);
    } catch (...) {
      // An exception that left a std::thread's function would end the whole test program through
      // std::terminate.
      ended[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back(run, i);
  // Task 0 runs on the calling thread, so a count of 1 starts no thread.
  if (count > 0) run(0);
  for (std::thread& t : threads) t.join();
  // First means the lowest index, not the earliest in time: if tasks 1 and 3 both ended with an
  // exception, the one of task 1 goes on and the other is dropped.
  for (const std::exception_ptr& e : ended)
    if (e) std::rethrow_exception(e);
}

// Files a test put into `files` are durable; files it took out are gone for good.
void FakePlatform::adopt() {
  for (auto it = inodeOf_.begin(); it != inodeOf_.end();) {
    if (files.count(it->first)) {
      ++it;
      continue;
    }
    durableNames_.erase(it->first);
    it = inodeOf_.erase(it);
  }
  for (const auto& [name, contents] : files) {
    // A known name keeps its inode and its durable contents. New text that a test puts under it
    // therefore counts like an unsynced write until a sync() or settle().
    if (inodeOf_.count(name)) continue;
    int inode = nextInode_++;
    inodeOf_[name] = inode;
    durableNames_[name] = inode;
    durableData_[inode] = contents;
  }
}

// What the inode holds now: under its first current name, or kept aside once it has none.
std::string* FakePlatform::contentsOf(int inode) {
  for (const auto& [name, id] : inodeOf_)
    if (id == inode) {
      std::string* first = &files[name];
      // Further names of the same inode (a link) show the same bytes.
      for (const auto& [other, otherId] : inodeOf_)
        if (otherId == inode && other != name) files[other] = *first;
      return first;
    }
  // An inode not seen before gets an empty string here, which is how bindNew() starts a file with
  // no contents.
  return &unnamed_[inode];
}

std::string FakePlatform::currentOf(int inode) { return *contentsOf(inode); }

int FakePlatform::bindNew(const std::string& name) {
  int inode = nextInode_++;
  // Name and contents become durable separately. After creating a file and writing "abc" without a
  // sync, a crash image can lack the name, or show it with nothing, with "abc" or with the torn
  // "a".
  durableData_[inode] = "";
  NameChange change;
  bind(name, inode, &change);
  waiting_.push_back(change);
  return inode;
}

void FakePlatform::unbind(const std::string& name, NameChange* change) {
  auto it = inodeOf_.find(name);
  if (it == inodeOf_.end()) return;
  int inode = it->second;
  std::string contents = std::move(files[name]);
  files.erase(name);
  inodeOf_.erase(it);
  bool named = false;
  for (const auto& [other, id] : inodeOf_) named = named || id == inode;
  // With its last name gone, the contents move aside under the inode, so that open files still
  // reach them and bind() can give them a name again.
  if (!named) unnamed_[inode] = std::move(contents);
  // Inode 0 in a step stands for a removed name; makeDurable() and imageAfter() test for it, so no
  // file may have that number.
  change->push_back({name, 0});
}

void FakePlatform::bind(const std::string& name, int inode, NameChange* change) {
  // The old file's removal goes into the same change as the new binding. Changes are applied
  // whole, so no crash image shows the name missing in between.
  if (inodeOf_.count(name)) unbind(name, change);
  std::string contents = currentOf(inode);
  inodeOf_[name] = inode;
  files[name] = std::move(contents);
  unnamed_.erase(inode);
  change->push_back({name, inode});
}

// The waiting name changes (of one directory, or all) reach the disk, in their order.
void FakePlatform::makeDurable(const std::string* directory) {
  // One step in the directory is enough to carry the whole change over, so a rename between two
  // directories is never split. The changes left behind keep their order.
  std::vector<NameChange> still;
  for (const NameChange& change : waiting_) {
    bool touches = !directory;
    for (const auto& step : change) touches = touches || directoryOf(step.first) == *directory;
    if (!touches) {
      still.push_back(change);
      continue;
    }
    for (const auto& [name, inode] : change) {
      if (inode) {
        durableNames_[name] = inode;
      } else {
        durableNames_.erase(name);
      }
    }
  }
  waiting_ = std::move(still);
}

// Callers report after their change is complete and mostly while holding the lock. The lock is
// recursive so that a hook may call crashImages() from here.
void FakePlatform::called(const std::string& what) {
  if (afterCall) afterCall(what);
}

namespace {

const char* contentsWord(CrashContents contents) {
  return contents == CrashContents::lost   ? "contents lost"
         : contents == CrashContents::kept ? "contents kept"
                                           : "contents torn";
}

}  // namespace

CrashImage FakePlatform::imageAfter(CrashContents contents, size_t nameChangesKept) {
  CrashImage image;
  size_t kept = std::min(nameChangesKept, waiting_.size());
  image.how = std::string(contentsWord(contents)) + ", " + std::to_string(kept) + " of " +
              std::to_string(waiting_.size()) + " name changes";
  // Starts from the durable names and replays the oldest waiting changes on a copy, so the
  // platform's own state stays as it is. A later change never appears without those before it.
  std::map<std::string, int> names = durableNames_;
  for (size_t i = 0; i < kept; ++i) {
    for (const auto& [name, inode] : waiting_[i]) {
      if (inode) {
        names[name] = inode;
      } else {
        names.erase(name);
      }
    }
  }
  for (const auto& [name, inode] : names) {
    const std::string& durable = durableData_[inode];
    if (contents == CrashContents::lost) {
      image.files[name] = durable;
      continue;
    }
    std::string now = currentOf(inode);
    // A file only cut shorter shows its old or its new length, as one change of its size.
    bool shortened = now.size() < durable.size() && durable.compare(0, now.size(), now) == 0;
    if (contents == CrashContents::torn && now != durable && !shortened) {
      // Tearing keeps half of what is new. An append from "eins\r\n" to "eins\r\nzwei\r\n" keeps 6
      // + 6 / 2 = 9 bytes, "eins\r\nzwe"; rewritten contents of 9 bytes are cut to the first 4.
      bool appended = now.size() > durable.size() && now.compare(0, durable.size(), durable) == 0;
      now = appended ? now.substr(0, durable.size() + (now.size() - durable.size()) / 2)
                     : now.substr(0, now.size() / 2);
    }
    image.files[name] = std::move(now);
  }
  return image;
}

std::vector<CrashImage> FakePlatform::crashImages() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  adopt();
  std::vector<CrashImage> images;
  // Each possible number of kept name changes is combined with the three fates of the contents, so
  // 2 waiting changes give up to 9 images. Those with equal files are listed once, under the
  // description met first.
  for (size_t kept = 0; kept <= waiting_.size(); ++kept) {
    for (CrashContents contents : {CrashContents::lost, CrashContents::kept, CrashContents::torn}) {
      CrashImage image = imageAfter(contents, kept);
      bool seen = false;
      for (const CrashImage& other : images) seen = seen || other.files == image.files;
      if (!seen) images.push_back(std::move(image));
    }
  }
  return images;
}

void FakePlatform::crash(CrashContents contents, size_t nameChangesKept) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  adopt();
  // The image must be built before the tables it reads are cleared. adopt() then takes the
  // surviving files in as new, durable ones; since nextInode_ goes on counting, a file still open
  // from before cannot reach their bytes.
  files = imageAfter(contents, nameChangesKept).files;
  inodeOf_.clear();
  unnamed_.clear();
  durableNames_.clear();
  durableData_.clear();
  waiting_.clear();
  adopt();
}

void FakePlatform::settle() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  adopt();
  // Brings the disk level with the running view, contents as well as names. The waiting changes
  // are dropped because the copied name table already includes them.
  for (const auto& [name, inode] : inodeOf_) durableData_[inode] = files[name];
  durableNames_ = inodeOf_;
  waiting_.clear();
}

FileResult FakePlatform::openRead(const Path& path, std::unique_ptr<File>* out) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  adopt();
  // accessLog gets the path as the caller wrote it, while the hook's reports use the key.
  accessLog.push_back("open R " + path);
  if (failOpen.count(key(path))) return {kErrAccessDenied};
  auto it = inodeOf_.find(key(path));
  if (it == inodeOf_.end()) return {kErrFileNotFound};
  *out = std::make_unique<FakeFile>(*this, it->second, key(path), false);
  return {};
}

FileResult FakePlatform::openWrite(const Path& path, WriteMode mode, std::unique_ptr<File>* out) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  adopt();
  std::string k = key(path);
  accessLog.push_back(std::string(mode == WriteMode::append ? "open A " : "open W ") + path);
  if (failOpen.count(k)) {
    called("open failed " + k);
    return {kErrAccessDenied};
  }
  auto it = inodeOf_.find(k);
  int inode = it == inodeOf_.end() ? bindNew(k) : it->second;
  // Empties the existing inode instead of making a new one. Its durable contents stay, so a crash
  // before the next sync() can bring the old text back.
  if (mode == WriteMode::create) contentsOf(inode)->clear();
  auto file = std::make_unique<FakeFile>(*this, inode, k, true);
  if (mode == WriteMode::append) file->append();
  *out = std::move(file);
  called(std::string(mode == WriteMode::append ? "open A " : "open W ") + k);
  return {};
}

bool FakePlatform::fileExists(const Path& path) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return files.count(key(path)) > 0;
}

bool FakePlatform::directoryExists(const Path& path) {
  std::string k = key(path);
  if (!k.empty() && (k.back() == '\\' || k.back() == '/')) k.pop_back();
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return directories.count(k) > 0;
}

FileResult FakePlatform::removeFile(const Path& path) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  adopt();
  accessLog.push_back("remove " + path);
  if (!inodeOf_.count(key(path))) return {kErrFileNotFound};
  NameChange change;
  unbind(key(path), &change);
  waiting_.push_back(change);
  modes.erase(key(path));
  called("remove " + key(path));
  return {};
}

FileResult FakePlatform::renameFile(const Path& from, const Path& to) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  adopt();
  accessLog.push_back("rename " + from + " " + to);
  if (failRename) return {kErrAccessDenied};
  auto it = inodeOf_.find(key(from));
  if (it == inodeOf_.end()) return {kErrFileNotFound};
  int inode = it->second;
  // Both names go into one change, so a crash image shows the file under the old name or the new
  // one, not under both or neither.
  NameChange change;
  bind(key(to), inode, &change);
  unbind(key(from), &change);
  waiting_.push_back(change);
  // The permissions travel with the file. The target's old entry goes first, or it would stick to
  // a source that has only the default mode.
  modes.erase(key(to));
  if (modes.count(key(from))) modes[key(to)] = modes[key(from)];
  modes.erase(key(from));
  called("rename " + key(from) + " " + key(to));
  return {};
}

// Makes the names durable but not the contents: the caller must sync the work file first, or a
// crash image can show the target with contents that never reached the disk.
FileResult FakePlatform::replaceFile(const Path& work, const Path& target, const Path* backup) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  adopt();
  accessLog.push_back("replace " + work + " " + target);
  if (failRename) return {kErrAccessDenied};
  const std::string w = key(work), t = key(target);
  if (!inodeOf_.count(w)) return {kErrFileNotFound};
  // Each step as the build's layer takes it, with a possible power loss after each.
  auto step = [&](const std::string& what, const std::function<void(NameChange*)>& change) {
    NameChange c;
    change(&c);
    waiting_.push_back(c);
    called("replace: " + what);
  };
  // The backup keeps the permissions of the file it was.
  if (backup && inodeOf_.count(t)) modes[key(*backup)] = modeOf(target);
  if (durability == DurabilityRules::dos) {
    // The journal names the files before the first rename; the old file leaves its name for
    // the hold file (the backup, else TARVINO$.OLD) before the new one takes it.
    const std::string dir = directoryOf(t);
    const std::string prefix = dir.empty() ? dir : dir + "\\";
    const std::string hold = backup ? key(*backup) : prefix + "TARVINO$.OLD";
    const std::string journal = prefix + "TARVINO$.JRN";
    // A hold file left from earlier goes in a step of its own, so its removal is a separate point
    // for a power loss.
    if (inodeOf_.count(hold)) step("remove " + hold, [&](NameChange* c) { unbind(hold, c); });
    step("journal " + journal, [&](NameChange* c) {
      if (inodeOf_.count(journal)) unbind(journal, c);
      int inode = nextInode_++;
      bind(journal, inode, c);
      // Written after bind(), which fills the entry with the inode's still empty contents. With
      // the durable copy set too, an image that shows the journal's name shows its full text, and
      // as changes are kept in order, no image has the renames without the journal step before
      // them.
      files[journal] = "TARVINO$ JRN\r\nW=" + w + "\r\nT=" + t + "\r\nH=" + hold + "\r\n";
      durableData_[inode] = files[journal];  // committed before the renames
    });
    // Remembered now, because after the work file's rename the target name exists in either case.
    bool moved = inodeOf_.count(t) > 0;
    if (moved) step("rename " + t + " " + hold, [&](NameChange* c) {
      bind(hold, inodeOf_[t], c);
      unbind(t, c);
    });
    modes[t] = modeOf(work);
    modes.erase(w);
    step("rename " + w + " " + t, [&](NameChange* c) {
      bind(t, inodeOf_[w], c);
      unbind(w, c);
    });
    // Without a backup the hold file served only as a way back during the renames. The journal
    // goes last, after the files it names are in their final places.
    if (!backup && moved) step("remove " + hold, [&](NameChange* c) { unbind(hold, c); });
    step("remove " + journal, [&](NameChange* c) { unbind(journal, c); });
  } else {
    if (backup) {
      const std::string b = key(*backup);
      if (inodeOf_.count(b)) step("remove " + b, [&](NameChange* c) { unbind(b, c); });
      // A second name for the old file instead of a rename: the target name stays present
      // throughout and changes from the old inode to the new one in the single rename step below.
      if (inodeOf_.count(t))
        step("link " + t + " " + b, [&](NameChange* c) { bind(b, inodeOf_[t], c); });
    }
    modes[t] = modeOf(work);
    modes.erase(w);
    step("rename " + w + " " + t, [&](NameChange* c) {
      bind(t, inodeOf_[w], c);
      unbind(w, c);
    });
  }
  if (durability == DurabilityRules::posix) {
    const std::string directory = directoryOf(t);
    // Covers the changes touching the target's directory only; under the other rules the names of
    // all directories are flushed.
    makeDurable(&directory);
    called("replace: fsync directory " + directory);
  } else {
    makeDurable(nullptr);
    called(durability == DurabilityRules::win32 ? "replace: write-through" : "replace: disk reset");
  }
  return {};
}

FileResult FakePlatform::makeNameDurable(const Path& path) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  adopt();
  accessLog.push_back("name durable " + path);
  // Only the posix rules have a directory sync to model; otherwise the call succeeds and leaves
  // the waiting changes as they are.
  if (durability != DurabilityRules::posix) return {};
  const std::string directory = directoryOf(key(path));
  makeDurable(&directory);
  called("fsync directory " + directory);
  return {};
}

Path FakePlatform::fullPath(const Path& path) {
  if (currentDirectory.empty() || (path.size() >= 2 && path[1] == ':') ||
      (!path.empty() && path[0] == '\\'))
    return path;
  return currentDirectory + path;
}

// Only checks that the directory is registered; no current directory is kept, so relative paths
// are looked up as written.
FileResult FakePlatform::changeDirectory(const Path& path) {
  return directoryExists(path) ? FileResult{} : FileResult{kErrPathNotFound};
}

namespace {

// The lock lasts as long as the object: the destructor takes the identity out again. It holds a
// reference to the platform's set, so the platform must outlive it.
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
  // The added separator keeps "C:\T" from matching a file such as "C:\TX\A".
  for (const auto& entry : files)
    if (entry.first.rfind(k + "\\", 0) == 0) return true;
  for (const std::string& dir : directories)
    if (dir.rfind(k + "\\", 0) == 0) return true;
  return false;
}

FileResult FakePlatform::lockFile(const Path& path, std::unique_ptr<FileLock>* out) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  accessLog.push_back("lock " + path);
  // Locking by identity makes two spellings of one path, "c:\t\" and "C:\T", collide. A taken lock
  // fails at once with a share violation instead of waiting.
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
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Must be read before openWrite(), which makes the name exist.
  bool created = !files.count(key(path));
  if (created && !directoryPresent(parentOf(key(path)))) return {kErrPathNotFound};
  FileResult result = openWrite(path, mode, out);
  if (result.ok() && created && files.count(key(like))) {
    modes[key(path)] = modeOf(like);
    static_cast<FakeFile*>(out->get())->created();
  }
  return result;
}

FileResult FakePlatform::mayWrite(const Path& path) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!files.count(key(path))) return noteRefused(path, {kErrFileNotFound});
  return noteRefused(path, (modeOf(path) & 0222) ? FileResult{} : FileResult{kErrAccessDenied});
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
  // With no key queued, time is moved forward instead of slept through, so loops that wait for a
  // deadline on this clock end at once in real time.
  monotonic += waitMilliseconds;
  return -1;
}

std::string FakePlatform::environment(const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

void FakePlatform::endProcess(int code) { throw ProcessExit{code}; }

}  // namespace tarvino
