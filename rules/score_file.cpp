#include "rules/score_file.h"

#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"

namespace tarvino {

RuleFile::RuleFile(const Context& ctx, const Path& filePath, std::string displayPath)
    : reader(ctx, filePath), path(std::move(displayPath)) {}

std::string readRuleLine(RuleFile& file) {
  std::string line;
  while (file.reader.next(&line)) {
    ++file.lineNumber;
    file.lastRawLine = line;
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line.erase(0, start);
    if (line[0] == '#' || line[0] == ';') continue;
    Utf8InLine found = utf8InLine(line);
    if (found.first != 0) {
      if (found.converted) line = found.text;
      file.utf8.push_back({file.lineNumber, utf8Warning(found), line});
    }
    return line;
  }
  file.atEnd = true;
  return {};
}

void reportUtf8(Context& ctx, const RuleFile& file) {
  if (file.utf8.empty() || ctx.settings.checkMode) return;
  for (const LineNote& note : file.utf8) {
    std::string head = shortText("Warnung in " + file.path + ", Zeile " +
                                 std::to_string(note.line) + ": " + note.text);
    ctx.say(head);
    ctx.say(shortText("    " + note.shown));
    writeLogLine(ctx, head);
    if (ctx.settings.reportEnabled) addTextLine(ctx, head);
  }
  ctx.say("");
  if (ctx.settings.reportEnabled) addTextLine(ctx, "");
}

void ruleLineFatal(const Context& ctx, RuleFile& file, texit code, std::string_view message) {
  file.reader.close();
  ctx.failedRule = {file.path, static_cast<int>(file.lineNumber), file.lastRawLine};
  ctx.say("");
  ctx.say("");
  ctx.say("Fehler in Zeile " + std::to_string(file.lineNumber) + ":");
  ctx.say(file.lastRawLine);
  ctx.say("");
  fatalExit(ctx, code, message);
}

void ruleLineError(const Context& ctx, RuleFile& file, texit code, std::string_view piece,
                   std::source_location site) {
  // The default argument captures the caller's position, so a message's location tells which check
  // failed.
  ruleLineFatal(ctx, file, code,
                "Fehler in " + file.path + " bei " + errorLocation(ctx, site) + std::string(piece));
}

ExpiresResult parseExpires(std::string& line, PackedDate* date) {
  *date = kNoExpiry;
  // The line has to be upper-cased already. No blank is needed around the word:
  // "7EXPIRES2099-01-01" splits into "7" and "2099-01-01".
  size_t at = line.find("EXPIRES");
  if (at == std::string::npos) return ExpiresResult::ok;
  std::string text = trimmedCopy(line.substr(at + 7));
  line = trimmedCopy(line.substr(0, at));
  // The separator also fixes the field order: 2026-12-23 starts with the year, 23.12.2026 with the
  // day. A dash anywhere takes precedence over a dot.
  char separator = text.find('-') != std::string::npos   ? '-'
                   : text.find('.') != std::string::npos ? '.'
                                                         : 0;
  if (!separator) return ExpiresResult::noDate;
  size_t first = text.find(separator);
  size_t second = text.find(separator, first + 1);
  if (second == std::string::npos) return ExpiresResult::noDate;
  int32_t a, b, c;
  // All that follows the second separator belongs to the last part, so "1.1.2000 x" fails here as
  // no date.
  if (!parseWholeNumber(text.substr(0, first), &a) ||
      !parseWholeNumber(text.substr(first + 1, second - first - 1), &b) ||
      !parseWholeNumber(text.substr(second + 1), &c))
    return ExpiresResult::noDate;
  int32_t year = separator == '-' ? a : c;
  int32_t month = b;
  int32_t day = separator == '-' ? c : a;
  // Checked before the day, because daysInMonth needs a valid month.
  if (month < 1 || month > 12) return ExpiresResult::invalid;
  if (!((year >= 1700 && year <= 9999) || year == 65535)) return ExpiresResult::invalid;
  if (day < 1 || day > daysInMonth(year, month)) return ExpiresResult::invalid;
  *date = packDate(year, month, day);
  return ExpiresResult::ok;
}

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// AND and OR need a following blank, but SCORE does not, since "SCORE=10" is valid. "AND\tSCORE
// 10" is therefore no score line and, below a score, is read as a filter.
bool isScoreLine(const std::string& upper) {
  return startsWith(upper, "AND ") || startsWith(upper, "OR ") || startsWith(upper, "SCORE");
}

// Rough record sizes for the memory checks before each new record.
constexpr int64_t kGroupBytes = sizeof(ScoreGroup) + 16;
constexpr int64_t kEntryBytes = sizeof(ScoreEntry) + 16;
constexpr int64_t kFilterBytes = sizeof(FilterEntry) + 16;

class ScoreReader {
 public:
  ScoreReader(Context& ctx, RuleSet& rules, const std::string& path)
      : ctx_(ctx), rules_(rules), file_(ctx, path, path) {}

