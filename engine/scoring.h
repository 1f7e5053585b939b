// Scoring a mail against the score groups through its EMP lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/header_reader.h"
#include "rules/score_rules.h"

namespace tarvino {

// Told about every applied score entry, right before its value is applied.
class ScoreObserver {
 public:
  virtual ~ScoreObserver() = default;
  virtual void applied(const ScoreGroup& group, const ScoreEntry& entry) = 0;
};

// "*" any run of characters (shortest first), "?" one character. At the end of the text only
// an empty rest or a single "*" matches, so a trailing "**" needs one more character.
// Case-insensitive compares fold a-z only.
bool matchWildcard(std::string_view pattern, std::string_view text, bool caseSensitive);
// The same with both texts already folded where needed.
bool matchFolded(std::string_view pattern, std::string_view text);

bool testFilter(tcmp op, std::string_view value, std::string_view foldedValue,
                std::string_view pattern);
bool testCount(tcmp op, int32_t occurrences, int32_t countLimit);

// A wildcard pattern prepared once: plain texts, prefixes, suffixes and infixes are matched
// without the general loop.
class WildcardPattern {
 public:
  explicit WildcardPattern(std::string_view pattern = {});
  bool matches(std::string_view text) const;

 private:
  enum Kind { kExact, kPrefix, kSuffix, kInfix, kGeneral };
  std::string_view pattern_;
  std::string_view core_;  // the literal part of the plain shapes
  Kind kind_ = kGeneral;
};

// Scores mails against score groups prepared once for the run: patterns compiled, header
// names of the filters numbered, so that each mail's header is looked up once. The groups
// must outlive the scorer; their hits are counted in place.
class Scorer {
 public:
  // With `countInPlace` false the hits are kept in the scorer until addHits(), so that
  // scorers of several threads can share the groups.
  explicit Scorer(std::vector<ScoreGroup>& groups, bool countInPlace = true);
  // Adds the hits kept so far to the groups' entries.
  void addHits();
  // The mail's total; counts hits and reports applied entries to the observer (may be null).
  int32_t score(HeaderLines header, ScoreObserver* observer);
  // A header line of this name can change a score (EMP or a filter's header).
  bool wants(std::string_view name) const { return headerNames_.find(name) >= 0; }
  // The names of those lines.
  const HeaderNames& names() const { return headerNames_; }

 private:
  struct Filter {
    const FilterEntry* entry;
    int headerId;
    WildcardPattern pattern;
  };
  struct Entry {
    ScoreEntry* entry;
    std::vector<Filter> filters;
    size_t slot;  // in hits_
  };
  void hit(const Entry& e) {
    if (countInPlace_)
      ++e.entry->hits;
    else
      ++hits_[e.slot];
  }
  struct Group {
    ScoreGroup* group;
    std::vector<WildcardPattern> names;
    std::vector<Entry> entries;
  };
  bool applies(const Entry& entry, HeaderLines header) const;

  std::vector<Group> groups_;
  HeaderNames headerNames_;                       // id 0 is EMP
  std::vector<std::vector<uint32_t>> linesById_;  // per mail: header lines of each id
  std::vector<char> matched_;
  bool countInPlace_;
  std::vector<int32_t> hits_;
};

// The mail's total with a scorer made for this one call.
int32_t scoreMail(std::vector<ScoreGroup>& groups, HeaderLines header, ScoreObserver* observer);

}  // namespace tarvino
