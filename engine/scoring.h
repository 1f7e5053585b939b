// Scoring a mail against the score groups through its EMP lines.
#pragma once

#include <cstdint>
#include <memory>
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
// Case-insensitive compares fold both texts to the program's upper case (a-z and ä ö ü), as
// header values and the patterns of such filters are folded.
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
  // The same where `foldedBytes` is the byteMask() of the text folded as header values are:
  // a text that lacks a character the pattern stands for is refused at once.
  bool matches(std::string_view text, uint64_t foldedBytes) const {
    return (required_ & ~foldedBytes) == 0 && matches(text);
  }

 private:
  enum Kind { kExact, kPrefix, kSuffix, kInfix, kGeneral };
  std::string_view pattern_;
  std::string_view core_;  // the literal part of the plain shapes
  Kind kind_ = kGeneral;
  // byteMask() of the pattern's characters other than "*" and "?", folded as header values
  // are (a text holds a character only if its folded form holds the folded character).
  uint64_t required_ = 0;
};


// Scores mails against score groups prepared once for the run: patterns compiled, header
// names of the filters numbered, so that each mail's header is looked up once, and the group
// patterns indexed by their literal beginnings, so that a mail's EMP values are matched only
// against the patterns that can match them, once per distinct value. The groups must outlive
// the scorer; their hits are counted in place.
class Scorer {
 public:
  // With `countInPlace` false the hits are kept in the scorer until addHits(), so that
  // scorers of several threads can share the groups.
  explicit Scorer(std::vector<ScoreGroup>& groups, bool countInPlace = true);
  // A scorer of its own (for another thread) on the rules `model` has prepared.
  Scorer(const Scorer& model, bool countInPlace);
  // Adds the hits kept so far to the groups' entries.
  void addHits();
  // The mail's total; counts hits and reports applied entries to the observer (may be null).
  int32_t score(HeaderLines header, ScoreObserver* observer);
  // The same for the lines a collector holds; where it kept them by names() their ids are
  // taken as they are.
  int32_t score(const HeaderCollector& collected, ScoreObserver* observer) {
    return score(collected.lines(), observer, collected.keptBy() == &names());
  }
  // A header line of this name can change a score (EMP or a filter's header).
  bool wants(std::string_view name) const { return rules_->headerNames.find(name) >= 0; }
  // The names of those lines.
  const HeaderNames& names() const { return rules_->headerNames; }

 private:
  // A filter test; equal filters of several entries share one, which is evaluated at most
  // once per mail.
  struct Test {
    const FilterEntry* filter;
    int headerId;
    WildcardPattern pattern;
  };
  struct Entry {
    ScoreEntry* entry;
    std::vector<uint32_t> tests;  // its filters in order
    size_t slot;                  // in hits_
  };
  struct Group {
    ScoreGroup* group;
    std::vector<Entry> entries;
    uint32_t patterns;  // number of its name patterns
  };
  struct Pattern {
    uint32_t group;
    WildcardPattern pattern;
  };
  // A literal beginning of group patterns (what comes before the first "*" or "?"), in the
  // sorted list of them: the patterns that have it, and the longest other one it begins with.
  struct Prefix {
    std::string_view text;
    int32_t parent;
    std::vector<uint32_t> patterns;
  };
  // What every scorer of the run shares.
  struct Rules {
    std::vector<Group> groups;
    std::vector<Test> tests;
    std::vector<Pattern> patterns;
    std::vector<Prefix> prefixes;  // sorted by text
    std::vector<uint32_t> negated;  // the negated groups
    HeaderNames headerNames;        // id 0 is EMP
  };
  void hit(const Entry& e) {
    if (countInPlace_)
      ++e.entry->hits;
    else
      ++hits_[e.slot];
  }
  int32_t score(HeaderLines header, ScoreObserver* observer, bool ownIds);
  bool applies(const Entry& entry, HeaderLines header);
  bool holds(uint32_t test, HeaderLines header);
  // Marks the groups that one distinct EMP value (folded) makes apply.
  // The per-mail marks and counters sized for the rules, and `slots` hit counters.
  void makeScratch(size_t slots);
  void markGroups(std::string_view value, uint64_t bytes);
  void markGroup(uint32_t group);

  std::shared_ptr<const Rules> rules_;
  // Per mail: the header lines of each name id, id after id (those of id i from
  // firstById_[i] to firstById_[i + 1]).
  std::vector<uint32_t> linesById_, firstById_;
  std::vector<int> lineId_;
  std::vector<uint32_t> cursor_;
  std::span<const uint32_t> linesOf(int id) const {
    return std::span<const uint32_t>(linesById_.data() + firstById_[static_cast<size_t>(id)],
                                     firstById_[static_cast<size_t>(id) + 1] -
                                         firstById_[static_cast<size_t>(id)]);
  }
  std::vector<const HeaderLine*> values_;         // per mail: lines of distinct EMP values
  std::vector<const HeaderLine*> seen_;           // per mail: those values by their hash
  std::vector<uint32_t> applying_;                // per mail: the groups that apply
  std::vector<uint32_t> groupMark_;               // per group: the mail that marked it
  std::vector<uint32_t> countMark_, counted_;     // per group: matched patterns of a value
  std::vector<uint32_t> testMark_;  // per test: the mail it was evaluated for
  std::vector<char> testResult_;
  uint32_t mail_ = 0, value_ = 0;
  std::vector<char> matched_;
  bool countInPlace_;
  std::vector<int32_t> hits_;
};

// The mail's total with a scorer made for this one call.
int32_t scoreMail(std::vector<ScoreGroup>& groups, HeaderLines header, ScoreObserver* observer);

}  // namespace tarvino
