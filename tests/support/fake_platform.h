// An in-memory system for unit tests: files with an access log, a settable clock, scripted
// key presses, captured console output, failure switches, and power loss.
//
// Names follow the Windows and DOS rule: letter case does not count, "." and ".." components
// are resolved, and a file's identity is its full name; a name that does not exist has one
// only in a directory that does (registered, or holding a file). Locks follow the systems' rule
// that a claim dies with its holder: a FileLock object releases its claim when destroyed, so a
// run that ends by a (thrown) process exit leaves none behind; a second claim of this process
// is refused as another's; `lockedElsewhere` stands for claims of another process.
// Permissions are one number per file (POSIX mode bits); a file without one counts as 0644;
// openWriteLike gives a file it creates the model's bits at once and refuses a directory that
// is not there. What is not modelled: symbolic links, owners and groups, sharing modes
// (hard links only as the backup step of replaceFile, below), and openWrite creates files also
// in directories that were never made.
//
// Power loss is modelled as a fault-injecting file system models it. Every file is an inode;
// besides what a program reads now (`files`), the fake keeps what the disk holds:
//  - per inode, its contents as of its last File::sync();
//  - the table of names as of the last moment the build's rules made name changes durable.
//    Name changes (a file created, removed or renamed, the steps of replaceFile) wait in their
//    order until then.
// The rules of the builds (`durability`), as their layers and the systems promise:
//  - posix: fsync makes a file's contents durable, not its name; only the first sync of a file
//    that openWriteLike created (after a model that exists) also fsyncs its directory, which
//    makes that directory's waiting name changes durable. replaceFile removes the old backup, links the
//    target as the backup, renames the work file over the target (one atomic step) and fsyncs
//    the directory, which makes the directory's waiting name changes durable (rename(2) and
//    fsync(2) as POSIX specifies them); makeNameDurable fsyncs the directory of its file.
//  - win32: FlushFileBuffers as fsync. replaceFile deletes the old backup, makes a hard link
//    and moves with MOVEFILE_WRITE_THROUGH, which returns once the move is on the disk; NTFS
//    logs name changes in order, so every earlier one is durable with it. makeNameDurable
//    does nothing.
//  - dos: a commit (INT 21h AH=68h) as fsync. replaceFile takes the DOS layer's steps: the old
//    hold file (the backup, else TARVINO$.OLD) goes, the journal TARVINO$.JRN (committed)
//    names the files, the target becomes the hold file, the work file the target, without a
//    backup the hold file goes, then the journal; a disk reset (AH=0Dh) writes every buffer
//    out. Between the two renames no file has the target's name (the next run's
//    recoverReplace, which the fake does not model, puts it back). makeNameDurable does
//    nothing.
// After a power loss the disk shows the durable names plus any prefix of the waiting name
// changes (journals commit in order), and every file shows its durable contents ("lost"), its
// current contents ("kept"), or its durable contents with half of what was written since
// ("torn": an append cut short, a rewritten file cut at half; a file only cut shorter shows
// its old or its new length).
// Not modelled: directories the program would create or remove (tests set `directories`), a
// name made durable by an fsync of the file alone (ext4 does it, POSIX does not promise it;
// FlushFileBuffers and a DOS commit are not counted on for names either),
// writes that reach the disk out of order within a file beyond "torn", sizes and dates, and
// errors of sync itself.
// A mapping (with `mappable`) is a copy of the file when it is made: it has no pages, so
// mapping them at once or by populate() changes nothing, and a file shortened under it is not
// seen (the real layers' tests cover that). There is no current directory but the one a test
// may set for fullPath (`currentDirectory`, which takes out no "." or ".."); the console is
// as wide as `columns` says. The free memory is the figure a test sets
// (`freeMemoryFigures` one per measurement first, then `freeMemory`), not what allocations
// took.
// Threads are real (runParallel and startTask run std::threads). A task that ends the process
// (ProcessExit, thrown here where a real layer calls _exit) does not leave its siblings
// running: runParallel joins them all before the exit goes on, where a real process would
// end them at once (so a sibling here may still run to its end).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tarvino {

// Thrown where the fake's process ends (exitProcess), so a test can watch a run end.
struct ProcessExit {
  int code;
};

enum class DurabilityRules { posix, win32, dos };
enum class CrashContents { lost, kept, torn };

