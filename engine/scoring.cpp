#include "engine/scoring.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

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

// A hash of a folded value from its length, its first and last eight bytes and its byte mask:
// enough to tell the distinct EMP values of a mail apart, at a few operations a line.
uint64_t valueHash(std::string_view v, uint64_t bytes) {
  uint64_t head = 0, tail = 0;
  const size_t n = v.size();
  if (n >= 8) {
    std::memcpy(&head, v.data(), 8);
    std::memcpy(&tail, v.data() + n - 8, 8);
  } else if (n > 0) {
    std::memcpy(&head, v.data(), n);
  }
  uint64_t h =
      head * 0x9E3779B97F4A7C15u ^ tail * 0xC2B2AE3D27D4EB4Fu ^ bytes * 0x165667B19E3779F9u ^ n;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9u;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBu;
  return h ^ (h >> 31);
}

int compareBytes(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

WildcardPattern::WildcardPattern(std::string_view pattern) : pattern_(pattern) {
  for (char c : pattern)
    if (c != '*' && c != '?') required_ |= byteBit(foldValue(c));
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
  return matchFolded(upperCaseCopy(pattern), upperCaseCopy(text));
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
  auto rules = std::make_shared<Rules>();
  rules->headerNames.add("EMP");
  size_t slots = 0;
  std::map<std::tuple<int, int, bool, int32_t, std::string_view>, uint32_t> distinct;
  for (ScoreGroup& group : groups) {
    const uint32_t g = static_cast<uint32_t>(rules->groups.size());
    Group prepared{&group, {}, static_cast<uint32_t>(group.names.size())};
    for (const std::string& name : group.names) rules->patterns.push_back({g, WildcardPattern(name)});
    for (ScoreEntry& entry : group.scores) {
      Entry e{&entry, {}, slots++};
      for (const FilterEntry& filter : entry.filters) {
        int id = rules->headerNames.add(filter.header);
        auto key = std::make_tuple(id, static_cast<int>(filter.op), filter.isCount,
                                   filter.isCount ? filter.countLimit : 0,
                                   filter.isCount ? std::string_view() : std::string_view(filter.pattern));
        auto [at, fresh] = distinct.emplace(key, static_cast<uint32_t>(rules->tests.size()));
        if (fresh) rules->tests.push_back({&filter, id, WildcardPattern(filter.pattern)});
        e.tests.push_back(at->second);
      }
      prepared.entries.push_back(std::move(e));
    }
    if (group.negated) rules->negated.push_back(g);
    rules->groups.push_back(std::move(prepared));
  }
  // The literal beginnings of the patterns, sorted; each one's parent is the longest other
  // beginning that it starts with. In sorted order those are the ones still on the chain of
  // the beginning before it.
  std::vector<std::pair<std::string_view, uint32_t>> starts;
  uint32_t p = 0;
  for (const ScoreGroup& group : groups)
    for (const std::string& name : group.names) {
      std::string_view text(name);
      starts.push_back({text.substr(0, text.find_first_of("*?")), p++});
    }
  std::sort(starts.begin(), starts.end());
  std::vector<int32_t> chain;
  for (const auto& [text, pattern] : starts) {
    if (rules->prefixes.empty() || rules->prefixes.back().text != text) {
      while (!chain.empty() &&
             text.substr(0, rules->prefixes[static_cast<size_t>(chain.back())].text.size()) !=
                 rules->prefixes[static_cast<size_t>(chain.back())].text)
        chain.pop_back();
      rules->prefixes.push_back({text, chain.empty() ? -1 : chain.back(), {}});
      chain.push_back(static_cast<int32_t>(rules->prefixes.size() - 1));
    }
    rules->prefixes.back().patterns.push_back(pattern);
  }
  rules_ = std::move(rules);
  makeScratch(slots);
}

Scorer::Scorer(const Scorer& model, bool countInPlace)
    : rules_(model.rules_), countInPlace_(countInPlace) {
  makeScratch(model.hits_.size());
}

void Scorer::makeScratch(size_t slots) {
  firstById_.resize(rules_->headerNames.size() + 1);
  testMark_.assign(rules_->tests.size(), 0);
  testResult_.assign(rules_->tests.size(), 0);
  groupMark_.assign(rules_->groups.size(), 0);
  countMark_.assign(rules_->groups.size(), 0);
  counted_.assign(rules_->groups.size(), 0);
  hits_.assign(slots, 0);
}

void Scorer::markGroup(uint32_t group) {
  if (groupMark_[group] == mail_) return;
  groupMark_[group] = mail_;
  applying_.push_back(group);
}

void Scorer::markGroups(std::string_view value, uint64_t bytes) {
  const Rules& rules = *rules_;
  if (++value_ == 0) {
    std::fill(countMark_.begin(), countMark_.end(), 0);
    value_ = 1;
  }
  // The beginnings that `value` starts with are the largest one not after it and those of
  // its parents that are no longer than what it has in common with `value`.
  auto after = std::upper_bound(
      rules.prefixes.begin(), rules.prefixes.end(), value,
      [](std::string_view v, const Prefix& prefix) { return v < prefix.text; });
  if (after != rules.prefixes.begin()) {
    int32_t at = static_cast<int32_t>(after - rules.prefixes.begin()) - 1;
    std::string_view largest = rules.prefixes[static_cast<size_t>(at)].text;
    size_t common = 0;
    while (common < largest.size() && common < value.size() && largest[common] == value[common])
      ++common;
    for (; at >= 0; at = rules.prefixes[static_cast<size_t>(at)].parent) {
      const Prefix& prefix = rules.prefixes[static_cast<size_t>(at)];
      if (prefix.text.size() > common) continue;
      for (uint32_t p : prefix.patterns) {
        const Pattern& pattern = rules.patterns[p];
        if (!pattern.pattern.matches(value, bytes)) continue;
        if (!rules.groups[pattern.group].group->negated) {
          markGroup(pattern.group);
        } else if (countMark_[pattern.group] != value_) {
          countMark_[pattern.group] = value_;
          counted_[pattern.group] = 1;
        } else {
          ++counted_[pattern.group];
        }
      }
    }
  }
  // A negated group applies as soon as one of its patterns does not match a value.
  for (uint32_t g : rules.negated) {
    uint32_t matching = countMark_[g] == value_ ? counted_[g] : 0;
    if (matching < rules.groups[g].patterns) markGroup(g);
  }
}

bool Scorer::holds(uint32_t test, HeaderLines header) {
  if (testMark_[test] == mail_) return testResult_[test] != 0;
  const Test& t = rules_->tests[test];
  const FilterEntry& filter = *t.filter;
  const std::span<const uint32_t> lines = linesOf(t.headerId);
  bool result = false;
  if (filter.isCount) {
    result = testCount(filter.op, static_cast<int32_t>(lines.size()), filter.countLimit);
  } else {
    // A text filter holds when one line of its name satisfies it.
    for (uint32_t index : lines) {
      const HeaderLine& line = header[index];
      bool match;
      switch (filter.op) {
        case nequs:
          match = !t.pattern.matches(line.value, line.foldedBytes);
          break;
        case nequi:
          match = !t.pattern.matches(line.folded, line.foldedBytes);
          break;
        case equs:
          match = t.pattern.matches(line.value, line.foldedBytes);
          break;
        case equi:
          match = t.pattern.matches(line.folded, line.foldedBytes);
          break;
        default:
          match = testFilter(filter.op, line.value, line.folded, filter.pattern);
      }
      if (match) {
        result = true;
        break;
      }
    }
  }
  testMark_[test] = mail_;
  testResult_[test] = result;
  return result;
}

bool Scorer::applies(const Entry& entry, HeaderLines header) {
  // A filter has no effect beyond its result, so an AND entry stops at the first filter that
  // fails and an OR entry at the first that holds.
  const bool orLinked = entry.entry->orLinked;
  for (uint32_t test : entry.tests) {
    bool result = holds(test, header);
    if (orLinked && result) return true;
    if (!orLinked && !result) return false;
  }
  return !orLinked;
}

void Scorer::addHits() {
  for (const Group& g : rules_->groups)
    for (const Entry& e : g.entries) {
      e.entry->hits = static_cast<int32_t>(static_cast<uint32_t>(e.entry->hits) +
                                           static_cast<uint32_t>(hits_[e.slot]));
      hits_[e.slot] = 0;
    }
}

int32_t Scorer::score(HeaderLines header, ScoreObserver* observer) {
  return score(header, observer, false);
}

int32_t Scorer::score(HeaderLines header, ScoreObserver* observer, bool ownIds) {
  const Rules& rules = *rules_;
  // The lines grouped by name id: counted, then placed.
  std::fill(firstById_.begin(), firstById_.end(), 0);
  lineId_.resize(header.size());
  size_t kept = 0;
  for (uint32_t i = 0; i < header.size(); ++i) {
    int id = ownIds ? header[i].id : rules.headerNames.find(header[i].name);
    lineId_[i] = id;
    if (id >= 0) {
      ++firstById_[static_cast<size_t>(id) + 1];
      ++kept;
    }
  }
  for (size_t id = 1; id < firstById_.size(); ++id) firstById_[id] += firstById_[id - 1];
  linesById_.resize(kept);
  cursor_.assign(firstById_.begin(), firstById_.end() - 1);
  for (uint32_t i = 0; i < header.size(); ++i)
    if (lineId_[i] >= 0) linesById_[cursor_[static_cast<size_t>(lineId_[i])]++] = i;
  // The groups that apply, found once per distinct EMP value; the marks of the mail before
  // lose their meaning when the mail counter moves on.
  if (++mail_ == 0) {
    std::fill(groupMark_.begin(), groupMark_.end(), 0);
    std::fill(testMark_.begin(), testMark_.end(), 0);
    mail_ = 1;
  }
  applying_.clear();
  values_.clear();
  const std::span<const uint32_t> recipients = linesOf(0);
  if (recipients.size() <= 16) {
    for (uint32_t index : recipients) {
      const HeaderLine& line = header[index];
      if (std::none_of(values_.begin(), values_.end(),
                       [&](const HeaderLine* seen) { return seen->folded == line.folded; }))
        values_.push_back(&line);
    }
  } else {
    // Open addressing, grown to keep it at most half full: the slot of a value is the one
    // that holds it or the empty one its probe ends at.
    auto slotOf = [this](const HeaderLine& line) {
      const size_t mask = seen_.size() - 1;
      size_t at = valueHash(line.folded, line.foldedBytes) & mask;
      while (seen_[at] && seen_[at]->folded != line.folded) at = (at + 1) & mask;
      return at;
    };
    seen_.assign(64, nullptr);
    for (uint32_t index : recipients) {
      const HeaderLine& line = header[index];
      const size_t at = slotOf(line);
      if (seen_[at]) continue;
      seen_[at] = &line;
      values_.push_back(&line);
      if (values_.size() * 2 > seen_.size()) {
        seen_.assign(seen_.size() * 4, nullptr);
        for (const HeaderLine* value : values_) seen_[slotOf(*value)] = value;
      }
    }
  }
  for (const HeaderLine* line : values_) markGroups(line->folded, line->foldedBytes);
  std::sort(applying_.begin(), applying_.end());
  int32_t total = 0;
  for (uint32_t gi : applying_) {
    const Group& g = rules.groups[gi];
    // However many pairs of pattern and EMP line qualify, the entries' result is the same,
    // so they are evaluated once.
    matched_.assign(g.entries.size(), 0);
    for (size_t i = 0; i < g.entries.size(); ++i) {
      const Entry& e = g.entries[i];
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
