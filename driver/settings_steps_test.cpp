#include "driver/settings_steps.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "tests/support/run_context.h"

namespace tarvino {
namespace {

// An INI store with one [PREFERENCES] key, or none when the value is absent.
IniStore preference(const char* key, std::optional<std::string> value) {
  std::vector<std::string> lines = {"[PREFERENCES]"};
  // An empty string still writes the key, as in SORT=, while nullopt leaves it out; the tables try
  // both because the two must come out alike.
  if (value) lines.push_back(std::string(key) + "=" + *value);
  return iniFrom(lines);
}

TEST(SettingsSteps, UserValuesKeepTheirCase) {
  FakeRun run;
  readUserValues(run.ctx, iniFrom({"[user]", "Prozessor=AMD K6-2", "TaktFrequenz=300 MHz"}));
  EXPECT_EQ(run.ctx.settings.processor, "AMD K6-2");
  EXPECT_EQ(run.ctx.settings.clockRate, "300 MHz");
}

// Names match in any letter case, and a trailing comment is cut off before the comparison. DATUM
// is no known name, so like an empty or missing key it leaves sortKey at tsnone.
TEST(SettingsSteps, Sort) {
  struct Row {
    std::optional<std::string> value;
    tsecsort expected;
  };
  const Row rows[] = {
      {"ZEIT", tstime},    {"zeit", tstime},       {"Betreff", tssubject},
      {"absender", tsabs}, {"NONE", tsnot},        {"DATUM", tsnone},
      {"", tsnone},        {std::nullopt, tsnone}, {"ZEIT ; Kommentar", tstime},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("<no key>"));
    FakeRun run;
    readPreferences(run.ctx, preference("SORT", row.value));
    EXPECT_EQ(run.ctx.settings.sortKey, row.expected);
  }
}

// The target takes the form /» plus name, whichever part of the prefix was typed. //Privat loses
// one slash and becomes /»/Privat; /»»Privat loses the slash and one » and comes back unchanged. A
// bare / or /» leaves nothing, which means no report unless trace mode supplies Tarvino.
TEST(SettingsSteps, Report) {
  struct Row {
    std::optional<std::string> value;
    bool trace;
    std::string target;  // empty: no report
  };
  const std::string privat = std::string("/»Privat"_cp);
  const std::string tarvino = std::string("/»Tarvino"_cp);
  const Row rows[] = {
      {"Tarvino", false, tarvino},
      {"/Tarvino", false, tarvino},
      {std::string("/»Tarvino"_cp), false, tarvino},
      {std::string("»Tarvino"_cp), false, tarvino},
      {"Privat", true, privat},
      {std::string("/»Privat"_cp), true, privat},
      {"//Privat", false, std::string("/»/Privat"_cp)},
      {std::string("/»»Privat"_cp), false, std::string("/»»Privat"_cp)},
      {std::string("»/Privat"_cp), false, std::string("/»/Privat"_cp)},
      {"de.Lokales", false, std::string("/»de.Lokales"_cp)},
      {"", false, ""},
      {std::nullopt, false, ""},
      {"/", false, ""},
      {std::string("/»"_cp), false, ""},
      {"", true, tarvino},
      {std::nullopt, true, tarvino},
      {std::string("/»"_cp), true, tarvino},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("<no key>") + (row.trace ? " /TRACE" : ""));
    FakeRun run;
    run.ctx.settings.traceMode = row.trace;
    readPreferences(run.ctx, preference("REPORT", row.value));
    EXPECT_EQ(run.ctx.settings.reportTarget, row.target);
    EXPECT_EQ(run.ctx.settings.reportEnabled, !row.target.empty());
  }
}

// The same table runs for both keys. JA counts in any letter case, yes does not, and a comment
// after the value is ignored.
TEST(SettingsSteps, YesNoSwitches) {
  struct Row {
    std::optional<std::string> value;
    bool expected;
  };
  const Row rows[] = {
      {"1", true},  {"JA", true},    {"ja", true}, {"Ja", true},          {"yes", false},
      {"0", false}, {"NEIN", false}, {"", false},  {std::nullopt, false}, {"ja # Kommentar", true},
  };
  for (const char* key : {"PUFFERBACKUP", "HEADEREINFUEGEN"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(key) + "=" + row.value.value_or("<no key>"));
      FakeRun run;
      readPreferences(run.ctx, preference(key, row.value));
      bool keep = run.ctx.settings.keepBufferBackup, insert = run.ctx.settings.insertScoreHeader;
      EXPECT_EQ(std::string(key) == "PUFFERBACKUP" ? keep : insert, row.expected);
      // The other switch has to stay off, which catches a key stored in the wrong setting.
      EXPECT_FALSE(std::string(key) == "PUFFERBACKUP" ? insert : keep);
    }
  }
}

