#include "modes/meaning_check.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"
#include "base/text_file.h"
#include "engine/header_walk.h"
#include "engine/scoring.h"
#include "rules/action_file.h"

namespace tarvino {

namespace {

// The header names of ZConnect mails, and the prefixes of extension headers (X-) and of RFC
// headers carried over by gateways (U-).
constexpr std::string_view kKnownHeaders[] = {"ABS",
                                              "ANTWORT-AN",
                                              "BET",
                                              "BEZ",
                                              "BIN",
                                              "CHARSET",
                                              "CONTROL",
                                              "CRYPT",
                                              "DDA",
                                              "DISKUSSION-IN",
                                              "EB",
                                              "EDA",
                                              "EMP",
                                              "ERR",
                                              "FILE",
                                              "GATE",
                                              "KOM",
                                              "KOP",
                                              "LDA",
                                              "LEN",
                                              "MAILER",
                                              "MID",
                                              "MIME-ENCODING",
                                              "MIME-TYPE",
                                              "MIME-VERSION",
                                              "OAB",
                                              "OEM",
                                              "ORG",
                                              "PGP-ID",
                                              "PGP-KEY-AVAIL",
                                              "PGP-PUBLIC-KEY",
                                              "PGP-SIG",
                                              "POST",
                                              "PRIO",
                                              "ROT",
                                              "SIGNED",
                                              "STAT",
                                              "STICHWORT",
                                              "TEL",
                                              "TYP",
                                              "VER",
                                              "WAB",
                                              "XREF",
                                              "ZUSAMMENFASSUNG"};
// A prefix alone is not a name: "X-FOO" is known, "X-" is not.
constexpr std::string_view kKnownPrefixes[] = {"X-", "U-"};

// The last day that still warns: on 22.12.2026 an entry that expires on 5.1.2027 is 14 days away
// and is reported, one of 6.1.2027 is not.
constexpr int kDaysAhead = 14;

// Gives "Score 5" for 5 to 5 and "Score 5 bis 10" for 5 to 10.
std::string rangeText(int32_t low, int32_t high) {
  return low == high ? "Score " + std::to_string(low)
                     : "Score " + std::to_string(low) + " bis " + std::to_string(high);
}

// The conditions of an entry: two entries with equal conditions always apply together.
using FilterKey = std::tuple<bool, std::string, int, std::string>;
// The keys are sorted, so the order of the filters in the file makes no difference. The flag in
// front keeps a count limit of 5 apart from a pattern "5". Two entries without filters have equal,
// empty lists.
std::vector<FilterKey> conditions(const ScoreEntry& entry) {
  std::vector<FilterKey> keys;
  for (const FilterEntry& f : entry.filters)
    keys.emplace_back(f.isCount, f.header, static_cast<int>(f.op),
                      f.isCount ? std::to_string(f.countLimit) : f.pattern);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Leading blanks and tabs do not matter: a line with "  ; text" is a comment as well.
bool isCommentOrBlank(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  return start == std::string_view::npos || line[start] == '#' || line[start] == ';';
}

void checkUtf8(int file, const std::vector<std::string>& lines, std::vector<MeaningWarning>& out) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isCommentOrBlank(lines[i])) continue;
    Utf8InLine found = utf8InLine(lines[i]);
    if (found.first != 0)
      out.push_back({file, static_cast<unsigned>(i + 1), utf8Warning(found),
                     found.converted ? found.text : std::string()});
  }
}

}  // namespace

// The comparison is exact, so the name must already be in capitals.
bool isKnownHeaderName(std::string_view name) {
  for (std::string_view known : kKnownHeaders)
    if (name == known) return true;
  for (std::string_view prefix : kKnownPrefixes)
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) return true;
  return false;
}

char32_t firstUtf8Sequence(std::string_view line) { return utf8InLine(line).first; }

