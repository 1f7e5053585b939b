// The two early ends of a run (the fatal exit with its countdown, the run-time error through
// the exit handler), code locations, memory checks and the /DEBUG memory line.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace tarvino {

// A stable per-site code address (hash of source file name and line).
uint32_t siteAddress(std::source_location site = std::source_location::current());
// The code location of the calling site in the build's notation.
std::string errorLocation(const Context& ctx,
                          std::source_location site = std::source_location::current());

// Countdown prompt; the accepted key, or 0 when the time ran out. The keys are the codes of
// `accepted`.
int waitForKey(const Context& ctx, std::string_view prompt, int ticks, std::string_view accepted);

// Prints the message, waits at most 30 seconds for Return, ends the process with the code.
[[noreturn]] void fatalExit(const Context& ctx, int code, std::string_view message);

// Ends the run with a numbered run-time error at the calling site (exit handler, code 0).
[[noreturn]] void runTimeError(const Context& ctx, int code,
                               std::source_location site = std::source_location::current());
// A failed file operation becomes a run-time error at the calling site.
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
