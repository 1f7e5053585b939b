#include "modes/run_plan.h"

#include <algorithm>

#include "base/text.h"
#include "modes/own_files.h"

namespace tarvino {

RunPlan planRun(const Context& ctx) {
  const Settings& s = ctx.settings;
  RunPlan plan;
  plan.workPath = s.bufferDir + "TARVINO$.TMP";
  plan.backupPath = bufferBackupPath(ctx);
  plan.keepBackup = s.keepBufferBackup;
  plan.trace = s.traceMode;
  plan.scoreLine = s.insertScoreHeader;
  plan.trash = !s.trashFile.empty();
  plan.histogram = s.histogramInReport && s.reportEnabled;
  unsigned n = ctx.sys.processorCount();
  const std::string forced = ctx.sys.environment("TARVINO_THREADS");
  if (!forced.empty() && decimalOrZero(forced) >= 1)
    n = static_cast<unsigned>(std::min<int64_t>(decimalOrZero(forced), 64));
  plan.threads = std::clamp(n, 1u, 64u);
  return plan;
}

void planReading(RunPlan& plan, BufferReader& reader) {
  const bool onThreads = !plan.trace && plan.threads > 1;
  // Mapped for the segments without its pages: they are mapped on two threads at once, in
  // three fifths of the time of one (more threads map no faster, as they wait for each other
  // in the system).
  plan.mapped = reader.mapWhole(!onThreads);
  plan.segmented = plan.mapped && onThreads;
  if (plan.segmented) {
    plan.segmentBytes = std::clamp<int64_t>(reader.size() / (int64_t{plan.threads} * 16),
                                            kSegmentMin, kSegmentMax);
    plan.populateThreads = std::min(plan.threads, 2u);
  }
  if (plan.mapped && plan.threads > 1) {
    plan.writeHelpers = plan.threads - 1;
    // Two blocks per helper being put together while this thread writes two per helper.
    plan.ringSlots = 4 * static_cast<size_t>(plan.writeHelpers);
    plan.ringMemory = static_cast<int64_t>(plan.ringSlots * (kBlockBytes + kBlockHeaderMost));
  }
}

}  // namespace tarvino
