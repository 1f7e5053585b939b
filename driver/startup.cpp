#include "driver/startup.h"

#include <cstdlib>
#include <new>

#include "base/fatal.h"
#include "base/ini.h"
#include "base/log.h"
#include "base/text.h"
#include "base/text_file.h"
#include "driver/ini_search.h"
#include "driver/settings_steps.h"
#include "driver/switches.h"
#include "modes/buffer_run.h"
#include "modes/cleaning.h"
#include "modes/own_files.h"
#include "modes/trial_run.h"
#include "rules/action_file.h"
#include "rules/score_file.h"

namespace tarvino {

namespace {

constexpr std::string_view kSecondBanner = "-= Orvanta =-";

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Everything up to and including the last separator; empty when there is none.
std::string directoryPart(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i)
    if (isSeparator(path[i - 1])) return path.substr(0, i);
  return {};
}

void printBanner(const Context& ctx) {
  ctx.say(bannerLine(ctx));
  ctx.say(kSecondBanner);
  ctx.say("");
}

// On a POSIX build a word that begins with "/" may be a path: it is one when it names no
// switch and holds a further separator or names an existing file or directory.
bool isPathWord(Context& ctx, const std::string& typed, const std::string& upperRest) {
  if (findSwitch(upperRest)) return false;
  if (typed.find_first_of("/\\", 1) != std::string::npos) return true;
  return ctx.sys.fileExists(typed) || ctx.sys.directoryExists(typed);
}

void processArgument(Context& ctx, const std::string& argument) {
  Settings& s = ctx.settings;
  // Builds that keep the letter case take names as typed; the others use them upper-cased.
  std::string typed = shortText(argument);
  std::string arg = upperCaseCopy(typed);
  const BuildInfo& build = ctx.sys.build();
  if (!build.keepsCase) typed = arg;
  bool isSwitch = arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-');
  if (isSwitch && arg[0] == '/' && build.slashNeedsSwitchWord)
    isSwitch = !isPathWord(ctx, typed, arg.substr(1));
  if (!isSwitch) {
    s.bufferName = typed;
    return;
  }
  std::string rest = arg.substr(1);
  std::string_view upperValue;
  bool hasValue = false;
  const SwitchSpec* spec = findSwitch(rest, &upperValue, &hasValue);
  if (!spec)
    fatalExit(ctx, texswitch,
              "Fehler bei " + errorLocation(ctx) + ": ungültiger Schalter: "_cp + rest +
                  "\r\n\r\nHilfe zu den Aufrufparametern mit TARVINO /HELP\r\n");
  // The value as typed: the same characters after the colon.
  std::string value = typed.substr(typed.size() - upperValue.size());
  if (hasValue && value.empty())
    fatalExit(ctx, texparameter,
              "Fehler bei " + errorLocation(ctx) + ": /" + std::string(spec->words[0]) +
                  ": Parameterformat falsch");
  switch (spec->id) {
    case swDebug:
      s.debugMode = true;
      break;
    case swQuiet:
      s.quietMode = true;
      break;
    case swCheck:
      s.checkMode = true;
      break;
    case swExpire:
      s.expireMode = true;
      break;
    case swTrace:
      s.traceMode = true;
      break;
    case swHelp:
      s.helpRequested = true;
      break;
    case swCls:
      ctx.sys.clearScreen();
      ctx.say(bannerLine(ctx));
      ctx.say(kSecondBanner);
      ctx.say("");
      break;
    case swIni: {
      size_t cut = value.find_last_of(ctx.sep() == '\\' ? "\\" : "\\/");
      s.iniName = cut == std::string::npos ? value : value.substr(cut + 1);
      break;
    }
    case swDryRun:
      s.dryRun = true;
      if (hasValue) s.dryRunFile = value;
      break;
    case swCompare:
      // A comparison is always a trial run.
      s.dryRun = true;
      s.compareFile = value;
      break;
    case swWorkdir:
      checkIo(ctx, ctx.sys.changeDirectory(value));
      break;
  }
}

Context* gNewHandlerContext = nullptr;

// An allocation that fails outside a checked site is the run-time error "Heap-Überlauf".
void outOfMemory() {
  if (gNewHandlerContext) runTimeError(*gNewHandlerContext, 203);
  throw std::bad_alloc();
}

}  // namespace

// The screen's and the log's line for a file that the run put back first.
static std::string restoredLine(const Path& path) {
  return std::string("Nach abgebrochenem Lauf wiederhergestellt: "_cp) + path;
}

void breakOff(Context& ctx) {
  Platform& sys = ctx.sys;
  for (const WorkFiles::Entry& entry : ctx.workFiles.list()) {
    if (entry.keep < 0) {
      if (sys.fileExists(entry.path)) sys.removeFile(entry.path);
      continue;
    }
    std::unique_ptr<File> file;
    if (sys.openWrite(entry.path, WriteMode::append, &file).ok()) {
      file->truncate(entry.keep);
      file->sync();
      file->close();
    }
  }
  // Straight to the console: the progress texts still waiting belong to the interrupted
  // thread (on DOS the interrupted code), which may be changing them right now.
  sys.writeConsole("\r\n" + std::string(kBrokenOff) + "\r\n");
  // Not before start-up knows where the log is.
  if (!ctx.settings.logDir.empty())
    tryWriteLogLine(ctx, kBrokenOff, true, ctx.settings.today);
}