namespace {

// Letters of code page 437 in both cases that a comparison without regard to case still
// tells apart (only a-z and ä ö ü are folded): capital and small letter of each pair.
constexpr std::pair<unsigned char, unsigned char> kUnfoldedPairs[] = {
    {144, 130},  // É é
    {128, 135},  // Ç ç
    {143, 134},  // Å å
    {146, 145},  // Æ æ
    {165, 164},  // Ñ ñ
};

// The first such letter of a pattern as "capital/small", or empty. A line with UTF-8 in it
// has a warning of its own (its bytes would read as such letters).
std::string unfoldedLetter(std::string_view pattern) {
  if (firstUtf8Sequence(pattern) != 0) return {};
  // Either letter of a pair is enough, and the result names both: a pattern with byte 135 gives
  // bytes 128 and 135 with a slash between them.
  for (char c : pattern)
    for (auto [capital, small] : kUnfoldedPairs)
      if (static_cast<unsigned char>(c) == capital || static_cast<unsigned char>(c) == small)
        return std::string(1, static_cast<char>(capital)) + "/" +
               std::string(1, static_cast<char>(small));
  return {};
}

std::string caseWarning(const std::string& letter) {
  return ": groß und klein von "_cp + letter +
         " gelten als verschieden (gleich nur bei a-z, ä, ö, ü)"_cp;
}

}  // namespace

