#include "engine/scoring.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/rule_builders.h"

namespace tarvino {
namespace {

// The wildcard match as its recursive definition reads; exponential, for short texts only.
bool reference(std::string_view p, std::string_view t) {
  // Has to come before the test for an empty text: a single "*" matches there, while a rest such
  // as "**" falls through and fails. So "a*" matches "a", but "a**" against "a" ends at "**" with
  // nothing left and is refused.
  if (p == "*") return true;
  if (t.empty()) return p.empty();
  if (p.empty()) return false;
  // Either the star ends here, or it takes one character and stays in the pattern. The text is not
  // empty at this point, so cutting off its first character is valid. These two branches are what
  // makes the routine exponential.
  if (p[0] == '*') return reference(p.substr(1), t) || reference(p, t.substr(1));
  if (p[0] == '?') return reference(p.substr(1), t.substr(1));
  return p[0] == t[0] && reference(p.substr(1), t.substr(1));
}

// Upper case as the program knows it: a-z, and the umlauts ä ö ü (132 148 129) to Ä Ö Ü
// (142 153 154); nothing else, ß and the other accented letters included.
std::string foldAz(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Read as unsigned, since a plain char may be signed and would then never equal 132, 148 or
    // 129. The tests below all look at this first value, not at the changed character, so no byte
    // is folded twice.
    auto b = static_cast<unsigned char>(c);
    if (b >= 'a' && b <= 'z') c = static_cast<char>(b - 32);
    if (b == 132) c = static_cast<char>(142);
    if (b == 148) c = static_cast<char>(153);
    if (b == 129) c = static_cast<char>(154);
  }
  return out;
}

std::string randomText(std::mt19937& rng, std::string_view alphabet) {
  // Lengths run from 0 to 7, so empty patterns and texts come up too, and the recursive reference
  // stays affordable. The alphabet must not be empty, or its size less 1 would wrap around.
  std::uniform_int_distribution<size_t> length(0, 7), pick(0, alphabet.size() - 1);
  std::string text(length(rng), ' ');
  for (char& c : text) c = alphabet[pick(rng)];
  return text;
}

TEST(MatchWildcard, AgreesWithRecursiveDefinition) {
  struct Mode {
    bool caseSensitive;
    std::string_view patternAlphabet, textAlphabet;
  };
  // Only the patterns draw "*" and "?". The second alphabet holds both cases of ä and also ß (E1),
  // which must stay as it is, so a fold that goes too far shows up as well as one that misses a
  // letter.
  const Mode modes[] = {{true, "ab*?", "ab"},
                       {false, "aAbB\x84\x8E\xE1*?", "aAbB\x84\x8E\xE1"}};
  // The fixed seed makes a failing pair come up again on the next run.
  std::mt19937 rng(20261222);
  for (const Mode& mode : modes) {
    for (int i = 0; i < 40000; ++i) {
      std::string p = randomText(rng, mode.patternAlphabet);
      std::string t = randomText(rng, mode.textAlphabet);
      // The reference knows nothing of case, so for the insensitive mode both sides are folded
      // beforehand. Folding leaves "*" and "?" alone, so the pattern keeps its meaning.
      bool want = mode.caseSensitive ? reference(p, t) : reference(foldAz(p), foldAz(t));
      ASSERT_EQ(matchWildcard(p, t, mode.caseSensitive), want)
          << "pattern \"" << p << "\" text \"" << t << "\" caseSensitive " << mode.caseSensitive;
    }
  }
}

TEST(MatchWildcard, EndOfTextAndCaseRules) {
  struct Row {
    const char* pattern;
    const char* text;
    bool caseSensitive;
    bool want;
  };
  // A hex escape takes in every hex digit that follows it. A letter from a to f or a digit right
  // after an umlaut would become part of the escape, so such a text has to be split into two
  // literals.
  const Row rows[] = {
      {"*", "", true, true},
      {"**", "", true, false},
      {"?", "", true, false},
      {"a*", "a", true, true},
      {"a**", "a", true, false},
      {"a**", "ab", true, true},
      {"", "", true, true},
      {"", "a", true, false},
      {"A?C", "abc", false, true},
      {"A?C", "abc", true, false},
      {"\x8E", "\x84", false, true},   // Ä and ä, as the umlauts are folded too
      {"\x84", "\x8E", false, true},
      {"\x99\x9A", "\x94\x81", false, true},  // ÖÜ and öü
      {"\x8E", "\x84", true, false},
      {"\x90", "\x82", false, false},  // É and é: other accented letters are not folded
      {"\xE1", "SS", false, false},     // nor ß
      {"*\x8E*", "x\x8Ey", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("pattern \"") + row.pattern + "\" text \"" + row.text + "\"");
    EXPECT_EQ(matchWildcard(row.pattern, row.text, row.caseSensitive), row.want);
  }
}

TEST(MatchWildcard, ManyStarsDoNotBacktrackExponentially) {
  std::string pattern;
  // The text holds no "b", so the match must fail, and trying every way to spread 99 stars over
  // 1000 characters would never finish. No time is measured: a return to such backtracking shows
  // as a test that hangs. With a "b" appended, the last star takes up the spare letters and the
  // match succeeds.
  for (int i = 0; i < 99; ++i) pattern += "*a";
  pattern += "*b";
  EXPECT_FALSE(matchWildcard(pattern, std::string(1000, 'a'), true));
  EXPECT_TRUE(matchWildcard(pattern, std::string(1000, 'a') + "b", false));
}

TEST(TestFilter, Operators) {
  struct Row {
    const char* label;
    tcmp op;
    std::string value, pattern;
    bool want;
  };
  // The order operators compare the value as it stands, byte by byte: "999" is greater than "1000"
  // because "9" sorts after "1", and "hallo" is greater than "HALLO", which would not hold if the
  // folded value were used. In the "<=" row a wildcard match would give true, but "B" (66) sorts
  // after "*" (42), so the result is false.
  const Row rows[] = {
      {"= folds the value", equi, "ein foo hier", "*FOO*", true},
      {"= no match", equi, "bar", "*FOO*", false},
      {"== keeps case", equs, "foo", "Foo", false},
      {"== exact", equs, "Foo", "Foo", true},
      {"!== case differs", nequs, "foo", "Foo", true},
      {"!= folded match", nequi, "foo", "FOO", false},
      {"!= no match", nequi, "bar", "FOO", true},
      {"= lower umlaut vs upper", equi, "\x84rger", "\x8E*", true},
      {"!= lower umlaut vs upper", nequi, "\x84rger", "\x8E*", false},
      {"== keeps the umlaut's case", equs, "\x84rger", "\x8E*", false},
      {"< texts not numbers", lt, "999", "1000", false},
      {"> texts not numbers", gt, "999", "1000", true},
      {"< small letters sort after capitals", lt, "hallo", "HALLO", false},
      {"> small letters sort after capitals", gt, "hallo", "HALLO", true},
      {"< prefix is smaller", lt, "AB", "ABC", true},
      {"<= equal", ltequ, "ABC", "ABC", true},
      {">= equal", gtequ, "ABC", "ABC", true},
      {"< equal", lt, "ABC", "ABC", false},
      {"> unsigned bytes", gt, "\x81", "Z", true},
      {"<= no wildcards", ltequ, "AB", "A*", false},
      {"cnone", cnone, "x", "x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Both forms of the value are handed over, and the operator decides which one counts: equs and
    // nequs look at the value as written, equi and nequi at the folded one.
    EXPECT_EQ(testFilter(row.op, row.value, foldAz(row.value), row.pattern), row.want);
  }
}

TEST(TestCount, Operators) {
  struct Row {
    tcmp op;
    int32_t occurrences, limit;
    bool want;
  };
  // For counts the case-keeping and the folding operators mean the same, equal or not equal. The
  // row with -1 needs a signed comparison, as an unsigned one would make -1 the larger number.
  const Row rows[] = {
      {nequs, 1, 2, true},  {nequi, 2, 2, false}, {equs, 2, 2, true},  {equi, 1, 2, false},
      {ltequ, 2, 2, true},  {ltequ, 3, 2, false}, {gtequ, 2, 2, true}, {gtequ, 1, 2, false},
      {lt, 2, 2, false},    {lt, -1, 0, true},    {gt, 4, 3, true},    {gt, 3, 3, false},
      {cnone, 0, 0, false},
  };
  for (const Row& row : rows) {
    // The operator serves as index into the token table. cnone is sent to slot 0 instead, so its
    // trace shows that slot's token.
    SCOPED_TRACE(std::string(kOperatorTokens[row.op == cnone ? 0 : row.op]) + " " +
                 std::to_string(row.occurrences) + " " + std::to_string(row.limit));
    EXPECT_EQ(testCount(row.op, row.occurrences, row.limit), row.want);
  }
}

ScoreEntry absoluteEntry(int32_t value, std::vector<FilterEntry> filters = {}) {
  // Linked by AND, so without filters it matches whenever its group applies.
  return entry(value, std::move(filters), false, true);
}

OwnedHeader mail(std::vector<std::pair<std::string, std::string>> lines) {
  OwnedHeader header;
  for (auto& [name, value] : lines) header.add(name, value);
  return header;
}

std::vector<int32_t> hitsOf(const std::vector<ScoreGroup>& groups) {
  std::vector<int32_t> hits;
  // One flat list, group after group and entry after entry. The expected hits in the tables use
  // the same order: {1, 1, 0} may be three groups of one entry or one group of three.
  for (const ScoreGroup& g : groups)
    for (const ScoreEntry& e : g.scores) hits.push_back(e.hits);
  return hits;
}

void expectResting(const std::vector<ScoreGroup>& groups) {
  for (const ScoreGroup& g : groups)
    for (const ScoreEntry& e : g.scores) {
      // The groups are shared by all mails, so scoring may leave nothing but hits in them. A mark
      // or count left in an entry or filter would be state of one mail seen by the next.
      EXPECT_FALSE(e.matched);
      for (const FilterEntry& f : e.filters) {
        EXPECT_FALSE(f.matched);
        EXPECT_EQ(f.occurrences, 0);
      }
    }
}

TEST(ScoreMail, Table) {
  struct Row {
    const char* label;
    std::vector<ScoreGroup> groups;
    OwnedHeader header;
    int32_t total;
    // Counted for a single scoring; the loop below doubles them for its two passes.
    std::vector<int32_t> hits;  // per mail, in rule order
  };
  // Adds a BET line in front of the boards, so filters on BET have a text to match while ABS stays
  // absent.
  const auto emp = [](std::vector<std::string> boards) {
    std::vector<std::pair<std::string, std::string>> lines{{"BET", "Hallo"}};
    for (auto& b : boards) lines.push_back({"EMP", b});
    return mail(lines);
  };
  // More than 16 EMP lines: the distinct values are found by hashing; values that fold alike
  // are one value.
  std::vector<std::string> many, alike;
  // 40 lines but 12 distinct values once folded: DE.A, DE.B and AT.X0 to AT.X9. In the first row
  // DE.A gives 10 and AT.* gives 1. The negated DE.* gives 100, because the at.x boards do not
  // match it, and CH.* finds nothing: 111.
  for (int i = 0; i < 40; ++i)
    many.push_back(i < 20 ? (i % 2 ? "DE.A" : "de.a") : i < 30 ? "de.b" : "at.x" + std::to_string(i % 10));
  // Folds to just DE.A and DE.B. Both match DE.*, so the negated group stays out. The count filter
  // still sees all 30 lines, not the 2 distinct values, so EMP > 29 holds and the total is 5 + 1.
  for (int i = 0; i < 30; ++i) alike.push_back(i % 3 == 0 ? "DE.A" : i % 3 == 1 ? "de.a" : "de.b");
  // The absolute rows fix when entries take effect. Within a group nothing is applied until its
  // entries are known to hold no matching absolute one, so 10 before an absolute 3 gets no hit.
  // Groups already finished keep their hits, though their values drop out of the total.
  std::vector<Row> rows = {
      {"a mail to many boards: each group once",
       {group({"DE.A"}, {entry(10)}), group({"AT.*"}, {entry(1)}),
        group({"DE.*"}, {entry(100)}, true), group({"CH.*"}, {entry(1000)})},
       emp(many),
       111,
       {1, 1, 1, 0}},
      {"a mail to many boards of one hierarchy: the negated group stays out",
       {group({"DE.*"}, {entry(100)}, true), group({"DE.B"}, {entry(5)}),
        group({"*"}, {entry(1, {countFilter("EMP", gt, 29)})})},
       emp(alike),
       6,
       {0, 1, 1}},
      {"no EMP line: no group applies, negated or not",
       {group({"*"}, {entry(10)}), group({"X"}, {entry(20)}, true)},
       mail({{"BET", "Hallo"}}),
       0,
       {0, 0}},
      {"AND entry without filters matches",
       {group({"DE.*"}, {entry(10)})},
       emp({"de.test"}),
       10,
       {1}},
      {"OR entry without filters never matches",
       {group({"DE.*"}, {entry(10, {}, true)})},
       emp({"de.test"}),
       0,
       {0}},
      {"group pattern does not match", {group({"DE.*"}, {entry(10)})}, emp({"at.test"}), 0, {0}},
      {"group pattern folds the umlauts too", {group({"D\x8E.*"}, {entry(10)})}, emp({"d\x84.x"}), 10, {1}},
      {"group pattern does not fold other letters", {group({"D\x90.*"}, {entry(10)})}, emp({"d\x82.x"}), 0, {0}},
      {"crosspost to two boards adds once",
       {group({"DE.A", "DE.B"}, {entry(10), entry(1)})},
       emp({"de.a", "de.b"}),
       11,
       {1, 1}},
      {"negated: one EMP line that differs is enough",
       {group({"DE.*"}, {entry(10)}, true)},
       emp({"de.a", "at.b"}),
       10,
       {1}},
      {"negated: every EMP line matches",
       {group({"DE.*"}, {entry(10)}, true)},
       emp({"de.a"}),
       0,
       {0}},
      {"negated two names, mail only to the first",
       {group({"DE.A", "DE.B"}, {entry(10)}, true)},
       emp({"de.a"}),
       10,
       {1}},
      {"empty group name matches an empty EMP value",
       {group({""}, {entry(10)})},
       emp({""}),
       10,
       {1}},
      {"empty group name and a board", {group({""}, {entry(10)})}, emp({"x"}), 0, {0}},
      {"AND needs every filter",
       {group({"*"},
              {entry(10, {textFilter("BET", equi, "*HAL*"), textFilter("ABS", equi, "*")})})},
       emp({"x"}),
       0,
       {0}},
      {"OR needs one filter",
       {group({"*"},
              {entry(10, {textFilter("ABS", equi, "*"), textFilter("BET", equi, "*HAL*")}, true)})},
       emp({"x"}),
       10,
       {1}},
      {"a filter is met by any line of its name",
       {group({"*"}, {entry(10, {textFilter("EMP", equs, "b")})})},
       emp({"a", "b", "c"}),
       10,
       {1}},
      {"!= on a header the mail lacks does not match",
       {group({"*"}, {entry(10, {textFilter("ABS", nequi, "FOO")})})},
       emp({"x"}),
       0,
       {0}},
      {"header names compare exactly",
       {group({"*"}, {entry(10, {textFilter("BET", equi, "*")})})},
       mail({{"BET ", "x"}, {"EMP", "x"}}),
       0,
       {0}},
      {"COUNT of an absent header is 0",
       {group({"*"}, {entry(10, {countFilter("ABS", equi, 0)})})},
       emp({"x"}),
       10,
       {1}},
      {"COUNT EMP>3 with four EMP lines",
       {group({"*"}, {entry(10, {countFilter("EMP", gt, 3)})})},
       emp({"a", "b", "c", "d"}),
       10,
       {1}},
      {"COUNT EMP>3 with three EMP lines",
       {group({"*"}, {entry(10, {countFilter("EMP", gt, 3)})})},
       emp({"a", "b", "c"}),
       0,
       {0}},
      {"values add over entries and groups",
       {group({"*"}, {entry(10), entry(-3)}), group({"DE.*"}, {entry(5)})},
       emp({"de.a"}),
       12,
       {1, 1, 1}},
      {"first absolute entry wins",
       {group({"*"}, {absoluteEntry(5), absoluteEntry(7)})},
       emp({"x"}),
       5,
       {1, 0}},
      {"absolute after a non-absolute entry of its group",
       {group({"*"}, {entry(10), absoluteEntry(3), entry(100)})},
       emp({"x"}),
       3,
       {0, 1, 0}},
      {"absolute replaces earlier groups, their hits stay",
       {group({"*"}, {entry(10)}), group({"*"}, {absoluteEntry(3)}), group({"*"}, {entry(100)})},
       emp({"x"}),
       3,
       {1, 1, 0}},
      {"absolute that does not match",
       {group({"*"}, {entry(10), absoluteEntry(3, {textFilter("BET", equs, "nope")})})},
       emp({"x"}),
       10,
       {1, 0}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Scored twice: nothing of the first mail may carry over into the second.
    for (int pass = 1; pass <= 2; ++pass) {
      // Each call makes its own scorer, so all that could pass from the first mail to the second
      // is what the groups hold.
      EXPECT_EQ(scoreMail(row.groups, row.header.lines(), nullptr), row.total);
      expectResting(row.groups);
    }
    // Hits are added to and never reset by scoring, so after two passes each entry must stand at
    // twice its hits per mail.
    std::vector<int32_t> twice = row.hits;
    for (int32_t& h : twice) h *= 2;
    EXPECT_EQ(hitsOf(row.groups), twice);
  }
}

class Recorder : public ScoreObserver {
 public:
  explicit Recorder(const std::vector<ScoreGroup>& groups) : groups_(groups) {}
  void applied(const ScoreGroup& group, const ScoreEntry& entry) override {
    // The index comes from the distance between addresses, which only works if the group is an
    // element of the very vector given to the constructor. A scorer run on a copy of the groups
    // must not report to this recorder.
    size_t g = static_cast<size_t>(&group - groups_.data());
    size_t e = static_cast<size_t>(&entry - group.scores.data());
    calls.push_back("G" + std::to_string(g) + "E" + std::to_string(e));
  }
  std::vector<std::string> calls;

 private:
  // Held by reference, so the vector has to outlive the recorder.
  const std::vector<ScoreGroup>& groups_;
};

TEST(ScoreMail, ObserverSeesEveryAppliedEntryInOrder) {
  struct Row {
    const char* label;
    std::vector<ScoreGroup> groups;
    int32_t total;
    std::vector<std::string> calls;
  };
  // In the third row only G0E1 is reported: the entry before it matched, but the absolute one
  // discards it before the observer hears of it. In the second row the first group was already
  // finished, so its two calls stay although the total is 7 alone.
  std::vector<Row> rows = {
      {"entries of two groups, one not matching",
       {group({"*"}, {entry(1), entry(2, {textFilter("BET", equs, "x")}), entry(3)}),
        group({"DE.*"}, {entry(4)})},
       8,
       {"G0E0", "G0E2", "G1E0"}},
      {"absolute in a later group after applied entries",
       {group({"*"}, {entry(1), entry(2)}), group({"*"}, {absoluteEntry(7)})},
       7,
       {"G0E0", "G0E1", "G1E0"}},
      {"absolute after a matched entry of its own group",
       {group({"*"}, {entry(1), absoluteEntry(7)})},
       7,
       {"G0E1"}},
      {"nothing applies", {group({"AT.*"}, {entry(1)})}, 0, {}},
  };
  // Both boards match "*" as well as "DE.*", yet each entry may be reported just once.
  OwnedHeader header = mail({{"EMP", "de.a"}, {"EMP", "de.b"}, {"BET", "Hallo"}});
  for (Row& row : rows) {
    SCOPED_TRACE(row.label);
    Recorder recorder(row.groups);
    EXPECT_EQ(scoreMail(row.groups, header.lines(), &recorder), row.total);
    EXPECT_EQ(recorder.calls, row.calls);
  }
}

// The scoring as the rules read, for comparison: every group, entry and filter in rule order,
// nothing prepared, nothing kept between mails.
int32_t referenceScore(std::vector<ScoreGroup>& groups, HeaderLines header,
                       std::vector<std::string>* calls) {
  // Repeated boards are kept. They cost time but cannot change the result, as one fitting board is
  // enough for a group.
  std::vector<std::string_view> boards;
  for (const HeaderLine& line : header)
    if (line.name == "EMP") boards.push_back(line.folded);
  const auto holds = [&](const FilterEntry& f) {
    int32_t count = 0;
    bool any = false;
    for (const HeaderLine& line : header)
      if (line.name == f.header) {
        ++count;
        // Once a line has matched, the filter is not tested again, but the loop runs on so that
        // the count covers every line of the name. With no such line "any" stays false, so even
        // "!=" fails on an absent header, while a count filter compares 0.
        any = any || testFilter(f.op, line.value, line.folded, f.pattern);
      }
    return f.isCount ? testCount(f.op, count, f.countLimit) : any;
  };
  int32_t total = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    ScoreGroup& group = groups[g];
    // One pair of board and name is enough: a match for a plain group, a mismatch for a negated
    // one. Negated DE.A and DE.B with a mail to de.a apply through DE.B. Without a board or
    // without names there is no pair, and the group stays out.
    bool applies = false;
    for (std::string_view board : boards)
      for (const std::string& name : group.names)
        applies = applies || matchFolded(name, board) != group.negated;
    if (!applies) continue;
    std::vector<size_t> matched;
    for (size_t e = 0; e < group.scores.size(); ++e) {
      ScoreEntry& entry = group.scores[e];
      // AND starts as true and is overturned by a filter that fails; OR starts as false and is
      // overturned by one that holds. Without filters the start value remains, so an AND entry
      // matches and an OR entry does not.
      bool result = !entry.orLinked;
      for (const FilterEntry& f : entry.filters)
        if (holds(f) == entry.orLinked) result = entry.orLinked;
      if (!result) continue;
      // Leaves at once with this value alone. The total so far and the matched entries of this
      // group are dropped, the latter before they got a hit or a call.
      if (entry.absolute) {
        calls->push_back("G" + std::to_string(g) + "E" + std::to_string(e));
        ++entry.hits;
        return entry.value;
      }
      matched.push_back(e);
    }
    // Reached only when no absolute entry of the group matched, which is why the matches were
    // collected first instead of being applied on the spot.
    for (size_t e : matched) {
      calls->push_back("G" + std::to_string(g) + "E" + std::to_string(e));
      ++group.scores[e].hits;
      total += group.scores[e].value;
    }
  }
  return total;
}

TEST(Scorer, AgreesWithReferenceOnLargeRuleSets) {
  // Boards and texts from few letters, so that many groups of several hundred apply to a mail
  // (far more than 64), negated ones among them, and filters are shared by many entries.
  std::mt19937 rng(4711);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const auto text = [&](std::string_view alphabet, size_t maxLength) {
    std::string t(pick(maxLength + 1), ' ');
    for (char& c : t) c = alphabet[pick(alphabet.size())];
    return t;
  };
  const std::string_view boardLetters = "ABab.", patternLetters = "AB.*?";
  const tcmp ops[] = {nequs, nequi, equs, ltequ, gtequ, lt, gt, equi};
  const char* headers[] = {"BET", "ABS", "EMP", "ORG"};
  for (int set = 0; set < 6; ++set) {
    SCOPED_TRACE("rule set " + std::to_string(set));
    std::vector<ScoreGroup> groups;
    for (int g = 0; g < 300; ++g) {
      std::vector<std::string> names;
      for (size_t n = pick(3) + (pick(20) != 0); n > 0; --n)
        names.push_back(text(patternLetters, 4));
      std::vector<ScoreEntry> entries;
      for (size_t e = pick(g % 10 == 0 ? 12 : 3); e > 0; --e) {
        std::vector<FilterEntry> filters;
        for (size_t f = pick(4); f > 0; --f) {
          const tcmp op = ops[pick(8)];
          const char* header = headers[pick(4)];
          if (pick(5) == 0) {
            filters.push_back(countFilter(header, op, static_cast<int32_t>(pick(4))));
          } else {
            std::string pattern = text(op == equs || op == nequs ? "aAbB*?" : "AB*?", 3);
            filters.push_back(textFilter(header, op, pattern));
          }
        }
        entries.push_back(entry(static_cast<int32_t>(pick(41)) - 20, std::move(filters),
                                pick(3) == 0, pick(40) == 0));
      }
      groups.push_back(group(std::move(names), std::move(entries), pick(4) == 0));
    }
    std::vector<ScoreGroup> expected = groups, shared = groups;
    Scorer scorer(groups);
    Scorer model(shared);
    HitCounts hits;
    Scorer own(model, &hits);
    for (int m = 0; m < 300; ++m) {
      OwnedHeader header;
      for (size_t n = pick(m % 7 == 0 ? 24 : 4); n > 0; --n)
        header.add("EMP", text(boardLetters, 3));
      for (const char* name : {"BET", "ABS", "ORG"})
        for (size_t n = pick(3); n > 0; --n) header.add(name, text("aAbB", 3));
      SCOPED_TRACE("mail " + std::to_string(m));
      std::vector<std::string> want;
      const int32_t total = referenceScore(expected, header.lines(), &want);
      Recorder recorder(groups);
      ASSERT_EQ(scorer.score(header.lines(), &recorder), total);
      ASSERT_EQ(recorder.calls, want);
      ASSERT_EQ(own.score(header.lines(), nullptr), total);
    }
    EXPECT_EQ(hitsOf(groups), hitsOf(expected));
    own.addHits(hits);
    EXPECT_EQ(hitsOf(shared), hitsOf(expected));
  }
}

}  // namespace
}  // namespace tarvino
