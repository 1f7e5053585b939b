// One buffer run on the fake platform with the settings start-up would give: the buffer
// C:\XP\PUFFER.ZER, the program in C:\TARVINO\, XP in C:\XP\ with its log in LOG\, today
// 22 December 2026. The fake keys its files in capitals; every path used here already is.
#pragma once

#include <string>
#include <vector>

#include "modes/buffer_run.h"
#include "tests/support/fake_platform.h"

namespace tarvino {

inline const std::string kBuffer = "C:\\XP\\PUFFER.ZER";
inline const std::string kWork = "C:\\XP\\TARVINO$.TMP";
inline const std::string kBackup = "C:\\XP\\TARVINO$.BAK";
inline const std::string kAutoexec = "C:\\XP\\AUTOEXEC\\TARVINO.ZER";
inline const std::string kLog = "C:\\XP\\LOG\\TARVINO.LOG";
inline const std::string kTraceFile = "TARVIN2$.TMP";
// What exec() gives for a run that ended normally.
inline constexpr int kCompleted = -1;

struct BufferRunFixture {
  BufferRunFixture() : ctx(sys) {
    Settings& s = ctx.settings;
    s.bufferName = kBuffer;
    s.bufferDir = "C:\\XP\\";
    s.programDir = "C:\\TARVINO\\";
    s.xpPath = "C:\\XP\\";
    s.logDir = "C:\\XP\\LOG\\";
    s.logDirConfigured = true;
    s.reportTarget = "USER@HOME";
    s.today = packDate(2026, 12, 22);
  }
  Settings& settings() { return ctx.settings; }
  std::string& file(const std::string& path) { return sys.files[path]; }
  bool exists(const std::string& path) { return sys.files.count(path) > 0; }
  // kCompleted, or the exit code the run ended with.
  int exec() {
    try {
      scoreBuffer(ctx, rules);
    } catch (const ProcessExit& e) {
      return e.code;
    }
    return kCompleted;
  }
  // The log's texts without their date and time.
  std::vector<std::string> logTexts() {
    std::vector<std::string> texts;
    const std::string& log = file(kLog);
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find("\r\n", at);
      texts.push_back(log.substr(at + 20, end - at - 20));
      at = end + 2;
    }
    return texts;
  }

  FakePlatform sys;
  Context ctx;
  RuleSet rules;
};

// Empty for equal texts, else where they part, with a few bytes of each from there: outputs
// of megabytes are compared without a diff of them all.
inline std::string firstDifference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t from = at < 80 ? 0 : at - 80;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", from byte " + std::to_string(at) + ":\n" + a.substr(from, 240) + "\n---\n" +
         b.substr(from, 240);
}

}  // namespace tarvino
