/*
 * Runs decideActions and countActions over a table of rule lists and scores. Each row gives the
 * expected decision and what a single mail with it adds to the counters, so both functions are
 * checked from the same data.
 */
#include "engine/actions.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace tarvino {
namespace {

// Builds a rule in the field order of ActionRule; the target matters for MOVE rules and stays
// empty otherwise.
ActionRule rule(int32_t low, int32_t high, taction action, std::string target = "") {
  return {low, high, action, std::move(target)};
}

TEST(Actions, DecideAndCount) {
  struct Row {
    const char* label;
    std::vector<ActionRule> rules;
    int32_t score;
    bool kill, move;
    std::string target;
    int flags;
    ActionCounts counts;  // after countActions of this one mail
  };
  // The arguments follow the member order of ActionCounts, with delete before hold, whereas the
  // flag values have hold as 1 and delete as 2.
  auto counted = [](int64_t killed, int64_t moved, int64_t del, int64_t hold, int64_t read,
                    int64_t emph) { return ActionCounts{killed, moved, del, hold, read, emph}; };
  // The flags column holds sums of flag bits: read 4 and emphasise 8 give 12, all four give 15. In
  // the KILL and MOVE row the decision still carries the move and flag 4, and only the counting
  // drops them.
  const Row rows[] = {
      {"read and emphasise overlap",
       {rule(0, 100, tfread), rule(40, 60, tfemph)},
       50,
       false,
       false,
       "",
       12,
       counted(0, 0, 0, 0, 1, 1)},
      {"range inclusive at both ends",
       {rule(10, 10, tfhold)},
       10,
       false,
       false,
       "",
       1,
       counted(0, 0, 0, 1, 0, 0)},
      {"below the range",
       {rule(10, 10, tfhold)},
       9,
       false,
       false,
       "",
       0,
       counted(0, 0, 0, 0, 0, 0)},
      {"above the range",
       {rule(10, 10, tfhold)},
       11,
       false,
       false,
       "",
       0,
       counted(0, 0, 0, 0, 0, 0)},
      {"negative range compares signed",
       {rule(-100, -10, tfdel)},
       -50,
       false,
       false,
       "",
       2,
       counted(0, 0, 1, 0, 0, 0)},
      {"KILL and MOVE: killed only",
       {rule(0, 0, tmove, "/ORG/A"), rule(0, 0, tkill), rule(0, 0, tfread)},
       0,
       true,
       true,
       "/ORG/A",
       4,
       counted(1, 0, 0, 0, 0, 0)},
      {"two MOVEs: the later target, moved once",
       {rule(0, 5, tmove, "/ORG/A"), rule(0, 5, tmove, "/ORG/B"), rule(6, 9, tmove, "/ORG/C")},
       3,
       false,
       true,
       "/ORG/B",
       0,
       counted(0, 1, 0, 0, 0, 0)},
      {"the same flag twice counts once",
       {rule(0, 5, tfdel), rule(1, 3, tfdel)},
       2,
       false,
       false,
       "",
       2,
       counted(0, 0, 1, 0, 0, 0)},
      {"all four flags",
       {rule(INT32_MIN, INT32_MAX, tfhold), rule(INT32_MIN, INT32_MAX, tfdel),
        rule(INT32_MIN, INT32_MAX, tfread), rule(INT32_MIN, INT32_MAX, tfemph)},
       INT32_MIN,
       false,
       false,
       "",
       15,
       counted(0, 0, 1, 1, 1, 1)},
      {"no rules", {}, 0, false, false, "", 0, counted(0, 0, 0, 0, 0, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MailActions actions = decideActions(row.rules, row.score);
    EXPECT_EQ(actions.kill, row.kill);
    EXPECT_EQ(actions.move, row.move);
    EXPECT_EQ(actions.moveTarget, row.target);
    // A set bit shows up once however many rules set it, so two delete rules still give 2.
    EXPECT_EQ(actions.flags, row.flags);
    // Counted twice on top of a non-empty start: each counter goes up by the row's amount.
    ActionCounts counts{7, 7, 7, 7, 7, 7};
    countActions(actions, counts);
    countActions(actions, counts);
    // The start of 7 and the doubled call tell adding from overwriting: a row with 1 must end at
    // 9, one with 0 must stay at 7.
    const ActionCounts& w = row.counts;
    EXPECT_EQ(counts.killed, 7 + 2 * w.killed);
    EXPECT_EQ(counts.moved, 7 + 2 * w.moved);
    EXPECT_EQ(counts.markedDelete, 7 + 2 * w.markedDelete);
    EXPECT_EQ(counts.markedHold, 7 + 2 * w.markedHold);
    EXPECT_EQ(counts.markedRead, 7 + 2 * w.markedRead);
    EXPECT_EQ(counts.markedEmphasise, 7 + 2 * w.markedEmphasise);
  }
}

}  // namespace
}  // namespace tarvino
