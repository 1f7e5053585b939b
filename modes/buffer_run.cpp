#include "modes/buffer_run.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "base/fatal.h"
#include "base/log.h"
#include "base/report_mail.h"
#include "base/text.h"
#include "base/text_file.h"
#include "engine/actions.h"
#include "engine/buffer_reader.h"
#include "engine/framing.h"
#include "engine/header_rewrite.h"
#include "engine/header_reader.h"
#include "engine/ordering.h"
#include "engine/scoring.h"
#include "modes/own_files.h"
#include "modes/trash.h"
#include "platform/error_numbers.h"
#include "report/statistics.h"
#include "report/trace.h"

namespace tarvino {

namespace {

constexpr size_t kChunkMails = 256;

// A mail as the run keeps it from the first pass to the second (a plain record: the second
// pass's list of them is filled on several threads without being cleared first).
struct Mail {
  int64_t offset;         // its first header byte
  int64_t end;            // the byte after its body (as far as the file reaches)
  uint32_t headerLength;  // header bytes including the empty line
  int32_t score;
  uint32_t marks;  // its first mark in the chunk's marks
  uint16_t text;   // its sort text: text and textLength bytes in the chunk's texts
  uint8_t textLength;
  uint8_t flags;
  int64_t bodyLength() const { return end - offset - headerLength; }
};
constexpr uint8_t kCutBody = 1;  // the file ends before LEN bytes of body
// Every line ends in CR LF, none is longer than 1024 characters and the marks reach every
// line that may change: the second pass writes it from its marks without reading it again.
constexpr uint8_t kPlain = 2;
constexpr uint8_t kCrLfEnd = 4;  // the empty line ends in CR LF

// A mail in the second pass, with its marks (in its chunk).
struct Outgoing {
  Mail mail;
  const uint32_t* marks;
};

// Up to kChunkMails mails in buffer order with what the first pass keeps of them.
struct Chunk {
  std::vector<Mail> mails;
  std::vector<uint32_t> marks;
  std::string texts;
};

// Segments of a buffer: about a sixteenth of it per thread, within these bounds; a thread
// frames up to this far behind its segment before it leaves a header to the settling.
constexpr int64_t kSegmentMin = 256 * 1024, kSegmentMax = 2 * 1024 * 1024;
constexpr int64_t kSegmentMargin = 64 * 1024;

// The score lines of the new buffer, each made once: a buffer holds few distinct scores, and
// in the new buffer's order equal ones come together.
class ScoreLines {
 public:
  const std::string& of(int32_t score) {
    if (!last_ || lastScore_ != score) {
      auto line = lines_.find(score);
      if (line == lines_.end())
        line = lines_.emplace(score, "X-Tarvino: " + longToText(score, 1) + "\r\n").first;
      last_ = &line->second;
      lastScore_ = score;
    }
    return *last_;
  }

 private:
  std::unordered_map<int32_t, std::string> lines_;
  const std::string* last_ = nullptr;
  int32_t lastScore_ = 0;
};

// The changes of a mail for the new buffer: its actions, the score line where one is added,
// and the body that the file holds where its LEN says more.
HeaderChanges changesFor(const Mail& mail, const MailActions& actions, ScoreLines* scoreLines) {
  HeaderChanges changes;
  if (actions.move) changes.moveTarget = &actions.moveTarget;
  changes.setFlags = true;
  changes.flags = actions.flags;
  if (scoreLines) changes.scoreLine = scoreLines->of(mail.score);
  if (mail.flags & kCutBody) changes.bodyLength = mail.bodyLength();
  return changes;
}

// A mail of CR LF lines from the mapping, by its marks: the runs of lines that stay go out
// as they are, the marked lines as the actions change them.
template <class Sink>
void writePlainMailTo(Sink& out, std::string_view mapped, const Mail& mail,
                      const uint32_t* marks, const MailActions& actions,
                      ScoreLines* scoreLines, RewriteNotes* notes) {
  const std::string_view header = mapped.substr(static_cast<size_t>(mail.offset), mail.headerLength);
  MarkedLines lines(header, marks);
  rewriteHeader(out, header, lines, changesFor(mail, actions, scoreLines), notes);
  // The empty line and the body follow the header.
  out.writeRef(mapped.substr(static_cast<size_t>(mail.offset) + header.size() - 2,
                             static_cast<size_t>(mail.bodyLength()) + 2));
}

// A block of the second pass holds up to kBlockMails mails and about kBlockBytes of copies
// (small headers and bodies, the lines added); a mail with a header beyond kBlockHeaderMost
// is left to the run's own thread. Where the copies reach kBlockBytes + kBlockHeaderMost after
// all (many small pieces of larger headers), the rest of the block is left to it as well.
constexpr size_t kBlockBytes = 128 * 1024;
constexpr size_t kBlockMails = 4096;
constexpr uint32_t kBlockHeaderMost = 64 * 1024;

// Mails of the new buffer in a row as a thread of the second pass puts them together: small
// parts copied, large parts of the mapping referred to, in order. The mails that the run's own
// thread writes are left out where they stand (`holes`).
class Block {
 public:
  size_t first = 0, last = 0;  // its mails in the new buffer's order
  struct Hole {
    size_t mail;
    size_t pieces;  // the pieces before it
  };
  std::vector<Hole> holes;

  void clear() {
    // Room for the budget and the mail that goes beyond it, so that it rarely grows.
    own_.reserve(kBlockBytes + kBlockHeaderMost);
    own_.clear();
    pieces_.clear();
    holes.clear();
    sealed_ = 0;
  }
  void write(std::string_view bytes) {
    if (bytes.empty()) return;
    if (pieces_.size() > sealed_ && !pieces_.back().ref &&
        pieces_.back().at + pieces_.back().size == own_.size()) {
      pieces_.back().size += bytes.size();
    } else {
      pieces_.push_back({nullptr, own_.size(), bytes.size()});
    }
    own_.append(bytes);
  }
  void writeLine(std::string_view text) {
    write(text);
    write("\r\n");
  }
  void writeRef(std::string_view bytes) {
    if (bytes.size() < OutputFile::kSmallestPart) return write(bytes);
    if (pieces_.size() > sealed_ && pieces_.back().ref &&
        pieces_.back().ref + pieces_.back().size == bytes.data()) {
      pieces_.back().size += bytes.size();
    } else {
      pieces_.push_back({bytes.data(), 0, bytes.size()});
    }
  }
  void leave(size_t mail) {
    holes.push_back({mail, pieces_.size()});
    sealed_ = pieces_.size();  // what follows the mail left out is a piece of its own
  }
  size_t pieces() const { return pieces_.size(); }
  size_t ownBytes() const { return own_.size(); }
  // Hands the pieces from `next` up to `end` to `out`; they stay valid until clear(). The
  // block's own bytes are copies already.
  void emit(OutputFile& out, size_t& next, size_t end) const {
    for (; next < end; ++next) {
      const Piece& piece = pieces_[next];
      if (piece.ref) {
        out.writeRef(std::string_view(piece.ref, piece.size));
      } else {
        out.refer(std::string_view(own_).substr(piece.at, piece.size));
      }
    }
  }

