// TARVINO.LOG: one dated line per call, opened, appended and closed each time.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace tarvino {

enum tdtyp { ger, usa };

// DD.MM.YYYY (ger) or MM/DD/YYYY (usa); the year is left out when it is 65535.
std::string formatDate(PackedDate date, tdtyp style);
std::string formatTime(int hour, int minute, int second);

// The run's first log line: "Tarvino v1.0 " + build word + ", " + processor + " (" + clock
// rate + ")".
std::string firstLogLine(const Context& ctx);

// logDir + "TARVINO.LOG" with every blank removed.
std::string logFilePath(const Context& ctx);

// Appends "date time text"; a failing file operation is a run-time error. A trial run
// (/DRYRUN) writes none of these lines.
void writeLogLine(const Context& ctx, std::string_view text);
// The same for several lines at once, the file opened once for them (a list of thousands of
// score entries).
void writeLogLines(const Context& ctx, std::span<const std::string> texts);
// Appends twenty blanks and the text.
void writeLogContinuation(const Context& ctx, std::string_view text);
// The one line a trial run leaves in the log.
void writeTrialLogLine(const Context& ctx, std::string_view text);
// The same without raising: the failure's code (used by the exit handler itself).
FileResult tryWriteLogLine(const Context& ctx, std::string_view text, bool dated, PackedDate date);
FileResult tryWriteLogLines(const Context& ctx, std::span<const std::string_view> texts, bool dated,
                            PackedDate date);

}  // namespace tarvino
