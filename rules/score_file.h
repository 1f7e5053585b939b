// Reading the score file (and the rule line reader shared with the action file).
#pragma once

#include <source_location>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/settings.h"
#include "base/text_file.h"
#include "rules/score_rules.h"

namespace tarvino {

// A rule file being read: physical line count and the last line exactly as read.
struct RuleFile {
  RuleFile(const Context& ctx, const Path& path, std::string displayPath);
  LineReader reader;
  std::string path;  // programDir + file name, as messages show it
  unsigned lineNumber = 0;
  std::string lastRawLine;
  bool atEnd = false;
  // The rule lines with UTF-8 in them; a line of code page 437 characters in UTF-8 is taken
  // in code page 437.
  std::vector<LineNote> utf8;
};

// The next rule line with leading blanks and tabs removed, skipping blank and comment lines;
// empty with atEnd set at the end of the file.
std::string readRuleLine(RuleFile& file);

// The UTF-8 warnings of a rule file that was read: on the screen (with the line as taken), in
// the log and in the report; not under /CHECK, which lists them among its own warnings.
void reportUtf8(Context& ctx, const RuleFile& file);

// Shows the faulty line and ends the run with the code and
// "Fehler in " + path + " bei " + location + piece.
[[noreturn]] void ruleLineError(const Context& ctx, RuleFile& file, texit code,
                                std::string_view piece,
                                std::source_location site = std::source_location::current());
// Same display with a message of its own (the memory error).
[[noreturn]] void ruleLineFatal(const Context& ctx, RuleFile& file, texit code,
                                std::string_view message);

enum class ExpiresResult { ok, noDate, invalid };
// Takes the EXPIRES clause out of an upper-cased score line (the line keeps what stood
// before it, trimmed) and gives its date, or kNoExpiry when there is none.
ExpiresResult parseExpires(std::string& line, PackedDate* date);

// Reads programDir + scoreFileName into rules.scoreGroups, or ends the run at the first
// faulty line.
void readScoreFile(Context& ctx, RuleSet& rules);
// The same for another score file (the path as messages show it).
void readScoreFile(Context& ctx, RuleSet& rules, const std::string& path);

}  // namespace tarvino