 private:
  struct Piece {
    const char* ref;  // into the mapping, or null for own bytes from `at`
    size_t at, size;
  };
  std::string own_;
  std::vector<Piece> pieces_;
  size_t sealed_ = 0;  // pieces before this one are not extended
};

// Cuts the mails from `first` on into `block`, cleared: as many as make about kBlockBytes of
// copies, at most kBlockMails.
void cutBlock(const Outgoing* mails, size_t count, size_t first, Block& block) {
  block.clear();
  block.first = first;
  // Parts from kSmallestPart on are referred to, not copied.
  constexpr int64_t kCopied = static_cast<int64_t>(OutputFile::kSmallestPart);
  size_t next = first;
  for (size_t bytes = 0; next < count && bytes < kBlockBytes && next - first < kBlockMails;
       ++next) {
    const Mail& mail = mails[next].mail;
    bytes += 64;
    if (mail.headerLength < kCopied) bytes += mail.headerLength;
    if (mail.bodyLength() + 2 < kCopied) bytes += static_cast<size_t>(mail.bodyLength()) + 2;
  }
  block.last = next;
}

// The blocks of the second pass in a ring, shared by its helpers and the run's own thread:
// block k lives in blocks[k % size]. The helpers cut the mails into blocks in order, one
// helper at a time (a block begins where the one before ends), each block into a slot that
// the run's own thread has handed back, and put them together side by side; that thread
// writes them in order.
struct BlockRing {
  explicit BlockRing(size_t slots) : blocks(slots), made(slots, 0) {}
  std::vector<Block> blocks;
  // Held under `work`, what the helpers wait for.
  std::unique_ptr<Signal> work;
  size_t cut = 0;        // blocks cut so far
  size_t nextMail = 0;   // the first mail not in a block
  bool cutting = false;  // a helper is cutting block `cut`
  size_t freed = 0;      // blocks handed back: those below freed + size may be cut
  bool stopped = false;
  // Held under `done`, what the run's own thread waits for.
  std::unique_ptr<Signal> done;
  std::vector<size_t> made;  // per slot: 1 + the block put together in it
  size_t total = SIZE_MAX;   // the number of blocks, once the last is cut
  std::vector<std::unique_ptr<BackgroundTask>> helpers;
};

class BufferRun {
 public:
  BufferRun(Context& ctx, RuleSet& rules)
      : ctx_(ctx),
        s_(ctx.settings),
        rules_(rules),
        workPath_(s_.bufferDir + "TARVINO$.TMP"),
        backupPath_(bufferBackupPath(ctx)),
        out_(ctx),
        threads_(threadCount()),
        actions_(rules.actionRules) {}

  void run() {
    claimBuffer();
    requireMemory(ctx_, 4100);
    // Leftovers of an interrupted run must never end up in the new buffer.
    if (ctx_.sys.fileExists(workPath_)) checkIo(ctx_, ctx_.sys.removeFile(workPath_));
    if (ctx_.sys.fileExists(std::string(kTraceWorkFile)))
      checkIo(ctx_, ctx_.sys.removeFile(std::string(kTraceWorkFile)));
    ctx_.inform("Score Puffer ...");
    startStats(ctx_, stats_);
    requireMemory(ctx_, 2048);
    openReader();
    if (s_.traceMode) {
      trace_.emplace(ctx_);
      // A trace work file cut short goes; a finished one is being delivered.
      traceStep_ = ctx_.stop.add([this] {
        const bool partial = trace_->isOpen();
        trace_->abandon();
        if (partial) ctx_.sys.removeFile(std::string(kTraceWorkFile));
      });
      ctx_.workFiles.add(std::string(kTraceWorkFile));
      trace_->open();
    }
    scoreAllMails();
    ctx_.say("\r" + std::to_string(stats_.mailCount) + " Mail(s) bewertet ... ");
    if (s_.debugMode) showHeapUsage(ctx_);
    if (trace_) {
      trace_->close();
      std::string target = stats_.mailCount != 0 ? workPath_ : autoexecReportPath(ctx_);
      if (target == workPath_) createWorkFile();
      writeReport(ctx_, {}, std::string(kTraceWorkFile), target);
      traceStep_.drop();
      trace_.reset();
      ctx_.workFiles.drop(std::string(kTraceWorkFile));
    }
    secondPass();
    finishStats(ctx_, stats_, rules_, workPath_);
    replaceBuffer();
  }

  // The steps of the first pass up to the order of the new buffer.
  ScoredBuffer firstPassOnly() {
    requireMemory(ctx_, 4100);
    ctx_.inform("Score Puffer ...");
    startStats(ctx_, stats_);
    requireMemory(ctx_, 2048);
    openReader();
    scoreAllMails();
    ctx_.say("\r" + std::to_string(stats_.mailCount) + " Mail(s) bewertet ... ");
    ScoredBuffer result;
    result.order = writeOrder();
    for (const auto& chunk : chunks_)
      for (const Mail& mail : chunk->mails) {
        MailItem item;
        item.offset = mail.offset;
        item.bodyLength = mail.bodyLength();
        item.headerLength = mail.headerLength;
        item.score = mail.score;
        item.cutBody = (mail.flags & kCutBody) != 0;
        item.sortText = chunk->texts.substr(mail.text, mail.textLength);
        result.mails.push_back(std::move(item));
      }
    reader_->close();
    return result;
  }

 private:
  // Frames, scores and orders: through the mapping (scored on other threads while the mails
  // are framed, when the build has threads and no trace is written), else mail by mail.
  void scoreAllMails() {
    const bool pipelined = !trace_ && threads_ > 1;
    if (reader_->mapWhole(!pipelined) && pipelined) {
      populateOnThreads();
      pipelinedFirstPass();
    } else {
      firstPass();
    }
    if (!reader_->unchanged()) failRead();
    chunkFirst_.assign(1, 0);
    chunkOfBlock_.clear();
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const uint32_t next = chunkFirst_.back() + static_cast<uint32_t>(chunks_[c]->mails.size());
      while (chunkOfBlock_.size() * kChunkMails < next)
        chunkOfBlock_.push_back(static_cast<uint32_t>(c));
      chunkFirst_.push_back(next);
    }
  }

  // The chunk that holds mail `index` (counted in buffer order), and the mail's place there:
  // looked for among the chunks that hold the mails of its block of kChunkMails.
  std::pair<size_t, size_t> locate(uint32_t index) const {
    const size_t block = index / kChunkMails;
    const auto from = chunkFirst_.begin() + chunkOfBlock_[block];
    const auto to = block + 1 < chunkOfBlock_.size()
                        ? chunkFirst_.begin() + chunkOfBlock_[block + 1] + 1
                        : chunkFirst_.end() - 1;
    const size_t c =
        static_cast<size_t>(std::upper_bound(from, to, index) - chunkFirst_.begin() - 1);
    return {c, index - chunkFirst_[c]};
  }

  unsigned threadCount() const {
    unsigned n = ctx_.sys.processorCount();
    // TARVINO_THREADS sets the number of scoring threads (1 to 64).
    std::string forced = ctx_.sys.environment("TARVINO_THREADS");
    if (!forced.empty() && decimalOrZero(forced) >= 1)
      n = static_cast<unsigned>(std::min<int64_t>(decimalOrZero(forced), 64));
    return std::clamp(n, 1u, 64u);
  }

  // The buffer, read-only; closed when the run ends early, after every thread that reads it.
  void openReader() {
    reader_.emplace(ctx_, s_.bufferName);
    readerStep_ = ctx_.stop.add([this] { reader_->close(); });
    stats_.bufferSize = reader_->size();
  }

  // The buffer changed under the run (another program shortened it): nothing is replaced.
  [[noreturn]] void failRead(std::source_location site = std::source_location::current()) {
    runTimeError(ctx_, kErrDiskRead, site);
  }

  // A mail that ends the run; a read error where the buffer changed under the run.
  [[noreturn]] void abortRun(texit code, std::string_view message) {
    if (!reader_->unchanged()) failRead();
    fatalExit(ctx_, code, message);
  }

  // The chunk that takes the next mail.
  Chunk& openChunk() {
    if (!current_) {
      current_ = std::make_unique<Chunk>();
      current_->mails.reserve(kChunkMails);
    }
    return *current_;
  }

