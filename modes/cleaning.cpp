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

namespace {

enum class LineKind { blank, comment, group, score, other };

struct ScoreFileLine {
  size_t begin, end;  // its bytes in the text, the line end included
  LineKind kind;
  bool expired = false;  // a score line whose EXPIRES date has passed
  bool removed = false;
};

// The kind of a line as the score file reader sees it (its first 255 characters).
LineKind kindOf(std::string_view text, PackedDate today, bool* expired) {
  std::string copy = upperCaseCopy(text.substr(0, kShortTextMax));
  trimBlanks(copy);
  if (copy.empty()) return LineKind::blank;
  if (copy[0] == '#' || copy[0] == ';') return LineKind::comment;
  if (copy[0] == '[') return LineKind::group;
  if (copy.rfind("AND ", 0) == 0)
    copy.erase(0, 4);
  else if (copy.rfind("OR ", 0) == 0)
    copy.erase(0, 3);
  trimBlanks(copy);
  if (copy.rfind("SCORE", 0) != 0) return LineKind::other;
  PackedDate date = kNoExpiry;
  // The reader has accepted every EXPIRES clause of the file.
  parseExpires(copy, &date);
  *expired = isExpired(date, today);
  return LineKind::score;
}

}  // namespace

std::string cleanedScoreText(std::string_view text, PackedDate today, int* expired) {
  *expired = 0;
  // A byte order mark stays where it is; the first line is read behind it.
  const size_t mark = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  std::vector<ScoreFileLine> lines;
  for (size_t at = 0, from = mark; from < text.size();) {
    size_t stop = text.find_first_of("\r\n", from);
    size_t next = stop == std::string_view::npos ? text.size() : stop + 1;
    if (stop != std::string_view::npos && text[stop] == '\r' && next < text.size() &&
        text[next] == '\n')
      ++next;
    ScoreFileLine line{at, next, LineKind::blank};
    line.kind = kindOf(text.substr(from, (stop == std::string_view::npos ? text.size() : stop) - from),
                       today, &line.expired);
    lines.push_back(line);
    at = from = next;
  }
  const size_t n = lines.size();
  for (size_t i = 0; i < n; ++i) {
    if (lines[i].kind != LineKind::score || !lines[i].expired) continue;
    ++*expired;
    // The entry: its score line up to its last NAME or filter line, with what stands between.
    size_t last = i;
    for (size_t k = i + 1; k < n && lines[k].kind != LineKind::score &&
                           lines[k].kind != LineKind::group;
         ++k)
      if (lines[k].kind == LineKind::other) last = k;
    for (size_t k = i; k <= last; ++k) lines[k].removed = true;
    // Its own comment lines, directly above it.
    size_t top = i;
    while (top > 0 && lines[top - 1].kind == LineKind::comment) lines[--top].removed = true;
    // The blank lines above it go where a blank line (or the end of the file) follows.
    if (last + 1 == n || lines[last + 1].kind == LineKind::blank)
      while (top > 0 && lines[top - 1].kind == LineKind::blank) lines[--top].removed = true;
  }
  std::string out;
  out.reserve(text.size());
  for (const ScoreFileLine& line : lines)
    if (!line.removed) out.append(text.substr(line.begin, line.end - line.begin));
  return out;
}

void cleanScoreFile(Context& ctx) {
  const Settings& s = ctx.settings;
  Platform& sys = ctx.sys;
  std::string scorePath = s.programDir + s.scoreFileName;
  std::string workPath = s.programDir + "TARVINO$.TMP";
  std::string backupPath = s.programDir + "TARVINO$.BAK";
  // One cleaning at a time, and none beside a buffer run in the program's directory: they
  // would share the work file there.
  std::unique_ptr<FileLock> scoreLock, directoryLock;
  claimForRun(ctx, scorePath, &scoreLock,
              ": Scorefile " + scorePath + " wird gerade von einem anderen Tarvino-Lauf bereinigt.");
  claimForRun(ctx, s.programDir.empty() ? "." : s.programDir, &directoryLock,
              ": im Verzeichnis von Scorefile " + scorePath +
                  " arbeitet gerade ein anderer Tarvino-Lauf.");
  ctx.say("Scorefile " + scorePath + " wird bereinigt ...");
  writeLogLine(ctx, "bereinige Scorefile " + scorePath);

  std::string original;
  {
    std::unique_ptr<File> file;
    checkIo(ctx, sys.openRead(scorePath, &file));
    const int64_t size = file->size();
    requireMemory(ctx, 2 * size + 4096);
    original.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < original.size()) {
      size_t got = 0;
      FileResult read = file->read(original.data() + done, original.size() - done, &got);
      if (!read.ok()) {
        file->close();
        runTimeError(ctx, read.code);
      }
      if (got == 0) break;
      done += got;
    }
    original.resize(done);
    checkIo(ctx, file->close());
  }
  int expired = 0;
  const std::string cleaned = cleanedScoreText(original, s.today, &expired);
  std::string count = std::to_string(expired) + " Score(s) expired";
  if (expired == 0) {
    // Nothing to remove: the score file and its backup stay as they are.
    writeLogLine(ctx, count);
    ctx.say(count);
    ctx.say("Scorefile unverändert."_cp);
    ctx.say("");
    return;
  }

  std::unique_ptr<File> work;
  // A leftover work file goes first: the new one has the score file's permissions from the
  // start.
  if (sys.fileExists(workPath)) checkIo(ctx, sys.removeFile(workPath));
  ctx.workFiles.add(workPath);
  checkIo(ctx, sys.openWriteLike(workPath, WriteMode::create, scorePath, &work));
  // A failed write, flush or close leaves the score file as it was and removes the work file.
  auto fail = [&](int code, std::source_location site = std::source_location::current()) {
    work->close();
    sys.removeFile(workPath);
    runTimeError(ctx, code, site);
  };
  size_t written = 0;
  FileResult result = work->write(cleaned.data(), cleaned.size(), &written);
  if (!result.ok()) fail(result.code);
  if (written != cleaned.size()) fail(kErrDiskWrite);
  if (FileResult synced = work->sync(); !synced.ok()) fail(synced.code);
  if (FileResult closed = work->close(); !closed.ok()) fail(closed.code);
  if (FileResult replaced = sys.replaceFile(workPath, scorePath, &backupPath); !replaced.ok()) {
    sys.removeFile(workPath);
    runTimeError(ctx, replaced.code);
  }
  ctx.workFiles.drop(workPath);
  writeLogLine(ctx, count);
  ctx.say(count);
  ctx.say("");
}

}  // namespace tarvino
