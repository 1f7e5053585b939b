#include "report/decision_list.h"

#include <gtest/gtest.h>

#include "platform/cp437.h"

namespace tarvino {
namespace {

// A null target means no move; any other target, even an empty one, sets `move`.
MailActions act(bool kill, const char* target, int flags) {
  MailActions a;
  a.kill = kill;
  a.move = target != nullptr;
  if (target) a.moveTarget = target;
  a.flags = flags;
  return a;
}

TEST(DecisionList, ActionTexts) {
  struct Row {
    MailActions actions;
    std::string text;
  } rows[] = {
      {act(false, nullptr, 0), "-"},
      {act(true, "/X", kFlagRead), "entsorgt"},
      {act(false, "/Muell", kFlagRead | kFlagDelete),
       std::string("verschoben nach /Muell, löschen, gelesen"_cp)},
      {act(false, nullptr, kFlagHold | kFlagEmphasise), "halten, hervorheben"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(actionText(row.actions), row.text);
  }
}

// A mail's lines: one line where everything fits its column; else the action first and the
// sender and the subject in full on lines of their own, never beyond the width.
TEST(DecisionList, SenderAndSubjectInFullWithinTheWidth) {
  const std::string longAction = std::string("verschoben nach /Tarvino/Muell, löschen, gelesen"_cp);
  struct Row {
    const char* label;
    std::string scores, action, sender, subject;
    size_t width;
    std::vector<std::string> lines;
  };
  const std::string indent(14, ' ');
  const Row rows[] = {
      {"everything fits", "   10", "entsorgt", "anna@freunde.example", "Re: Treffen", 79,
       {"    3     10  entsorgt                anna@freunde.example  Re: Treffen"}},
      {"a long action", "  -46", longAction, "dora@werbung.example", "Angebot", 79,
       {"    3    -46  " + longAction, indent + "Absender: dora@werbung.example",
        indent + "Betreff:  Angebot"}},
      {"a sender wider than its column", "    0", "-", "bernhard.mueller@point.example", "Hallo",
       79,
       {"    3      0  -", indent + "Absender: bernhard.mueller@point.example",
        indent + "Betreff:  Hallo"}},
      {"a subject beyond the width, broken at blanks", "    0", "-", "a@b",
       "Re: [zzzzteana] Alexander the Great and the Gordian knot", 50,
       {"    3      0  -", indent + "Absender: a@b", indent + "Betreff:  Re: [zzzzteana] Alexander",
        indent + "          the Great and the Gordian", indent + "          knot"}},
      {"a word longer than a line", "    0", "-", "x@y", std::string(60, 'w'), 50,
       {"    3      0  -", indent + "Absender: x@y", indent + "Betreff:  " + std::string(26, 'w'),
        indent + "          " + std::string(26, 'w'), indent + "          " + std::string(8, 'w')}},
      {"the comparison: two scores, no action", "    5     -5", "", "b@c", "Frage", 79,
       {"    3      5     -5  b@c                   Frage"}},
      {"the comparison with a long sender", "    5     -5", "", std::string(25, 's'), "Frage", 79,
       {"    3      5     -5", indent + "Absender: " + std::string(25, 's'),
        indent + "Betreff:  Frage"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> lines =
        mailLines(3, row.scores, row.action, row.sender, row.subject, row.width);
    EXPECT_EQ(lines, row.lines);
    for (const std::string& line : lines) EXPECT_LE(line.size(), row.width) << line;
  }
}

TEST(DecisionList, ComparisonCountsEachKindOfChangeAndSkipsUnchangedMails) {
  // The third row gains a move and flags as well but counts only as no longer killed. The fourth
  // counts as moved and as flagged, so four changed mails yield the four counters of 1.
  struct Row {
    const char* label;
    int32_t oldScore, newScore;
    MailActions before, after;
  } rows[] = {
      {"unchanged", 5, 5, act(false, nullptr, 8), act(false, nullptr, 8)},
      {"newly killed", 0, -200, act(false, nullptr, 0), act(true, nullptr, 0)},
      {"no longer killed", -200, -50, act(true, nullptr, 0), act(false, "/M", 4)},
      {"moved elsewhere and flagged", -50, -20, act(false, "/M", 4), act(false, "/N", 0)},
      {"score only", 3, 4, act(false, nullptr, 0), act(false, nullptr, 0)},
  };
  std::vector<TrialMail> before, after;
  for (const Row& row : rows) {
    TrialMail a, b;
    a.position = b.position = static_cast<uint32_t>(before.size() + 1);
    a.score = row.oldScore;
    b.score = row.newScore;
    a.actions = row.before;
    b.actions = row.after;
    // The subject carries the row's label, so the output shows which mails were printed.
    a.subject = b.subject = row.label;
    before.push_back(a);
    after.push_back(b);
  }
  CompareCounts counts;
  std::vector<std::string> lines =
      comparisonLines("P.ZER", "A.SC", "B.SC", before, after, {}, &counts);
  EXPECT_EQ(counts.changed, 4);
  EXPECT_EQ(counts.newlyKilled, 1);
  EXPECT_EQ(counts.noLongerKilled, 1);
  EXPECT_EQ(counts.movedElsewhere, 1);
  EXPECT_EQ(counts.flaggedDifferently, 1);
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_EQ(all.find("unchanged"), std::string::npos);
  // The 24 blanks are the empty sender column of 20 with a gap of two on either side.
  EXPECT_NE(all.find("    5      3      4                        score only\n"), std::string::npos)
      << all;
  EXPECT_NE(all.find("4 von 5 Mail(s) anders: 1 neu entsorgt, 1 nicht mehr entsorgt, 1 anders "
                     "verschoben, 1 anders markiert\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvino
