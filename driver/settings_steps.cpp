#include "driver/settings_steps.h"

#include "base/fatal.h"
#include "base/text.h"
#include "base/text_file.h"

namespace tarvino {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

void readUserValues(Context& ctx, const IniStore& ini) {
  ctx.settings.processor = iniValue(ini, "USER", "PROZESSOR");
  ctx.settings.clockRate = iniValue(ini, "USER", "TAKTFREQUENZ");
}

void resolveXpEnvironment(Context& ctx, const IniStore& ini) {
  Settings& s = ctx.settings;
  s.xpPath = iniValue(ini, "ENVIRONMENT", "XP-PATH");
  if (s.xpPath.empty()) s.xpPath = shortText(ctx.sys.environment("XP"));
  if (s.xpPath.empty())
    fatalExit(ctx, texnoxppath, "Fehler bei " + errorLocation(ctx) + ": XP-Pfad nicht konfiguriert.");
  if (!isSeparator(s.xpPath.back())) s.xpPath = shortText(s.xpPath + ctx.sep());
  s.xpPath = ctx.sys.shownPath(s.xpPath);
  if (!ctx.sys.directoryExists(s.xpPath + "AUTOEXEC"))
    fatalExit(ctx, texnodir,
              "Fehler bei " + errorLocation(ctx) + ": XP-Pfad " + s.xpPath +
                  " falsch oder AUTOEXEC Verzeichnis nicht gefunden.");
  s.logDir.clear();
  std::string config = s.xpPath + "XPOINT.CFG";
  if (!ctx.sys.fileExists(config))
    fatalExit(ctx, texmissing,
              "Fehler bei " + errorLocation(ctx) + ": Datei " + s.xpPath + "XPOINT.CFG" +
                  " nicht gefunden.");
  for (std::string line : readTextLines(ctx, config)) {
    trimBlanks(line);
    std::string upper = upperCaseCopy(line);
    if (upper.rfind("LOGDIR=", 0) == 0) {
      // Builds that keep the case of names keep the directory as written.
      s.logDir = trimmedCopy((ctx.sys.build().keepsCase ? line : upper).substr(7));
      s.logDirConfigured = true;
    }
  }
  // The log file's name is appended directly: a directory written without its trailing
  // separator gets one.
  if (!s.logDir.empty() && !isSeparator(s.logDir.back())) s.logDir = shortText(s.logDir + ctx.sep());
  if (s.logDir.empty()) s.logDir = s.xpPath;
  s.logDir = ctx.sys.shownPath(s.logDir);
  if (!ctx.sys.directoryExists(s.logDir))
    fatalExit(ctx, texnodir,
              "Fehler bei " + errorLocation(ctx) + ": XP-Pfad " + s.xpPath +
                  " falsch oder LOG-Verzeichnis nicht gefunden.");
}

std::string trashPath(Context& ctx, const std::string& value) {
  if (value.empty()) return {};
  // A relative name is the buffer's neighbour, wherever the run was started.
  const bool relative = !isSeparator(value[0]) && !(value.size() >= 2 && value[1] == ':');
  return shortText(ctx.sys.fullPath(relative ? ctx.settings.bufferDir + value : value));
}

static bool yesValue(std::string value) {
  upperCase(value);
  return value == "1" || value == "JA";
}

void readPreferences(Context& ctx, const IniStore& ini) {
  Settings& s = ctx.settings;
  std::string sort = upperCaseCopy(iniValue(ini, "PREFERENCES", "SORT"));
  if (sort == "ZEIT") s.sortKey = tstime;
  if (sort == "BETREFF") s.sortKey = tssubject;
  if (sort == "ABSENDER") s.sortKey = tsabs;
  if (sort == "NONE") s.sortKey = tsnot;

  std::string report = iniValue(ini, "PREFERENCES", "REPORT");
  if (!report.empty() && report[0] == '/') report.erase(0, 1);
  if (!report.empty() && static_cast<unsigned char>(report[0]) == 175) report.erase(0, 1);
  if (report.empty() && s.traceMode) report = "Tarvino";
  s.reportTarget = report;
  if (!report.empty()) {
    s.reportTarget = shortText("/»"_cp + report);
    s.reportEnabled = true;
  }

  std::string backup = iniValue(ini, "PREFERENCES", "PUFFERBACKUP");
  if (!backup.empty()) s.keepBufferBackup = yesValue(backup);
  std::string header = iniValue(ini, "PREFERENCES", "HEADEREINFUEGEN");
  if (!header.empty()) s.insertScoreHeader = yesValue(header);

  std::string level = upperCaseCopy(iniValue(ini, "PREFERENCES", "LOGLEVEL"));
  if (level == "MINIMAL") s.logLevel = tlmin;
  if (level == "NORMAL") s.logLevel = tlnorm;
  if (level == "MAXIMAL") s.logLevel = tlmax;

  requireMemory(ctx, 526);
  std::string names = trimmedCopy(iniValue(ini, "PREFERENCES", "TRACEHEADER"));
  while (!names.empty()) {
    std::string item;
    if (size_t comma = names.find(','); comma != std::string::npos) {
      item = names.substr(0, comma);
      names = trimmedCopy(names.substr(comma + 1));
    } else {
      item = names;
      names.clear();
    }
    item = upperCaseCopy(trimmedCopy(item));
    if (!item.empty()) s.traceHeaders.push_back(item);
  }

  std::string shown = iniValue(ini, "PREFERENCES", "ZEIGETREFFER");
  int32_t number = 0;
  if (!shown.empty() && parseWholeNumber(shown, &number)) s.minHitsShown = number;

  s.trashFile = trashPath(ctx, iniValue(ini, "PREFERENCES", "PAPIERKORB"));

  std::string histogram = upperCaseCopy(iniValue(ini, "PREFERENCES", "HISTOGRAMM"));
  if (!histogram.empty()) s.histogramInReport = histogram == "1" || histogram == "JA";
}

namespace {

// A file name in the program directory as it is on disk (where names keep their case).
std::string shownName(Context& ctx, const std::string& name) {
  const std::string& dir = ctx.settings.programDir;
  std::string shown = ctx.sys.shownPath(dir + name);
  return shown.size() > dir.size() && shown.compare(0, dir.size(), dir) == 0
             ? shown.substr(dir.size())
             : name;
}

}  // namespace

void readFileNames(Context& ctx, const IniStore& ini) {
  Settings& s = ctx.settings;
  if (std::string v = iniValue(ini, "FILES", "SCORE"); !v.empty()) s.scoreFileName = v;
  if (!ctx.sys.fileExists(s.programDir + s.scoreFileName))
    fatalExit(ctx, texmissing,
              "Fehler bei " + errorLocation(ctx) + ": Scorefile " + s.programDir + s.scoreFileName +
                  " nicht gefunden.");
  s.scoreFileName = shownName(ctx, s.scoreFileName);
  if (std::string v = iniValue(ini, "FILES", "CFG"); !v.empty()) s.actionFileName = v;
  if (!ctx.sys.fileExists(s.programDir + s.actionFileName))
    fatalExit(ctx, texmissing,
              "Fehler bei " + errorLocation(ctx) + ": Konfigurationsdatei " + s.programDir +
                  s.actionFileName + " nicht gefunden.");
  s.actionFileName = shownName(ctx, s.actionFileName);
}

}  // namespace tarvino
