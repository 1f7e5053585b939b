// A fixed sequence of platform calls on a few files, run once on the real platform (under
// strace, tests/durability/scenario.cpp) and once on the fake, so that what the real layer
// leaves after a power loss can be compared with what the fake promises
// (platform/platform_contract_test.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace tarvino {

// The files of the scenario and what they hold before it starts (on the disk).
inline const char* const kScenarioFiles[] = {"ZIEL", "ARBEIT", "BACKUP", "LOG", "LOG2", "NEU",
                                             "LISTE"};
inline const std::pair<const char*, const char*> kScenarioStart[] = {
    {"ZIEL", "alt\r\n"}, {"BACKUP", "uralt\r\n"}, {"LOG", "eins\r\n"}};

// Runs the calls on `sys` in directory `dir` (ending in the separator); `done(n)` follows the
// n-th call (1, 2, ...). A failed call ends the scenario with its error number.
inline int runDurabilityScenario(Platform& sys, const std::string& dir,
                                 const std::function<void(int)>& done) {
  int call = 0;
  FileResult failed;
  auto step = [&](FileResult result) {
    done(++call);
    if (!result.ok() && failed.ok()) failed = result;
    return result.ok();
  };
  auto write = [&](File& file, const std::string& text) {
    size_t written = 0;
    return step(file.write(text.data(), text.size(), &written));
  };
  std::unique_ptr<File> file;
  const std::string backup = dir + "BACKUP";
  // A new buffer made durable and put in place with a backup.
  step(sys.openWrite(dir + "ARBEIT", WriteMode::create, &file)) && write(*file, "neu, ") &&
      write(*file, "ganz neu\r\n") && step(file->sync()) && step(file->close()) &&
      step(sys.replaceFile(dir + "ARBEIT", dir + "ZIEL", &backup));
  // A log line, not made durable; a rename and a removal.
  step(sys.openWrite(dir + "LOG", WriteMode::append, &file)) && write(*file, "zwei\r\n") &&
      step(file->close()) && step(sys.renameFile(dir + "LOG", dir + "LOG2")) &&
      step(sys.removeFile(dir + "BACKUP"));
  // A new file whose name is made durable.
  step(sys.openWrite(dir + "NEU", WriteMode::create, &file)) && write(*file, "neu\r\n") &&
      step(file->sync()) && step(file->close()) && step(sys.makeNameDurable(dir + "NEU"));
  // Once more, without a backup.
  step(sys.openWrite(dir + "ARBEIT", WriteMode::create, &file)) && write(*file, "dritte\r\n") &&
      step(file->sync()) && step(file->close()) &&
      step(sys.replaceFile(dir + "ARBEIT", dir + "ZIEL", nullptr));
  // A new file like another that is only synced: its name is durable with its first sync.
  step(sys.openWriteLike(dir + "LISTE", WriteMode::create, dir + "ZIEL", &file)) && write(*file, "liste\r\n") &&
      step(file->sync()) && step(file->close());
  return failed.code;
}

}  // namespace tarvino
