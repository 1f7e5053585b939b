// The files a run reads or owns, and the checks that keep a file the user names for output
// from taking the place of one of them.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"

namespace tarvino {

// A file of the run, with what it is to the user ("Sicherungsdatei", ...).
struct RunFile {
  std::string path;
  std::string_view role;
};

// The buffer's backup: TARVINO$.BAK in its directory, or TARVPUF$.BAK where the buffer lies in
// the program's directory, whose TARVINO$.BAK is the score file's (/EXPIRE).
inline constexpr std::string_view kBufferBackupName = "TARVINO$.BAK";
inline constexpr std::string_view kBufferBackupBesideRules = "TARVPUF$.BAK";
bool bufferInProgramDirectory(const Context& ctx);
std::string bufferBackupPath(const Context& ctx);
// The screen's and the log's line for a run that keeps its buffer's backup under the second
// name; empty where the classic name is used.
std::string bufferBackupNotice(const Context& ctx);

// Every file the run reads or owns, and XP's: the buffer, its work and backup file, the trace
// work file, the log, the AUTOEXEC report, XPOINT.CFG, the INI, score and action files, the
// score file to compare with, the Papierkorb and its journal, and the program itself. Paths
// that are not set are left out.
std::vector<RunFile> runFiles(const Context& ctx);

// The journal of the Papierkorb `trashFile`: TARVINO$.PK in its directory, written as
// TARVINO$.PKN first.
std::string trashJournalPath(const std::string& trashFile);
std::string trashJournalWorkPath(const std::string& trashFile);

// The first file of `files` that is the same file as `path` (by the system's identity, so
// also through another spelling or a link), or null.
const RunFile* sameFileAs(const Context& ctx, const std::vector<RunFile>& files,
                          const std::string& path);

// An existing file whose first line is that of a decision list or a comparison (an earlier
// /DRYRUN: list, which a new one may replace).
bool isDecisionList(const Context& ctx, const std::string& path);

// An existing file that is empty or begins with a ZConnect header line ("NAME: value").
bool looksLikeBuffer(const Context& ctx, const std::string& path);

// Claims the existing file or directory `path` for this run (Platform::lockFile). When another
// run holds it, the run ends at once with code 17 and "Fehler bei " + location + `busy`; the
// log gets `busy` too. A file that another run replaced in the meantime is claimed under the
// identity it has now. Other failures are run-time errors.
void claimForRun(Context& ctx, const std::string& path, std::unique_ptr<FileLock>* lock,
                 const std::string& busy,
                 std::source_location site = std::source_location::current());

}  // namespace tarvino