  // The framing of the mail at `mailStart` from its scanned header lines (positions within
  // `bytes`), for both ways of reading: every line is checked in order (a negative LEN ends
  // the run), then the memory for the lines and the mail, then a broken header ends the run;
  // LEN gives the body. The mail goes into the open chunk. Returns the position of the next
  // mail.
  int64_t frame(std::string_view bytes, std::span<const HeaderLineAt> lines, HeaderScan result,
                int64_t bodyStart, uint8_t emptyEnding, int64_t mailStart) {
    Chunk& chunk = openChunk();
    const HeaderMeasure measure = measureHeader(bytes, lines);
    if (measure.negativeLength) abortRun(texbuffer, "\r\n" + brokenBufferMessage(ctx_));
    const int64_t need = measure.memory;
    // The memory for the lines and for the mail's record, asked for at once; which of the two
    // is short decides the message.
    if (!memoryFor(ctx_, need + 16)) {
      if (need && !memoryFor(ctx_, need)) abortRun(texmemory, outOfMemoryMessage(ctx_));
      if (result != HeaderScan::broken && !memoryFor(ctx_, 16))
        abortRun(texmemory, "\r\n" + outOfMemoryMessage(ctx_));
    }
    if (result == HeaderScan::broken) abortRun(texbuffer, "\r\n" + brokenBufferMessage(ctx_));
    if (bodyStart - mailStart > static_cast<int64_t>(UINT32_MAX))
      abortRun(texmemory, outOfMemoryMessage(ctx_));
    const Mail mail = framedMail(mailStart, bodyStart, measure.bodyLength, emptyEnding);
    countMail();
    chunk.mails.push_back(mail);
    return mail.end;
  }

  // The record of a mail whose header ends at `bodyStart`: the body reaches as far as LEN
  // says and the file goes.
  Mail framedMail(int64_t mailStart, int64_t bodyStart, int64_t bodyLength,
                  uint8_t emptyEnding) const {
    const MailFrame frame = frameMail(mailStart, bodyStart, bodyLength, reader_->size(), emptyEnding);
    Mail mail{};
    mail.offset = frame.offset;
    mail.headerLength = static_cast<uint32_t>(frame.headerLength());
    mail.end = frame.end;
    if (frame.cutBody) mail.flags |= kCutBody;
    if (frame.crLfEnd) mail.flags |= kCrLfEnd;
    return mail;
  }

  // One more mail framed: counted, and the counter shown every 16 mails.
  void countMail() {
    ++stats_.mailCount;
    if (stats_.mailCount % 16 == 0) showProgress("\rBewerte ");
  }
  int64_t frame(const ReadHeader& h, int64_t mailStart) {
    return frame(h.bytes, h.scan.lines, h.result, h.bodyStart(), h.scan.emptyEnding, mailStart);
  }

  // The marks of a framed mail (its lines as framed, positions in `bytes`, which hold the
  // buffer from `bytesAt` on), and whether the second pass can write it from them (a mail of
  // the mapping whose lines all end in CR LF, none cut). The chunk's mails are marked in
  // their order.
  void markMail(std::string_view bytes, int64_t bytesAt, std::span<const HeaderLineAt> lines,
                Chunk& chunk, Mail& mail) {
    mail.marks = static_cast<uint32_t>(chunk.marks.size());
    const bool plainLines = appendMarks(bytes, mail.offset - bytesAt, lines,
                                        (mail.flags & kCutBody) != 0, chunk.marks);
    if (plainLines && !reader_->mapped().empty() && (mail.flags & kCrLfEnd) &&
        mail.headerLength <= kMarkOffsets)
      mail.flags |= kPlain;
  }

  // The progress text of the mail counter: `lead`, the count and ". Mail ... ".
  void showProgress(std::string_view lead) {
    char text[48];
    std::memcpy(text, lead.data(), lead.size());
    char* end = std::to_chars(text + lead.size(), text + 32, stats_.mailCount).ptr;
    std::memcpy(end, ". Mail ... ", 11);
    ctx_.progress(std::string_view(text, static_cast<size_t>(end + 11 - text)));
  }

  // A mail that a segment's thread framed: its record, the memory its lines take, and its
  // lines in the thread's list.
  struct Framed {
    Mail mail{};
    int64_t need = 0;
    uint32_t firstLine = 0, lineCount = 0;
    bool problem = false;  // a negative LEN, a broken header or one too long: not framed
    bool broken = false;   // a broken header
    bool longLines = false;  // its lines are the thread's list of a long header's lines
  };

  // The mails that begin in a stretch of the buffer, framed and scored by one thread of the
  // first pass; `next` and the fields up to `mails` are set once it is settled, then the
  // run's own thread asks for the memory of its mails and answers.
  struct Segment {
    int64_t begin = 0, end = 0;
    int64_t next = 0;      // where the first mail behind it begins, or where the chain stops
    size_t mailCount = 0;  // its mails
    bool stopped = false;  // the chain stops at `next` on a mail not framed there
    bool settled = false;
    const std::vector<Framed>* mails = nullptr;  // its mails, as its thread framed them
    size_t approved = 0;  // its first mails that got their memory, once `answered`
    bool answered = false;
    std::vector<std::unique_ptr<Chunk>> chunks;
  };

  // What one scoring thread keeps from mail to mail.
  struct ScoreWork {
    explicit ScoreWork(Scorer scorer) : scorer(std::move(scorer)) {}
    Scorer scorer;
    HeaderCollector collector;
    std::string scratch;
    // The first pass's segments: their header lines, the mails framed, those kept.
    MailHeaderScan scan;
    std::vector<HeaderLineAt> lines;
    std::vector<Framed> framed, kept;
    // The lines of a header longer than a segment's margin, placed by several threads (kept
    // until the end of the run, as giving their memory back takes a while).
    HeaderLineRoom longLines;
  };

  static std::span<const HeaderLineAt> linesOf(const ScoreWork& w, const Framed& f) {
    const HeaderLineAt* lines = f.longLines ? w.longLines.data() : w.lines.data();
    return {lines + f.firstLine, f.lineCount};
  }

  // The position behind the first line feed of data[from, to), or `otherwise`.
  static int64_t behindLineFeed(std::string_view data, int64_t from, int64_t to,
                                int64_t otherwise) {
    const void* lf = from < to ? std::memchr(data.data() + from, '\n', static_cast<size_t>(to - from))
                               : nullptr;
    return lf ? static_cast<const char*>(lf) - data.data() + 1 : otherwise;
  }

  // Scores a framed mail from its header lines and builds its sort text (with the trace, when
  // one is written: then every line is kept for it).
  void scoreOne(ScoreWork& w, std::string_view bytes, std::span<const HeaderLineAt> lines,
                 Chunk& chunk, Mail& mail, TraceReport* trace) {
    // A header of many lines is collected in parts on more threads at once.
    HeaderLines header =
        w.collector.collect(bytes, lines, trace ? nullptr : &w.scorer.names(), threads_, parallel_);
    mail.text = static_cast<uint16_t>(chunk.texts.size());
    appendSortKey(s_.sortKey, w.collector.subject, w.collector.date, w.collector.sender,
                  w.scratch, chunk.texts);
    mail.textLength = static_cast<uint8_t>(chunk.texts.size() - mail.text);
    if (trace) trace->beginMail(stats_.mailCount, header);
    mail.score = w.scorer.score(w.collector, trace);
    if (trace) trace->endMail(mail.score);
  }

  // The mapping's pages mapped in halves on two threads at once, in three fifths of the time
  // of one (more threads map no faster, as they wait for each other in the system).
  void populateOnThreads() {
    const size_t size = static_cast<size_t>(reader_->size());
    const unsigned parts = std::min(threads_, 2u);
    ctx_.sys.runParallel(parts, [&](unsigned p) {
      const size_t from = size / parts * p, to = p + 1 == parts ? size : size / parts * (p + 1);
      reader_->populate(from, to - from);
    });
  }

