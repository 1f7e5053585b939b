#include "modes/own_files.h"

#include <cstring>
#include <memory>

#include "base/fatal.h"
#include "base/log.h"
#include "base/report_mail.h"
#include "base/text.h"
#include "report/trace.h"

namespace tarvino {

namespace {

// The first line of an existing file (at most 255 characters), or nothing when it cannot be
// read; `empty` tells an empty file from one that begins with an empty line.
bool firstLine(const Context& ctx, const std::string& path, std::string* line,
               bool* empty = nullptr) {
  std::unique_ptr<File> file;
  if (!ctx.sys.openRead(path, &file).ok()) return false;
  char block[256];
  size_t got = 0;
  FileResult read = file->read(block, sizeof block, &got);
  file->close();
  if (!read.ok()) return false;
  if (empty) *empty = got == 0;
  // Without a line break in the block, find_first_of gives npos and the whole block counts as the
  // line.
  std::string_view text(block, got);
  *line = std::string(text.substr(0, text.find_first_of("\r\n")));
  return true;
}

}  // namespace

namespace {

// A directory as fileIdentity takes it: "." for none, without a trailing separator (DOS
// spells "C:\XP\" and "C:\XP" apart).
std::string directoryIdentity(const Context& ctx, std::string dir) {
  if (dir.empty()) dir = ".";
  if (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/') && dir[dir.size() - 2] != ':')
    dir.pop_back();
  return ctx.sys.fileIdentity(dir);
}

}  // namespace

bool bufferInProgramDirectory(const Context& ctx) {
  const Settings& s = ctx.settings;
  std::string buffer = directoryIdentity(ctx, s.bufferDir);
  return !buffer.empty() && buffer == directoryIdentity(ctx, s.programDir);
}

std::string bufferBackupPath(const Context& ctx) {
  return ctx.settings.bufferDir + std::string(bufferInProgramDirectory(ctx)
                                                  ? kBufferBackupBesideRules
                                                  : kBufferBackupName);
}

std::string bufferBackupNotice(const Context& ctx) {
  if (!bufferInProgramDirectory(ctx)) return {};
  return "Puffer im Programmverzeichnis: Sicherung als " + bufferBackupPath(ctx) + " (" +
         std::string(kBufferBackupName) + " ist die des Scorefiles)";
}

std::vector<RunFile> runFiles(const Context& ctx) {
  const Settings& s = ctx.settings;
  std::vector<RunFile> files = {
      {s.bufferName, "Puffer"},
      {s.bufferDir + "TARVINO$.TMP", "Arbeitsdatei"},
      {bufferBackupPath(ctx), "Sicherungsdatei"},
      {std::string(kTraceWorkFile), "Arbeitsdatei"},
      {logFilePath(ctx), "Logdatei"},
      {autoexecReportPath(ctx), "Reportdatei für XP"_cp},
      {s.xpPath + "XPOINT.CFG", "Konfiguration von XP"},
      {s.programDir + s.iniName, "INI-Datei"},
      {s.programDir + s.scoreFileName, "Scorefile"},
      {s.programDir + s.actionFileName, "Konfigfile"},
      {s.programDir + "TARVINO$.TMP", "Arbeitsdatei"},
      {s.programDir + "TARVINO$.BAK", "Sicherungsdatei"},
      {s.compareScoreFile, "Scorefile"},
      {s.trashFile, "Papierkorb"},
      {s.trashFile.empty() ? "" : trashJournalPath(s.trashFile), "Arbeitsdatei"},
      {s.trashFile.empty() ? "" : trashJournalWorkPath(s.trashFile), "Arbeitsdatei"},
      {ctx.sys.ownPath(), "Programm"},
  };
  std::vector<RunFile> set;
  for (RunFile& file : files)
    if (!file.path.empty()) set.push_back(std::move(file));
  return set;
}

// The result points into `files`, so the caller must keep the vector alive and unchanged while
// using it.
const RunFile* sameFileAs(const Context& ctx, const std::vector<RunFile>& files,
                          const std::string& path) {
  std::string id = ctx.sys.fileIdentity(path);
  // Without this, two paths that both have no identity would count as the same file.
  if (id.empty()) return nullptr;
  for (const RunFile& file : files)
    if (ctx.sys.fileIdentity(file.path) == id) return &file;
  return nullptr;
}

bool isDecisionList(const Context& ctx, const std::string& path) {
  std::string line;
  if (!firstLine(ctx, path, &line)) return false;
  constexpr std::string_view kEnd = " (Probelauf, nichts wird verändert)"_cp;
  auto startsWith = [&](std::string_view head) { return line.rfind(head, 0) == 0; };
  // The length test must precede the compare: on a line shorter than kEnd the unsigned subtraction
  // would wrap.
  return (startsWith("Entscheidungsliste für Puffer "_cp) ||
          startsWith("Vergleich für Puffer "_cp)) &&
         line.size() >= kEnd.size() &&
         line.compare(line.size() - kEnd.size(), kEnd.size(), kEnd) == 0;
}

bool looksLikeBuffer(const Context& ctx, const std::string& path) {
  std::string line;
  bool empty = false;
  if (!firstLine(ctx, path, &line, &empty)) return false;
  if (empty) return true;
  size_t colon = line.find(':');
  // The name before the colon must be non-empty and free of spaces: "ABS: x" passes (colon 3,
  // space 4), "Hello you: x" fails (space 5, colon 9). A line with no space at all passes too, as
  // npos is greater than any colon position.
  return colon != std::string::npos && colon > 0 && line.find(' ') > colon;
}

void claimForRun(Context& ctx, const std::string& path, std::unique_ptr<FileLock>* lock,
                 const std::string& busy, std::source_location site) {
  Platform& sys = ctx.sys;
  // A run that just replaced the file leaves a new one under the name: claim that one.
  for (int attempt = 0;; ++attempt) {
    // The identity is taken before the lock and compared after it; a difference means the lock may
    // belong to a file that has since been replaced, so it is dropped and the claim repeated, at
    // most 100 times.
    std::string before = sys.fileIdentity(path);
    FileResult claimed = sys.lockFile(path, lock);
    // Tested before checkIo, so that a file in use ends the run with its own code and text.
    if (claimed.code == kErrShareViolation) {
      // The refused run says so in the log too, so that its first log line is not alone.
      writeLogLine(ctx, busy.substr(busy.find_first_not_of(": ")));
      writeLogContinuation(ctx, "-----");
      fatalExit(ctx, texbusy, "Fehler bei " + errorLocation(ctx, site) + busy);
    }
    checkIo(ctx, claimed, site);
    if (sys.fileIdentity(path) == before || attempt == 100) return;
    lock->reset();
  }
}

}  // namespace tarvino
