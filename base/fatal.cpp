#include "base/fatal.h"

#include <cstdlib>
#include <cstring>

#include "base/failure_report.h"
#include "base/log.h"
#include "base/text.h"

namespace tarvino {

std::string bannerLine(const Context& ctx) {
  return "Tarvino v1.0 " + std::string(ctx.sys.build().buildWord) +
         " - Scoring und Filtern von ZC-Puffern";
}

void Context::say(std::string_view line) const {
  flushProgress();
  std::string text(line);
  text += "\r\n";
  sys.writeConsole(text);
}

void Context::put(std::string_view text) const {
  flushProgress();
  sys.writeConsole(text);
}

void Context::progress(std::string_view text) const {
  pendingProgress += text;
  // A buffer of a million mails shows 60,000 of these texts per pass; one write each would
  // cost more than the pass itself.
  if (pendingProgress.size() < 16384) {
    int64_t now = sys.monotonicMilliseconds();
    if (now - progressWritten < 100) return;
  }
  flushProgress();
}

void Context::flushProgress() const {
  if (pendingProgress.empty()) return;
  sys.writeConsole(pendingProgress);
  pendingProgress.clear();
  progressWritten = sys.monotonicMilliseconds();
}

void Context::inform(std::string_view line) const {
  if (!settings.quietMode) say(line);
}

std::span<const ExitCodeText> exitCodeTable() {
  static constexpr ExitCodeText kCodes[] = {
      {texok, "Lauf beendet, Hilfe gezeigt oder Laufzeitfehler gemeldet"_cp},
      {texmissing, "eine nötige Datei fehlt (INI, Puffer, XPOINT.CFG, Regeldatei)"_cp},
      {texnoxppath, "kein XP-Verzeichnis angegeben (XP-PATH= oder XP)"_cp},
      {texnodir, "XPs AUTOEXEC- oder LOG-Verzeichnis fehlt"_cp},
      {texexpires, "EXPIRES-Datum fehlt oder ist ungültig"_cp},
      {texmemory, "zu wenig Speicher"_cp},
      {texgroup, "Scorefile: Gruppe erwartet"_cp},
      {texscore, "Scorefile: Score erwartet"_cp},
      {texfilter, "Scorefile: fehlerhafte Filterzeile"_cp},
      {texname, "Scorefile: NAME ohne vorheriges SCORE"_cp},
      {texaction, "Konfigfile: fehlerhafte Zeile"_cp},
      {texbuffer, "kein ZC-Puffer oder Header defekt"_cp},
      {texswitch, "ungültiger Schalter"_cp},
      {texparameter, "Schalter ohne Wert oder unverträglich, Ausgabedatei verweigert"_cp},
      {texdiskfull, "Platte voll"_cp},
      {texbusy, "ein anderer Lauf arbeitet an Puffer, Scorefile oder Papierkorb"_cp},
      {texownfile, "Puffer ist Arbeits- oder Sicherungsdatei oder der Papierkorb"_cp},
      {texbreak, "Abbruch mit Strg+Untbr (DOS)"_cp},
  };
  return kCodes;
}

uint32_t siteAddress(std::source_location site) {
  const char* file = site.file_name();
  const char* base = std::strrchr(file, '/');
  if (const char* back = std::strrchr(file, '\\'); back && (!base || back > base)) base = back;
  base = base ? base + 1 : file;
  uint32_t hash = 2166136261u;
  auto mix = [&hash](unsigned char c) { hash = (hash ^ c) * 16777619u; };
  for (const char* p = base; *p; ++p) mix(static_cast<unsigned char>(*p));
  for (uint32_t line = site.line(); line; line /= 10) mix(static_cast<unsigned char>(line % 10));
  // Code addresses of a 32-bit program image: keep them in the usual text range.
  return 0x00401000u + (hash % 0x000FF000u);
}

std::string errorLocation(const Context& ctx, std::source_location site) {
  return locationText(ctx.sys.build(), siteAddress(site));
}

namespace {

std::string countdownPrompt(std::string_view prompt, int seconds) {
  std::string text = "\r";
  text += prompt;
  text += " [" + wordDigitsOf(static_cast<uint16_t>(seconds / 60), 10, 2) + ":" +
          wordDigitsOf(static_cast<uint16_t>(seconds % 60), 10, 2) + "] ";
  return text;
}

// The countdown of the DOS build: it counts timer ticks and gives the time slice back while
// it polls, and shows the prompt again whenever the second count changes or a key came.
int waitForKeyInTicks(const Context& ctx, std::string_view prompt, int ticks,
                      std::string_view accepted) {
  Platform& sys = ctx.sys;
  const uint32_t limit = static_cast<uint16_t>(ticks);
  const uint32_t start = sys.timerTicks();
  auto remaining = [&] {
    uint32_t elapsed = sys.timerTicks() - start;
    return elapsed >= limit ? 0u : limit - elapsed;
  };
  int key = 0;
  uint32_t shown = 0;
  sys.setKeyWait(true);
  sys.flushKeys();
  do {
    uint32_t seconds = (remaining() + 17) * 100 / 1820;
    sys.idleSlice();
    int k = sys.pollKey(0);
    // Nothing new to show: poll again, but still stop once the time is up.
    if (seconds == shown && k < 0) continue;
    shown = seconds;
    sys.writeConsole(countdownPrompt(prompt, static_cast<int>(seconds)));
    if (k >= 0) {
      key = k > 0 && accepted.find(static_cast<char>(k)) != std::string_view::npos ? k : 0;
      if (key >= 32) sys.writeConsole(std::string(1, static_cast<char>(key)));
    }
    sys.idleSlice();
  } while (key == 0 && remaining() > 0);
  sys.flushKeys();
  sys.setKeyWait(false);
  return key;
}

}  // namespace

int waitForKey(const Context& ctx, std::string_view prompt, int ticks, std::string_view accepted) {
  Platform& sys = ctx.sys;
  ctx.flushProgress();
  if (sys.build().countdownInTicks) return waitForKeyInTicks(ctx, prompt, ticks, accepted);
  int64_t remaining = static_cast<int64_t>(ticks) * 55;
  int key = 0;
  sys.setKeyWait(true);
  sys.flushKeys();
  for (;;) {
    sys.writeConsole(countdownPrompt(prompt, static_cast<int>(remaining / 1000)));
    // One pass lasts a second; an accepted key ends it at once, other keys are dropped.
    int64_t passEnd = sys.monotonicMilliseconds() + 1000;
    for (;;) {
      int64_t left = passEnd - sys.monotonicMilliseconds();
      if (left <= 0) break;
      int k = sys.pollKey(static_cast<int>(left));
      if (k < 0 && sys.keysEnded()) {
        // Standard input has ended (a closed pipe, /dev/null): no key can ever come.
        sys.flushKeys();
        sys.setKeyWait(false);
        return 0;
      }
      if (k < 0) break;
      if (k > 0 && accepted.find(static_cast<char>(k)) != std::string_view::npos) {
        key = k;
        if (k >= 32) sys.writeConsole(std::string(1, static_cast<char>(k)));
        break;
      }
    }
    remaining -= 1000;
    if (key != 0 || remaining < 1000) break;
  }
  sys.flushKeys();
  sys.setKeyWait(false);
  return key;
}

std::string brokenBufferMessage(const Context& ctx, std::source_location site) {
  return "Fehler bei " + errorLocation(ctx, site) + ": kein Puffer oder Header defekt";
}

std::string outOfMemoryMessage(const Context& ctx, std::source_location site) {
  return "Zu wenig Speicher bei " + errorLocation(ctx, site) + ".";
}

std::string diskFullMessage(const Context& ctx, std::source_location site) {
  return "Platte voll bei " + errorLocation(ctx, site) + ".";
}

void fatalExit(const Context& ctx, texit code, std::string_view message) {
  ctx.stop.unwind();
  ctx.say(message);
  reportFailure(ctx, code, message);
  waitForKey(ctx, "Weiter mit Return ...", 546, "\r");
  ctx.sys.exitProcess(code);
  std::abort();
}

void runTimeError(const Context& ctx, int code, std::source_location site) {
  RunTimeError error;
  error.code = code;
  error.address = siteAddress(site);
  ctx.stop.unwind();
  ctx.sys.setPendingError(error);
  ctx.sys.exitProcess(0);
  std::abort();
}

void checkIo(const Context& ctx, FileResult result, std::source_location site) {
  if (result.ok()) return;
  RunTimeError error;
  error.code = result.code;
  error.address = siteAddress(site);
  // The platform noted which file or directory the failed operation refused.
  RefusedPath refused = ctx.sys.refused();
  if (refused.code == result.code) {
    error.path = refused.path;
    error.directory = refused.directory;
  }
  // Undone after the refused path was taken: the undoing works on files too.
  ctx.stop.unwind();
  ctx.sys.setPendingError(error);
  ctx.sys.exitProcess(0);
  std::abort();
}

bool memoryFor(const Context& ctx, int64_t bytes) {
  // The buffer run asks once per header line and measuring takes system calls. A measured
  // figure is reused while the bytes asked for since then, taken as if all of them had been
  // allocated, leave room for the request; otherwise, and before any failure, it is measured
  // again.
  if (ctx.freeBlockSeen - ctx.freeBlockAsked >= bytes) {
    ctx.freeBlockAsked += bytes;
    return true;
  }
  ctx.freeBlockSeen = ctx.sys.largestFreeBlock();
  ctx.freeBlockAsked = 0;
  return ctx.freeBlockSeen >= bytes;
}

void requireMemory(const Context& ctx, int64_t bytes, std::source_location site) {
  if (!memoryFor(ctx, bytes))
    fatalExit(ctx, texmemory, "Fehler bei " + errorLocation(ctx, site) + ": zu wenig Speicher");
}

void showHeapUsage(const Context& ctx) {
  double free = static_cast<double>(ctx.sys.largestFreeBlock());
  double start = static_cast<double>(ctx.settings.heapAtStart);
  double percent = start > 0 ? free / start * 100.0 : 0.0;
  ctx.say("Heap: " + kilobytesText(start) + ", belegt: " + kilobytesText(start - free) +
          ", frei: " + kilobytesText(free) + " (" + realToText(percent, 5, 1) + "%)");
}

void addTextLine(Context& ctx, std::string_view line, std::source_location site) {
  std::string text = shortText(line);
  requireMemory(ctx, static_cast<int64_t>(text.size()) + 9, site);
  ctx.reportLines.push_back(std::move(text));
}

void reportRunTimeError(Context& ctx) {
  Platform& sys = ctx.sys;
  std::optional<RunTimeError> error = sys.pendingError();
  if (!error) return;
  sys.clearPendingError();
  const BuildInfo& build = sys.build();
  PackedDate date = ctx.settings.today;
  if (date == 0) {
    LocalTime now = sys.now();
    date = packDate(now.year, now.month, now.day);
  }
  std::string line = runTimeErrorLine(build, error->code, error->address, error->exception,
                                      error->exceptionCode, sys.threadId());
  std::string text = runTimeErrorText(build, error->code);
  auto logOrDie = [&](std::string_view logText, bool dated) {
    FileResult result = tryWriteLogLine(ctx, logText, dated, date);
    if (!result.ok()) {
      ctx.say(runTimeErrorLine(build, result.code, siteAddress(), false, 0, sys.threadId()));
      sys.abortProcess(result.code);
    }
  };
  ctx.say(line);
  logOrDie(line, true);
  ctx.say(text);
  logOrDie(text, true);
  // Which file or directory was refused, on a line of its own after the classic lines.
  if (!error->path.empty()) {
    std::string named = shortText((error->directory ? "Verzeichnis: " : "Datei: ") + error->path);
    ctx.say(named);
    logOrDie(named, true);
  }
  logOrDie("-----", false);
  sys.abortProcess(0);
}

}  // namespace tarvino
