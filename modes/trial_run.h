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
#include "modes/buffer_run.h"
#include "report/decision_list.h"
#include "rules/score_rules.h"

namespace tarvino {

// Every mail of `mails` (buffer order) read again and scored with `groups` (whose hits this
// counts), with the entries that applied and the actions of its score.
std::vector<TrialMail> describeMails(const Context& ctx, std::vector<ScoreGroup>& groups,
                                     const std::vector<ActionRule>& actions,
                                     const std::deque<MailItem>& mails);

// The whole trial run over settings.bufferName; with settings.compareScoreFile the
// comparison of the two score files.
void runTrial(Context& ctx, RuleSet& rules);

}  // namespace tarvino