// The files as a power loss at one moment may leave them.
struct CrashImage {
  std::string how;  // e.g. "contents lost, 1 of 3 name changes"
  std::map<std::string, std::string> files;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();
  const BuildInfo& build() const override { return build_; }
  FileResult openRead(const Path& path, std::unique_ptr<File>* out) override;
  FileResult openWrite(const Path& path, WriteMode mode, std::unique_ptr<File>* out) override;
  bool fileExists(const Path& path) override;
  bool directoryExists(const Path& path) override;
  FileResult removeFile(const Path& path) override;
  FileResult renameFile(const Path& from, const Path& to) override;
  FileResult replaceFile(const Path& work, const Path& target, const Path* backup) override;
  FileResult makeNameDurable(const Path& path) override;
  FileResult changeDirectory(const Path& path) override;
  // With `currentDirectory` set, a path without a drive or a leading "\" is taken from it.
  Path fullPath(const Path& path) override;
  int consoleColumns() override { return columns; }
  FileResult lockFile(const Path& path, std::unique_ptr<FileLock>* out) override;
  std::string fileIdentity(const Path& path) override;
  FileResult openWriteLike(const Path& path, WriteMode mode, const Path& like,
                           std::unique_ptr<File>* out) override;
  FileResult mayWrite(const Path& path) override;
  int modeOf(const Path& path) const;  // the permission bits of a file (0644 when not set)
  void setMode(const Path& path, int mode);
  LocalTime now() override { return clock; }
  int64_t monotonicMilliseconds() override { return monotonic; }
  void writeConsole(std::string_view text) override { console += text; }
  void clearScreen() override { console += "<CLS>"; }
  void setKeyWait(bool) override {}
  int pollKey(int waitMilliseconds) override;
  void flushKeys() override {}
  void idleSlice() override {
    ++idleCalls;
    monotonic += idleMilliseconds;
  }
  void setBuild(const BuildInfo& build) { build_ = build; }
  std::vector<std::string> arguments() override { return args; }
  Path ownPath() override { return programPath; }
  std::string environment(const std::string& name) override;
  int64_t largestFreeBlock() override {
    if (freeMemoryFigures.empty()) return freeMemory;
    const int64_t figure = freeMemoryFigures.front();
    freeMemoryFigures.erase(freeMemoryFigures.begin());
    return figure;
  }
  uint32_t threadId() override { return 1; }
  size_t mappingWindow() override { return mappable ? size_t{1} << 30 : 0; }
  unsigned processorCount() override { return processors; }
  void runParallel(unsigned count, const std::function<void(unsigned)>& task) override;
  std::unique_ptr<BackgroundTask> startTask(std::function<void()> task) override;
  std::unique_ptr<Signal> makeSignal() override;
  void setBreakHandler(std::function<void()> handler) override {
    breakHandler_ = std::move(handler);
  }
  // The user breaks the run off now: the break handler runs, then the process ends
  // (ProcessExit with 130, the code a shell shows for a program ended by SIGINT).
  [[noreturn]] void breakRun() {
    std::function<void()> run = std::move(breakHandler_);
    breakHandler_ = nullptr;
    if (run) run();
    throw ProcessExit{130};
  }
  [[noreturn]] void abortProcess(int code) override { throw ProcessExit{code}; }

  // Power loss. Every state the files may be found in if the power went now.
  std::vector<CrashImage> crashImages();
  // The power goes now: `files` becomes one of crashImages(), and what it holds is durable.
  void crash(CrashContents contents = CrashContents::lost, size_t nameChangesKept = 0);
  // Everything as it is now is on the disk (files a test put in count as durable anyway).
  void settle();

  // State a test sets and reads. `files` maps the upper-cased path to what a program reads.
  std::map<std::string, std::string> files;
  std::set<std::string> directories;
  std::vector<std::string> accessLog;  // "open R path", "rename a b", ...
  std::string console;
  LocalTime clock{2026, 12, 22, 10, 0, 0, 0};
  int64_t monotonic = 0;
  std::vector<int> keys;  // key presses, delivered at once
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  Path programPath = "C:\\TARVINO\\TARVINO.EXE";
  Path currentDirectory;  // e.g. "C:\\XP\\"; empty: fullPath gives paths unchanged
  int columns = 80;       // of the console
  int64_t freeMemory = 1 << 30;
  // Figures the free memory is measured as first, one per measurement, before freeMemory.
  std::vector<int64_t> freeMemoryFigures;
  bool mappable = false;   // files opened for reading can be mapped
  unsigned processors = 1;
  int idleCalls = 0;
  int64_t idleMilliseconds = 10;  // time that one idleSlice lets pass
  std::set<std::string> locked;          // identities claimed by live FileLock objects
  std::set<std::string> lockedElsewhere;  // identities claimed by another process
  std::map<std::string, int> modes;      // permission bits by upper-cased name
  DurabilityRules durability = DurabilityRules::posix;
  // Called after every call that can change files (open for writing, write, sync, close,
  // remove, rename, replace), with what it did, e.g. "write C:\XP\TARVINO$.TMP 120".
  std::function<void(const std::string& call)> afterCall;
  // Failure switches.
  std::set<std::string> failOpen;
  int64_t diskFullAfter = -1;  // bytes written in all before writes fall short
  bool failRename = false;
  int64_t written = 0;

 private:
  [[noreturn]] void endProcess(int code) override;
  bool directoryPresent(const std::string& key) const;
  friend class FakeFile;
  // One name change: names bound to an inode, or unbound (0), all in one atomic step.
  using NameChange = std::vector<std::pair<std::string, int>>;
  void adopt();
  CrashImage imageAfter(CrashContents contents, size_t nameChangesKept);
  std::string* contentsOf(int inode);
  std::string currentOf(int inode);
  int bindNew(const std::string& name);
  void unbind(const std::string& name, NameChange* change);
  void bind(const std::string& name, int inode, NameChange* change);
  void makeDurable(const std::string* directory);
  void called(const std::string& what);

  BuildInfo build_;
  std::function<void()> breakHandler_;
  std::recursive_mutex lock_;  // runParallel's tasks call in at the same time
  int nextInode_ = 1;
  std::map<std::string, int> inodeOf_;     // the current names
  std::map<int, std::string> unnamed_;     // contents of inodes that lost their last name
  std::map<std::string, int> durableNames_;
  std::map<int, std::string> durableData_;
  std::vector<NameChange> waiting_;
};

}  // namespace tarvino
