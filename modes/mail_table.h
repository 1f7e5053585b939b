// The mail table: what the first pass keeps of every mail, for the order and the second pass.
// The mails stand in chunks of up to kChunkMails in buffer order; a chunk holds their records,
// the marks of their header lines (engine/header_rewrite.h) and their sort texts.
//
// Who writes what: a chunk is filled by the one thread that frames and scores its mails (a
// segment's thread, or the run's own thread in the one pass) and is not touched by any other
// until the first pass has ended. The table itself is the run's own thread's.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/settings.h"
#include "base/text.h"
#include "engine/framing.h"
#include "engine/ordering.h"
#include "engine/parallel_run.h"

namespace tarvino {

inline constexpr size_t kChunkMails = 256;

// A mail as the run keeps it from the first pass to the second.
struct Mail {
  int64_t offset;         // its first header byte
  int64_t end;            // the byte after its body (as far as the file reaches)
  uint32_t headerLength;  // header bytes including the empty line
  int32_t score;
  uint32_t marks;      // its first mark in its chunk's marks
  uint16_t text;       // its sort text: textLength bytes from here in its chunk's texts
  uint8_t textLength;
  uint8_t flags;  // kCutBody, kPlain, kCrLfEnd, kReport, kScoredBefore
  int64_t bodyLength() const { return end - offset - headerLength; }
};
// The second pass's list of mails is filled on several threads without being cleared first.
static_assert(std::is_trivially_copyable_v<Mail>);
// A sort text is a short text, and a chunk's texts are reached by 16 bits.
static_assert(kShortTextMax <= UINT8_MAX);
static_assert(kChunkMails * kShortTextMax < 65536);

inline constexpr uint8_t kCutBody = 1;  // the file ends before LEN bytes of body
// Every line ends in CR LF, none is longer than 1024 characters and the marks reach every
// line that may change: the second pass writes it from its marks without reading it again.
inline constexpr uint8_t kPlain = 2;
inline constexpr uint8_t kCrLfEnd = 4;  // the empty line ends in CR LF
// A report mail of an earlier run (its sender is Tarvino's): not scored, no action, written as
// it stands behind the other mails.
inline constexpr uint8_t kReport = 8;
inline constexpr uint8_t kScoredBefore = 16;  // it has an X-Tarvino line of an earlier run

// The record of a framed mail (score, marks and sort text still to come).
inline Mail mailOf(const MailFrame& frame) {
  Mail mail{};
  mail.offset = frame.offset;
  mail.headerLength = static_cast<uint32_t>(frame.headerLength());
  mail.end = frame.end;
  if (frame.cutBody) mail.flags |= kCutBody;
  if (frame.crLfEnd) mail.flags |= kCrLfEnd;
  return mail;
}

// Up to kChunkMails mails in buffer order with what the first pass keeps of them.
struct Chunk {
  std::vector<Mail> mails;
  std::vector<uint32_t> marks;
  std::string texts;
  uint32_t reports = 0, scoredBefore = 0;  // its mails with kReport, with kScoredBefore
};

// A mail in the second pass, with its marks (in its chunk).
struct Outgoing {
  Mail mail;
  const uint32_t* marks;
};

class MailTable {
 public:
  // Adds the next chunk (in buffer order); an empty one is left out.
  void add(std::unique_ptr<Chunk> chunk);
  // Once every chunk is added: the mails are counted and indexed.
  void index();
  // The mails (after index()).
  uint32_t count() const { return chunkFirst_.empty() ? 0 : chunkFirst_.back(); }
  size_t chunkCount() const { return chunks_.size(); }
  const Chunk& chunk(size_t c) const { return *chunks_[c]; }
  // Mail `index` in buffer order (after index()).
  const Mail& mail(uint32_t index) const {
    auto [c, slot] = locate(index);
    return chunks_[c]->mails[slot];
  }
  // The report mails of earlier runs (kReport) and the mails scored before (kScoredBefore),
  // after index().
  uint32_t reports() const { return reports_; }
  uint32_t scoredBefore() const { return scoredBefore_; }

  // The order of the new buffer (engine/ordering.h), on up to `threads` threads; report
  // mails of earlier runs (kReport) come last, in buffer order.
  std::vector<uint32_t> order(tsecsort sortKey, unsigned threads, const ParallelRun& run) const;
  // The mails in `order`, each with its marks; the sort texts go. On `threads` threads.
  std::unique_ptr<Outgoing[]> inOrder(const std::vector<uint32_t>& order, unsigned threads,
                                      const ParallelRun& run);
  // The records of part `part` of `parts` go (each part on a thread of its own: giving back the
  // memory of many mails takes a while); then clear() empties the table.
  void releasePart(unsigned part, unsigned parts);
  void clear() { chunks_.clear(); }

 private:
  friend class TableSource;
  // The chunk that holds mail `index` (in buffer order), and the mail's place there.
  std::pair<size_t, size_t> locate(uint32_t index) const;
  std::deque<std::unique_ptr<Chunk>> chunks_;
  // The index of each chunk's first mail, and the count of all behind them.
  std::vector<uint32_t> chunkFirst_;
  // Per kChunkMails mails (index / kChunkMails), the chunk that holds the first of them.
  std::vector<uint32_t> chunkAt_;
  uint32_t reports_ = 0, scoredBefore_ = 0;
};

}  // namespace tarvino
