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
  // The same where the text is known to begin with the pattern's first `known` characters
  // (none of them "*" or "?").
  bool matchesAfter(size_t known, std::string_view text, uint64_t foldedBytes) const;
  std::string_view text() const { return pattern_; }
  // byteMask() of what a folded text must hold to match.
  uint64_t required() const { return required_; }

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
// Hit counters of the score entries kept apart from the entries (one per entry, in the order
// of the rules), so that scorers on several threads can share the groups.
using HitCounts = std::vector<int32_t>;

class Scorer {
 public:
  // Prepares `groups`; the hits are counted in their entries.
  explicit Scorer(std::vector<ScoreGroup>& groups);
  // A scorer of its own (for another thread) on the rules `model` has prepared. With `hits`
  // (sized here, one counter per entry) the hits are counted there, else in the entries.
  Scorer(const Scorer& model, HitCounts* hits);
  // Adds hits counted apart on these rules to the entries, and sets them to 0.
  void addHits(HitCounts& hits) const;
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
  // once per mail. One cache line each.
  struct alignas(64) Test {
    WildcardPattern pattern;
    int headerId;
    int32_t countLimit;
    tcmp op;
    bool isCount;
  };
  // A test as an entry refers to it, with what decides most tests of a mail without the test
  // itself: a text holds the pattern only if its byte mask holds `required`. So a test that
  // needs some line of its name to match fails when the bytes of all those lines together
  // lack a required one, and a test that needs some line not to match holds when the bytes
  // all lines share lack one. `bytesAt` is the place of that mask in lineBytes_; `required`
  // is 0 for the other tests.
  struct EntryTest {
    uint64_t required;
    uint32_t test;
    uint32_t bytesAt : 31;
    uint32_t whenLacking : 1;  // the test's result when the mask lacks a required byte
  };
  // A score entry with its tests at entryTests[firstTest, endTest); its index is its counter
  // in HitCounts and its place in entryOf.
  struct Entry {
    uint32_t firstTest, endTest;
    int32_t value;
    bool orLinked, absolute;
  };
  // A group with its entries at entries[firstEntry, endEntry).
  struct Group {
    uint32_t firstEntry, endEntry;
    bool anyAbsolute;
  };
  struct Pattern {
    WildcardPattern pattern;
    uint32_t group;
    int32_t negated;  // the group's place in Rules::negated; -1 for a group that is not
  };
  // A literal beginning of group patterns (what comes before the first "*" or "?"), in the
  // sorted list of them: the patterns that have it, and the longest other one it begins with.
  struct Prefix {
    std::string_view text;
    uint64_t lead;  // leadingKey(text)
    int32_t parent;
    uint32_t firstPattern, endPattern;  // in Rules::patterns
  };
  struct Negated {
    uint32_t group;
    uint32_t patterns;  // number of its name patterns
  };
  // What every scorer of the run shares, in flat arrays that the hot loops walk.
  struct Rules {
    std::vector<Group> groups;
    std::vector<ScoreGroup*> groupOf;  // per group, for the observer
    std::vector<Entry> entries;
    std::vector<ScoreEntry*> entryOf;  // per entry, for hits and the observer
    std::vector<EntryTest> entryTests;
    std::vector<Test> tests;
    std::vector<Pattern> patterns;  // by prefix
    std::vector<Prefix> prefixes;   // sorted by text
    std::vector<Negated> negated;
    HeaderNames headerNames;  // id 0 is EMP
  };
  void hit(uint32_t entry) {
    if (!hits_)
      ++rules_->entryOf[entry]->hits;
    else
      ++(*hits_)[entry];
  }
  int32_t score(HeaderLines header, ScoreObserver* observer, bool ownIds);
  bool applies(const Entry& entry, HeaderLines header);
  bool holds(const EntryTest& test, HeaderLines header) {
    if ((test.required & ~lineBytes_[test.bytesAt]) != 0) return test.whenLacking;
    const uint8_t state = testState_[test.test];
    return state != 0 ? state == 2 : evaluate(test.test, header);
  }
  // The test's result for the mail, kept in testState_.
  bool evaluate(uint32_t test, HeaderLines header);
  // The per-mail marks and counters sized for the rules.
  void makeScratch();
  // Marks the groups that one distinct EMP value (folded) makes apply: as a recent value of
  // few groups did, or found and, where they are few, kept for the next mails.
  void markGroupsOf(std::string_view value, uint64_t bytes);
  // Marks them as found from the patterns, each also noted in `noted` while there is room.
  void markGroups(std::string_view value, uint64_t bytes, uint32_t* noted, size_t* count);
  // The groups of a recent EMP value, in a slot by the value's hash (boards repeat from mail
  // to mail; a value of many groups is found about as fast as they are replayed).
  static constexpr size_t kRecentSlots = 256, kRecentGroups = 12;
  struct Recent {
    std::string value;
    bool used = false;
    uint32_t count = 0;
    uint32_t groups[kRecentGroups];
  };
  std::vector<Recent> recent_;
  void markGroup(uint32_t group) {
    const size_t word = group / 64;
    applying_[word] |= uint64_t{1} << (group % 64);
    if (word < lowWord_) lowWord_ = word;
    if (word >= endWord_) endWord_ = word + 1;
  }

  std::shared_ptr<const Rules> rules_;
  // Per mail: the header lines of each name id, id after id (those of id i from
  // firstById_[i] to firstById_[i + 1]).
  std::vector<uint32_t> linesById_, firstById_;
  std::vector<int> lineId_;
  std::vector<uint32_t> cursor_;
  // Per mail and name id: at 2 * id the byte masks of its lines' folded values or-ed, at
  // 2 * id + 1 and-ed (all bits where it has no line).
  std::vector<uint64_t> lineBytes_;
  std::span<const uint32_t> linesOf(int id) const {
    return std::span<const uint32_t>(linesById_.data() + firstById_[static_cast<size_t>(id)],
                                     firstById_[static_cast<size_t>(id) + 1] -
                                         firstById_[static_cast<size_t>(id)]);
  }
  std::vector<const HeaderLine*> values_;  // per mail: lines of distinct EMP values
  std::vector<const HeaderLine*> seen_;    // per mail: those values by their hash
  // Per mail: a bit for each group that applies; words outside [lowWord_, endWord_) are 0.
  std::vector<uint64_t> applying_;
  size_t lowWord_ = 0, endWord_ = 0;
  std::vector<uint32_t> counted_;    // per negated group: its patterns that match a value
  std::vector<uint8_t> testState_;   // per test: 0 not evaluated for the mail, 1 fails, 2 holds
  std::vector<uint32_t> evaluated_;  // per mail: the tests with a state
  std::vector<uint32_t> matched_;    // per group: its entries that match
  HitCounts* hits_ = nullptr;  // null: counted in the entries
};

// The mail's total with a scorer made for this one call.
int32_t scoreMail(std::vector<ScoreGroup>& groups, HeaderLines header, ScoreObserver* observer);

}  // namespace tarvino
