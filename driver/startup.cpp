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
#include "modes/buffer_run.h"
#include "modes/cleaning.h"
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

bool isSwitchWord(const std::string& rest) {
  static constexpr std::string_view kWords[] = {"DEBUG", "QUIET", "CHECK", "EXPIRE", "TRACE",
                                                "H",     "HELP",  "?",     "CLS"};
  for (std::string_view word : kWords)
    if (rest == word) return true;
  return rest.rfind("INI:", 0) == 0 || rest.rfind("WORKDIR:", 0) == 0 || rest == "DRYRUN" ||
         rest.rfind("DRYRUN:", 0) == 0 || rest.rfind("COMPARE:", 0) == 0;
}

void processArgument(Context& ctx, const std::string& argument) {
  Settings& s = ctx.settings;
  std::string arg = shortText(upperCaseCopy(argument));
  bool isSwitch = arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-');
  if (isSwitch && arg[0] == '/' && ctx.sys.build().slashNeedsSwitchWord)
    isSwitch = isSwitchWord(arg.substr(1));
  if (!isSwitch) {
    s.bufferName = arg;
    return;
  }
  std::string rest = arg.substr(1);
  if (rest == "DEBUG") {
    s.debugMode = true;
  } else if (rest == "QUIET") {
    s.quietMode = true;
  } else if (rest == "CHECK") {
    s.checkMode = true;
  } else if (rest == "EXPIRE") {
    s.expireMode = true;
  } else if (rest == "TRACE") {
    s.traceMode = true;
  } else if (rest == "H" || rest == "HELP" || rest == "?") {
    s.helpRequested = true;
  } else if (rest == "CLS") {
    ctx.sys.clearScreen();
    ctx.say(bannerLine(ctx));
    ctx.say(kSecondBanner);
    ctx.say("");
  } else if (rest.rfind("INI:", 0) == 0) {
    std::string name = rest.substr(4);
    if (name.empty())
      fatalExit(ctx, texparameter, "Fehler bei " + errorLocation(ctx) + ": /INI: Parameterformat falsch");
    size_t cut = name.find_last_of(ctx.sep() == '\\' ? "\\" : "\\/");
    s.iniName = cut == std::string::npos ? name : name.substr(cut + 1);
  } else if (rest == "DRYRUN") {
    s.dryRun = true;
  } else if (rest.rfind("DRYRUN:", 0) == 0) {
    if (rest.size() == 7)
      fatalExit(ctx, texparameter, "Fehler bei " + errorLocation(ctx) + ": /DRYRUN: Parameterformat falsch");
    s.dryRun = true;
    s.dryRunFile = rest.substr(7);
  } else if (rest.rfind("COMPARE:", 0) == 0) {
    if (rest.size() == 8)
      fatalExit(ctx, texparameter, "Fehler bei " + errorLocation(ctx) + ": /COMPARE: Parameterformat falsch");
    // A comparison is always a trial run.
    s.dryRun = true;
    s.compareFile = rest.substr(8);
  } else if (rest.rfind("WORKDIR:", 0) == 0) {
    std::string dir = rest.substr(8);
    if (dir.empty())
      fatalExit(ctx, texparameter, "Fehler bei " + errorLocation(ctx) + ": /WORKDIR: Parameterformat falsch");
    checkIo(ctx, ctx.sys.changeDirectory(dir));
  } else {
    fatalExit(ctx, texswitch,
              "Fehler bei " + errorLocation(ctx) + ": ungültiger Schalter: "_cp + rest +
                  "\r\n\r\nHilfe zu den Aufrufparametern mit TARVINO /HELP\r\n");
  }
}

Context* gNewHandlerContext = nullptr;

// An allocation that fails outside a checked site is the run-time error "Heap-Überlauf".
void outOfMemory() {
  if (gNewHandlerContext) runTimeError(*gNewHandlerContext, 203);
  throw std::bad_alloc();
}

}  // namespace

