// A Context on the fake system with the settings of a configured installation: program in
// C:\TARVINO\, XP in C:\XP\ with AUTOEXEC and LOG, today the fake clock's date.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini.h"
#include "base/settings.h"
#include "platform/cp437.h"
#include "tests/support/fake_platform.h"

namespace tarvino {

struct FakeRun {
  FakePlatform sys;
  Context ctx{sys};

  static constexpr const char* kLog = "C:\\XP\\LOG\\TARVINO.LOG";
  static constexpr const char* kScoreFile = "C:\\TARVINO\\TARVINO.SC";
  static constexpr const char* kActionFile = "C:\\TARVINO\\TARVINO.CFG";
  static constexpr const char* kAutoexecReport = "C:\\XP\\AUTOEXEC\\TARVINO.ZER";

  FakeRun() {
    Settings& s = ctx.settings;
    s.programDir = "C:\\TARVINO\\";
    s.xpPath = "C:\\XP\\";
    s.logDir = "C:\\XP\\LOG\\";
    s.logDirConfigured = true;
    s.today = packDate(sys.clock.year, sys.clock.month, sys.clock.day);
    sys.directories = {"C:\\TARVINO", "C:\\XP", "C:\\XP\\AUTOEXEC", "C:\\XP\\LOG"};
  }

  static std::string key(std::string_view path) {
    std::string k(path);
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  }
  void setFile(std::string_view path, std::string_view content) {
    sys.files[key(path)] = std::string(content);
  }
  bool hasFile(std::string_view path) const { return sys.files.count(key(path)) > 0; }
  // The file's content; empty (and a test failure) when it does not exist.
  std::string file(std::string_view path) const {
    auto it = sys.files.find(key(path));
    if (it == sys.files.end()) {
      ADD_FAILURE() << "no file " << path;
      return {};
    }
    return it->second;
  }
  // The console split at CR LF; the text after the last line end is the last element.
  std::vector<std::string> consoleLines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = sys.console.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(sys.console.substr(start, end - start));
    lines.push_back(sys.console.substr(start));
    return lines;
  }
  // The log's texts without their date and time.
  std::vector<std::string> logTexts() const {
    std::vector<std::string> texts;
    if (!hasFile(kLog)) return texts;
    std::string log = file(kLog);
    size_t start = 0;
    for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
      texts.push_back(log.substr(start + 20, end - start - 20));
    return texts;
  }
};

// Runs `body`, which must end the process; the exit code, or -1 (and a failure) when it
// returned.
// An INI store built from the file's lines.
inline IniStore iniFrom(const std::vector<std::string>& lines) {
  IniStore store;
  loadIniLines(store, lines);
  return store;
}

inline int exitCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProcessExit& exit) {
    return exit.code;
  }
  ADD_FAILURE() << "the run did not end";
  return -1;
}

// The text with the eight hex digits of every code location behind "bei " or "at " replaced
// by XXXXXXXX, so that messages can be compared whole.
inline std::string maskLocations(std::string text) {
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  for (std::string_view word : {"bei ", "at "}) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      size_t digits = at + word.size();
      if (text.size() < digits + 8) break;
      bool hex = true;
      for (size_t i = digits; i < digits + 8; ++i) hex = hex && isHex(text[i]);
      if (hex) text.replace(digits, 8, "XXXXXXXX");
    }
  }
  return text;
}

// The console holds `text` (with code locations written as XXXXXXXX).
inline bool consoleHolds(const FakeRun& run, std::string_view text) {
  return maskLocations(run.sys.console).find(text) != std::string::npos;
}

}  // namespace tarvino
