// The trial run (/DRYRUN, /COMPARE:file): the first pass of a real run, the decisions of the
// second pass, and nothing written: no buffer, backup, work file, report or AUTOEXEC file.
// The decision list goes to the screen or to the named file; the log gets one line.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/settings.h"
#include "engine/actions.h"
#include "engine/buffer_run.h"
#include "rules/score_rules.h"

namespace tarvino {

// An entry that applied to a mail; `number` is its place among the stored entries of its
// score file (the n of its label).
struct AppliedEntry {
  const ScoreGroup* group = nullptr;
  const ScoreEntry* entry = nullptr;
  int number = 0;
};

struct TrialMail {
  uint32_t position = 0;  // 1: the first mail of the old buffer
  int32_t score = 0;
  MailActions actions;
  std::string sender, subject;
  std::vector<AppliedEntry> applied;     // in the order the scoring applied them
  std::vector<std::string> traceHeader;  // "NAME: value" of the TRACEHEADER lines
};

// Every mail of `mails` (buffer order) read again and scored with `groups` (whose hits this
// counts), with the entries that applied and the actions of its score.
std::vector<TrialMail> describeMails(const Context& ctx, std::vector<ScoreGroup>& groups,
                                     const std::vector<ActionRule>& actions,
                                     const std::deque<MailItem>& mails);

// The whole trial run over settings.bufferName; with settings.compareScoreFile the
// comparison of the two score files.
void runTrial(Context& ctx, RuleSet& rules);

}  // namespace tarvino