void runStartup(Context& ctx) {
  Settings& s = ctx.settings;
  Platform& sys = ctx.sys;
  sys.setExitHandler([&ctx] { reportRunTimeError(ctx); });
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

  std::string ownDir = directoryPart(sys.ownPath());
  IniSearch search = findIniDirectory(sys, ownDir, s.iniName, sys.build().searchesConfigHome);
  if (!search.found) {
    std::string others = otherPlacesLine(search);
    fatalExit(ctx, texmissing,
              "Fehler bei " + errorLocation(ctx) + ": INI-Datei " + ownDir + s.iniName +
                  " nicht gefunden." + (others.empty() ? "" : "\r\n" + others));
  }
  // The rule files (and the score file's work and backup files) live beside the INI file.
  s.programDir = search.dir;
  std::string iniPath = s.programDir + s.iniName;
  IniStore ini;
  loadIniLines(ini, readTextLines(ctx, iniPath));
  readUserValues(ctx, ini);
  if (!s.quietMode) {
    ctx.say("INI-File: " + iniPath);
    ctx.say("");
  }
  if (s.helpRequested) showUsage(ctx);

  bool bufferMode = !s.checkMode && !s.expireMode;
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
  std::string noLogDir = "Kein LogDir-Eintrag in " + s.xpPath + "XPOINT.CFG" + " gefunden,";
  if (!s.quietMode) {
    ctx.say("LOG-Verzeichnis: " + s.logDir);
    if (!s.logDirConfigured) {
      ctx.say(noLogDir);
      ctx.say("setze LOG-Verzeichnis auf XP-Verzeichnis.");
    }
    ctx.say("");
  }
  readPreferences(ctx, ini);
  readFileNames(ctx, ini);
  releaseIni(ini);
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
  LocalTime now = sys.now();
  s.today = packDate(now.year, now.month, now.day);
  writeLogLine(ctx, "Tarvino v1.0 " + std::string(sys.build().buildWord) + ", " + s.processor +
                        " (" + s.clockRate + ")");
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
    addTextLine(ctx, "LOG-Verzeichnis: " + s.logDir);
    if (!s.logDirConfigured)
      addTextLine(ctx, noLogDir + " setze LOG-Verzeichnis auf XP-Verzeichnis.");
    addTextLine(ctx, "");
    if (s.checkMode) addTextLine(ctx, kCheckLine);
  }
  if (s.debugMode) showHeapUsage(ctx);
}

void showUsage(const Context& ctx) {
  static constexpr std::string_view kUsage[] = {
      "Aufruf:    TARVINO puffer [/INI:inifile.ext] [/DEBUG] [/QUIET] [/CHECK]"_cp,
      "                          [/EXPIRE] [/TRACE] [/HELP]"_cp,
      ""_cp,
      "Parameter: puffer     zu durchsuchender ZC-Puffer"_cp,
      "           /INI:      INI-Datei inifile.ext benutzen"_cp,
      "           /CLS       löscht den Bildschirm beim Programmstart"_cp,
      "           /DEBUG     zeigt zusätzliche Debug-Informationen an (Speicher)"_cp,
      "           /QUIET     hält sich mit der Bildschirmausgabe etwas zurück :-)"_cp,
      "           /CHECK     überprüft das im INI-File angegebene Scorefile und"_cp,
      "                      Konfigfile auf syntaktische Korrektheit"_cp,
      "           /EXPIRE    entfernt alle abgelaufenen 'expired' Einträge aus"_cp,
      "                      dem im INI-File angegebenen Scorefile"_cp,
      "           /TRACE     zeichnet alle Treffer auf und erstellt erweiterten"_cp,
      "                      Statusbericht"_cp,
      "           /HELP      Hilfe anzeigen"_cp,
      "           /DRYRUN    Probelauf: bewertet und sortiert wie sonst, zeigt für"_cp,
      "                      jede Mail, was mit ihr geschähe, und ändert nichts"_cp,
      "           /DRYRUN:   dasselbe, die Liste kommt in die Datei datei.txt"_cp,
      "           /COMPARE:  Probelauf mit Vergleich: zeigt die Mails, die das"_cp,
      "                      Scorefile neu.sc anders bewertet als das aus der"_cp,
      "                      INI-Datei (/COMPARE:neu.sc)"_cp,
      ""_cp,
  };
  for (std::string_view line : kUsage) ctx.say(line);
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