  void closeChunk() {
    if (current_ && !current_->mails.empty()) chunks_.push_back(std::move(current_));
    current_.reset();
  }

  // Mail by mail: each header is framed and scored as soon as it is read.
  void firstPass() {
    ScoreWork work(Scorer(rules_.scoreGroups, true));
    firstPassFrom(0, work);
  }
  void firstPassFrom(int64_t pos, ScoreWork& work) {
    ReadHeader header;
    while (pos < reader_->size()) {
      reader_->readHeader(pos, &header);
      pos = frame(header, pos);
      Chunk& chunk = *current_;
      markMail(header.bytes, header.bytesAt, header.scan.lines, chunk, chunk.mails.back());
      scoreOne(work, header.bytes, header.scan.lines, chunk, chunk.mails.back(),
                trace_ ? &*trace_ : nullptr);
      if (chunk.mails.size() == kChunkMails) closeChunk();
    }
    closeChunk();
  }

  // The first pass through the mapping on several threads. The buffer is cut into segments,
  // each holding the mails that begin in it; each thread takes the next segment and frames it
  // from its first line start on, before it knows where the segment's first mail begins.
  // Framing from a position depends only on the bytes from there, so once the segment before
  // is settled (where its last mail ends is known), the mails from the true start on are
  // those of this framing from the first mail both have in common; any before are framed
  // again from the true start. The segments are settled one after the other in buffer order
  // (the memory is asked for mail by mail in that order, as the framing in one pass does);
  // then the thread scores its segment's mails. This thread shows the count of the settled
  // mails. Where the true chain meets a mail that a thread does not frame by itself (a
  // broken header, a negative LEN, too little memory), this thread goes on from there in one
  // pass, which ends the run or frames it after all. Each scorer keeps its hits apart until
  // the end, so the result does not depend on the number of threads.
  void pipelinedFirstPass() {
    const int64_t size = reader_->size();
    const int64_t segmentBytes =
        std::clamp<int64_t>(size / (int64_t{threads_} * 16), kSegmentMin, kSegmentMax);
    segments_.clear();
    for (int64_t at = 0; at < size; at += segmentBytes) {
      auto segment = std::make_unique<Segment>();
      segment->begin = at;
      segment->end = std::min(size, at + segmentBytes);
      segments_.push_back(std::move(segment));
    }
    Scorer model(rules_.scoreGroups, false);
    std::vector<std::unique_ptr<ScoreWork>>& work = spentWork_;
    for (unsigned t = 0; t < threads_; ++t)
      work.push_back(std::make_unique<ScoreWork>(Scorer(model, false)));
    signal_ = ctx_.sys.makeSignal();
    nextSegment_ = 0;
    abandoned_ = false;
    // However this pass ends, the threads end before what they use goes.
    RunStop::Step scoring = ctx_.stop.add([this] { stopScoring(); });
    for (unsigned t = 0; t < threads_; ++t)
      scorers_.push_back(ctx_.sys.startTask([this, &w = *work[t]] {
        for (;;) {
          size_t k = 0;
          signal_->hold([&] { k = nextSegment_++; });
          if (k >= segments_.size() || !doSegment(w, k)) return;
        }
      }));
    // Segment by segment in buffer order: the memory for each mail is asked for here (as the
    // framing in one pass asks), the mails are counted, and the segment's thread may score
    // those that got it. Where a segment stops the chain, or the memory runs short, the rest
    // is framed here in one pass.
    int64_t resume = -1;
    for (size_t k = 0; k < segments_.size() && resume < 0; ++k) {
      Segment& segment = *segments_[k];
      signal_->wait([&] { return segment.settled; });
      size_t approved = 0;
      while (approved < segment.mailCount &&
             memoryFor(ctx_, (*segment.mails)[approved].need + 16)) {
        countMail();
        ++approved;
      }
      if (approved < segment.mailCount) {
        resume = (*segment.mails)[approved].mail.offset;
      } else if (segment.stopped) {
        resume = segment.next;
      }
      signal_->notify(
          [&] {
            segment.approved = approved;
            segment.answered = true;
          },
          true);
    }
    scoring.runNow();
    for (auto& segment : segments_)
      for (auto& chunk : segment->chunks) chunks_.push_back(std::move(chunk));
    segments_.clear();
    if (resume >= 0) firstPassFrom(resume, *work[0]);
    for (auto& w : work) w->scorer.addHits();
    // The threads' working memory goes now, on all threads; where a long header's lines took
    // hundreds of megabytes, whose release would hold up the second pass, it goes with the
    // mails' records during the final fsync.
    ctx_.sys.runParallel(threads_, [&work](unsigned t) {
      if (t < work.size() && work[t]->longLines.size() == 0) work[t].reset();
    });
  }

  // Segment k on one thread: framed, settled, scored. False when the pass was abandoned.
  bool doSegment(ScoreWork& w, size_t k) {
    const std::string_view data = reader_->mapped();
    Segment& segment = *segments_[k];
    w.lines.clear();
    w.framed.clear();
    w.kept.clear();
    // Framed from the first line start on, as far as the segment and a margin behind it reach:
    // a header that goes on behind that is left to the settling.
    int64_t pos = segment.begin;
    if (pos > 0) pos = behindLineFeed(data, pos - 1, segment.end, segment.end);
    const int64_t reach = std::min<int64_t>(reader_->size(), segment.end + kSegmentMargin);
    const std::string_view near = data.substr(0, static_cast<size_t>(reach));
    int64_t longHeader = -1;  // where a header begins that goes on behind the margin
    while (pos < segment.end) {
      Framed f;
      if (!frameAt(w, near, static_cast<size_t>(reach) < data.size(), pos, &f)) {
        longHeader = pos;
        break;
      }
      if (!f.problem) {
        w.framed.push_back(f);
        pos = f.mail.end;
        continue;
      }
      // Most likely no mail begins here (a thread mostly starts inside a body); the next try
      // begins behind the line that broke the header, or behind the header. A mail that does
      // end the run there is framed again by the settling.
      w.lines.resize(f.firstLine);
      pos = static_cast<int64_t>(w.scan.end);
      if (f.broken) pos = behindLineFeed(data, pos, reach, segment.end);
    }
    // Settled once the segment before is: from its true start on.
    Segment* before = k ? segments_[k - 1].get() : nullptr;
    bool gone = false;
    signal_->wait([&] {
      gone = abandoned_;
      return gone || !before || before->settled;
    });
    if (gone) return false;
    int64_t at = before ? before->next : 0;
    bool stopped = before && before->stopped;
    size_t i = 0;
    while (!stopped && at < segment.end) {
      while (i < w.framed.size() && w.framed[i].mail.offset < at) ++i;
      Framed f;
      if (i < w.framed.size() && w.framed[i].mail.offset == at) {
        f = w.framed[i++];
      } else {
        if (at != longHeader || !frameLongAt(w, data, at, &f)) frameAt(w, data, false, at, &f);
      }
      if (f.problem) {
        stopped = true;
        break;
      }
      w.kept.push_back(f);
      at = f.mail.end;
    }
    signal_->notify(
        [&] {
          segment.next = at;
          segment.stopped = stopped;
          segment.mailCount = w.kept.size();
          segment.mails = &w.kept;
          segment.settled = true;
        },
        true);
    // Scored at once, while the run's own thread asks for the memory of the mails in buffer
    // order (waiting for that would cost two thread switches per segment). Where fewer mails
    // got it, or the pass was abandoned, their scores and hits are taken back.
    std::vector<int32_t> hitsBefore = w.scorer.keptHits();
    scoreSegment(w, segment, w.kept.size());
    size_t approved = 0;
    signal_->wait([&] {
      gone = abandoned_ && !segment.answered;
      approved = segment.approved;
      return gone || segment.answered;
    });
    if (!gone && approved == w.kept.size()) return true;
    segment.chunks.clear();
    w.scorer.restoreHits(std::move(hitsBefore));
    if (gone) return false;
    scoreSegment(w, segment, approved);
    return true;
  }

