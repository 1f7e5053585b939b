// The two early ends of a run (the fatal exit with its countdown, the run-time error through
// the exit handler), code locations, memory checks and the /DEBUG memory line.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace tarvino {

// The exit codes of the program. 0 is also the code after a run-time error that the exit
// handler reported; 5 and 12 are not used.
enum texit {
  texok = 0,
  texmissing = 1,      // a file that the run needs is missing
  texnoxppath = 2,     // no XP directory configured
  texnodir = 3,        // AUTOEXEC or the log directory does not exist
  texexpires = 4,      // an EXPIRES date is missing or invalid
  texmemory = 6,       // memory exhausted
  texgroup = 7,        // score file: a group was expected
  texscore = 8,        // score file: a score was expected
  texfilter = 9,       // score file: a filter line is wrong
  texname = 10,        // score file: a name line without a SCORE line before it
  texaction = 11,      // action file: a line is wrong
  texbuffer = 13,      // no ZConnect buffer, or a broken header
  texswitch = 14,      // unrecognised switch
  texparameter = 15,   // a switch's or an INI key's value is missing or not allowed
  texdiskfull = 16,    // a write did not write all bytes
  texbusy = 17,        // another run works on the buffer, in its directory or on the Papierkorb
  texownfile = 18,     // the buffer named is a work or backup file of the run
  texbreak = 255,      // the user broke the run off (Ctrl+Break)
};

// What each exit code means, for the usage text (code page 437), in code order.
struct ExitCodeText {
  texit code;
  std::string_view text;
};
std::span<const ExitCodeText> exitCodeTable();

// A stable per-site code address (hash of source file name and line).
uint32_t siteAddress(std::source_location site = std::source_location::current());
// The code location of the calling site in the build's notation.
std::string errorLocation(const Context& ctx,
                          std::source_location site = std::source_location::current());

// Countdown prompt; the accepted key, or 0 when the time ran out. The keys are the codes of
// `accepted`.
int waitForKey(const Context& ctx, std::string_view prompt, int ticks, std::string_view accepted);

// Undoes what the run has under way (ctx.stop), prints the message, waits at most 30 seconds
// for Return, ends the process with the code.
[[noreturn]] void fatalExit(const Context& ctx, texit code, std::string_view message);

// The messages raised at several sites, each with the calling site's location:
// "Fehler bei " + location + ": kein Puffer oder Header defekt" (code 13),
std::string brokenBufferMessage(const Context& ctx,
                                std::source_location site = std::source_location::current());
// "Zu wenig Speicher bei " + location + "." (code 6),
std::string outOfMemoryMessage(const Context& ctx,
                               std::source_location site = std::source_location::current());
// "Platte voll bei " + location + "." (code 16).
std::string diskFullMessage(const Context& ctx,
                            std::source_location site = std::source_location::current());

// Ends the run with a numbered run-time error at the calling site (exit handler, code 0),
// after undoing what the run has under way.
[[noreturn]] void runTimeError(const Context& ctx, int code,
                               std::source_location site = std::source_location::current());
// The exit handler: explains a pending run-time error on the screen and in the log, then ends
// the process with code 0.
void reportRunTimeError(Context& ctx);

// A failed file operation becomes a run-time error at the calling site (as runTimeError).
void checkIo(const Context& ctx, FileResult result,
             std::source_location site = std::source_location::current());

// The largest block that can still be allocated holds `bytes`.
bool memoryFor(const Context& ctx, int64_t bytes);
// Ends with code 6, "Fehler bei " + location + ": zu wenig Speicher", when it does not.
void requireMemory(const Context& ctx, int64_t bytes,
                   std::source_location site = std::source_location::current());

void showHeapUsage(const Context& ctx);

// Appends a report line (memory check of length + 9 bytes first; code 6 when short).
void addTextLine(Context& ctx, std::string_view line,
                 std::source_location site = std::source_location::current());

}  // namespace tarvino
