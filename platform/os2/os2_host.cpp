/*
 * Translates OS/2 paths and semaphore names to the host's and back, by text alone, and posts the
 * semaphore that signals the program's end. Only postCompletionSemaphore touches the system; it
 * builds its name through hostSemaphoreName, so both sides must use the same system prefix to
 * meet.
 */
#include "platform/os2/os2_host.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cstdlib>

#include "platform/cp437.h"

namespace tarvino {

namespace {

bool isZDrive(std::string_view path) {
  return path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':';
}

}  // namespace

std::string hostPath(std::string_view os2Path) {
  std::string path(os2Path);
  if (isZDrive(path)) path = path.size() == 2 ? "/" : path.substr(2);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string os2Path(std::string_view hostPath) {
  std::string path(hostPath);
  // Only absolute host paths get a drive; a relative one is returned unchanged, slashes included.
  if (path.empty() || path[0] != '/') return path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return "Z:" + path;
}

std::string hostSemaphoreName(std::string_view os2Name, std::string_view system) {
  constexpr std::string_view kPrefix = "\\SEM32\\";
  if (os2Name.size() <= kPrefix.size()) return {};
  std::string name;
  for (char c : os2Name) {
    if (c == '/') c = '\\';
    name += asciiUpper(c);
  }
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  // A POSIX name has one leading "/" and no other.
  std::string host = "/";
  if (!system.empty()) host += std::string(system) + ".";
  // Starts at 1 because the leading backslash is already there as the "/".
  for (size_t i = 1; i < name.size(); ++i) host += name[i] == '\\' ? '.' : name[i];
  return host;
}

void postCompletionSemaphore() {
  std::string name = std::string("\\SEM32\\") + "TARVINO";
  const char* system = std::getenv("TARVINO_OS2_SYSTEM");
  std::string host = hostSemaphoreName(name, system ? system : "");
  if (host.empty()) return;  // handle -1: the post below would fail
  // Without O_CREAT this opens an existing semaphore only.
  sem_t* semaphore = sem_open(host.c_str(), 0);
  if (semaphore == SEM_FAILED) return;
  sem_post(semaphore);
}

}  // namespace tarvino
