#include "modes/replacement.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/fatal.h"
#include "base/log.h"
#include "base/text_file.h"
#include "modes/own_files.h"

namespace tarvino {

namespace {

// True when the new buffer `work` holds the buffer's bytes exactly: then the run changed
// nothing, and the buffer and its backup stay as they are; the work file is removed, and the
// screen and the log say so. False (nothing done) otherwise.
bool keepUnchangedBuffer(Context& ctx, const std::string& work) {
  Platform& sys = ctx.sys;
  const std::string& buffer = ctx.settings.bufferName;
  std::unique_ptr<File> a, b;
  checkIo(ctx, sys.openRead(work, &a));
  checkIo(ctx, sys.openRead(buffer, &b));
  bool same = a->size() == b->size();
  if (same) {
    constexpr size_t kBlock = 65536;
    std::unique_ptr<char[]> x(new char[kBlock]), y(new char[kBlock]);
    for (;;) {
      size_t gotA = 0, gotB = 0;
      checkIo(ctx, a->read(x.get(), kBlock, &gotA));
      checkIo(ctx, b->read(y.get(), kBlock, &gotB));
      if (gotA != gotB || std::memcmp(x.get(), y.get(), gotA) != 0) same = false;
      if (!same || gotA == 0) break;
    }
  }
  checkIo(ctx, a->close());
  checkIo(ctx, b->close());
  if (!same) return false;
  checkIo(ctx, sys.removeFile(work));
  ctx.workFiles.drop(work);
  std::string text = "Puffer " + buffer + " unverändert: nicht ersetzt"_cp;
  ctx.inform(text + ".");
  writeLogLine(ctx, text);
  return true;
}

}  // namespace

void replaceBuffer(Context& ctx, const RunPlan& plan, Trash* trash, RunStop::Step& workStep,
                   RunStop::Step& trashStep, const std::function<void()>& meanwhile) {
  if (keepUnchangedBuffer(ctx, plan.workPath)) {
    if (trash) trash->close();
    return;
  }
  Platform& sys = ctx.sys;
  const Settings& s = ctx.settings;
  OutputFile sync(ctx);
  RunStop::Step syncing = ctx.stop.add([&sync] { sync.abandon(); });
  sync.open(plan.workPath, WriteMode::append);
  // Removing a file of a buffer's size takes about as long as the disk needs for the new
  // buffer, and giving back the memory of many mails takes a while too, so with threads these
  // happen while the disk writes.
  const bool oldBackup = sys.fileExists(plan.backupPath);
  FileResult removed;
  auto besides = [&] {
    if (meanwhile) meanwhile();
    if (oldBackup) removed = sys.removeFile(plan.backupPath);
  };
  if (plan.threads > 1) {
    sync.finish(true, besides);
  } else {
    sync.finish(true);
    besides();
  }
  syncing.drop();
  if (oldBackup) checkIo(ctx, removed);
  if (trash) trash->commit();
  workStep.drop();
  trashStep.drop();
  // From here a break leaves the Papierkorb as it is: its mails are whole and on the disk, and
  // the buffer may already be the new one. Its journal, empty now, still goes.
  if (trash) ctx.workFiles.drop(s.trashFile);
  FileResult replaced =
      sys.replaceFile(plan.workPath, s.bufferName, plan.keepBackup ? &plan.backupPath : nullptr);
  // A replacement that failed only in making the new name durable has taken place.
  if (!replaced.ok() && sys.fileExists(plan.workPath) && trash) trash->restore();
  if (replaced.ok() && trash) trash->close();
  checkIo(ctx, replaced);
  ctx.workFiles.drop(plan.workPath);
  if (trash) ctx.workFiles.drop(trashJournalPath(s.trashFile));
}

}  // namespace tarvino
