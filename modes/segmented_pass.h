// The first pass through the mapping on several threads. The buffer is cut into segments,
// each holding the mails that begin in it; each thread takes the next segment and frames it
// from its first line start on, before it knows where the segment's first mail begins.
// Framing from a position depends only on the bytes from there, so once the segment before
// is settled (where its last mail ends is known), the mails from the true start on are those
// of this framing from the first mail both have in common; any before are framed again from
// the true start. The segments are settled one after the other in buffer order, and the run's
// own thread asks for the memory of their mails in that order (as the one pass does) while
// each thread scores its segment's mails at once; where fewer got their memory, what was
// scored beyond is taken back, scores and hits. The mails are the one pass's, whatever the
// number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "base/settings.h"
#include "engine/buffer_reader.h"
#include "engine/header_reader.h"
#include "engine/scoring.h"
#include "modes/mail_table.h"
#include "modes/run_plan.h"
#include "report/statistics.h"

namespace tarvino {

struct SegmentedPass {
  // Where the mails stop that the threads frame by themselves (a broken header, a negative
  // LEN, too little memory): the one pass goes on from there and ends the run or frames them
  // after all. -1 when every mail is in the table.
  int64_t resumeAt = -1;
  // The threads' room for the lines of long headers, given back with the mail table (giving
  // hundreds of megabytes back would hold up the second pass).
  std::vector<HeaderLineRoom> longLines;
};

// The pass on plan.threads threads over the mapped buffer, from its start; the mails go into
// `table`, their hits into the rules `model` was made on, the count into stats.scored.
SegmentedPass segmentedPass(Context& ctx, const RunPlan& plan, BufferReader& reader,
                            const Scorer& model, MailTable& table, RunStats& stats);

}  // namespace tarvino
