#include "report/statistics.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/fatal.h"
#include "base/log.h"
#include "base/report_mail.h"
#include "base/text.h"
#include "report/histogram.h"

namespace tarvino {

double secondsOfDay(const LocalTime& t) {
  return t.hour * 3600.0 + t.minute * 60.0 + t.second + t.hundredths / 100.0;
}

void showMailCount(const Context& ctx, std::string_view lead, int64_t count) {
  char text[48];
  std::memcpy(text, lead.data(), lead.size());
  char* end = std::to_chars(text + lead.size(), text + 32, count).ptr;
  std::memcpy(end, ". Mail ... ", 11);
  ctx.progress(std::string_view(text, static_cast<size_t>(end + 11 - text)));
}

void startStats(const Context& ctx, RunStats& stats) {
  stats.startSeconds = secondsOfDay(ctx.sys.now());
}

std::string statisticsLine(const RunStats& stats) {
  int64_t n = stats.written + stats.counts.killed;
  double elapsed = stats.elapsedSeconds;
  return digitsOf(n, 10, 1) + " Mail(s) (" + kilobytesText(static_cast<double>(stats.bufferSize)) +
         ") in " + realToText(elapsed, 1, 1) + " s, " +
         realToText(static_cast<double>(n) / elapsed, 1, 1) + " Mails/s (" +
         kilobytesText(std::round(static_cast<double>(stats.bufferSize) / elapsed)) + "/s)";
}

std::vector<std::string> counterLines(const ActionCounts& c) {
  return {digitsOf(c.killed, 10, 1) + " Mail(s) entsorgt",
          digitsOf(c.moved, 10, 1) + " Mail(s) verschoben",
          digitsOf(c.markedDelete, 10, 1) + " Mail(s) auf löschen gesetzt"_cp,
          digitsOf(c.markedHold, 10, 1) + " Mail(s) auf halten gesetzt",
          digitsOf(c.markedRead, 10, 1) + " Mail(s) auf gelesen gesetzt",
          digitsOf(c.markedEmphasise, 10, 1) + " Mail(s) auf hervorheben gesetzt"};
}

namespace {

// A limit of 0 lists entries without a hit too; finishStats does not call this for a negative
// limit, which turns the list off.
std::vector<std::string> patternLines(const Context& ctx, const RuleSet& rules) {
  std::vector<std::string> lines;
  for (const ScoreGroup& group : rules.scoreGroups)
    for (const ScoreEntry& entry : group.scores)
      if (entry.hits >= ctx.settings.minHitsShown)
        lines.push_back(longToText(entry.hits, 5) + " mal " + entry.name);
  return lines;
}

constexpr std::string_view kPatternHeading = "Folgende Muster kamen zur Ausführung:"_cp;

}  // namespace

void finishStats(Context& ctx, RunStats& stats, const RuleSet& rules,
                 const std::string& workBuffer) {
  const Settings& s = ctx.settings;
  stats.endSeconds = secondsOfDay(ctx.sys.now());
  double end = stats.endSeconds;
  if (end < stats.startSeconds) end += 86400;
  // Both times are whole hundredths; rounding the difference keeps a run within one hundredth
  // at exactly 0 also where the difference is computed with the x87's excess precision (the
  // 32-bit builds), which would otherwise leave a tiny positive remainder.
  stats.elapsedSeconds = std::round((end - stats.startSeconds) * 100) / 100;
  if (stats.elapsedSeconds == 0) stats.elapsedSeconds = 0.01;

  std::string line = statisticsLine(stats);
  std::vector<std::string> counters = counterLines(stats.counts);
  ctx.say(line);
  if (!s.quietMode) {
    ctx.say("");
    for (const std::string& counter : counters) ctx.say(counter);
    ctx.say("");
  }
  if (s.logLevel > tlmin) writeLogLine(ctx, "Puffer " + s.bufferName + " bearbeitet");
  writeLogLine(ctx, line);
  std::vector<std::string> patterns;
  if (s.minHitsShown >= 0) patterns = patternLines(ctx, rules);
  if (s.logLevel > tlnorm) {
    std::vector<std::string> logged;
    if (s.minHitsShown >= 0) {
      logged.emplace_back(kPatternHeading);
      logged.insert(logged.end(), patterns.begin(), patterns.end());
    }
    logged.insert(logged.end(), counters.begin(), counters.end());
    writeLogLines(ctx, logged);
  }
  if (!s.reportEnabled) return;
  ctx.say("Schreibe Report ...");
  addTextLine(ctx, "Filtern des Puffers " + s.bufferName + " beendet.");
  addTextLine(ctx, line);
  addTextLine(ctx, "");
  if (s.minHitsShown >= 0) {
    addTextLine(ctx, kPatternHeading);
    for (const std::string& pattern : patterns) addTextLine(ctx, pattern);
    addTextLine(ctx, "");
  }
  for (const std::string& counter : counters) addTextLine(ctx, counter);
  addTextLine(ctx, "");
  if (s.histogramInReport) {
    for (const std::string& picture : scoreHistogram(stats.scores, rules.actionRules))
      addTextLine(ctx, shortText(picture));
    addTextLine(ctx, "");
  }
  if (s.debugMode) showHeapUsage(ctx);
  std::string target = stats.written != 0 ? workBuffer : autoexecReportPath(ctx);
  writeReport(ctx, ctx.reportLines, "", target);
  ctx.reportLines.clear();
}

}  // namespace tarvino