// Names must match whole, so MIN is not MINIMAL; an unknown, empty or missing value leaves the
// level at tlmax.
TEST(SettingsSteps, LogLevel) {
  struct Row {
    std::optional<std::string> value;
    tloglev expected;
  };
  const Row rows[] = {
      {"MINIMAL", tlmin}, {"minimal", tlmin}, {"Normal", tlnorm},    {"MAXIMAL", tlmax},
      {"full", tlmax},    {"", tlmax},        {std::nullopt, tlmax}, {"MIN", tlmax},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("<no key>"));
    FakeRun run;
    readPreferences(run.ctx, preference("LOGLEVEL", row.value));
    EXPECT_EQ(run.ctx.settings.logLevel, row.expected);
  }
}

// Items are trimmed, upper-cased and kept in order. " , ," yields nothing because blank items are
// dropped, and ABS,ABS stays twice because duplicates are not removed. The x-über row needs
// upper-casing that knows the code page's ü.
TEST(SettingsSteps, TraceHeader) {
  struct Row {
    std::optional<std::string> value;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"from , subject,,x-foo", {"FROM", "SUBJECT", "X-FOO"}},
      {"BET", {"BET"}},
      {" , ,", {}},
      {",abs,", {"ABS"}},
      {"ABS,ABS", {"ABS", "ABS"}},
      {std::string("x-über"_cp), {std::string("X-ÜBER"_cp)}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("<no key>"));
    FakeRun run;
    readPreferences(run.ctx, preference("TRACEHEADER", row.value));
    EXPECT_EQ(run.ctx.settings.traceHeaders, row.expected);
  }
}

TEST(SettingsSteps, TraceHeaderNeeds526Bytes) {
  FakeRun enough;
  // Exactly 526 is still enough; one byte less, as below, is not.
  enough.sys.freeMemory = 526;
  readPreferences(enough.ctx, preference("TRACEHEADER", "BET"));
  EXPECT_EQ(enough.ctx.settings.traceHeaders, std::vector<std::string>{"BET"});

  FakeRun shortRun;
  shortRun.sys.freeMemory = 525;
  shortRun.sys.keys = {13};
  // The value is empty, yet the run ends: memory is checked before the key is looked at.
  EXPECT_EQ(exitCodeOf([&] { readPreferences(shortRun.ctx, preference("TRACEHEADER", "")); }), 6);
  EXPECT_TRUE(consoleHolds(shortRun, "Fehler bei XXXXXXXX: zu wenig Speicher\r\n"));
}

// A leading $ marks a hexadecimal number, so $10 is 16. 5x, x and 99999999999, which is beyond
// int32_t, are refused and leave the default 1, while 0 and -1 are taken as they are.
TEST(SettingsSteps, ZeigeTreffer) {
  struct Row {
    std::optional<std::string> value;
    int32_t expected;
  };
  const Row rows[] = {
      {"5", 5}, {"0", 0},          {"-1", -1}, {"$10", 16},        {"5x", 1},
      {"", 1},  {std::nullopt, 1}, {"x", 1},   {"99999999999", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("<no key>"));
    FakeRun run;
    readPreferences(run.ctx, preference("ZEIGETREFFER", row.value));
    EXPECT_EQ(run.ctx.settings.minHitsShown, row.expected);
  }
}

// XP's directory, AUTOEXEC and the log directory from XPOINT.CFG.
class XpEnvironment : public testing::Test {
 protected:
  XpEnvironment() {
    run.ctx.settings = Settings();
    run.ctx.settings.programDir = "C:\\TARVINO\\";
    run.sys.keys = {13};
  }
  // Runs resolveXpEnvironment; the exit code, or -1 when it returned.
  int resolve(const std::vector<std::string>& iniLines) {
    IniStore ini = iniFrom(iniLines);
    // Relies on the fake's exit throwing ProcessExit; catching it here lets the test go on to its
    // next row.
    try {
      resolveXpEnvironment(run.ctx, ini);
    } catch (const ProcessExit& exit) {
      return exit.code;
    }
    return -1;
  }
  FakeRun run;
  const std::vector<std::string> xpPathIni = {"[ENVIRONMENT]", "XP-PATH=C:\\XP"};
};