// Collects the warnings for the rules and the raw lines, ordered by file and line. Without a
// buffer the warnings about boards and hits are left out. Everything comes in through the
// parameters, and the rules are not changed.
std::vector<MeaningWarning> meaningWarnings(const RuleSet& rules,
                                            const std::vector<std::string>& scoreLines,
                                            const std::vector<std::string>& actionLines,
                                            PackedDate today, const BufferFacts* buffer) {
  std::vector<MeaningWarning> out;
  // Day numbers make the distance between two dates a plain subtraction, also across the end of a
  // month or year.
  const int32_t todayNumber = julianDay(yearOf(today), monthOf(today), dayOf(today));
  for (size_t g = 0; g < rules.scoreGroups.size(); ++g) {
    const ScoreGroup& group = rules.scoreGroups[g];
    // Counts the names that match no board. Only when this reaches the number of names, and the
    // group is not negated, is the whole group taken as dead; one matching name keeps the checks
    // for hits in force.
    size_t deadNames = 0;
    if (buffer) {
      for (const std::string& name : group.names) {
        bool matches =
            std::any_of(buffer->boards.begin(), buffer->boards.end(),
                        [&](const std::string& b) { return matchWildcard(name, b, false); });
        if (matches) continue;
        ++deadNames;
        out.push_back(
            {0, group.line, "Brettmuster " + name + " passt auf kein Brett von " + buffer->name});
      }
    }
    for (const std::string& name : group.names)
      if (std::string letter = unfoldedLetter(name); !letter.empty())
        out.push_back({0, group.line, "Brettmuster" + caseWarning(letter)});
    // The entries of a group that no board selects need no warning of their own.
    bool groupDead = buffer && !group.negated && deadNames == group.names.size();
    std::vector<std::vector<FilterKey>> seen;
    for (size_t e = 0; e < group.scores.size(); ++e) {
      const ScoreEntry& entry = group.scores[e];
      for (const FilterEntry& filter : entry.filters) {
        if (filter.header.empty())
          out.push_back({0, filter.line, "Filter ohne Headernamen"});
        else if (!isKnownHeaderName(filter.header))
          out.push_back({0, filter.line, "unbekannter Headername " + filter.header});
        // The letter pairs matter for the two operators that compare with the pattern as a text; a
        // count filter has a number instead.
        if (!filter.isCount && (filter.op == equi || filter.op == nequi))
          if (std::string letter = unfoldedLetter(filter.pattern); !letter.empty())
            out.push_back({0, filter.line, "Muster" + caseWarning(letter)});
      }
      std::vector<FilterKey> keys = conditions(entry);
      // The search stops at the first match, so of three equal entries the second and the third
      // both point to the line of the first. Entries that differ in their OR link or in being
      // absolute are not held to be equal.
      for (size_t earlier = 0; earlier < e; ++earlier) {
        const ScoreEntry& other = group.scores[earlier];
        if (other.orLinked == entry.orLinked && other.absolute == entry.absolute &&
            seen[earlier] == keys) {
          out.push_back({0, entry.line,
                         "gleiche Bedingungen wie der Eintrag in Zeile " +
                             std::to_string(other.line) + " derselben Gruppe"});
          break;
        }
      }
      // Added for each entry and only after the search, so that the index in seen stays that of
      // the entry in the group.
      seen.push_back(std::move(keys));
      if (entry.expires != kNoExpiry) {
        int32_t days =
            julianDay(yearOf(entry.expires), monthOf(entry.expires), dayOf(entry.expires)) -
            todayNumber;
        // An entry that expires today has a distance of 0 and counts as expired already, so the
        // warning begins at 1.
        if (days >= 1 && days <= kDaysAhead)
          out.push_back({0, entry.line,
                         "Eintrag läuft in "_cp + std::to_string(days) + " Tag(en) ab (EXPIRES " +
                             formatDate(entry.expires, ger) + ")"});
      }
      // The hits are indexed by group and entry as in the rules. The size checks come before the
      // access, so facts with fewer groups or entries give no warning instead of a read past the
      // end.
      if (buffer && !groupDead && g < buffer->hits.size() && e < buffer->hits[g].size() &&
          buffer->hits[g][e] == 0)
        out.push_back({0, entry.line,
                       (entry.hasName ? "Eintrag " + entry.name : std::string("Eintrag")) +
                           " trifft auf keine Mail von " + buffer->name + " zu"});
    }
  }
  const std::vector<ActionRule>& actions = rules.actionRules;
  // Takes each pair of rules once and attaches the warning to the later line, naming the earlier
  // one in the text.
  for (size_t j = 0; j < actions.size(); ++j) {
    const ActionRule& later = actions[j];
    for (size_t i = 0; i < j; ++i) {
      const ActionRule& earlier = actions[i];
      // The common part of two ranges: 10 to 50 and 40 to 90 give 40 to 50, while 10 to 20 and 30
      // to 40 give 30 to 20, which is none.
      int32_t low = std::max(earlier.low, later.low), high = std::min(earlier.high, later.high);
      if (low > high) continue;
      std::string overlap = "Bereich überschneidet sich bei "_cp + rangeText(low, high) +
                            " mit Zeile " + std::to_string(earlier.line) + ": dort gilt ";
      // True when exactly one of the two is KILL. KILL prevails wherever it stands, so the
      // ineffective rule may be the earlier or the later one; two KILL rules fit no branch and
      // give no warning.
      if ((earlier.action == tkill) != (later.action == tkill)) {
        const ActionRule& lost = earlier.action == tkill ? later : earlier;
        out.push_back(
            {1, later.line,
             overlap + "KILL, " + std::string(actionWord(lost.action)) + " ist wirkungslos"});
      } else if ((earlier.action == tfdel && later.action == tfhold) ||
                 (earlier.action == tfhold && later.action == tfdel)) {
        // XP keeps one field for both: a mail marked for both is only held.
        out.push_back({1, later.line,
                       overlap + "FLAG_HOLD, FLAG_DEL ist wirkungslos (XP hält eine Mail mit "
                                 "beiden nur)"_cp});
      } else if (earlier.action == tmove && later.action == tmove &&
                 upperCaseCopy(earlier.target) != upperCaseCopy(later.target)) {
        // With two different targets the later rule prevails. Targets that differ only in case are
        // the same and are not reported.
        out.push_back(
            {1, later.line,
             overlap + "MOVE " + later.target + ", MOVE " + earlier.target + " ist wirkungslos"});
      }
    }
  }
  checkUtf8(0, scoreLines, out);
  checkUtf8(1, actionLines, out);
  // The warnings were collected by kind, not by line. The stable sort brings them into line order
  // and keeps the order of collection within a line.
  std::stable_sort(out.begin(), out.end(), [](const MeaningWarning& a, const MeaningWarning& b) {
    return std::tie(a.file, a.line) < std::tie(b.file, b.line);
  });
  return out;
}

