#include "driver/settings_steps.h"

#include "base/fatal.h"
#include "base/text.h"
#include "base/text_file.h"

namespace tarvino {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool yesValue(std::string value) {
  upperCase(value);
  return value == "1" || value == "JA";
}

// A path that names the same place from any current directory: from the root, or (where
// paths have drives) with a drive letter.
bool isAbsolutePath(const Context& ctx, const std::string& path) {
  if (path.empty()) return false;
  if (isSeparator(path[0])) return true;
  return ctx.sep() == '\\' && path.size() >= 2 && path[1] == ':';
}

// A directory written relative to XP's directory, as XP itself takes it.
std::string belowXpPath(const Context& ctx, std::string dir) {
  if (dir.empty() || isAbsolutePath(ctx, dir)) return dir;
  while (dir.size() >= 2 && dir[0] == '.' && isSeparator(dir[1])) dir.erase(0, 2);
  return shortText(ctx.settings.xpPath + dir);
}

// The host's own directory on Linux: $XPHOME/.openxp/, else ~/.openxp/; empty when neither
// variable is set.
std::string hostDefaultDirectory(const Context& ctx) {
  std::string base = ctx.sys.environment("XPHOME");
  if (base.empty()) base = ctx.sys.environment("HOME");
  if (base.empty()) return {};
  base = ctx.sys.shownPath(base);
  if (!isSeparator(base.back())) base += '/';
  return shortText(base + ".openxp/");
}

// The LogDir= line of the host's openxp.cfg in its section [Linux] (section and key without
// regard to case, blanks around "=" allowed; the last such line counts); empty without one.
std::string hostLogDir(const Context& ctx, const std::string& config) {
  std::string dir;
  bool linuxSection = false;
  for (std::string line : readTextLines(ctx, config)) {
    trimBlanks(line);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      linuxSection = upperCaseCopy(line) == "[LINUX]";
      continue;
    }
    size_t equals = line.find('=');
    if (linuxSection && equals != std::string::npos &&
        upperCaseCopy(trimmedCopy(line.substr(0, equals))) == "LOGDIR")
      dir = trimmedCopy(line.substr(equals + 1));
  }
  return dir;
}

}  // namespace

std::string expandHome(const Context& ctx, const std::string& path) {
  if (!ctx.sys.build().xpHostOnLinux || path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && !isSeparator(path[1])) return path;
  std::string home = ctx.sys.environment("HOME");
  if (home.empty()) return path;
  home = ctx.sys.shownPath(home);
  while (!home.empty() && isSeparator(home.back())) home.pop_back();
  std::string expanded = home + path.substr(1);
  return expanded.empty() ? "/" : shortText(expanded);
}

std::string reportBoard(std::string value, bool traceMode) {
  if (!value.empty() && value[0] == '/') value.erase(0, 1);
  if (!value.empty() && static_cast<unsigned char>(value[0]) == 175) value.erase(0, 1);
  if (value.empty() && traceMode) value = "Tarvino";
  return value;
}

void readUserValues(Context& ctx, const IniStore& ini) {
  ctx.settings.processor = iniValue(ini, "USER", "PROZESSOR");
  ctx.settings.clockRate = iniValue(ini, "USER", "TAKTFREQUENZ");
}

void readFailureReport(Context& ctx, const IniStore& ini) {
  Settings& s = ctx.settings;
  std::string value = iniValue(ini, "PREFERENCES", "FEHLERREPORT");
  if (!value.empty()) s.failureReport = yesValue(value);
  // The report's board, or the program's own board when there is none.
  s.failureReportTarget =
      shortText("/»"_cp + reportBoard(iniValue(ini, "PREFERENCES", "REPORT"), true));
}