  void run() {
    std::string line = readRuleLine(file_);
    // A file without any rule line is valid and yields a summary of zeros.
    if (file_.atEnd) return finish();
    if (line[0] != '[') error(texgroup, ": keine Gruppe, '[' erwartet.");
    while (!file_.atEnd) {
      line = group(line);
      if (file_.atEnd) break;
      // Two headers in a row are allowed; the first group simply stays without scores.
      if (line[0] == '[') continue;
      // Can only fail right after a header, as scoreBlock returns at a score line, a header or the
      // end of the file.
      if (!isScoreLine(upperCaseCopy(line))) error(texscore, ": kein Score.");
      while (!file_.atEnd && line[0] != '[') line = scoreBlock(line);
    }
    finish();
  }

 private:
  // One letter per rule line read; collected like the mail counter, since a file of thousands
  // of groups would otherwise cost a console write per line.
  void mark(char c) {
    if (!ctx_.settings.quietMode) ctx_.progress(std::string_view(&c, 1));
  }

  [[noreturn]] void error(texit code, std::string_view piece,
                          std::source_location site = std::source_location::current()) {
    ruleLineError(ctx_, file_, code, piece, site);
  }

  // Called before the record is created, so a shortage is reported with the rule line that caused
  // it.
  void needMemory(int64_t bytes, std::source_location site = std::source_location::current()) {
    if (!memoryFor(ctx_, bytes))
      ruleLineFatal(ctx_, file_, texmemory, outOfMemoryMessage(ctx_, site));
  }

