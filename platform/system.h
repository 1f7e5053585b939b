// The real system of this build.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace tarvino {

std::unique_ptr<Platform> makeSystemPlatform(int argc, char** argv);

}  // namespace tarvino