  // The first `count` mails of a settled segment scored into its chunks.
  void scoreSegment(ScoreWork& w, Segment& segment, size_t count) {
    const std::string_view data = reader_->mapped();
    // Scored chunk by chunk; a chunk's marks and texts, which grew as they came, are cut to
    // their size once it is full (the room left over would be a fifth of what is kept).
    Chunk* chunk = nullptr;
    auto fitChunk = [&chunk] {
      if (!chunk) return;
      chunk->marks.shrink_to_fit();
      chunk->texts.shrink_to_fit();
    };
    for (size_t i = 0; i < count; ++i) {
      // The headers were framed a whole segment ago and have left the nearest caches; the
      // one two mails ahead is fetched meanwhile (a tenth of the scoring time).
      if (i + 2 < count) {
        const Mail& ahead = w.kept[i + 2].mail;
        const char* header = data.data() + ahead.offset;
        for (uint32_t at = 0; at < std::min<uint32_t>(ahead.headerLength, 4096); at += 64)
          __builtin_prefetch(header + at);
      }
      const Framed& f = w.kept[i];
      if (!chunk || chunk->mails.size() == kChunkMails) {
        fitChunk();
        segment.chunks.push_back(std::make_unique<Chunk>());
        chunk = segment.chunks.back().get();
        chunk->mails.reserve(std::min(kChunkMails, count - i));
      }
      chunk->mails.push_back(f.mail);
      const std::span<const HeaderLineAt> lines = linesOf(w, f);
      markMail(data, 0, lines, *chunk, chunk->mails.back());
      scoreOne(w, data, lines, *chunk, chunk->mails.back(), nullptr);
    }
    fitChunk();
  }

  // Frames the header at `pos` of `data` (more of the buffer behind it with `more`), its
  // lines appended to the thread's list (w.scan.end: where the header or the broken line
  // begins). False where the header goes on behind `data`.
  bool frameAt(ScoreWork& w, std::string_view data, bool more, int64_t pos, Framed* f) {
    const size_t first = w.lines.size();
    w.scan.lines.swap(w.lines);
    const HeaderScan result = scanHeaderAppending(data, static_cast<size_t>(pos), more, &w.scan);
    w.scan.lines.swap(w.lines);
    if (result == HeaderScan::needMore) {
      w.lines.resize(first);
      return false;
    }
    const std::span<const HeaderLineAt> lines(w.lines.data() + first, w.lines.size() - first);
    frameScanned(data, pos, result, lines, w.lines.size(), w.scan, f);
    f->firstLine = static_cast<uint32_t>(first);
    return true;
  }

  // The framing of a header scanned from `pos` (its lines `lines`, the last of `listed` in
  // their list) that ended as `scan` says.
  void frameScanned(std::string_view data, int64_t pos, HeaderScan result,
                    std::span<const HeaderLineAt> lines, size_t listed, const MailHeaderScan& scan,
                    Framed* f) const {
    const int64_t bodyStart = static_cast<int64_t>(scan.end);
    const HeaderMeasure measure = measureHeader(data, lines);
    f->need = measure.memory;
    f->broken = result == HeaderScan::broken;
    f->problem = measure.negativeLength || f->broken ||
                 bodyStart - pos > static_cast<int64_t>(UINT32_MAX) || listed > UINT32_MAX;
    f->lineCount = static_cast<uint32_t>(lines.size());
    if (!f->problem) f->mail = framedMail(pos, bodyStart, measure.bodyLength, scan.emptyEnding);
    f->mail.offset = pos;
  }

  // Frames the header at `pos` of the whole mapping that goes on behind a segment's margin (a
  // mail to thousands of boards), its lines scanned in parts on all threads straight into the
  // thread's room for long lines. False where that did not come out (then the header is framed
  // in one scan).
  bool frameLongAt(ScoreWork& w, std::string_view data, int64_t pos, Framed* f) {
    size_t count = 0;
    HeaderScan result = HeaderScan::needMore;
    MailHeaderScan end;  // where it ended (no lines)
    if (!scanHeaderInParts(data, static_cast<size_t>(pos), threads_, parallel_, w.longLines, &count,
                           &result, &end.end, &end.emptyEnding))
      return false;
    const std::span<const HeaderLineAt> lines(w.longLines.data(), count);
    frameScanned(data, pos, result, lines, lines.size(), end, f);
    f->firstLine = 0;
    f->longLines = true;
    return true;
  }

  // Stops the helpers of the second pass, if they run, and waits for their end.
  void stopBlocks() {
    if (!blocks_) return;
    blocksStopped_.store(true, std::memory_order_relaxed);
    blocks_->work->notify([&] { blocks_->stopped = true; }, true);
    blocks_->helpers.clear();
    blocks_ = nullptr;
  }

  // Ends the threads of the first pass (each finishes the segment it scores).
  void stopScoring() {
    if (!signal_) return;
    signal_->notify([&] { abandoned_ = true; }, true);
    scorers_.clear();
    signal_.reset();
  }

  // What the rewrite of a mail's header met, on the screen and in the log.
  void reportNotes(const Mail& mail) {
    for (const RewriteNotes::Note& note : notes_.notes) {
      if (!note.replacedLength) {
        ctx_.say("\r\nUuups, Headerzeile abgebissen: " + note.text);
        writeLogLine(ctx_, "Header abgebissen: " + note.text);
        continue;
      }
      const std::string& value = note.text;
      ctx_.say("\r\nWarnung: Mail bei Byte " + std::to_string(mail.offset) + " endet nach " +
               std::to_string(mail.bodyLength()) + " statt " + value + " Bytes, LEN korrigiert.");
      writeLogLine(ctx_, "Mail bei Byte " + std::to_string(mail.offset) + " endet nach " +
                             std::to_string(mail.bodyLength()) + " statt " + value +
                             " Bytes, LEN korrigiert");
    }
  }

  void countWritten() {
    ++stats_.mailCount;
    if (stats_.mailCount % 16 == 0)
      showProgress("\rSchreibe ");
  }

  void writePlainMail(const Mail& mail, const uint32_t* marks, const MailActions& actions) {
    notes_.notes.clear();
    writePlainMailTo(out_, reader_->mapped(), mail, marks, actions,
                     s_.insertScoreHeader ? &scoreLines_ : nullptr, &notes_);
    reportNotes(mail);
    countWritten();
  }

