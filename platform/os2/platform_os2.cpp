// The OS/2 build on the host: the POSIX layer's services in OS/2 notation (paths on drive Z:,
// "\" as separator) under the OS/2 record of build differences, and the completion semaphore
// posted as the exit handler's first step at every program end.
#include "platform/os2/os2_host.h"
#include "platform/posix/platform_posix.h"
#include "platform/system.h"

namespace tarvino {

const BuildInfo& thisBuild() {
  static const BuildInfo kOs2{"OS/2", "OS/2", '\\', false, LocationNotation::address32, 32};
  return kOs2;
}

// Failures of the calls with one path are noted again under their OS/2 names for the run-time
// error report.
class Os2Platform : public PosixPlatform {
 public:
  using PosixPlatform::PosixPlatform;
  FileResult openRead(const Path& path, std::unique_ptr<File>* out) override {
    return renote(path, PosixPlatform::openRead(hostPath(path), out));
  }
  FileResult openWrite(const Path& path, WriteMode mode, std::unique_ptr<File>* out) override {
    return renote(path, PosixPlatform::openWrite(hostPath(path), mode, out));
  }
  bool fileExists(const Path& path) override { return PosixPlatform::fileExists(hostPath(path)); }
  bool directoryExists(const Path& path) override {
    return PosixPlatform::directoryExists(hostPath(path));
  }
  FileResult removeFile(const Path& path) override {
    return renote(path, PosixPlatform::removeFile(hostPath(path)));
  }
  FileResult renameFile(const Path& from, const Path& to) override {
    return PosixPlatform::renameFile(hostPath(from), hostPath(to));
  }
  FileResult replaceFile(const Path& work, const Path& target, const Path* backup) override {
    Path hostBackup = backup ? hostPath(*backup) : Path();
    return PosixPlatform::replaceFile(hostPath(work), hostPath(target),
                                      backup ? &hostBackup : nullptr);
  }
  // Names on OS/2 ignore letter case.
  FileResult replaceFileExactName(const Path& work, const Path& target) override {
    return replaceFile(work, target, nullptr);
  }
  FileResult makeNameDurable(const Path& path) override {
    return renote(path, PosixPlatform::makeNameDurable(hostPath(path)));
  }
  FileResult changeDirectory(const Path& path) override {
    return renote(path, PosixPlatform::changeDirectory(hostPath(path)));
  }
  FileResult lockFile(const Path& path, std::unique_ptr<FileLock>* out) override {
    return renote(path, PosixPlatform::lockFile(hostPath(path), out));
  }
  std::string fileIdentity(const Path& path) override {
    return PosixPlatform::fileIdentity(hostPath(path));
  }
  FileResult openWriteLike(const Path& path, WriteMode mode, const Path& like,
                           std::unique_ptr<File>* out) override {
    return renote(path, PosixPlatform::openWriteLike(hostPath(path), mode, hostPath(like), out));
  }
  bool sameEntry(const Path& a, const Path& b) override {
    return PosixPlatform::sameEntry(hostPath(a), hostPath(b));
  }
  FileResult mayWrite(const Path& path) override {
    return renote(path, PosixPlatform::mayWrite(hostPath(path)));
  }
  Path ownPath() override { return os2Path(PosixPlatform::ownPath()); }
  Path fullPath(const Path& path) override {
    return os2Path(PosixPlatform::fullPath(hostPath(path)));
  }

 private:
  FileResult renote(const Path& path, FileResult result) {
    return noteRefused(path, result, !result.ok() && refused().directory);
  }

 public:
  // Whatever ends the process after installation (normal end, fatal exit, run-time error)
  // runs the handler, and so posts before anything else is reported.
  void setExitHandler(std::function<void()> handler) override {
    PosixPlatform::setExitHandler([handler = std::move(handler)] {
      postCompletionSemaphore();
      if (handler) handler();
    });
  }
  // A break ends the process without the exit handler: it posts too, once the break handler
  // has removed the run's work files, or the launcher (and XP with it) would wait for good.
  void setBreakHandler(std::function<void()> handler) override {
    PosixPlatform::setBreakHandler([handler = std::move(handler)] {
      if (handler) handler();
      postCompletionSemaphore();
    });
  }
};

std::unique_ptr<Platform> makeSystemPlatform(int argc, char** argv) {
  return std::make_unique<Os2Platform>(argc, argv);
}

}  // namespace tarvino
