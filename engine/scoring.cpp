#include "engine/scoring.h"

#include <cstring>

#include "driver/text.h"

namespace tarvino {

namespace {

// Ordinary glob matching with "*" and "?", by the greedy method with one backtrack point.
bool glob(std::string_view p, std::string_view t) {
  size_t i = 0, j = 0, star = std::string_view::npos, mark = 0;
  while (j < t.size()) {
    if (i < p.size() && p[i] == '*') {
      star = i++;
      mark = j;
    } else if (i < p.size() && (p[i] == '?' || p[i] == t[j])) {
      ++i;
      ++j;
    } else if (star != std::string_view::npos) {
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == '*') ++i;
  return i == p.size();
}

int compareBytes(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

bool matchFolded(std::string_view pattern, std::string_view text) {
  size_t stars = 0;
  while (stars < pattern.size() && pattern[pattern.size() - 1 - stars] == '*') ++stars;
  if (stars < 2) return glob(pattern, text);
  // A run of two or more "*" at the end: the last "*" is reached only with text left over,
  // so the rest before it must match the text without its last character.
  if (text.empty()) return false;
  return glob(pattern.substr(0, pattern.size() - stars + 1), text.substr(0, text.size() - 1));
}

bool matchWildcard(std::string_view pattern, std::string_view text, bool caseSensitive) {
  if (caseSensitive) return matchFolded(pattern, text);
  return matchFolded(asciiUpperCopy(pattern), asciiUpperCopy(text));
}

bool testFilter(tcmp op, std::string_view value, std::string_view foldedValue,
                std::string_view pattern) {
  switch (op) {
    case nequs:
      return !matchFolded(pattern, value);
    case nequi:
      return !matchFolded(pattern, foldedValue);
    case equs:
      return matchFolded(pattern, value);
    case equi:
      return matchFolded(pattern, foldedValue);
    case ltequ:
      return compareBytes(value, pattern) <= 0;
    case gtequ:
      return compareBytes(value, pattern) >= 0;
    case lt:
      return compareBytes(value, pattern) < 0;
    case gt:
      return compareBytes(value, pattern) > 0;
    case cnone:
      break;
  }
  return false;
}

bool testCount(tcmp op, int32_t occurrences, int32_t countLimit) {
  switch (op) {
    case nequs:
    case nequi:
      return occurrences != countLimit;
    case equs:
    case equi:
      return occurrences == countLimit;
    case ltequ:
      return occurrences <= countLimit;
    case gtequ:
      return occurrences >= countLimit;
    case lt:
      return occurrences < countLimit;
    case gt:
      return occurrences > countLimit;
    case cnone:
      break;
  }
  return false;
}

namespace {

bool groupApplies(const ScoreGroup& group, const MailHeader& header) {
  for (const std::string& pattern : group.names)
    for (const HeaderLine& line : header)
      if (line.name == "EMP" && matchFolded(pattern, line.folded) != group.negated) return true;
  return false;
}

bool entryApplies(ScoreEntry& entry, const MailHeader& header) {
  for (FilterEntry& filter : entry.filters) {
    for (const HeaderLine& line : header) {
      if (line.name != filter.header) continue;
      if (filter.isCount)
        ++filter.occurrences;
      else if (!filter.matched &&
               testFilter(filter.op, line.value, line.folded, filter.pattern))
        filter.matched = true;
    }
  }
  bool result = !entry.orLinked;
  for (FilterEntry& filter : entry.filters) {
    if (filter.isCount) filter.matched = testCount(filter.op, filter.occurrences, filter.countLimit);
    result = entry.orLinked ? (result || filter.matched) : (result && filter.matched);
    filter.occurrences = 0;
    filter.matched = false;
  }
  return result;
}

}  // namespace

int32_t scoreMail(std::vector<ScoreGroup>& groups, const MailHeader& header,
                  ScoreObserver* observer) {
  int32_t total = 0;
  for (ScoreGroup& group : groups) {
    // However many pairs of pattern and EMP line qualify, the entries' result is the same,
    // so they are evaluated once.
    if (!groupApplies(group, header)) continue;
    for (ScoreEntry& entry : group.scores) {
      if (!entryApplies(entry, header)) continue;
      if (entry.absolute) {
        if (observer) observer->applied(group, entry);
        ++entry.hits;
        for (ScoreEntry& other : group.scores) other.matched = false;
        return entry.value;
      }
      entry.matched = true;
    }
    for (ScoreEntry& entry : group.scores) {
      if (!entry.matched) continue;
      if (observer) observer->applied(group, entry);
      total = static_cast<int32_t>(static_cast<uint32_t>(total) +
                                   static_cast<uint32_t>(entry.value));
      ++entry.hits;
      entry.matched = false;
    }
  }
  return total;
}

}  // namespace tarvino
