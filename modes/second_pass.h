// The second pass: the mails in the new buffer's order into the work file. The actions decide
// by the score; a killed mail goes to the Papierkorb where there is one, every other mail is
// written with its header changes (the rewriter, engine/header_rewrite.h): a plain mail of the
// mapping from its marks, any other line by line. With helpers, blocks of mails are put
// together ahead of this thread (block_ring.h).
#pragma once

#include <cstddef>
#include <vector>

#include "base/settings.h"
#include "base/text_file.h"
#include "engine/buffer_reader.h"
#include "modes/mail_table.h"
#include "modes/run_plan.h"
#include "modes/trash.h"
#include "report/statistics.h"
#include "rules/score_rules.h"

namespace tarvino {

// Writes the `count` mails of `mails` (in the new order) into `out`, which it opens as
// plan.workPath with the buffer's permissions (appending to what the trace report put there).
// Counts the actions and the mails written in `stats` (and keeps the scores for the picture
// where the plan says so). Ends with the Papierkorb durable and the work file closed (not yet
// durable); a buffer that changed meanwhile is a read error.
void secondPass(Context& ctx, const RunPlan& plan, BufferReader& reader, const Outgoing* mails,
                size_t count, const std::vector<ActionRule>& rules, Trash* trash,
                OutputFile& out, RunStats& stats);

}  // namespace tarvino
