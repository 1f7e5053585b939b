#include "report/trace.h"

#include "base/settings.h"
#include "base/text.h"

namespace tarvino {

namespace {
const std::string kRule(70, '-');
}

TraceReport::TraceReport(const Context& ctx) : ctx_(ctx), out_(ctx) {}

void TraceReport::open() {
  // It holds header lines of the buffer's mails: no more open than the buffer.
  out_.openLike(std::string(kTraceWorkFile), WriteMode::create, ctx_.settings.bufferName);
  out_.writeLine(bannerLine(ctx_));
  out_.writeLine("-= Orvanta =-");
  out_.writeLine("");
  out_.writeLine("Erweiterter Statusbericht");
  out_.writeLine("");
}

void TraceReport::beginMail(int64_t number, HeaderLines header) {
  number_ = number;
  header_ = header;
  traced_ = false;
}

void TraceReport::applied(const ScoreGroup& group, const ScoreEntry& entry) {
  if (!traced_) {
    traced_ = true;
    out_.writeLine(kRule);
    out_.writeLine("Übereinstimmung gefunden bei "_cp + longToText(number_, 1) + ". Mail:");
    out_.writeLine("Header:");
    out_.writeLine("");
    for (const HeaderLine& line : header_) {
      for (const std::string& name : ctx_.settings.traceHeaders) {
        // The outer loop keeps the mail's own header order, and the break prints a header once
        // even if several wildcards fit it.
        if (matchWildcard(name, line.name, false)) {
          out_.writeLine(std::string(line.name) + ": " + std::string(line.value));
          break;
        }
      }
    }
    out_.writeLine("");
    out_.writeLine("Filtereintrag:");
  }
  out_.writeLine("");
  for (const std::string& line : traceEntryLines(group, entry)) out_.writeLine(line);
}

std::vector<std::string> traceEntryLines(const ScoreGroup& group, const ScoreEntry& entry) {
  std::string names;
  for (size_t i = 0; i < group.names.size(); ++i) names += (i ? ", " : "") + group.names[i];
  std::vector<std::string> lines;
  lines.push_back("[" + std::string(group.negated ? "!" : "") + names + "]");
  // Rebuilds the notation of the score file: an OR-linked absolute score of 16 reads "OR SCORE
  // =16".
  lines.push_back(std::string(entry.orLinked ? "OR SCORE " : "AND SCORE ") +
                  (entry.absolute ? "=" : "") + longToText(entry.value, 1));
  for (const FilterEntry& filter : entry.filters)
    lines.push_back(std::string(filter.isCount ? "COUNT " : "") + filter.header +
                    std::string(kOperatorTokens[filter.op]) +
                    (filter.isCount ? longToText(filter.countLimit, 1) : filter.pattern));
  return lines;
}

void TraceReport::endMail(int32_t total) {
  if (!traced_) return;
  out_.writeLine("");
  out_.writeLine("Gesamtscore: " + longToText(total, 1));
}

void TraceReport::close() {
  out_.writeLine(kRule);
  out_.finish(false);
}

}  // namespace tarvino
