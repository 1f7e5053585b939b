// The OS/2 build's services on the host: OS/2 notation of paths over the host's file system,
// and OS/2's system-wide event semaphores as the host's named semaphores.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tarvino {

// Drive Z: is the host's root, as the OS/2 program sees it: "Z:\srv\xp" is /srv/xp; other
// paths are left to the POSIX layer (relative ones, "\" read as "/").
std::string hostPath(std::string_view os2Path);
std::string os2Path(std::string_view hostPath);  // "/srv/xp" -> "Z:\srv\xp"

// The host semaphore of an OS/2 semaphore name: "\SEM32\TARVINO" -> "/SEM32.TARVINO" (names
// are case-insensitive). A non-empty `system` (TARVINO_OS2_SYSTEM) keeps the names of one
// emulated OS/2 system apart from others on the same host: "/<system>.SEM32.TARVINO".
// Empty for a name that is empty or not under \SEM32\.
std::string hostSemaphoreName(std::string_view os2Name, std::string_view system);

// The completion step of every program end: opens the event semaphore \SEM32\TARVINO and
// posts it. Every failure is ignored (no launcher waits); the handle is not closed.
void postCompletionSemaphore();

}  // namespace tarvino
