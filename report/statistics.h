// The statistics of a buffer run: on the screen, in the log and in the status report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "engine/actions.h"
#include "rules/score_rules.h"

namespace tarvino {

struct RunStats {
  int64_t scored = 0;   // mails framed and scored by the first pass
  int64_t written = 0;  // mails written by the second pass
  int64_t bufferSize = 0;
  double startSeconds = 0, endSeconds = 0, elapsedSeconds = 0;
  ActionCounts counts;
  std::vector<int32_t> scores;  // every mail's score, for the picture (HISTOGRAMM) only
};

// The counter of a pass: `lead` (a carriage return and a word), the count and ". Mail ... ",
// as a progress text.
void showMailCount(const Context& ctx, std::string_view lead, int64_t count);

// Seconds since midnight of the current time of day, with hundredths.
double secondsOfDay(const LocalTime& time);
void startStats(const Context& ctx, RunStats& stats);
// The six counter lines: killed, moved, and the four flags.
std::vector<std::string> counterLines(const ActionCounts& counts);
// N mails (size) in s, mails/s and KB/s.
std::string statisticsLine(const RunStats& stats);
// End time, screen lines, log lines and, when enabled, the status report mail to
// `workBuffer` (when mails were written) or to AUTOEXEC.
void finishStats(Context& ctx, RunStats& stats, const RuleSet& rules, const std::string& workBuffer);

}  // namespace tarvino