  // Any other mail, line by line.
  void writeMail(const Mail& mail, const MailActions& actions) {
    // The whole mail from the mapping; otherwise one read for the header and as much of the
    // body as fits the block.
    const int64_t bodyLength = mail.bodyLength();
    int64_t whole = static_cast<int64_t>(mail.headerLength) + bodyLength;
    std::string_view block = reader_->mapped();
    if (!block.empty()) {
      block = block.substr(static_cast<size_t>(mail.offset), static_cast<size_t>(whole));
    } else {
      size_t first = std::max<size_t>(mail.headerLength,
                                      static_cast<size_t>(std::min<int64_t>(whole, kBufferBlock)));
      mail_.resize(first);
      size_t got = first ? reader_->readAt(mail.offset, mail_.data(), first) : 0;
      mail_.resize(got);
      block = mail_;
    }
    const size_t got = block.size();
    const size_t headerEnd = std::min<size_t>(mail.headerLength, got);
    // Bytes of the mapping go out as they are, without a copy of their own.
    const bool mapped = block.data() != mail_.data();
    const std::string_view header = block.substr(0, headerEnd);
    ScannedLines lines(header);
    const HeaderChanges changes =
        changesFor(mail, actions, s_.insertScoreHeader ? &scoreLines_ : nullptr);
    notes_.notes.clear();
    if (mapped) {
      rewriteHeader(out_, header, lines, changes, &notes_);
    } else {
      CopyingSink<OutputFile> copying{out_};
      rewriteHeader(copying, header, lines, changes, &notes_);
    }
    reportNotes(mail);
    countWritten();
    out_.writeLine("");
    int64_t left = bodyLength;
    size_t inBlock =
        static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(got - headerEnd)));
    if (mapped) {
      out_.writeRef(std::string_view(block.data() + headerEnd, inBlock));
    } else {
      out_.write(std::string_view(block.data() + headerEnd, inBlock));
    }
    left -= static_cast<int64_t>(inBlock);
    int64_t at = mail.offset + mail.headerLength + static_cast<int64_t>(inBlock);
    while (left > 0) {
      size_t chunk = static_cast<size_t>(std::min<int64_t>(left, kBufferBlock));
      size_t n = reader_->readAt(at, body_.get(), chunk);
      if (n == 0) break;
      out_.write(std::string_view(body_.get(), n));
      at += static_cast<int64_t>(n);
      left -= static_cast<int64_t>(n);
    }
  }

  void secondPass() {
    ctx_.inform("Sortiere Puffer ...");
    // The sort texts are no longer needed once the order stands.
    const size_t count = chunkFirst_.back();
    ordered_ = takeMailsInOrder(writeOrder());
    const Outgoing* const mails = ordered_.get();
    stats_.mailCount = 0;
    stats_.counts = ActionCounts();
    addWorkFile();
    out_.openLike(workPath_, ctx_.sys.fileExists(workPath_) ? WriteMode::append : WriteMode::create,
                  s_.bufferName);
    // The new buffer is about as large as the old one; its room is taken at once, and the
    // disk starts writing it while it is written.
    out_.reserve(reader_->size());
    out_.syncWhileWriting();
    if (reader_->mapped().empty()) body_.reset(new char[kBufferBlock]);
    // Gathering the mails in their scattered order waits on memory most of the time. With
    // more than one thread, the other threads put the mails together in blocks ahead of this
    // thread, which writes them with the mails only it writes.
    const unsigned helpers = threads_ - 1;
    // Two blocks per helper being put together while this thread writes two per helper.
    const size_t slots = 4 * static_cast<size_t>(helpers);
    if (helpers == 0 || reader_->mapped().empty() ||
        !memoryFor(ctx_, static_cast<int64_t>(slots * (kBlockBytes + kBlockHeaderMost)))) {
      writeMails(mails, 0, count, nullptr);
    } else if (count > 0) {
      writeInBlocks(mails, count, helpers, slots);
    }
    ctx_.say("\r" + std::to_string(stats_.mailCount) + " Mail(s) geschrieben ... ");
    if (!reader_->unchanged()) failRead();
    // The killed mails are safe on the disk before the buffer that held them goes.
    if (trash_) trash_->finish();
    out_.finish(false);
    reader_->close();
    body_.reset();
    if (s_.histogramInReport && s_.reportEnabled)
      for (size_t k = 0; k < count; ++k) stats_.scores.push_back(mails[k].mail.score);
  }

  // What a thread that puts blocks together keeps from one block to the next.
  struct BlockWriter {
    explicit BlockWriter(const std::vector<ActionRule>& rules) : actions(rules) {}
    ActionCache actions;
    ScoreLines scoreLines;
  };

  // The mails of the new buffer in blocks that `helpers` other threads put together in a ring
  // of `slots`, for the whole pass; this thread alone writes, and may end the run at any
  // moment (a full disk, a changed buffer), which stops the helpers first (stopBlocks).
  void writeInBlocks(const Outgoing* mails, size_t count, unsigned helpers, size_t slots) {
    BlockRing ring(slots);
    ring.work = ctx_.sys.makeSignal();
    ring.done = ctx_.sys.makeSignal();
    std::vector<std::unique_ptr<BlockWriter>> writers;
    // One for each helper and one for this thread.
    for (unsigned h = 0; h <= helpers; ++h)
      writers.push_back(std::make_unique<BlockWriter>(rules_.actionRules));
    blocksStopped_.store(false, std::memory_order_relaxed);
    blocks_ = &ring;
    // However this ends, the helpers end before the ring and the writers go.
    RunStop::Step helping = ctx_.stop.add([this] { stopBlocks(); });
    for (unsigned h = 0; h < helpers; ++h)
      ring.helpers.push_back(ctx_.sys.startTask(
          [this, mails, count, &ring, &w = *writers[h]] { makeBlocks(mails, count, ring, w); }));
    size_t written = 0;  // blocks written
    size_t handed = 0;   // blocks handed back
    // The output file refers to a block's own bytes until it is flushed, so a block is handed
    // back for reuse only after a flush.
    auto handBack = [&] {
      out_.flush();
      handed = written;
      ring.work->notify([&] { ring.freed = handed; }, true);
    };
    for (;;) {
      const size_t slot = written % slots;
      bool made = false, end = false;
      auto ask = [&] {
        made = ring.made[slot] == written + 1;
        end = written >= ring.total;
        return made || end;
      };
      ring.done->hold([&] { ask(); });
      if (!made && !end) {
        // Waiting anyway: what is written goes out, and its blocks back, first; so every slot
        // is free but those being put together, and the block awaited can be cut.
        if (handed < written) handBack();
        // Rather than wait, this thread puts the next block together itself where one may be
        // cut: where the helpers fall behind (many small mails) it works as one more.
        size_t k = 0, first = 0;
        bool took = false;
        ring.work->hold([&] { took = takeCut(ring, count, &k, &first); });
        if (took) {
          makeBlock(mails, count, ring, k, first, *writers[helpers]);
          continue;
        }
        ring.done->wait(ask);
      }
      if (!made) break;
      const Block& block = ring.blocks[slot];
      writeMails(mails, block.first, block.last, &block);
      ++written;
      // Half the ring written: handed back in one flush, as the helpers may be waiting.
      if (written - handed >= slots / 2) handBack();
    }
    // The blocks' own bytes are written before the ring goes.
    out_.flush();
  }

  // A helper of the second pass, until all mails are cut or the run stops it: cuts the next
  // mails into a free slot of the ring, puts them together and reports the block done.
  void makeBlocks(const Outgoing* mails, size_t count, BlockRing& ring, BlockWriter& writer) const {
    for (;;) {
      size_t k = 0, first = 0;
      bool took = false;
      ring.work->wait([&] {
        took = takeCut(ring, count, &k, &first);
        return took || ring.stopped || ring.nextMail == count;
      });
      if (!took) return;
      makeBlock(mails, count, ring, k, first, writer);
    }
  }

  // Held under ring.work: gives the caller the cut of the next block where it may begin now
  // (no other cut under way, a slot free, mails left).
  static bool takeCut(BlockRing& ring, size_t count, size_t* k, size_t* first) {
    if (ring.stopped || ring.cutting || ring.nextMail == count ||
        ring.cut >= ring.freed + ring.blocks.size())
      return false;
    *k = ring.cut;
    *first = ring.nextMail;
    ring.cutting = true;
    return true;
  }

  // Block k of the ring from mail `first` on: cut, with the next cut let begin; put together;
  // reported done.
  void makeBlock(const Outgoing* mails, size_t count, BlockRing& ring, size_t k, size_t first,
                 BlockWriter& writer) const {
    const size_t slot = k % ring.blocks.size();
    Block& block = ring.blocks[slot];
    cutBlock(mails, count, first, block);
    // After the last cut every helper leaves once it is done.
    const bool all = block.last == count;
    ring.work->notify(
        [&] {
          ring.cut = k + 1;
          ring.nextMail = block.last;
          ring.cutting = false;
        },
        all);
    if (all) ring.done->notify([&] { ring.total = k + 1; });
    assemble(mails, block, writer);
    ring.done->notify([&] { ring.made[slot] = k + 1; });
  }

  // The mail is written by this thread, not in a block: any but a plain one of the mapping,
  // one that the buffer holds cut off and one with a header too long for a block.
  static bool outsideBlocks(const Mail& mail) {
    return !(mail.flags & kPlain) || (mail.flags & kCutBody) || mail.headerLength > kBlockHeaderMost;
  }

  // Puts the mails of `block` together, on a thread of its own: no platform calls, nothing of
  // the run but what stays unchanged while it runs.
  void assemble(const Outgoing* mails, Block& block, BlockWriter& writer) const {
    const std::string_view mapped = reader_->mapped();
    ScoreLines* const scoreLines = s_.insertScoreHeader ? &writer.scoreLines : nullptr;
    constexpr size_t kAhead = 8;
    for (size_t k = block.first; k < block.last; ++k) {
      if (blocksStopped_.load(std::memory_order_relaxed)) return;
      if (k + kAhead < block.last) {
        __builtin_prefetch(mapped.data() + mails[k + kAhead].mail.offset);
        __builtin_prefetch(mails[k + kAhead].marks);
      }
      const Mail& mail = mails[k].mail;
      const MailActions& actions = writer.actions.decide(mail.score);
      if (actions.kill) continue;
      if (outsideBlocks(mail) || block.ownBytes() >= kBlockBytes + kBlockHeaderMost) {
        block.leave(k);
        continue;
      }
      // Without kCutBody a mail has no LEN mark, and a plain one no cut line: nothing to note.
      writePlainMailTo(block, mapped, mail, mails[k].marks, actions, scoreLines, nullptr);
    }
  }

  // Mails `first` to `last` of the new buffer's order, in turn; those that `block` holds (if
  // given) are put together already.
  void writeMails(const Outgoing* mails, size_t first, size_t last, const Block* block) {
    // The headers and marks of the mails, scattered over memory, are fetched a few mails
    // ahead.
    const char* const data = block ? nullptr : reader_->mapped().data();
    constexpr size_t kAhead = 8;
    size_t hole = 0, piece = 0;
    for (size_t k = first; k < last; ++k) {
      if (data && k + kAhead < last) {
        __builtin_prefetch(data + mails[k + kAhead].mail.offset);
        __builtin_prefetch(mails[k + kAhead].marks);
      }
      const Mail& mail = mails[k].mail;
      const MailActions& actions = actions_.decide(mail.score);
      countActions(actions, stats_.counts);
      if (actions.kill) {
        if (trash_) keepKilled(mail);
        continue;
      }
      if (block) {
        if (hole == block->holes.size() || block->holes[hole].mail != k) {
          countWritten();
          continue;
        }
        block->emit(out_, piece, block->holes[hole++].pieces);
      }
      if (mail.flags & kPlain) {
        writePlainMail(mail, mails[k].marks, actions);
      } else {
        writeMail(mail, actions);
      }
    }
    if (block) block->emit(out_, piece, block->pieces());
  }

  // The mails in `order`, each with its marks; the sort texts go. The chunks are read in
  // buffer order and each mail written to its place, on every thread a part: scattered
  // writes wait on memory less than scattered reads.
  std::unique_ptr<Outgoing[]> takeMailsInOrder(const std::vector<uint32_t>& order) {
    auto mails = std::make_unique_for_overwrite<Outgoing[]>(order.size());
    auto place = std::make_unique_for_overwrite<uint32_t[]>(order.size());
    const unsigned parts = threads_;
    ctx_.sys.runParallel(parts, [&](unsigned part) {
      for (size_t c = chunks_.size() * part / parts; c < chunks_.size() * (part + 1) / parts; ++c)
        chunks_[c]->texts = std::string();
      const size_t first = order.size() * part / parts, last = order.size() * (part + 1) / parts;
      for (size_t k = first; k < last; ++k) place[order[k]] = static_cast<uint32_t>(k);
    });
    ctx_.sys.runParallel(parts, [&](unsigned part) {
      for (size_t c = chunks_.size() * part / parts; c < chunks_.size() * (part + 1) / parts; ++c) {
        const Chunk& chunk = *chunks_[c];
        const uint32_t* to = place.get() + chunkFirst_[c];
        for (size_t slot = 0; slot < chunk.mails.size(); ++slot)
          mails[to[slot]] = {chunk.mails[slot], chunk.marks.data() + chunk.mails[slot].marks};
      }
    });
    return mails;
  }

  // The mails as the order sees them.
  class Mails : public SortSource {
   public:
    explicit Mails(const BufferRun& run) : run_(run) {}
    uint32_t count() const override { return run_.chunkFirst_.back(); }
    void read(uint32_t first, uint32_t count, SortItem* out) const override {
      auto [c, slot] = run_.locate(first);
      for (uint32_t k = 0; k < count; ++c, slot = 0) {
        const Chunk& chunk = *run_.chunks_[c];
        for (; slot < chunk.mails.size() && k < count; ++slot, ++k) {
          const Mail& m = chunk.mails[slot];
          out[k] = {m.score, std::string_view(chunk.texts.data() + m.text, m.textLength)};
        }
      }
    }

   private:
    const BufferRun& run_;
  };

  std::vector<uint32_t> writeOrder() const {
    return mailOrder(Mails(*this), s_.sortKey, threads_, parallel_);
  }

  void replaceBuffer() {
    if (keepUnchangedBuffer(ctx_, workPath_)) { if (trash_) trash_->close(); return; }
    Platform& sys = ctx_.sys;
    // The status report may have been appended; make the whole new buffer durable.
    OutputFile sync(ctx_);
    RunStop::Step syncing = ctx_.stop.add([&sync] { sync.abandon(); });
    sync.open(workPath_, WriteMode::append);
    // The old backup goes in any case, and the mails' records. Removing a file of a buffer's
    // size takes about as long as the disk needs for the new buffer, and giving back the
    // memory of many mails takes a while too, so with threads these happen at the same time.
    const bool oldBackup = sys.fileExists(backupPath_);
    FileResult removed;
    auto meanwhile = [&] {
      releaseMails();
      if (oldBackup) removed = sys.removeFile(backupPath_);
    };
    if (threads_ > 1) {
      sync.finish(true, meanwhile);
    } else {
      sync.finish(true);
      meanwhile();
    }
    syncing.drop();
    if (oldBackup) checkIo(ctx_, removed);
    if (trash_) trash_->commit();
    // From here the replacement takes care of the work file, and the Papierkorb keeps what
    // it was given unless the replacement fails.
    workStep_.drop();
    trashStep_.drop();
    // From here a break leaves the Papierkorb as it is: its mails are whole and on the disk, and
    // the buffer may already be the new one. Its journal, empty now, still goes.
    if (trash_) ctx_.workFiles.drop(s_.trashFile);
    FileResult replaced =
        sys.replaceFile(workPath_, s_.bufferName, s_.keepBufferBackup ? &backupPath_ : nullptr);
    // A replacement that failed only in making the new name durable has taken place.
    if (!replaced.ok() && sys.fileExists(workPath_) && trash_) trash_->restore();
    if (replaced.ok() && trash_) trash_->close();
    checkIo(ctx_, replaced);
    ctx_.workFiles.drop(workPath_);
    if (trash_) ctx_.workFiles.drop(trashJournalPath(s_.trashFile));
    if (s_.debugMode && !s_.reportEnabled) showHeapUsage(ctx_);
  }

  // Before anything changes: the buffer is none of the run's own files, no other run works on
  // it, in its directory or on the Papierkorb, and the user may write it. The work and backup
  // files are compared by their names (links followed), since the run removes those names: a
  // second name of the buffer's file loses nothing then, and a run stopped between making the
  // backup and replacing the buffer leaves just that.
  void claimBuffer() {
    Platform& sys = ctx_.sys;
    const std::string bufferId = sys.fileIdentity(s_.bufferName);
    struct OwnFile {
      std::string path;
      std::string_view role;
      bool byName;
    };
    const OwnFile own[] = {{workPath_, "Arbeitsdatei", true},
                           {backupPath_, "Sicherungsdatei", true},
                           {std::string(kTraceWorkFile), "Arbeitsdatei", true},
                           {s_.trashFile, "Papierkorb", false},
                           {s_.trashFile.empty() ? "" : trashJournalPath(s_.trashFile),
                            "Arbeitsdatei", false},
                           {s_.trashFile.empty() ? "" : trashJournalWorkPath(s_.trashFile),
                            "Arbeitsdatei", false}};
    for (const OwnFile& file : own)
      if (!bufferId.empty() && !file.path.empty() &&
          (file.byName ? sys.sameEntry(s_.bufferName, file.path)
                       : sys.fileIdentity(file.path) == bufferId))
        fatalExit(ctx_, texownfile,
                  "Fehler bei " + errorLocation(ctx_) + ": Puffer " + s_.bufferName +
                      (file.role == "Papierkorb"
                           ? std::string(" ist der Papierkorb")
                           : " ist die " + std::string(file.role) + " " + file.path + " von Tarvino") +
                      " und wird nicht bearbeitet.");
    claimForRun(ctx_, s_.bufferName, &bufferLock_,
                ": Puffer " + s_.bufferName + " wird gerade von einem anderen Tarvino-Lauf bearbeitet.");
    // Runs on two buffers of one directory would share the work and backup file.
    claimForRun(ctx_, s_.bufferDir.empty() ? "." : s_.bufferDir, &directoryLock_,
                ": im Verzeichnis von Puffer " + s_.bufferName +
                    " arbeitet gerade ein anderer Tarvino-Lauf.");
    checkIo(ctx_, sys.mayWrite(s_.bufferName));
    if (!s_.trashFile.empty()) {
      trash_.emplace(ctx_);
      // Takes back what the run appended.
      trashStep_ = ctx_.stop.add([this] { trash_->restore(); });
      trash_->open(s_.bufferName, s_.bufferDir);
    }
  }

  // A killed mail goes to the Papierkorb as it stands in the buffer; only a mail that the
  // buffer holds cut off (no line end after its header, a body shorter than its LEN) gets
  // the line ends and the LEN that keep the mails after it apart.
  void keepKilled(const Mail& item) {
    const int64_t bodyLength = item.bodyLength();
    const bool cutBody = (item.flags & kCutBody) != 0;
    const size_t whole = static_cast<size_t>(item.headerLength + bodyLength);
    std::string_view mapped = reader_->mapped();
    std::string copy;
    std::string_view mail;
    if (!mapped.empty()) {
      mail = mapped.substr(static_cast<size_t>(item.offset), whole);
    } else {
      copy.resize(whole);
      copy.resize(whole ? reader_->readAt(item.offset, copy.data(), whole) : 0);
      mail = copy;
    }
    std::string_view header = mail.substr(0, std::min<size_t>(item.headerLength, mail.size()));
    std::string_view body = mail.substr(header.size());
    bool clean = !cutBody && header.size() >= 2 &&
                 header.substr(header.size() - 2) == "\r\n" &&
                 (header.size() == 2 || (header.size() >= 4 && header.substr(header.size() - 4) == "\r\n\r\n"));
    if (clean) {
      if (mapped.empty()) {
        trash_->out().write(mail);
      } else {
        trash_->out().writeRef(mail);
      }
      return;
    }
    HeaderChanges changes;
    if (cutBody) changes.bodyLength = bodyLength;
    ScannedLines lines(header);
    if (mapped.empty()) {
      CopyingSink<OutputFile> copying{trash_->out()};
      rewriteHeader(copying, header, lines, changes, nullptr);
    } else {
      rewriteHeader(trash_->out(), header, lines, changes, nullptr);
    }
    trash_->out().writeLine("");
    trash_->out().write(body);
  }

  // The records of the mails go, on all threads.
  void releaseMails() {
    ordered_.reset();
    ctx_.sys.runParallel(threads_, [this](unsigned part) {
      for (size_t c = chunks_.size() * part / threads_; c < chunks_.size() * (part + 1) / threads_;
           ++c)
        chunks_[c].reset();
      if (part < spentWork_.size()) spentWork_[part].reset();  // those not released before
    });
    chunks_.clear();
    spentWork_.clear();
  }

  // The work file is the run's: a break or an early end removes it.
  void addWorkFile() {
    if (!workAdded_) {
      ctx_.workFiles.add(workPath_);
      workStep_ = ctx_.stop.add([this] {
        out_.abandon();
        ctx_.sys.removeFile(workPath_);
      });
      workAdded_ = true;
    }
  }

  // The work file, created empty with the buffer's permissions (the trace report goes first).
  void createWorkFile() {
    addWorkFile();
    std::unique_ptr<File> file;
    checkIo(ctx_, ctx_.sys.openWriteLike(workPath_, WriteMode::create, s_.bufferName, &file));
    checkIo(ctx_, file->close());
  }

  Context& ctx_;
  const Settings& s_;
  RuleSet& rules_;
  const std::string workPath_, backupPath_;
  OutputFile out_;
  const unsigned threads_;
  // Runs tasks on the platform's threads.
  const ParallelRun parallel_ = [this](unsigned n, const std::function<void(unsigned)>& task) {
    ctx_.sys.runParallel(n, task);
  };
  ActionCache actions_;
  std::optional<BufferReader> reader_;
  std::optional<TraceReport> trace_;
  std::unique_ptr<FileLock> bufferLock_, directoryLock_;
  std::optional<Trash> trash_;
  RunStats stats_;
  // The mails in chunks of up to kChunkMails, and the one being filled; chunkFirst_ holds the
  // index of each chunk's first mail, and the count of all behind them.
  std::deque<std::unique_ptr<Chunk>> chunks_;
  std::vector<uint32_t> chunkFirst_;
  std::vector<uint32_t> chunkOfBlock_;  // per block of kChunkMails mails the chunk of its first
  std::unique_ptr<Chunk> current_;
  // The second pass's mails in their order.
  std::unique_ptr<Outgoing[]> ordered_;
  // The threads of the first pass; the segments' settling, nextSegment_ and abandoned_ are
  // shared with them under signal_.
  std::unique_ptr<Signal> signal_;
  std::vector<std::unique_ptr<BackgroundTask>> scorers_;
  std::vector<std::unique_ptr<Segment>> segments_;
  std::vector<std::unique_ptr<ScoreWork>> spentWork_;  // one per thread, until releaseMails
  size_t nextSegment_ = 0;  // the next segment for a thread to take
  bool abandoned_ = false;  // the threads stop
  std::string mail_;
  std::unique_ptr<char[]> body_;
  RewriteNotes notes_;  // of the mail the run's own thread writes
  ScoreLines scoreLines_;
  // What an early end undoes (the run's stop).
  RunStop::Step readerStep_, traceStep_, trashStep_, workStep_;
  bool workAdded_ = false;
  // The ring of the second pass while its helpers run, and their stop.
  BlockRing* blocks_ = nullptr;
  std::atomic<bool> blocksStopped_{false};
};

}  // namespace

void scoreBuffer(Context& ctx, RuleSet& rules) { BufferRun(ctx, rules).run(); }

ScoredBuffer scoreMails(Context& ctx, RuleSet& rules) {
  return BufferRun(ctx, rules).firstPassOnly();
}

}  // namespace tarvino
