#include "modes/buffer_claim.h"

#include <string>
#include <string_view>

#include "base/fatal.h"
#include "modes/own_files.h"
#include "report/trace.h"

namespace tarvino {

// The work and backup files are compared by their names (links followed), since the run
// removes those names: a second name of the buffer's file loses nothing then, and a run
// stopped between making the backup and replacing the buffer leaves just that.
BufferClaim claimBuffer(Context& ctx, const RunPlan& plan) {
  Platform& sys = ctx.sys;
  const Settings& s = ctx.settings;
  const std::string bufferId = sys.fileIdentity(s.bufferName);
  struct OwnFile {
    std::string path;
    std::string_view role;
    bool byName;
  };
  const OwnFile own[] = {{plan.workPath, "Arbeitsdatei", true},
                         {plan.backupPath, "Sicherungsdatei", true},
                         {std::string(kTraceWorkFile), "Arbeitsdatei", true},
                         {s.trashFile, "Papierkorb", false},
                         {s.trashFile.empty() ? "" : trashJournalPath(s.trashFile),
                          "Arbeitsdatei", false},
                         {s.trashFile.empty() ? "" : trashJournalWorkPath(s.trashFile),
                          "Arbeitsdatei", false}};
  for (const OwnFile& file : own)
    if (!bufferId.empty() && !file.path.empty() &&
        (file.byName ? sys.sameEntry(s.bufferName, file.path)
                     : sys.fileIdentity(file.path) == bufferId))
      fatalExit(ctx, texownfile,
                "Fehler bei " + errorLocation(ctx) + ": Puffer " + s.bufferName +
                    (file.role == "Papierkorb"
                         ? std::string(" ist der Papierkorb")
                         : " ist die " + std::string(file.role) + " " + file.path + " von Tarvino") +
                    " und wird nicht bearbeitet.");
  BufferClaim claim;
  claimForRun(ctx, s.bufferName, &claim.buffer,
              ": Puffer " + s.bufferName + " wird gerade von einem anderen Tarvino-Lauf bearbeitet.");
  // Runs on two buffers of one directory would share the work and backup file.
  claimForRun(ctx, s.bufferDir.empty() ? "." : s.bufferDir, &claim.directory,
              ": im Verzeichnis von Puffer " + s.bufferName +
                  " arbeitet gerade ein anderer Tarvino-Lauf.");
  checkIo(ctx, sys.mayWrite(s.bufferName));
  return claim;
}

}  // namespace tarvino
