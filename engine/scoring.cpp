#include "engine/scoring.h"

#include <cstring>

#include "base/text.h"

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

WildcardPattern::WildcardPattern(std::string_view pattern) : pattern_(pattern) {
  size_t first = pattern.find_first_of("*?");
  if (first == std::string_view::npos) {
    kind_ = kExact;
    core_ = pattern;
    return;
  }
  std::string_view inner = pattern.substr(1, pattern.size() >= 2 ? pattern.size() - 2 : 0);
  bool innerPlain = inner.find_first_of("*?") == std::string_view::npos;
  if (pattern.size() >= 2 && first == pattern.size() - 1 && pattern.back() == '*' &&
      (pattern.size() < 2 || pattern[pattern.size() - 2] != '*')) {
    kind_ = kPrefix;  // "abc*"
    core_ = pattern.substr(0, pattern.size() - 1);
  } else if (pattern.size() >= 2 && pattern[0] == '*' &&
             pattern.substr(1).find_first_of("*?") == std::string_view::npos) {
    kind_ = kSuffix;  // "*abc"
    core_ = pattern.substr(1);
  } else if (pattern.size() >= 3 && pattern[0] == '*' && pattern.back() == '*' && innerPlain) {
    kind_ = kInfix;  // "*abc*"
    core_ = inner;
  }
}

bool WildcardPattern::matches(std::string_view text) const {
  switch (kind_) {
    case kExact:
      return text == core_;
    case kPrefix:
      return text.substr(0, core_.size()) == core_;
    case kSuffix:
      return text.size() >= core_.size() && text.substr(text.size() - core_.size()) == core_;
    case kInfix:
      return text.find(core_) != std::string_view::npos;
    case kGeneral:
      break;
  }
  std::string_view pattern = pattern_;
  size_t stars = 0;
  while (stars < pattern.size() && pattern[pattern.size() - 1 - stars] == '*') ++stars;
  if (stars < 2) return glob(pattern, text);
  // A run of two or more "*" at the end: the last "*" is reached only with text left over,
  // so the rest before it must match the text without its last character.
  if (text.empty()) return false;
  return glob(pattern.substr(0, pattern.size() - stars + 1), text.substr(0, text.size() - 1));
}

bool matchFolded(std::string_view pattern, std::string_view text) {
  return WildcardPattern(pattern).matches(text);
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

Scorer::Scorer(std::vector<ScoreGroup>& groups, bool countInPlace) : countInPlace_(countInPlace) {
  headerNames_.add("EMP");
  auto idOf = [this](const std::string& name) { return headerNames_.add(name); };
  for (ScoreGroup& group : groups) {
    Group g{&group, {}, {}};
    for (const std::string& name : group.names) g.names.emplace_back(name);
    for (ScoreEntry& entry : group.scores) {
      Entry e{&entry, {}, hits_.size()};
      hits_.push_back(0);
      for (const FilterEntry& filter : entry.filters)
        e.filters.push_back({&filter, idOf(filter.header), WildcardPattern(filter.pattern)});
      g.entries.push_back(std::move(e));
    }
    groups_.push_back(std::move(g));
  }
  linesById_.resize(headerNames_.size());
}

bool Scorer::applies(const Entry& entry, HeaderLines header) const {
  // A filter has no effect beyond its result, so an AND entry stops at the first filter that
  // fails and an OR entry at the first that holds.
  for (const Filter& f : entry.filters) {
    const FilterEntry& filter = *f.entry;
    const std::vector<uint32_t>& lines = linesById_[static_cast<size_t>(f.headerId)];
    bool holds;
    if (filter.isCount) {
      holds = testCount(filter.op, static_cast<int32_t>(lines.size()), filter.countLimit);
    } else {
      holds = false;
      for (uint32_t index : lines) {
        const HeaderLine& line = header[index];
        bool match;
        switch (filter.op) {
          case nequs:
            match = !f.pattern.matches(line.value);
            break;
          case nequi:
            match = !f.pattern.matches(line.folded);
            break;
          case equs:
            match = f.pattern.matches(line.value);
            break;
          case equi:
            match = f.pattern.matches(line.folded);
            break;
          default:
            match = testFilter(filter.op, line.value, line.folded, filter.pattern);
        }
        if (match) {
          holds = true;
          break;
        }
      }
    }
    if (entry.entry->orLinked && holds) return true;
    if (!entry.entry->orLinked && !holds) return false;
  }
  return !entry.entry->orLinked;
}

void Scorer::addHits() {
  for (Group& g : groups_)
    for (Entry& e : g.entries) {
      e.entry->hits = static_cast<int32_t>(static_cast<uint32_t>(e.entry->hits) +
                                           static_cast<uint32_t>(hits_[e.slot]));
      hits_[e.slot] = 0;
    }
}

int32_t Scorer::score(HeaderLines header, ScoreObserver* observer) {
  for (std::vector<uint32_t>& lines : linesById_) lines.clear();
  for (uint32_t i = 0; i < header.size(); ++i) {
    int id = headerNames_.find(header[i].name);
    if (id >= 0) linesById_[static_cast<size_t>(id)].push_back(i);
  }
  const std::vector<uint32_t>& recipients = linesById_[0];
  int32_t total = 0;
  for (Group& g : groups_) {
    // However many pairs of pattern and EMP line qualify, the entries' result is the same,
    // so they are evaluated once.
    bool applies = false;
    for (const WildcardPattern& pattern : g.names) {
      for (uint32_t index : recipients) {
        if (pattern.matches(header[index].folded) != g.group->negated) {
          applies = true;
          break;
        }
      }
      if (applies) break;
    }
    if (!applies) continue;
    matched_.assign(g.entries.size(), 0);
    for (size_t i = 0; i < g.entries.size(); ++i) {
      Entry& e = g.entries[i];
      if (!this->applies(e, header)) continue;
      if (e.entry->absolute) {
        if (observer) observer->applied(*g.group, *e.entry);
        hit(e);
        return e.entry->value;
      }
      matched_[i] = 1;
    }
    for (size_t i = 0; i < g.entries.size(); ++i) {
      if (!matched_[i]) continue;
      ScoreEntry& entry = *g.entries[i].entry;
      if (observer) observer->applied(*g.group, entry);
      total =
          static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(entry.value));
      hit(g.entries[i]);
    }
  }
  return total;
}

int32_t scoreMail(std::vector<ScoreGroup>& groups, HeaderLines header, ScoreObserver* observer) {
  return Scorer(groups).score(header, observer);
}

}  // namespace tarvino
