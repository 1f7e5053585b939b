// The plan of a buffer run: every decision taken before the work, in one place. The stages
// read it and decide nothing of their own about threads, files or ways of reading.
#pragma once

#include <cstdint>

#include "base/settings.h"
#include "engine/buffer_reader.h"

namespace tarvino {

// The first pass cuts a mapped buffer into segments of about a sixteenth of it per thread,
// within these bounds.
inline constexpr int64_t kSegmentMin = 256 * 1024, kSegmentMax = 2 * 1024 * 1024;

// A block of the second pass holds up to kBlockMails mails and about kBlockBytes of copies
// (small headers and bodies, the lines added); a mail with a header beyond kBlockHeaderMost
// is left to the run's own thread.
inline constexpr size_t kBlockBytes = 128 * 1024;
inline constexpr size_t kBlockMails = 4096;
inline constexpr uint32_t kBlockHeaderMost = 64 * 1024;

struct RunPlan {
  // The files: the new buffer is written as workPath; the old one becomes backupPath where
  // keepBackup says so, and goes otherwise (an older backup goes in any case).
  Path workPath, backupPath;
  bool keepBackup = false;
  // What the run writes besides the mails.
  bool trace = false;      // the trace report goes first (/TRACE)
  bool scoreLine = false;  // every mail gets its "X-Tarvino:" line (HEADEREINFUEGEN)
  bool trash = false;      // killed mails go to the Papierkorb (PAPIERKORB)
  bool histogram = false;  // every mail's score is kept for the report's picture

  // Threads: TARVINO_THREADS (1 to 64), else the processors the process may use.
  unsigned threads = 1;

  // Reading, decided once the buffer is open (planReading).
  bool mapped = false;     // read through one mapping of the whole file
  bool segmented = false;  // the first pass frames and scores segments on all threads
  int64_t segmentBytes = 0;
  unsigned populateThreads = 0;  // the mapping's pages are mapped on this many threads first

  // The second pass: helpers put blocks of mails together in a ring of slots while the run's
  // own thread writes; their memory is asked for when the pass begins (without it the run's
  // own thread writes alone).
  unsigned writeHelpers = 0;
  size_t ringSlots = 0;
  int64_t ringMemory = 0;
};

// The plan as far as the settings and the system decide it.
RunPlan planRun(const Context& ctx);
// Maps the buffer where the system allows it and plans how it is read and written: in
// segments and with helpers only through a mapping, with more than one thread and without a
// trace (the trace is written in buffer order).
void planReading(RunPlan& plan, BufferReader& reader);

}  // namespace tarvino