void runStartup(Context& ctx) {
  Settings& s = ctx.settings;
  Platform& sys = ctx.sys;
  sys.setExitHandler([&ctx] { reportRunTimeError(ctx); });
  sys.setBreakHandler([&ctx] { breakOff(ctx); });
  gNewHandlerContext = &ctx;
  std::set_new_handler(outOfMemory);
  LocalTime seed = sys.now();
  std::srand(static_cast<unsigned>(seed.hour * 360000 + seed.minute * 6000 + seed.second * 100 +
                                   seed.hundredths));
  int64_t heap = sys.largestFreeBlock();
  s = Settings();
  s.heapAtStart = heap;

  ctx.say("");
  printBanner(ctx);
  for (const std::string& argument : sys.arguments()) processArgument(ctx, argument);
  // A trial run promises to change nothing; /EXPIRE would rewrite the score file.
  if (s.dryRun && (s.checkMode || s.expireMode))
    fatalExit(ctx, texparameter,
              "Fehler bei " + errorLocation(ctx) +
                  ": /DRYRUN und /COMPARE: gehen nicht zusammen mit /CHECK oder /EXPIRE");

  std::string ownDir = sys.shownPath(directoryPart(sys.ownPath()));
  IniSearch search = findIniDirectory(sys, ownDir, s.iniName, sys.build().searchesConfigHome);
  // Help needs no setup: without an INI file the usage text comes at once.
  if (!search.found && s.helpRequested) showUsage(ctx);
  if (!search.found) {
    std::string others = otherPlacesLine(search);
    fatalExit(ctx, texmissing,
              "Fehler bei " + errorLocation(ctx) + ": INI-Datei " + ownDir + s.iniName +
                  " nicht gefunden." + (others.empty() ? "" : "\r\n" + others));
  }
  // The rule files (and the score file's work and backup files) live beside the INI file.
  s.programDir = sys.shownPath(search.dir);
  // Before any file there is looked at: what a replacement stopped half way left (the score
  // file's by a cleaning, the buffer's by a buffer run) is put back.
  std::vector<Path> restored = sys.recoverReplace(s.programDir);
  // The INI file's name as it is on disk (where names keep their case).
  std::string iniPath = sys.shownPath(s.programDir + s.iniName);
  if (iniPath.size() > s.programDir.size() && iniPath.compare(0, s.programDir.size(), s.programDir) == 0)
    s.iniName = iniPath.substr(s.programDir.size());
  IniStore ini;
  loadIniLines(ini,
               readTextLines(ctx, iniPath, std::source_location::current(), &s.iniByteOrderMark),
               &s.iniNotes);
  readUserValues(ctx, ini);
  readFailureReport(ctx, ini);
  if (!s.quietMode) {
    ctx.say("INI-File: " + iniPath);
    ctx.say("");
  }
  // UTF-8 in a value: said on every run (the log gets it once it is known); /CHECK lists it
  // among its warnings.
  std::vector<std::string> iniWarnings;
  if (!s.checkMode)
    for (const LineNote& note : s.iniNotes) {
      iniWarnings.push_back(shortText("Warnung in " + iniPath + ", Zeile " +
                                      std::to_string(note.line) + ": " + note.text));
      ctx.say(iniWarnings.back());
      ctx.say(shortText("    " + note.shown));
    }
  if (!iniWarnings.empty()) ctx.say("");
  if (s.helpRequested) showUsage(ctx);

  s.bufferName = sys.shownPath(s.bufferName);
  bool bufferMode = !s.checkMode && !s.expireMode;
  if (!s.bufferName.empty() && bufferMode)
    for (Path& path : sys.recoverReplace(directoryPart(s.bufferName))) restored.push_back(path);
  for (const Path& path : restored) ctx.say(restoredLine(path));
  if (!s.bufferName.empty() && !s.quietMode && bufferMode) {
    ctx.say("Bearbeite Puffer " + s.bufferName);
    ctx.say("");
  }
  if (s.bufferName.empty() && bufferMode)
    fatalExit(ctx, texmissing, "Fehler bei " + errorLocation(ctx) + ": Puffer fehlt.");
  if (!s.bufferName.empty() && bufferMode && !sys.fileExists(s.bufferName))
    fatalExit(ctx, texmissing,
              "Fehler bei " + errorLocation(ctx) + ": Puffer " + s.bufferName + " nicht gefunden.");
  s.bufferDir = directoryPart(s.bufferName);

  resolveXpEnvironment(ctx, ini);
  const std::string noXpPath = "Weder XP-PATH noch XP gesetzt,";
  const std::string defaultXpPath = "setze XP-Verzeichnis auf " + s.xpPath + ".";
  const std::string noLogDir = "Kein LogDir-Eintrag in " + s.xpConfigPath + " gefunden,";
  const std::string logDirFrom = "LogDir-Eintrag aus " + s.logDirSource + ", Abschnitt [Linux].";
  if (!s.quietMode) {
    if (s.xpPathDefault) {
      ctx.say(noXpPath);
      ctx.say(defaultXpPath);
    }
    ctx.say("LOG-Verzeichnis: " + s.logDir);
    if (!s.logDirSource.empty()) ctx.say(logDirFrom);
    if (!s.logDirConfigured) {
      ctx.say(noLogDir);
      ctx.say("setze LOG-Verzeichnis auf XP-Verzeichnis.");
    }
    ctx.say("");
  }
  readPreferences(ctx, ini);
  readFileNames(ctx, ini);
  releaseIni(ini);
  // A cleaning alone writes no report mail, so none is announced.
  if (s.expireMode && !s.checkMode) s.reportEnabled = false;
  if (s.dryRun) {
    // The decision list takes the place of every report mail.
    s.reportEnabled = false;
    if (!s.compareFile.empty()) {
      bool bare = s.compareFile.find_first_of("\\/:") == std::string::npos;
      s.compareScoreFile = bare ? s.programDir + s.compareFile : s.compareFile;
      if (!sys.fileExists(s.compareScoreFile))
        fatalExit(ctx, texmissing,
                  "Fehler bei " + errorLocation(ctx) + ": Scorefile " + s.compareScoreFile +
                      " nicht gefunden.");
    }
  }

  if (!s.quietMode) {
    ctx.say(s.reportEnabled ? "Erzeuge Report in " + s.reportTarget : "Erzeuge keinen Report.");
    ctx.say("");
  }
  // Where the buffer's backup cannot have its classic name, the user learns its other one.
  const std::string backupNotice =
      bufferMode && !s.dryRun && s.keepBufferBackup ? bufferBackupNotice(ctx) : std::string();
  if (!backupNotice.empty()) {
    ctx.inform(backupNotice + ".");
    ctx.inform("");
  }
  LocalTime now = sys.now();
  s.today = packDate(now.year, now.month, now.day);
  writeLogLine(ctx, firstLogLine(ctx));
  s.logStarted = !s.dryRun;
  for (const Path& path : restored) writeLogLine(ctx, restoredLine(path));
  if (!backupNotice.empty()) writeLogLine(ctx, backupNotice);
  for (const std::string& warning : iniWarnings) writeLogLine(ctx, warning);
  constexpr std::string_view kCheckLine = "Überprüfe Syntax von Score- und Konfigfile ..."_cp;
  if (s.checkMode) {
    ctx.say(kCheckLine);
    writeLogLine(ctx, kCheckLine);
  }
  if (s.reportEnabled) {
    addTextLine(ctx, bannerLine(ctx));
    addTextLine(ctx, kSecondBanner);
    addTextLine(ctx, "");
    addTextLine(ctx, "INI-File: " + iniPath);
    addTextLine(ctx, "Prozessor (laut INI-File): " + s.processor + " (" + s.clockRate + ")");
    if (s.xpPathDefault) addTextLine(ctx, noXpPath + " " + defaultXpPath);
    addTextLine(ctx, "LOG-Verzeichnis: " + s.logDir);
    if (!s.logDirSource.empty()) addTextLine(ctx, logDirFrom);
    if (!s.logDirConfigured)
      addTextLine(ctx, noLogDir + " setze LOG-Verzeichnis auf XP-Verzeichnis.");
    addTextLine(ctx, "");
    for (const std::string& warning : iniWarnings) addTextLine(ctx, warning);
    if (!iniWarnings.empty()) addTextLine(ctx, "");
    if (s.checkMode) addTextLine(ctx, kCheckLine);
  }
  if (s.debugMode) showHeapUsage(ctx);
}

void showUsage(const Context& ctx) {
  for (const std::string& line : usageLines()) ctx.say(line);
  ctx.sys.exitProcess(0);
  std::abort();
}

void finishRun(Context& ctx) { writeLogContinuation(ctx, "-----"); }

void runProgram(Platform& sys) {
  // The run's context lives until the process ends: the exit handler still reads it.
  Context& ctx = *new Context(sys);
  runStartup(ctx);
  RuleSet rules;
  readScoreFile(ctx, rules);
  readActionFile(ctx, rules);
  if (ctx.settings.checkMode) runSyntaxCheck(ctx, rules);
  if (ctx.settings.expireMode) cleanScoreFile(ctx);
  if (!ctx.settings.checkMode && !ctx.settings.expireMode) {
    if (ctx.settings.dryRun)
      runTrial(ctx, rules);
    else
      scoreBuffer(ctx, rules);
  }
  finishRun(ctx);
  releaseRules(rules);
  sys.exitProcess(0);
  std::abort();
}

}  // namespace tarvino
