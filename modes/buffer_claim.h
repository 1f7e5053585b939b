// The first stage of a buffer run, before anything changes: the buffer is none of the run's
// own files, no other run works on it, in its directory or on the Papierkorb, and the user
// may write it.
#pragma once

#include <memory>

#include "base/settings.h"
#include "modes/run_plan.h"

namespace tarvino {

// The claims a run holds until it ends (the system drops them when the process ends).
struct BufferClaim {
  std::unique_ptr<FileLock> buffer, directory;
};

// Ends the run with code 18 where the buffer is one of the run's own files, 17 where another
// run holds it or its directory, a run-time error where the user may not write it.
BufferClaim claimBuffer(Context& ctx, const RunPlan& plan);

}  // namespace tarvino
