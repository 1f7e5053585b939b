// The last stage of a buffer run: the new buffer takes the old one's place.
#pragma once

#include <functional>

#include "base/run_stop.h"
#include "base/settings.h"
#include "modes/run_plan.h"
#include "modes/trash.h"

namespace tarvino {

// Makes the work file durable (the status report may have been appended), meanwhile on
// another thread (with one thread: afterwards) removing an old backup and running
// `meanwhile`; then commits the Papierkorb's additions and puts the work file in the buffer's
// place, the old buffer becoming the backup where the plan says so. From the commit on the
// replacement answers for the work file and the Papierkorb: `workStep` and `trashStep` are
// dropped, and a replacement that fails before it took place takes the Papierkorb back.
// A work file that holds the buffer's bytes exactly replaces nothing: it goes, and the buffer
// and its backup stay as they are (keepUnchangedBuffer).
void replaceBuffer(Context& ctx, const RunPlan& plan, Trash* trash, RunStop::Step& workStep,
                   RunStop::Step& trashStep, const std::function<void()>& meanwhile);

}  // namespace tarvino
