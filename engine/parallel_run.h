#pragma once

#include <functional>

namespace tarvino {

// Runs task(0) ... task(count - 1), possibly at the same time, and returns when all ended.
using ParallelRun = std::function<void(unsigned count, const std::function<void(unsigned)>& task)>;

}  // namespace tarvino