// Fills the facts from all mails of the buffer. The first mail that cannot be read ends the survey
// with false and empties the boards and hits, since half a count would make entries look unused.
bool surveyBuffer(const Context& ctx, const RuleSet& rules, const std::string& bufferName,
                  BufferFacts* facts) {
  facts->name = bufferName;
  // The scorer counts in these groups, so it works on a copy with the counters at zero; the
  // caller's rules keep their own. The copy must outlive the scorer, and its counters are read
  // after the last mail.
  std::vector<ScoreGroup> groups = rules.scoreGroups;
  for (ScoreGroup& group : groups)
    for (ScoreEntry& entry : group.scores) entry.hits = 0;
  Scorer scorer(groups);
  std::set<std::string> boards;
  HeaderWalk walk(ctx, bufferName);
  WalkedMail mail;
  for (int64_t at = 0; at < walk.size(); at = HeaderWalk::next(mail)) {
    if (!walk.read(at, &mail)) {
      facts->boards.clear();
      facts->hits.clear();
      return false;
    }
    // A mail may name several boards, one in each EMP line. The set drops repeated names and hands
    // them over sorted.
    for (const HeaderLine& line : mail.header.lines())
      if (line.name == "EMP") boards.insert(std::string(line.value));
    scorer.score(mail.header.lines(), nullptr);
  }
  facts->boards.assign(boards.begin(), boards.end());
  for (const ScoreGroup& group : groups) {
    std::vector<int32_t> hits;
    for (const ScoreEntry& entry : group.scores) hits.push_back(entry.hits);
    facts->hits.push_back(std::move(hits));
  }
  return true;
}

std::vector<std::string> runMeaningChecks(Context& ctx, const RuleSet& rules) {
  const Settings& s = ctx.settings;
  // The score file, the action file and (for its byte order mark) the INI file.
  const std::string paths[3] = {s.programDir + s.scoreFileName, s.programDir + s.actionFileName,
                                s.programDir + s.iniName};
  bool marks[3] = {false, false, s.iniByteOrderMark};
  std::vector<std::string> lines[3] = {
      readTextLines(ctx, paths[0], std::source_location::current(), &marks[0]),
      readTextLines(ctx, paths[1], std::source_location::current(), &marks[1]),
      s.iniByteOrderMark ? readTextLines(ctx, paths[2]) : std::vector<std::string>()};
  BufferFacts facts;
  bool withBuffer = !s.bufferName.empty() && ctx.sys.fileExists(s.bufferName);
  bool broken = withBuffer && !surveyBuffer(ctx, rules, s.bufferName, &facts);
  std::vector<MeaningWarning> found;
  // A byte order mark says the file was saved as UTF-8: it is skipped, but the file's
  // umlauts are not those of code page 437.
  for (int file : {2, 0, 1})
    if (marks[file])
      found.push_back({file, 1, std::string("UTF-8-Datei: Byte Order Mark am Anfang übersprungen"_cp)});
  for (const LineNote& note : s.iniNotes) found.push_back({2, note.line, note.text, note.shown});
  for (MeaningWarning& w : meaningWarnings(rules, lines[0], lines[1], s.today,
                                           withBuffer && !broken ? &facts : nullptr))
    found.push_back(std::move(w));
  std::stable_sort(found.begin(), found.end(), [](const MeaningWarning& a,
                                                  const MeaningWarning& b) {
    auto rank = [](int file) { return file == 2 ? -1 : file; };
    return rank(a.file) < rank(b.file);
  });
  std::vector<std::string> shown, logged;
  if (broken) {
    std::string text = shortText("Warnung: Puffer " + s.bufferName +
                                 " ist kein ZC-Puffer oder ein Header ist defekt");
    shown.push_back(text);
    logged.push_back(text);
  }
  for (const MeaningWarning& w : found) {
    std::string head = shortText("Warnung in " + paths[w.file] + ", Zeile " +
                                 std::to_string(w.line) + ": " + w.text);
    const std::vector<std::string>& raw = lines[w.file];
    shown.push_back(head);
    shown.push_back(shortText(
        "    " + (!w.shown.empty()                       ? w.shown
                  : w.line >= 1 && w.line <= raw.size() ? raw[w.line - 1]
                                                        : std::string())));
    logged.push_back(head);
  }
  if (shown.empty()) return {};
  shown.push_back(std::to_string(found.size() + (broken ? 1 : 0)) + " Warnung(en)");
  logged.push_back(shown.back());
  ctx.say("");
  for (const std::string& line : shown) ctx.say(line);
  for (const std::string& line : logged) writeLogLine(ctx, line);
  return shown;
}

}  // namespace tarvino