  // A group header line; returns the next rule line.
  std::string group(const std::string& raw) {
    mark('G');
    std::string line = upperCaseCopy(raw);
    line.erase(0, 1);
    trimBlanks(line);
    // Must precede back(), which needs at least one character.
    if (line.empty()) error(texgroup, ": keine Gruppe.");
    if (line.back() != ']') error(texgroup, ": keine Gruppe, ']' erwartet.");
    line.pop_back();
    if (line.empty()) error(texgroup, ": keine Gruppe.");
    bool negated = false;
    // Only a "!" at the front negates, and it covers the whole group; in "[x,!y]" the second name
    // is literally "!Y".
    if (line[0] == '!') {
      negated = true;
      line.erase(0, 1);
      trimBlanks(line);
      if (line.empty()) error(texgroup, ": keine Gruppe.");
    }
    needMemory(kGroupBytes);
    ScoreGroup group;
    group.negated = negated;
    group.line = file_.lineNumber;
    size_t start = 0;
    // Empty names are kept: "de.*,,at.*" gives three names, the middle one empty.
    for (;;) {
      size_t comma = line.find(',', start);
      std::string name = trimmedCopy(
          line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      needMemory(static_cast<int64_t>(name.size()) + 1 + 16);
      group.names.push_back(name);
      // Counts names, not headers, so that header adds 3 to the "Gruppe(n)" figure.
      ++groupNames_;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    rules_.scoreGroups.push_back(std::move(group));
    return readRuleLine(file_);
  }

  // A score line with its NAME and filter lines; returns the line after them.
  std::string scoreBlock(const std::string& raw) {
    mark('S');
    std::string line = upperCaseCopy(raw);
    bool orLinked = false;
    if (startsWith(line, "AND ")) {
      line = trimmedCopy(line.substr(4));
    } else if (startsWith(line, "OR ")) {
      line = trimmedCopy(line.substr(3));
      orLinked = true;
    }
    // Still needed after the link word: "AND NAME x" passes isScoreLine but holds no score.
    if (!startsWith(line, "SCORE")) error(texscore, ": kein Score.");
    line = trimmedCopy(line.substr(5));
    bool absolute = false;
    if (!line.empty() && line[0] == '=') {
      absolute = true;
      line.erase(0, 1);
    }
    PackedDate expires;
    // The clause has to be cut off before the number is parsed. As a result a bad date is reported
    // ahead of a bad number: "SCORE ten EXPIRES 1.1" ends with the date error. error() does not
    // return, so the cases do not run into each other.
    switch (parseExpires(line, &expires)) {
      case ExpiresResult::noDate:
        error(texexpires, ": expires: kein Datum.");
      case ExpiresResult::invalid:
        error(texexpires, ": expires: Datum ungültig."_cp);
      case ExpiresResult::ok:
        break;
    }
    int32_t value;
    if (!parseWholeNumber(line, &value)) error(texscore, ": kein Score, Zahl erwartet");
    // Stays null for an expired score. Its NAME and filter lines are still read and checked for
    // faults, but not stored.
    ScoreEntry* entry = nullptr;
    if (!isExpired(expires, ctx_.settings.today)) {
      needMemory(kEntryBytes);
      ScoreEntry e;
      e.value = value;
      e.expires = expires;
      e.orLinked = orLinked;
      e.absolute = absolute;
      e.line = file_.lineNumber;
      rules_.scoreGroups.back().scores.push_back(std::move(e));
      // Points into the scores vector, so it is valid only until another entry is added to this
      // group; scoreBlock returns before that happens.
      entry = &rules_.scoreGroups.back().scores.back();
      ++stored_;
    } else {
      ++expired_;
      mark('x');
    }
    // The kind of the previous line: S for score, N for name, F for filter. A NAME line is
    // accepted only directly after its score line.
    char kind = 'S';
    std::string next = readRuleLine(file_);
    while (!file_.atEnd && next[0] != '[' && !isScoreLine(upperCaseCopy(next))) {
      if (startsWith(upperCaseCopy(next), "NAME ")) {
        mark('N');
        if (kind != 'S') error(texname, ": Name ohne vorheriges SCORE.");
        if (entry) {
          // stored_ already includes this entry, so the third stored score with "NAME Neu Text"
          // becomes "#3: Neu Text". Expired scores use up no number.
          entry->name =
              shortText("#" + std::to_string(stored_) + ": " + trimmedCopy(next.substr(5)));
          trimBlanks(entry->name);
          entry->hasName = true;
        }
        kind = 'N';
      } else {
        // The first filter of an entry without a NAME line gives it the bare number as its name.
        if (kind == 'S' && entry) {
          entry->name = "#" + std::to_string(stored_);
          entry->hasName = true;
        }
        filter(next, entry);
        kind = 'F';
      }
      next = readRuleLine(file_);
    }
    return next;
  }

  void filter(const std::string& line, ScoreEntry* entry) {
    size_t at = std::string::npos;
    int op = 0;
    // The first token in table order that occurs anywhere wins, not the leftmost one: "X=a<b"
    // splits at "<" and gets the header "X=A". Longer tokens must come before those they contain,
    // or "BET==Foo" would split at the single "=".
    for (; op < 8; ++op) {
      at = line.find(kOperatorTokens[op]);
      if (at != std::string::npos) break;
    }
    if (at == std::string::npos) error(texfilter, ": kein Filtereintrag.");
    std::string header = upperCaseCopy(line.substr(0, at));
    std::string pattern = line.substr(at + kOperatorTokens[op].size());
    // These two operators compare with case, so their pattern keeps its spelling; the header is
    // upper-cased in each case.
    if (op != nequs && op != equs) upperCase(pattern);
    if (pattern.empty()) error(texfilter, ": kein Filtereintrag.");
    FilterEntry filter;
    filter.op = static_cast<tcmp>(op);
    filter.line = file_.lineNumber;
    if (startsWith(header, "COUNT ")) {
      header.erase(0, 6);
      filter.isCount = true;
      int32_t limit;
      bool fits = parseWholeNumber(pattern, &limit);
      // Builds with 16-bit counts accept only limits that fit, so 40000 is refused there.
      if (fits && ctx_.sys.build().countBits == 16) fits = limit >= -32768 && limit <= 32767;
      if (!fits) error(texfilter, ": COUNT: Zahl erwartet.");
      filter.countLimit = limit;
    }
    filter.header = trimmedCopy(header);
    filter.pattern = std::move(pattern);
    // Comes after the checks, so faults below an expired score are found, while its filters are
    // neither counted nor marked.
    if (!entry) return;
    needMemory(kFilterBytes + static_cast<int64_t>(filter.header.size() + filter.pattern.size()));
    entry->filters.push_back(std::move(filter));
    ++filters_;
    mark('F');
  }

  void finish() {
    file_.reader.close();
    std::string summary = std::to_string(groupNames_) + " Gruppe(n), " + std::to_string(stored_) +
                          " Score(s) (+" + std::to_string(expired_) + " expired), " +
                          std::to_string(filters_) + " Filterregel(n)";
    writeLogLine(ctx_, summary);
    if (ctx_.settings.reportEnabled) {
      addTextLine(ctx_, summary);
      addTextLine(ctx_, "");
    }
    if (!ctx_.settings.quietMode) {
      ctx_.say("");
      ctx_.say(summary);
      ctx_.say("");
    }
    reportUtf8(ctx_, file_);
    if (ctx_.settings.debugMode) showHeapUsage(ctx_);
  }

  Context& ctx_;
  RuleSet& rules_;
  RuleFile file_;
  int groupNames_ = 0, stored_ = 0, expired_ = 0, filters_ = 0;
};

}  // namespace

void readScoreFile(Context& ctx, RuleSet& rules) {
  readScoreFile(ctx, rules, ctx.settings.programDir + ctx.settings.scoreFileName);
}

void readScoreFile(Context& ctx, RuleSet& rules, const std::string& path) {
  const Settings& s = ctx.settings;
  ctx.inform("Scorefile " + path + " wird eingelesen ...");
  if (s.logLevel > tlmin) writeLogLine(ctx, "lese Scorefile " + path);
  if (s.reportEnabled) addTextLine(ctx, "Scorefile: " + path);
  ScoreReader(ctx, rules, path).run();
}

}  // namespace tarvino
