// The meaning checks of /CHECK: rules that are well-formed but cannot do what they say.
// Warnings only; they never change the exit code.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "rules/score_rules.h"

namespace tarvino {

struct MeaningWarning {
  MeaningWarning(int file, unsigned line, std::string text, std::string shown = {})
      : file(file), line(line), text(std::move(text)), shown(std::move(shown)) {}
  int file = 0;  // 0 the score file, 1 the action file, 2 the INI file
  unsigned line = 0;
  std::string text;
  std::string shown;  // the line as it was taken, where that is not as it stands in the file
};

// What a buffer holds, for the buffer checks: its boards (EMP values) and, per score entry
// in rule order, how many of its mails the entry applied to.
struct BufferFacts {
  std::string name;
  std::vector<std::string> boards;
  std::vector<std::vector<int32_t>> hits;  // [group][entry]
};

// A header name that a filter may test: one of the ZConnect names or an X-/U- extension.
bool isKnownHeaderName(std::string_view name);
// The first UTF-8 sequence of two to four bytes in the line as a code point, or 0.
char32_t firstUtf8Sequence(std::string_view line);

// Every warning for the rules, the raw lines of both files (physical lines, as read) and,
// when given, a buffer; sorted by file and line.
std::vector<MeaningWarning> meaningWarnings(const RuleSet& rules,
                                            const std::vector<std::string>& scoreLines,
                                            const std::vector<std::string>& actionLines,
                                            PackedDate today, const BufferFacts* buffer);

// The boards and entry hits of the buffer, read without changing it; false (with the facts
// left empty) when the buffer is broken.
bool surveyBuffer(const Context& ctx, const RuleSet& rules, const std::string& bufferName,
                  BufferFacts* facts);

// Runs the checks after the two confirmation lines of /CHECK and shows the warnings on the
// screen (also under /QUIET) and in the log; with a buffer named that exists, also the buffer
// checks. Returns the lines for the report mail (empty without warnings).
std::vector<std::string> runMeaningChecks(Context& ctx, const RuleSet& rules);

}  // namespace tarvino
