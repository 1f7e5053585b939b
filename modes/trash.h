// The Papierkorb ([PREFERENCES] PAPIERKORB=): a ZConnect buffer that keeps every killed mail
// unchanged, for XP to import later.
//
// What a run appends is noted first in the journal TARVINO$.PK beside the Papierkorb (its
// name, identity and length before the run), made durable before the first byte is appended,
// and emptied only right before the buffer is replaced. A run that finds a journal with a
// length takes the Papierkorb back to it: the run that wrote it ended before it replaced its
// buffer, whose killed mails are therefore still there. So a run broken off at any moment
// leaves the Papierkorb well framed, with each killed mail once; only a run that ends between
// the journal's end and the buffer's replacement (the replacement itself, milliseconds) leaves
// its mails in both, and the next run keeps them a second time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/settings.h"
#include "base/text_file.h"

namespace tarvino {

class Trash {
 public:
  // A write that falls short (a full disk) ends the run with code 16.
  explicit Trash(Context& ctx);

  // Before anything changes: the Papierkorb is none of the run's files and, when it exists, a
  // buffer; the run claims it and its directory (unless that is `claimedDirectory`, which the
  // run holds already), takes back what a run broken off left, creates it with the
  // permissions of `like` when it is missing, and writes the journal. Ends the run (code 15,
  // 17, run-time error) when one of these fails. From the journal on, a break (ctx.workFiles)
  // removes the journal's files and cuts the Papierkorb back to its length before the run.
  void open(const std::string& like, const std::string& claimedDirectory);
  // The file to which the next killed mail is appended.
  OutputFile& out() { return *out_; }
  // Makes what was appended durable and closes the file (before the buffer is closed).
  void finish();
  // Right before the buffer is replaced: what was appended stays, whatever happens next.
  void commit();
  // After the buffer was replaced: the journal goes.
  void close();
  // Takes back what this run appended and removes the journal (the buffer stays as it was).
  // Safe to call more than once and after any other step.
  void restore();

 private:
  void repair(const std::string& journal);
  Context& ctx_;
  std::string path_, journal_;
  std::unique_ptr<FileLock> directoryLock_, fileLock_;
  std::optional<OutputFile> out_;
  int64_t start_ = 0, end_ = 0;
  bool done_ = false;
};

}  // namespace tarvino
