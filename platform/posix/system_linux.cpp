// The Linux build: its record of build differences and its system layer. The OS/2 build on
// the host uses the POSIX layer under its own record (platform/os2/).
#include "platform/posix/platform_posix.h"
#include "platform/system.h"

namespace tarvino {

const BuildInfo& thisBuild() {
  static const BuildInfo kLinux{"Linux", "Linux", '/',     true,    LocationNotation::address32,
                                32,      true,    false, nullptr, true, true};
  return kLinux;
}

std::unique_ptr<Platform> makeSystemPlatform(int argc, char** argv) {
  return std::make_unique<PosixPlatform>(argc, argv);
}

}  // namespace tarvino
