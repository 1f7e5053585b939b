#include "engine/scoring.h"

#include <algorithm>
#include <bit>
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

// The first eight bytes of a text (zeros behind a shorter one) as a number: where the numbers
// of two texts differ, they are ordered as the texts are.
uint64_t leadingKey(std::string_view text) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i)
    key = key << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return key;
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

bool WildcardPattern::matchesAfter(size_t known, std::string_view text,
                                   uint64_t foldedBytes) const {
  if ((required_ & ~foldedBytes) != 0) return false;
  switch (kind_) {
    case kExact:
      return text.size() == core_.size() && text.substr(known) == core_.substr(known);
    case kPrefix:
      return text.size() >= core_.size() &&
             text.substr(known, core_.size() - known) == core_.substr(known);
    default:
      return matches(text);
  }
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

Scorer::Scorer(std::vector<ScoreGroup>& groups) {
  auto rules = std::make_shared<Rules>();
  rules->headerNames.add("EMP");
  std::map<std::tuple<int, int, bool, int32_t, std::string_view>, uint32_t> distinct;
  // The patterns in group order, placed by their beginnings below.
  std::vector<std::pair<std::string_view, Pattern>> named;
  for (ScoreGroup& group : groups) {
    const uint32_t g = static_cast<uint32_t>(rules->groups.size());
    const int32_t negated = group.negated ? static_cast<int32_t>(rules->negated.size()) : -1;
    if (group.negated) rules->negated.push_back({g, static_cast<uint32_t>(group.names.size())});
    for (const std::string& name : group.names)
      named.push_back({name, {WildcardPattern(name), g, negated}});
    Group prepared{static_cast<uint32_t>(rules->entries.size()), 0, false};
    for (ScoreEntry& entry : group.scores) {
      Entry e{static_cast<uint32_t>(rules->entryTests.size()), 0, entry.value, entry.orLinked,
              entry.absolute};
      for (const FilterEntry& filter : entry.filters) {
        int id = rules->headerNames.add(filter.header);
        auto key = std::make_tuple(id, static_cast<int>(filter.op), filter.isCount,
                                   filter.isCount ? filter.countLimit : 0,
                                   filter.isCount ? std::string_view() : std::string_view(filter.pattern));
        auto [at, fresh] = distinct.emplace(key, static_cast<uint32_t>(rules->tests.size()));
        if (fresh)
          rules->tests.push_back(
              {WildcardPattern(filter.pattern), id, filter.countLimit, filter.op, filter.isCount});
        const bool someMatches = filter.op == equs || filter.op == equi;
        const bool someMisses = filter.op == nequs || filter.op == nequi;
        const bool quick = !filter.isCount && (someMatches || someMisses);
        rules->entryTests.push_back(
            {quick ? rules->tests[at->second].pattern.required() : 0, at->second,
             static_cast<uint32_t>(2 * id + (someMisses ? 1 : 0)) & 0x7FFFFFFFu, someMisses});
      }
      e.endTest = static_cast<uint32_t>(rules->entryTests.size());
      prepared.anyAbsolute = prepared.anyAbsolute || entry.absolute;
      rules->entries.push_back(e);
      rules->entryOf.push_back(&entry);
    }
    prepared.endEntry = static_cast<uint32_t>(rules->entries.size());
    rules->groups.push_back(prepared);
    rules->groupOf.push_back(&group);
  }
  // The literal beginnings of the patterns, sorted; each one's parent is the longest other
  // beginning that it starts with. In sorted order those are the ones still on the chain of
  // the beginning before it.
  std::vector<std::pair<std::string_view, uint32_t>> starts;
  for (uint32_t p = 0; p < named.size(); ++p)
    starts.push_back({named[p].first.substr(0, named[p].first.find_first_of("*?")), p});
  std::sort(starts.begin(), starts.end());
  std::vector<int32_t> chain;
  for (const auto& [text, pattern] : starts) {
    if (rules->prefixes.empty() || rules->prefixes.back().text != text) {
      while (!chain.empty() &&
             text.substr(0, rules->prefixes[static_cast<size_t>(chain.back())].text.size()) !=
                 rules->prefixes[static_cast<size_t>(chain.back())].text)
        chain.pop_back();
      const uint32_t at = static_cast<uint32_t>(rules->patterns.size());
      rules->prefixes.push_back(
          {text, leadingKey(text), chain.empty() ? -1 : chain.back(), at, at});
      chain.push_back(static_cast<int32_t>(rules->prefixes.size() - 1));
    }
    rules->patterns.push_back(named[pattern].second);
    rules->prefixes.back().endPattern = static_cast<uint32_t>(rules->patterns.size());
  }
  rules_ = std::move(rules);
  makeScratch();
}

Scorer::Scorer(const Scorer& model, HitCounts* hits) : rules_(model.rules_), hits_(hits) {
  if (hits_) hits_->assign(rules_->entries.size(), 0);
  makeScratch();
}

void Scorer::makeScratch() {
  firstById_.resize(rules_->headerNames.size() + 1);
  lineBytes_.resize(2 * rules_->headerNames.size());
  applying_.assign((rules_->groups.size() + 63) / 64, 0);
  lowWord_ = applying_.size();
  endWord_ = 0;
  counted_.assign(rules_->negated.size(), 0);
  testState_.assign(rules_->tests.size(), 0);
}

void Scorer::markGroupsOf(std::string_view value, uint64_t bytes) {
  if (recent_.empty()) recent_.resize(kRecentSlots);
  Recent& slot = recent_[valueHash(value, bytes) & (kRecentSlots - 1)];
  if (slot.used && slot.value == value) {
    for (uint32_t i = 0; i < slot.count; ++i) markGroup(slot.groups[i]);
    return;
  }
  uint32_t noted[kRecentGroups + 1];
  size_t count = 0;
  markGroups(value, bytes, noted, &count);
  if (count > kRecentGroups) return;
  slot.value.assign(value);
  slot.used = true;
  slot.count = static_cast<uint32_t>(count);
  std::copy_n(noted, count, slot.groups);
}

void Scorer::markGroups(std::string_view value, uint64_t bytes, uint32_t* noted, size_t* count) {
  auto mark = [&](uint32_t group) {
    markGroup(group);
    if (*count <= kRecentGroups) noted[(*count)++] = group;
  };
  const Rules& rules = *rules_;
  // The beginnings that `value` starts with are the largest one not after it and those of
  // its parents that are no longer than what it has in common with `value`.
  const uint64_t lead = leadingKey(value);
  auto after = std::upper_bound(rules.prefixes.begin(), rules.prefixes.end(), value,
                                [lead](std::string_view v, const Prefix& prefix) {
                                  return lead != prefix.lead ? lead < prefix.lead : v < prefix.text;
                                });
  if (after != rules.prefixes.begin()) {
    int32_t at = static_cast<int32_t>(after - rules.prefixes.begin()) - 1;
    std::string_view largest = rules.prefixes[static_cast<size_t>(at)].text;
    size_t common = 0;
    while (common < largest.size() && common < value.size() && largest[common] == value[common])
      ++common;
    for (; at >= 0; at = rules.prefixes[static_cast<size_t>(at)].parent) {
      const Prefix& prefix = rules.prefixes[static_cast<size_t>(at)];
      if (prefix.text.size() > common) continue;
      for (uint32_t p = prefix.firstPattern; p < prefix.endPattern; ++p) {
        const Pattern& pattern = rules.patterns[p];
        if (!pattern.pattern.matchesAfter(prefix.text.size(), value, bytes)) continue;
        if (pattern.negated < 0)
          mark(pattern.group);
        else
          ++counted_[static_cast<size_t>(pattern.negated)];
      }
    }
  }
  // A negated group applies as soon as one of its patterns does not match a value. The
  // counts start again at 0 for the next value.
  for (size_t k = 0; k < rules.negated.size(); ++k) {
    if (counted_[k] < rules.negated[k].patterns) mark(rules.negated[k].group);
    counted_[k] = 0;
  }
}

bool Scorer::evaluate(uint32_t test, HeaderLines header) {
  const Test& t = rules_->tests[test];
  const std::span<const uint32_t> lines = linesOf(t.headerId);
  bool result = false;
  if (t.isCount) {
    result = testCount(t.op, static_cast<int32_t>(lines.size()), t.countLimit);
  } else {
    // A text filter holds when one line of its name satisfies it.
    for (uint32_t index : lines) {
      const HeaderLine& line = header[index];
      bool match;
      switch (t.op) {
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
          match = testFilter(t.op, line.value, line.folded, t.pattern.text());
      }
      if (match) {
        result = true;
        break;
      }
    }
  }
  testState_[test] = result ? 2 : 1;
  evaluated_.push_back(test);
  return result;
}

bool Scorer::applies(const Entry& entry, HeaderLines header) {
  // A filter has no effect beyond its result, so an AND entry stops at the first filter that
  // fails and an OR entry at the first that holds.
  const bool orLinked = entry.orLinked;
  const EntryTest* tests = rules_->entryTests.data();
  for (uint32_t i = entry.firstTest; i < entry.endTest; ++i) {
    bool result = holds(tests[i], header);
    if (orLinked && result) return true;
    if (!orLinked && !result) return false;
  }
  return !orLinked;
}

void Scorer::addHits(HitCounts& hits) const {
  const Rules& rules = *rules_;
  for (size_t e = 0; e < rules.entries.size() && e < hits.size(); ++e) {
    rules.entryOf[e]->hits = static_cast<int32_t>(static_cast<uint32_t>(rules.entryOf[e]->hits) +
                                                  static_cast<uint32_t>(hits[e]));
    hits[e] = 0;
  }
}

int32_t Scorer::score(HeaderLines header, ScoreObserver* observer) {
  return score(header, observer, false);
}

int32_t Scorer::score(HeaderLines header, ScoreObserver* observer, bool ownIds) {
  const Rules& rules = *rules_;
  // What the mail before left behind: the states of the tests it evaluated, and the bits
  // of the groups that an absolute entry kept it from reaching.
  for (uint32_t test : evaluated_) testState_[test] = 0;
  evaluated_.clear();
  for (size_t w = lowWord_; w < endWord_; ++w) applying_[w] = 0;
  lowWord_ = applying_.size();
  endWord_ = 0;
  // The lines grouped by name id: counted, then placed.
  std::fill(firstById_.begin(), firstById_.end(), 0);
  for (size_t at = 0; at < lineBytes_.size(); at += 2) {
    lineBytes_[at] = 0;
    lineBytes_[at + 1] = ~uint64_t{0};
  }
  lineId_.resize(header.size());
  size_t kept = 0;
  for (uint32_t i = 0; i < header.size(); ++i) {
    int id = ownIds ? header[i].id : rules.headerNames.find(header[i].name);
    lineId_[i] = id;
    if (id >= 0) {
      ++firstById_[static_cast<size_t>(id) + 1];
      lineBytes_[2 * static_cast<size_t>(id)] |= header[i].foldedBytes;
      lineBytes_[2 * static_cast<size_t>(id) + 1] &= header[i].foldedBytes;
      ++kept;
    }
  }
  for (size_t id = 1; id < firstById_.size(); ++id) firstById_[id] += firstById_[id - 1];
  linesById_.resize(kept);
  cursor_.assign(firstById_.begin(), firstById_.end() - 1);
  for (uint32_t i = 0; i < header.size(); ++i)
    if (lineId_[i] >= 0) linesById_[cursor_[static_cast<size_t>(lineId_[i])]++] = i;
  // The groups that apply, found once per distinct EMP value.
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
  for (const HeaderLine* line : values_) markGroupsOf(line->folded, line->foldedBytes);
  // The applying groups in ascending order, each word cleared once it is read.
  int32_t total = 0;
  auto apply = [&](uint32_t group, uint32_t e) {
    if (observer) observer->applied(*rules.groupOf[group], *rules.entryOf[e]);
    total = static_cast<int32_t>(static_cast<uint32_t>(total) +
                                 static_cast<uint32_t>(rules.entries[e].value));
    hit(e);
  };
  for (size_t w = lowWord_; w < endWord_; ++w) {
    uint64_t bits = applying_[w];
    applying_[w] = 0;
    lowWord_ = w + 1;
    for (; bits != 0; bits &= bits - 1) {
      const uint32_t gi =
          static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
      const Group& g = rules.groups[gi];
      // However many pairs of pattern and EMP line qualify, the entries' result is the same,
      // so they are evaluated once. Without an absolute entry in the group each matching
      // entry is applied at once; with one, only after all are known not to be absolute.
      if (!g.anyAbsolute) {
        for (uint32_t e = g.firstEntry; e < g.endEntry; ++e) {
          if (applies(rules.entries[e], header)) apply(gi, e);
        }
        continue;
      }
      matched_.clear();
      for (uint32_t e = g.firstEntry; e < g.endEntry; ++e) {
        const Entry& entry = rules.entries[e];
        if (!applies(entry, header)) continue;
        if (entry.absolute) {
          if (observer) observer->applied(*rules.groupOf[gi], *rules.entryOf[e]);
          hit(e);
          return entry.value;
        }
        matched_.push_back(e);
      }
      for (uint32_t e : matched_) apply(gi, e);
    }
  }
  return total;
}

int32_t scoreMail(std::vector<ScoreGroup>& groups, HeaderLines header, ScoreObserver* observer) {
  return Scorer(groups).score(header, observer);
}

}  // namespace tarvino
