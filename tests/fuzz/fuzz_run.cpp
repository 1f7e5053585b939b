// Fuzz target: arbitrary score file, action file and buffer through the readers and the whole
// buffer run on the fake platform. Every run must end (normally or through an exit with its
// code), and a run that ends normally must leave a new buffer of well-formed mails.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/settings.h"
#include "base/text.h"
#include "modes/buffer_run.h"
#include "rules/action_file.h"
#include "rules/score_file.h"
#include "tests/support/fake_platform.h"

namespace tarvino {
namespace {

// Walks a buffer written by the program: CR LF header lines up to an empty line, then LEN
// bytes of body; false when a mail runs past the end or the file ends inside a header.
bool wellFormed(const std::string& data) {
  size_t pos = 0;
  while (pos < data.size()) {
    int64_t length = 0;
    for (;;) {
      size_t end = data.find("\r\n", pos);
      if (end == std::string::npos) return false;
      std::string line = data.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      // Header names are compared in capitals: "len:" and "LeN:" are LEN lines too.
      if (asciiUpperCopy(line.substr(0, 4)) == "LEN:") length = decimalOrZero(trimmedCopy(line.substr(4)));
    }
    if (length < 0 || static_cast<size_t>(length) > data.size() - pos) return false;
    pos += static_cast<size_t>(length);
  }
  return true;
}

}  // namespace
}  // namespace tarvino

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvino;
  std::string input(reinterpret_cast<const char*>(data), size);
  // Three parts separated by NUL bytes: score file, action file, buffer; a first byte picks
  // the settings.
  unsigned char pick = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  size_t a = input.find('\0', 1), b = a == std::string::npos ? a : input.find('\0', a + 1);
  std::string score = input.substr(input.empty() ? 0 : 1, a == std::string::npos ? 0 : a - 1);
  std::string actions = a == std::string::npos || b == std::string::npos
                            ? std::string()
                            : input.substr(a + 1, b - a - 1);
  std::string buffer = b == std::string::npos
                           ? (a == std::string::npos ? input : input.substr(a + 1))
                           : input.substr(b + 1);

  FakePlatform sys;
  sys.directories = {"C:\\XP", "C:\\XP\\AUTOEXEC", "C:\\T"};
  sys.files["C:\\T\\TARVINO.SC"] = score;
  sys.files["C:\\T\\TARVINO.CFG"] = actions;
  sys.files["C:\\XP\\PUFFER.ZER"] = buffer;
  Context ctx(sys);
  Settings& s = ctx.settings;
  s.programDir = "C:\\T\\";
  s.xpPath = s.logDir = s.bufferDir = "C:\\XP\\";
  s.bufferName = "C:\\XP\\PUFFER.ZER";
  s.today = packDate(2026, 12, 22);
  s.quietMode = pick & 1;
  s.traceMode = pick & 2;
  s.insertScoreHeader = pick & 4;
  s.keepBufferBackup = pick & 8;
  s.sortKey = static_cast<tsecsort>((pick >> 4) % 5);
  if (pick & 2) {
    s.reportEnabled = true;
    s.reportTarget = "/Tarvino";
    s.traceHeaders = {"BET", "*"};
  }
  RuleSet rules;
  try {
    readScoreFile(ctx, rules);
    readActionFile(ctx, rules);
    scoreBuffer(ctx, rules);
  } catch (const ProcessExit&) {
    // A detected failure: the old buffer must be unchanged and no work file left.
    if (sys.files["C:\\XP\\PUFFER.ZER"] != buffer) std::abort();
    if (sys.files.count("C:\\XP\\TARVINO$.TMP")) std::abort();
    return 0;
  }
  const std::string after = sys.files["C:\\XP\\PUFFER.ZER"];
  if (!wellFormed(after)) std::abort();
  // A run whose new buffer is the old one replaces nothing, its backup included.
  if (s.keepBufferBackup && after != buffer && sys.files["C:\\XP\\TARVINO$.BAK"] != buffer)
    std::abort();
  return 0;
}
