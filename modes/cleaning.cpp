/*
 * Confirms the rule files and cleans the score file. The check puts its two confirmations on
 * screen and in the log, lets the meaning checks add theirs, and then appends the same text to the
 * report lines already gathered in the context. The cleaning copies the score file line by line
 * into a work file without the expired entries and swaps the two once the copy is complete on the
 * disk; until then the score file is only read.
 */
#include "modes/cleaning.h"

#include "base/fatal.h"
#include "base/log.h"
#include "base/report_mail.h"
#include "base/text.h"
#include "base/text_file.h"
#include "modes/meaning_check.h"
#include "modes/own_files.h"
#include "rules/score_file.h"

namespace tarvino {

void runSyntaxCheck(Context& ctx, const RuleSet& rules) {
  const Settings& s = ctx.settings;
  std::string scoreLine = "keine Syntaxfehler im Scorefile " + s.programDir + s.scoreFileName;
  std::string actionLine = "keine Syntaxfehler im Konfigfile " + s.programDir + s.actionFileName;
  ctx.say(scoreLine);
  ctx.say(actionLine);
  writeLogLine(ctx, scoreLine);
  writeLogLine(ctx, actionLine);
  // The checks print and log their warnings themselves; the returned lines serve the report alone.
  std::vector<std::string> warnings = runMeaningChecks(ctx, rules);
  if (!s.reportEnabled) return;
  ctx.say("Schreibe Report ...");
  addTextLine(ctx, scoreLine);
  addTextLine(ctx, actionLine);
  addTextLine(ctx, "");
  if (!warnings.empty()) {
    for (const std::string& line : warnings) addTextLine(ctx, line);
    addTextLine(ctx, "");
  }
  writeReport(ctx, ctx.reportLines, "", autoexecReportPath(ctx));
  ctx.reportLines.clear();
}

void cleanScoreFile(Context& ctx) {
  const Settings& s = ctx.settings;
  Platform& sys = ctx.sys;
  std::string scorePath = s.programDir + s.scoreFileName;
  std::string workPath = s.programDir + "TARVINO$.TMP";
  std::string backupPath = s.programDir + "TARVINO$.BAK";
  // One cleaning at a time, and none beside a buffer run in the program's directory: they
  // would share the work and backup file there.
  std::unique_ptr<FileLock> scoreLock, directoryLock;
  claimForRun(ctx, scorePath, &scoreLock,
              ": Scorefile " + scorePath + " wird gerade von einem anderen Tarvino-Lauf bereinigt.");
  claimForRun(ctx, s.programDir.empty() ? "." : s.programDir, &directoryLock,
              ": im Verzeichnis von Scorefile " + scorePath +
                  " arbeitet gerade ein anderer Tarvino-Lauf.");
  ctx.say("Scorefile " + scorePath + " wird bereinigt ...");
  writeLogLine(ctx, "bereinige Scorefile " + scorePath);

  LineReader reader(ctx, scorePath);
  std::unique_ptr<File> work;
  // A leftover work file goes first: the new one has the score file's permissions from the
  // start.
  if (sys.fileExists(workPath)) checkIo(ctx, sys.removeFile(workPath));
  ctx.workFiles.add(workPath);
  checkIo(ctx, sys.openWriteLike(workPath, WriteMode::create, scorePath, &work));
  // A failed write, flush or close leaves the score file as it was and removes the work file.
  auto fail = [&](int code, std::source_location site = std::source_location::current()) {
    // Both files are closed before the removal, as Windows may refuse to delete an open one. The
    // default argument is evaluated at the call, so the error names the write, sync or close that
    // failed.
    work->close();
    reader.close();
    sys.removeFile(workPath);
    runTimeError(ctx, code, site);
  };
  // The date holds from a SCORE line to the next SCORE or group line, so filters, comments and
  // blank lines go with their entry.
  PackedDate current = kNoExpiry;
  int expired = 0;
  std::string line;
  while (reader.next(&line)) {
    // The copy serves recognition alone, the line is written as it was read: "  and score 3"
    // becomes "SCORE 3" here.
    std::string copy = upperCaseCopy(line);
    trimBlanks(copy);
    if (copy.rfind("AND ", 0) == 0)
      copy.erase(0, 4);
    else if (copy.rfind("OR ", 0) == 0)
      copy.erase(0, 3);
    trimBlanks(copy);
    if (copy.rfind("SCORE", 0) == 0) {
      parseExpires(copy, &current);
      if (isExpired(current, s.today)) ++expired;
    } else if (copy.rfind("[", 0) == 0) {
      current = kNoExpiry;
    }
    if (!isExpired(current, s.today)) {
      line += "\r\n";
      size_t written = 0;
      FileResult result = work->write(line.data(), line.size(), &written);
      if (!result.ok()) fail(result.code);
      if (written != line.size()) fail(kErrDiskWrite);
    }
  }
  reader.close();
  // The data must be on the disk before the rename; otherwise a power loss could leave the new
  // name with incomplete contents.
  if (FileResult synced = work->sync(); !synced.ok()) fail(synced.code);
  if (FileResult closed = work->close(); !closed.ok()) fail(closed.code);
  if (FileResult replaced = sys.replaceFile(workPath, scorePath, &backupPath); !replaced.ok()) {
    sys.removeFile(workPath);
    runTimeError(ctx, replaced.code);
  }
  ctx.workFiles.drop(workPath);
  std::string count = std::to_string(expired) + " Score(s) expired";
  writeLogLine(ctx, count);
  ctx.say(count);
  ctx.say("");
}

}  // namespace tarvino