TEST_F(XpEnvironment, LogDirFromXpointCfg) {
  struct Row {
    const char* label;
    std::string config;
    std::string logDir;
    bool configured;
  };
  const Row rows[] = {
      {"no entry", "Pointname=X\r\nBOXEN=1\r\n", "C:\\XP\\", false},
      {"entry", "LOGDIR=C:\\XP\\LOG\\\r\n", "C:\\XP\\LOG\\", true},
      {"trimmed and upper-cased", "  \tLogDir=c:\\xp\\log\\ \t\r\n", "C:\\XP\\LOG\\", true},
      {"blanks around =", "logdir = C:\\XP\\LOG\\\r\n", "C:\\XP\\", false},
      {"blank behind =", "LOGDIR= C:\\XP\\LOG\\\r\n", "C:\\XP\\LOG\\", true},
      {"last entry wins", "LOGDIR=C:\\OTHER\\\r\nLOGDIR=C:\\XP\\LOG\\\r\nX=1\r\n", "C:\\XP\\LOG\\",
       true},
      {"empty entry", "LOGDIR=\r\n", "C:\\XP\\", true},
      {"empty entry after a real one", "LOGDIR=C:\\XP\\LOG\\\r\nLOGDIR=   \r\n", "C:\\XP\\", true},
      {"LF line ends, no final line end", "A=1\nLOGDIR=C:\\XP\\LOG\\", "C:\\XP\\LOG\\", true},
      {"empty file", "", "C:\\XP\\", false},
      // XP takes a relative directory from its own, whatever the current one is.
      {"relative", "LOGDIR=log\r\n", "C:\\XP\\LOG\\", true},
      {"relative with .\\", "LOGDIR=.\\LOG\\\r\n", "C:\\XP\\LOG\\", true},
      {"with a drive", "LOGDIR=C:\\OTHER\r\n", "C:\\OTHER\\", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    run.ctx.settings.logDirConfigured = false;
    run.sys.directories = {"C:\\XP", "C:\\XP\\AUTOEXEC", "C:\\XP\\LOG", "C:\\OTHER"};
    run.setFile("C:\\XP\\XPOINT.CFG", row.config);
    EXPECT_EQ(resolve(xpPathIni), -1);
    EXPECT_EQ(run.ctx.settings.xpPath, "C:\\XP\\");
    EXPECT_EQ(run.ctx.settings.logDir, row.logDir);
    EXPECT_EQ(run.ctx.settings.logDirConfigured, row.configured);
  }
}

TEST_F(XpEnvironment, XpPathFromIniOrEnvironment) {
  struct Row {
    const char* label;
    std::vector<std::string> ini;
    std::string variable;
    std::string xpPath;
  };
  const Row rows[] = {
      {"INI without backslash", {"[ENVIRONMENT]", "XP-PATH=C:\\XP"}, "", "C:\\XP\\"},
      {"INI with backslash", {"[ENVIRONMENT]", "XP-PATH=C:\\XP\\"}, "", "C:\\XP\\"},
      {"INI before the variable", {"[environment]", "xp-path=C:\\XP"}, "D:\\ELSE", "C:\\XP\\"},
      {"variable", {"[ENVIRONMENT]", "XP-PATH="}, "C:\\XP", "C:\\XP\\"},
      {"variable, no INI section", {}, "c:\\xp\\", "c:\\xp\\"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    run.sys.directories = {"C:\\XP", "C:\\XP\\AUTOEXEC"};
    run.sys.env = {{"XP", row.variable}};
    run.setFile("C:\\XP\\XPOINT.CFG", "");
    EXPECT_EQ(resolve(row.ini), -1);
    EXPECT_EQ(run.ctx.settings.xpPath, row.xpPath);
    EXPECT_EQ(run.ctx.settings.logDir, row.xpPath);
  }
}

// The rows follow the order of the checks in resolveXpEnvironment: path, AUTOEXEC, XPOINT.CFG, log
// directory. A row takes away one thing and leaves the rest in place, so the exit belongs to that
// check. Two checks share code 3, and the message tells them apart.
TEST_F(XpEnvironment, Failures) {
  struct Row {
    const char* label;
    std::vector<std::string> ini;
    std::set<std::string> directories;
    bool config;
    int code;
    std::string message;  // after "Fehler bei " + location
  };
  const std::set<std::string> all = {"C:\\XP", "C:\\XP\\AUTOEXEC", "C:\\XP\\LOG"};
  const Row rows[] = {
      {"no XP directory",
       {"[ENVIRONMENT]", "XP-PATH="},
       all,
       true,
       2,
       ": XP-Pfad nicht konfiguriert."},
      {"no AUTOEXEC",
       xpPathIni,
       {"C:\\XP", "C:\\XP\\LOG"},
       true,
       3,
       ": XP-Pfad C:\\XP\\ falsch oder AUTOEXEC Verzeichnis nicht gefunden."},
      {"no XPOINT.CFG", xpPathIni, all, false, 1, ": Datei C:\\XP\\XPOINT.CFG nicht gefunden."},
      {"no log directory",
       xpPathIni,
       {"C:\\XP", "C:\\XP\\AUTOEXEC"},
       true,
       3,
       ": XP-Pfad C:\\XP\\ falsch oder LOG-Verzeichnis nicht gefunden."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The rows share one run: old console text could satisfy the message check, and a left-over
    // XPOINT.CFG would spoil the row that needs it missing.
    run.sys.console.clear();
    run.sys.files.clear();
    run.sys.directories = row.directories;
    if (row.config) run.setFile("C:\\XP\\XPOINT.CFG", "LOGDIR=C:\\XP\\LOG\\\r\n");
    run.sys.keys = {13};
    EXPECT_EQ(resolve(row.ini), row.code);
    EXPECT_TRUE(consoleHolds(run, "Fehler bei XXXXXXXX" + row.message + "\r\n")) << run.sys.console;
    // Start-up failures are not logged.
    EXPECT_FALSE(run.hasFile(FakeRun::kLog));
  }
}

// PAPIERKORB: a name without a directory, or a relative path, lies in the buffer's directory,
// wherever the run was started; the Papierkorb is known by its whole path.
TEST(SettingsSteps, PapierkorbBesideTheBuffer) {
  struct Row {
    const char* value;
    const char* bufferDir;
    const char* path;
  };
  const Row rows[] = {
      {"MUELL.ZER", "C:\\XP\\", "C:\\XP\\MUELL.ZER"},
      {"KORB\\MUELL.ZER", "C:\\XP\\", "C:\\XP\\KORB\\MUELL.ZER"},
      {"MUELL.ZER", "", "C:\\START\\MUELL.ZER"},
      {"XP\\MUELL.ZER", "", "C:\\START\\XP\\MUELL.ZER"},
      {"D:\\ABLAGE\\MUELL.ZER", "C:\\XP\\", "D:\\ABLAGE\\MUELL.ZER"},
      {"\\ABLAGE\\MUELL.ZER", "C:\\XP\\", "\\ABLAGE\\MUELL.ZER"},
      {"", "C:\\XP\\", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.value) + " beside " + row.bufferDir);
    FakeRun run;
    run.sys.currentDirectory = "C:\\START\\";
    run.ctx.settings.bufferDir = row.bufferDir;
    readPreferences(run.ctx, iniFrom({"[PREFERENCES]", std::string("PAPIERKORB=") + row.value}));
    EXPECT_EQ(run.ctx.settings.trashFile, row.path);
  }
}

// The host on Linux: lower-case files, its log directory in openxp.cfg, its own directory
// found without setup. (The fake ignores letter case; the real file system's cases are the
// end-to-end suite's.)
class HostOnLinux : public XpEnvironment {
 protected:
  HostOnLinux() {
    BuildInfo linuxBuild{"Linux", "Linux", '/', true, LocationNotation::address32, 32};
    linuxBuild.keepsCase = true;
    linuxBuild.xpHostOnLinux = true;
    run.sys.setBuild(linuxBuild);
    // The fake's directory names are upper-cased like its file names.
    run.sys.directories = {"/HOME/U/.OPENXP", "/HOME/U/.OPENXP/AUTOEXEC", "/HOME/U/.OPENXP/LOG",
                           "/VAR/LOG/XP", "/SRV/XP", "/SRV/XP/AUTOEXEC"};
    run.setFile("/home/u/.openxp/xpoint.cfg", "");
    run.setFile("/srv/xp/xpoint.cfg", "");
  }
  const std::vector<std::string> hostIni = {"[ENVIRONMENT]", "XP-PATH=/home/u/.openxp/"};
};

TEST_F(HostOnLinux, LogDirFromOpenxpCfgSectionLinux) {
  struct Row {
    const char* label;
    std::string xpoint, openxp;
    std::string logDir, source;
  };
  const std::string xp = "/home/u/.openxp/";
  const Row rows[] = {
      {"openxp.cfg", "", "[Linux]\r\nLogDir=log/\r\n", xp + "log/", xp + "openxp.cfg"},
      {"any case, blanks, other sections",
       "", "[Windows]\r\nLogDir=c:/x/\r\n[linux]\r\n  logdir = /var/log/xp\r\n[Other]\r\nLogDir=x\r\n",
       "/var/log/xp/", xp + "openxp.cfg"},
      {"xpoint.cfg first", "LogDir=/var/log/xp/\r\n", "[Linux]\r\nLogDir=log/\r\n",
       "/var/log/xp/", ""},
      {"only in another section", "", "[Windows]\r\nLogDir=log/\r\n", xp, ""},
      {"empty entry", "", "[Linux]\r\nLogDir=\r\n", xp, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    run.ctx.settings = Settings();
    run.setFile(xp + "xpoint.cfg", row.xpoint);
    run.setFile(xp + "openxp.cfg", row.openxp);
    EXPECT_EQ(resolve(hostIni), -1);
    EXPECT_EQ(run.ctx.settings.logDir, row.logDir);
    EXPECT_EQ(run.ctx.settings.logDirSource, row.source);
    EXPECT_EQ(run.ctx.settings.logDirConfigured, row.logDir != xp);
  }
}

TEST_F(HostOnLinux, XpPathFromTheHostsDefaultDirectory) {
  struct Row {
    const char* label;
    std::vector<std::string> ini;
    std::map<std::string, std::string> env;
    std::string xpPath;  // empty: code 2
    bool byDefault;
    std::string triedLine;  // the second line of the code 2 message
  };
  const Row rows[] = {
      {"~/.openxp", {}, {{"HOME", "/home/u"}}, "/home/u/.openxp/", true, ""},
      {"$XPHOME/.openxp", {}, {{"HOME", "/srv/none"}, {"XPHOME", "/home/u/"}}, "/home/u/.openxp/",
       true, ""},
      {"XP before it", {}, {{"HOME", "/home/u"}, {"XP", "/srv/xp"}}, "/srv/xp/", false, ""},
      {"XP-PATH with ~", {"[ENVIRONMENT]", "XP-PATH=~/.openxp"}, {{"HOME", "/home/u/"}},
       "/home/u/.openxp/", false, ""},
      // $XPHOME is the host's directory when set: ~/.openxp/ is not looked at then.
      {"XPHOME without its directory", {}, {{"HOME", "/home/u"}, {"XPHOME", "/srv"}}, "", false,
       "Auch gesucht in: /srv/.openxp/"},
      {"no xpoint.cfg there", {}, {{"HOME", "/srv/xp"}}, "", false,
       "Auch gesucht in: /srv/xp/.openxp/"},
      {"no HOME either", {}, {}, "", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    run.ctx.settings = Settings();
    run.sys.console.clear();
    run.sys.env = row.env;
    run.sys.keys = {13};
    int code = resolve(row.ini);
    if (row.xpPath.empty()) {
      EXPECT_EQ(code, 2);
      EXPECT_TRUE(consoleHolds(run, ": XP-Pfad nicht konfiguriert.\r\n" +
                                        (row.triedLine.empty() ? "" : row.triedLine + "\r\n") +
                                        "\rWeiter"))
          << run.sys.console;
    } else {
      EXPECT_EQ(code, -1);
      EXPECT_EQ(run.ctx.settings.xpPath, row.xpPath);
      EXPECT_EQ(run.ctx.settings.xpPathDefault, row.byDefault);
      EXPECT_TRUE(run.ctx.settings.xpDirectoryFound);
    }
  }
}

TEST(SettingsSteps, HomeDirectoryInIniPaths) {
  struct Row {
    std::string path;
    std::string home;
    std::string linux;  // what the Linux build makes of it; the others keep it
  };
  const Row rows[] = {
      {"~/.openxp", "/home/u", "/home/u/.openxp"},
      {"~\\xp\\", "/home/u/", "/home/u\\xp\\"},
      {"~", "/home/u", "/home/u"},
      {"~/", "/", "/"},
      {"~punkt/xp", "/home/u", "~punkt/xp"},
      {"xp/~/a", "/home/u", "xp/~/a"},
      {"~/xp", "", "~/xp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " HOME=" + row.home);
    FakeRun run;
    run.sys.env = {{"HOME", row.home}};
    EXPECT_EQ(expandHome(run.ctx, row.path), row.path);
    BuildInfo linuxBuild{"Linux", "Linux", '/', true, LocationNotation::address32, 32};
    linuxBuild.xpHostOnLinux = true;
    run.sys.setBuild(linuxBuild);
    EXPECT_EQ(expandHome(run.ctx, row.path), row.linux);
  }
}

TEST(SettingsSteps, FailureReportKeyAndBoard) {
  struct Row {
    std::vector<std::string> ini;
    bool on;
    std::string board;
  };
  const std::string tarvino = std::string("/»Tarvino"_cp);
  const Row rows[] = {
      {{}, false, tarvino},
      {{"[PREFERENCES]", "FEHLERREPORT=JA"}, true, tarvino},
      {{"[preferences]", "fehlerreport=1", "REPORT=/Privat"}, true, std::string("/»Privat"_cp)},
      {{"[PREFERENCES]", "FEHLERREPORT=ja ; an"}, true, tarvino},
      {{"[PREFERENCES]", "FEHLERREPORT=NEIN", "REPORT=Privat"}, false, std::string("/»Privat"_cp)},
      {{"[PREFERENCES]", "FEHLERREPORT=yes"}, false, tarvino},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ini.empty() ? "<no key>" : row.ini.back());
    FakeRun run;
    readFailureReport(run.ctx, iniFrom(row.ini));
    EXPECT_EQ(run.ctx.settings.failureReport, row.on);
    EXPECT_EQ(run.ctx.settings.failureReportTarget, row.board);
  }
}

// Names from the INI are relative to the program directory, may include a subdirectory and keep
// their spelling, though the files here are set up in capitals. Empty values keep the defaults. In
// both failure rows the other file exists, so the exit is caused by the one named in the message.
TEST(SettingsSteps, FileNames) {
  struct Row {
    const char* label;
    std::vector<std::string> ini;
    std::vector<std::string> files;
    int code;  // -1: no failure
    std::string message;
    // Compared only in rows without a failure.
    std::string score, action;
  };
  const Row rows[] = {
      {"defaults",
       {"[FILES]"},
       {"C:\\TARVINO\\TARVINO.SC", "C:\\TARVINO\\TARVINO.CFG"},
       -1,
       "",
       "TARVINO.SC",
       "TARVINO.CFG"},
      {"subdirectory, case kept",
       {"[FILES]", "SCORE=Rules\\My.sc", "CFG=rules\\my.cfg"},
       {"C:\\TARVINO\\RULES\\MY.SC", "C:\\TARVINO\\RULES\\MY.CFG"},
       -1,
       "",
       "Rules\\My.sc",
       "rules\\my.cfg"},
      {"empty values keep the defaults",
       {"[FILES]", "SCORE=", "CFG="},
       {"C:\\TARVINO\\TARVINO.SC", "C:\\TARVINO\\TARVINO.CFG"},
       -1,
       "",
       "TARVINO.SC",
       "TARVINO.CFG"},
      {"score file missing",
       {"[FILES]", "SCORE=X.SC"},
       {"C:\\TARVINO\\TARVINO.CFG"},
       1,
       ": Scorefile C:\\TARVINO\\X.SC nicht gefunden.",
       "",
       ""},
      {"action file missing",
       {"[FILES]"},
       {"C:\\TARVINO\\TARVINO.SC"},
       1,
       ": Konfigurationsdatei C:\\TARVINO\\TARVINO.CFG nicht gefunden.",
       "",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeRun run;
    for (const std::string& f : row.files) run.setFile(f, "");
    run.sys.keys = {13};
    IniStore ini = iniFrom(row.ini);
    if (row.code < 0) {
      readFileNames(run.ctx, ini);
      EXPECT_EQ(run.ctx.settings.scoreFileName, row.score);
      EXPECT_EQ(run.ctx.settings.actionFileName, row.action);
    } else {
      EXPECT_EQ(exitCodeOf([&] { readFileNames(run.ctx, ini); }), row.code);
      EXPECT_TRUE(consoleHolds(run, "Fehler bei XXXXXXXX" + row.message + "\r\n"))
          << run.sys.console;
    }
  }
}

}  // namespace
}  // namespace tarvino
