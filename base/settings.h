// The process-wide run record: switches, INI values, XP's directories and today's date, plus
// the run's report lines. Filled during start-up only, read-only afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/dates.h"
#include "base/run_stop.h"
#include "platform/platform.h"

namespace tarvino {

enum tsecsort { tsnone, tsnot, tsabs, tstime, tssubject };

// A line of a text file that the run warns about (UTF-8 where code page 437 belongs): its
// number, the warning, and the line as the run took it.
struct LineNote {
  unsigned line = 0;
  std::string text, shown;
};
enum tloglev { tlmin, tlnorm, tlmax };

struct Settings {
  bool debugMode = false;
  bool quietMode = false;
  bool checkMode = false;
  bool expireMode = false;
  bool traceMode = false;
  bool helpRequested = false;
  std::string iniName = "TARVINO.INI";
  bool iniByteOrderMark = false;  // the INI file began with a UTF-8 byte order mark
  std::vector<LineNote> iniNotes;  // its lines with UTF-8 (warned about on every run)
  std::string bufferName;
  std::string bufferDir;
  std::string programDir;
  int64_t heapAtStart = 0;
  std::string processor;
  std::string clockRate;
  std::string xpPath;
  // Neither XP-PATH nor XP named XP's directory: it is the host's default one.
  bool xpPathDefault = false;
  // xpPath holds its AUTOEXEC directory: from here on a fatal end can leave a report there.
  bool xpDirectoryFound = false;
  // The AUTOEXEC directory and the report file in it as XP looks for them; in the host's
  // lower-case layout "autoexec" and "tarvino.zer", named exactly so (lowerCaseLayout).
  std::string autoexecName = "AUTOEXEC";
  std::string reportFileName = "TARVINO.ZER";
  bool lowerCaseLayout = false;
  std::string xpConfigPath;  // xpPath + XPOINT.CFG as it is on disk
  std::string logDir;
  bool logDirConfigured = false;
  // The file the log directory came from when it is not XPOINT.CFG (the host's openxp.cfg),
  // as it is on disk; empty otherwise.
  std::string logDirSource;
  bool logStarted = false;  // the run's first log line is written
  tsecsort sortKey = tsnone;
  std::string reportTarget;
  bool reportEnabled = false;
  bool keepBufferBackup = false;
  bool insertScoreHeader = false;
  tloglev logLevel = tlmax;
  std::vector<std::string> traceHeaders;
  int32_t minHitsShown = 1;
  std::string scoreFileName = "TARVINO.SC";
  std::string actionFileName = "TARVINO.CFG";
  PackedDate today = 0;
  // The trial run: /DRYRUN (decision list to the screen or to dryRunFile), /COMPARE:file
  // (compareFile as given; compareScoreFile the path it resolves to).
  bool dryRun = false;
  std::string dryRunFile;
  std::string compareFile;
  std::string compareScoreFile;
  // [PREFERENCES] HISTOGRAMM: the score picture in the status report.
  bool histogramInReport = false;
  // [PREFERENCES] PAPIERKORB: the ZConnect buffer that keeps every killed mail (empty: off).
  std::string trashFile;
  // [PREFERENCES] FEHLERREPORT: a fatal end of a buffer run, once XP's directory is known,
  // leaves its message in the log and a report mail for the board failureReportTarget.
  bool failureReport = false;
  std::string failureReportTarget;
};

// The rule line a rule file reader stopped at, for the report of a fatal end.
struct FailedRule {
  std::string file;  // as the messages show it
  int line = 0;      // 0: no rule line is to blame
  std::string text;  // the line as it stands in the file
};

// The files a run has made and would leave behind if it were broken off (Ctrl+C): the break
// handler removes them, or cuts a file that the run appends to back to its length before.
// Safe to use from the break handler's thread.
class WorkFiles {
 public:
  struct Entry {
    std::string path;
    int64_t keep = -1;  // -1: remove the file; else cut it back to this many bytes
  };
  void add(const std::string& path, int64_t keep = -1) {
    SpinHold hold(busy_);
    entries_.push_back({path, keep});
  }
  void drop(const std::string& path) {
    SpinHold hold(busy_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
  }
  // Empty when the list stays busy: on DOS the break handler may have interrupted a change of
  // it, which then never ends.
  std::vector<Entry> list() const {
    for (int tries = 0; tries < 1000000; ++tries) {
      if (!busy_.test_and_set(std::memory_order_acquire)) {
        std::vector<Entry> copy = entries_;
        busy_.clear(std::memory_order_release);
        return copy;
      }
    }
    return {};
  }

 private:
  // Held only for moments (SpinHold).
  mutable std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  std::vector<Entry> entries_;
};

// What every subsystem works with: the system, the settings and the report text.
struct Context {
  explicit Context(Platform& platform) : sys(platform) {}
  Platform& sys;
  Settings settings;
  std::vector<std::string> reportLines;  // lines of at most 255 characters
  // The last measured largest free block and the bytes asked for since (see memoryFor).
  mutable int64_t freeBlockSeen = 0;
  mutable int64_t freeBlockAsked = 0;
  // Progress texts not yet written, and when progress was last written.
  mutable std::string pendingProgress;
  mutable int64_t progressWritten = 0;
  mutable WorkFiles workFiles;
  // What the run has under way, undone by an early end (fatalExit, runTimeError).
  mutable RunStop stop;
  // Set by a rule file reader right before it ends the run.
  mutable FailedRule failedRule;
  // A fatal end is being reported: a failure on the way does not report again.
  mutable bool reportingFailure = false;

  // Console output: a line with its line end, or text as it is.
  void say(std::string_view line) const;
  void put(std::string_view text) const;
  // A progress text (a carriage return and a count): collected and written at most every
  // tenth of a second, and always before any other console output, so that the bytes on the
  // screen are the same as if each had been written at once.
  void progress(std::string_view text) const;
  void flushProgress() const;
  // The same, skipped under /QUIET.
  void inform(std::string_view line) const;
  char sep() const { return sys.build().separator; }
};

// The banner's first line, e.g. "Tarvino v1.0 Linux ...".
std::string bannerLine(const Context& ctx);

}  // namespace tarvino