void resolveXpEnvironment(Context& ctx, const IniStore& ini) {
  Settings& s = ctx.settings;
  Platform& sys = ctx.sys;
  const bool linuxHost = sys.build().xpHostOnLinux;
  s.xpPath = expandHome(ctx, iniValue(ini, "ENVIRONMENT", "XP-PATH"));
  if (s.xpPath.empty()) s.xpPath = shortText(sys.environment("XP"));
  std::string hostDefault = linuxHost && s.xpPath.empty() ? hostDefaultDirectory(ctx) : "";
  if (!hostDefault.empty() && sys.directoryExists(hostDefault + "autoexec") &&
      sys.fileExists(hostDefault + "xpoint.cfg")) {
    s.xpPath = hostDefault;
    s.xpPathDefault = true;
  }
  if (s.xpPath.empty())
    fatalExit(ctx, texnoxppath,
              "Fehler bei " + errorLocation(ctx) + ": XP-Pfad nicht konfiguriert." +
                  (hostDefault.empty() ? "" : "\r\nAuch gesucht in: " + hostDefault));
  if (!isSeparator(s.xpPath.back())) s.xpPath = shortText(s.xpPath + ctx.sep());
  s.xpPath = sys.shownPath(s.xpPath);
  if (!sys.directoryExists(s.xpPath + "AUTOEXEC"))
    fatalExit(ctx, texnodir,
              "Fehler bei " + errorLocation(ctx) + ": XP-Pfad " + s.xpPath +
                  " falsch oder AUTOEXEC Verzeichnis nicht gefunden.");
  // The host on Linux looks for autoexec/*.zer as written: in its lower-case layout the
  // report must be named in lower case too.
  const std::string lower = s.xpPath + "autoexec";
  if (linuxHost && sys.shownPath(lower) == lower && sys.directoryExists(lower)) {
    s.autoexecName = "autoexec";
    s.reportFileName = "tarvino.zer";
    s.lowerCaseLayout = true;
  }
  s.xpDirectoryFound = true;
  s.logDir.clear();
  std::string config = s.xpPath + "XPOINT.CFG";
  if (!sys.fileExists(config))
    fatalExit(ctx, texmissing,
              "Fehler bei " + errorLocation(ctx) + ": Datei " + s.xpPath + "XPOINT.CFG" +
                  " nicht gefunden.");
  s.xpConfigPath = sys.shownPath(config);
  for (std::string line : readTextLines(ctx, config)) {
    trimBlanks(line);
    std::string upper = upperCaseCopy(line);
    if (upper.rfind("LOGDIR=", 0) == 0) {
      // Builds that keep the case of names keep the directory as written.
      s.logDir = trimmedCopy((sys.build().keepsCase ? line : upper).substr(7));
      s.logDirConfigured = true;
    }
  }
  // The host on Linux keeps its log directory in openxp.cfg, not in xpoint.cfg.
  if (linuxHost && !s.logDirConfigured && sys.fileExists(s.xpPath + "openxp.cfg")) {
    std::string hostConfig = sys.shownPath(s.xpPath + "openxp.cfg");
    s.logDir = hostLogDir(ctx, hostConfig);
    if (!s.logDir.empty()) {
      s.logDirConfigured = true;
      s.logDirSource = hostConfig;
    }
  }
  // XP takes a relative directory from its own directory, whatever the current one is.
  s.logDir = belowXpPath(ctx, s.logDir);
  // The log file's name is appended directly: a directory written without its trailing
  // separator gets one.
  if (!s.logDir.empty() && !isSeparator(s.logDir.back())) s.logDir = shortText(s.logDir + ctx.sep());
  if (s.logDir.empty()) s.logDir = s.xpPath;
  s.logDir = sys.shownPath(s.logDir);
  if (!sys.directoryExists(s.logDir))
    fatalExit(ctx, texnodir,
              "Fehler bei " + errorLocation(ctx) + ": XP-Pfad " + s.xpPath +
                  " falsch oder LOG-Verzeichnis nicht gefunden.");
}

std::string trashPath(Context& ctx, const std::string& value) {
  if (value.empty()) return {};
  // A relative name is the buffer's neighbour, wherever the run was started.
  const std::string path = isAbsolutePath(ctx, value) ? value : ctx.settings.bufferDir + value;
  return shortText(ctx.sys.fullPath(path));
}

void readPreferences(Context& ctx, const IniStore& ini) {
  Settings& s = ctx.settings;
  std::string sort = upperCaseCopy(iniValue(ini, "PREFERENCES", "SORT"));
  if (sort == "ZEIT") s.sortKey = tstime;
  if (sort == "BETREFF") s.sortKey = tssubject;
  if (sort == "ABSENDER") s.sortKey = tsabs;
  if (sort == "NONE") s.sortKey = tsnot;

  std::string report = reportBoard(iniValue(ini, "PREFERENCES", "REPORT"), s.traceMode);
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

  s.trashFile = trashPath(ctx, expandHome(ctx, iniValue(ini, "PREFERENCES", "PAPIERKORB")));

  std::string histogram = upperCaseCopy(iniValue(ini, "PREFERENCES", "HISTOGRAMM"));
  if (!histogram.empty()) s.histogramInReport = histogram == "1" || histogram == "JA";
}

namespace {

// A file name in the program directory as it is on disk (where names keep their case).
std::string shownName(Context& ctx, const std::string& name) {
  // The prefix test guards substr: if shownPath spells the directory differently or nothing
  // follows it, the name is returned as given.
  const std::string& dir = ctx.settings.programDir;
  std::string shown = ctx.sys.shownPath(dir + name);
  return shown.size() > dir.size() && shown.compare(0, dir.size(), dir) == 0
             ? shown.substr(dir.size())
             : name;
}

}  // namespace

void readFileNames(Context& ctx, const IniStore& ini) {
  Settings& s = ctx.settings;
  // The score file is checked first, so when both files are missing its message is the one shown.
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
