#include "modes/segmented_pass.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/crew.h"
#include "base/fatal.h"
#include "engine/framing.h"
#include "modes/first_pass.h"

namespace tarvino {

namespace {

// A thread frames up to this far behind its segment before it leaves a header to the
// settling (a header that goes on behind it is framed on all threads).
constexpr int64_t kSegmentMargin = 64 * 1024;

// A mail that a segment's thread framed: its record, the memory its lines take, and where its
// lines are in the thread's list.
struct Framed {
  Mail mail{};
  int64_t need = 0;
  uint32_t firstLine = 0, lineCount = 0;
  bool problem = false;    // a negative LEN, a broken header or one too long: not framed
  bool broken = false;     // a broken header
  bool longLines = false;  // its lines are in the thread's room for long headers
};

// The mails that begin in a stretch of the buffer, framed and scored by one thread.
struct Segment {
  int64_t begin = 0, end = 0;  // set before the threads start
  // Set by its thread under the crew's signal, once it is settled:
  int64_t next = 0;      // where the first mail behind it begins, or where the chain stops
  size_t mailCount = 0;  // its mails
  bool stopped = false;  // the chain stops at `next` on a mail not framed there
  bool settled = false;
  const std::vector<Framed>* mails = nullptr;  // its mails, as its thread framed them
  // Set by the run's own thread under the crew's signal, once it has asked for their memory:
  size_t approved = 0;  // its first mails that got their memory
  bool answered = false;
  // Its thread's alone until the crew has stopped.
  std::vector<std::unique_ptr<Chunk>> chunks;
};

// What one thread of the pass keeps from segment to segment; its own alone.
struct SegmentWork {
  SegmentWork(const Scorer& model) : score(Scorer(model, &hits)) {}
  HitCounts hits;  // before `score`, whose scorer counts into it
  ScoreWork score;
  MailHeaderScan scan;
  std::vector<HeaderLineAt> lines;
  std::vector<Framed> framed, kept;
  HeaderLineRoom longLines;
};

// The position behind the first line feed of data[from, to), or `otherwise`.
int64_t behindLineFeed(std::string_view data, int64_t from, int64_t to, int64_t otherwise) {
  const void* lf = from < to ? std::memchr(data.data() + from, '\n', static_cast<size_t>(to - from))
                             : nullptr;
  return lf ? static_cast<const char*>(lf) - data.data() + 1 : otherwise;
}

class Pass {
 public:
  Pass(Context& ctx, const RunPlan& plan, BufferReader& reader)
      : ctx_(ctx), plan_(plan), reader_(reader), data_(reader.mapped()), crew_(ctx.sys) {}

  SegmentedPass run(const Scorer& model, MailTable& table, RunStats& stats) {
    const int64_t size = reader_.size();
    // The mapping's pages are mapped first, in parts on several threads at once.
    const unsigned parts = plan_.populateThreads;
    ctx_.sys.runParallel(parts, [&](unsigned p) {
      const size_t whole = static_cast<size_t>(size);
      const size_t from = whole / parts * p, to = p + 1 == parts ? whole : whole / parts * (p + 1);
      reader_.populate(from, to - from);
    });
    for (int64_t at = 0; at < size; at += plan_.segmentBytes) {
      auto segment = std::make_unique<Segment>();
      segment->begin = at;
      segment->end = std::min(size, at + plan_.segmentBytes);
      segments_.push_back(std::move(segment));
    }
    std::vector<std::unique_ptr<SegmentWork>> work;
    for (unsigned t = 0; t < plan_.threads; ++t) work.push_back(std::make_unique<SegmentWork>(model));
    // However the pass ends, the threads end before what they use goes.
    RunStop::Step scoring = ctx_.stop.add([this] { crew_.stop(); });
    for (unsigned t = 0; t < plan_.threads; ++t)
      crew_.start([this, &w = *work[t]] {
        for (;;) {
          size_t k = 0;
          crew_.signal().hold([&] { k = nextSegment_++; });
          if (k >= segments_.size() || !doSegment(w, k)) return;
        }
      });
    // Segment by segment in buffer order: the memory for each mail is asked for here, the
    // mails are counted, and the segment's thread may keep the scores of those that got it.
    SegmentedPass result;
    for (size_t k = 0; k < segments_.size() && result.resumeAt < 0; ++k) {
      Segment& segment = *segments_[k];
      crew_.signal().wait([&] { return segment.settled; });
      size_t approved = 0;
      while (approved < segment.mailCount &&
             memoryFor(ctx_, (*segment.mails)[approved].need + 16)) {
        countScored(ctx_, stats);
        ++approved;
      }
      if (approved < segment.mailCount) {
        result.resumeAt = (*segment.mails)[approved].mail.offset;
      } else if (segment.stopped) {
        result.resumeAt = segment.next;
      }
      crew_.signal().notify(
          [&] {
            segment.approved = approved;
            segment.answered = true;
          },
          true);
    }
    scoring.runNow();
    for (auto& segment : segments_)
      for (auto& chunk : segment->chunks) table.add(std::move(chunk));
    segments_.clear();
    for (auto& w : work) model.addHits(w->hits);
    // The threads' working memory goes now, on all threads, but for the room of long headers.
    for (auto& w : work) result.longLines.push_back(std::move(w->longLines));
    ctx_.sys.runParallel(plan_.threads, [&work](unsigned t) {
      if (t < work.size()) work[t].reset();
    });
    return result;
  }

 private:
  // Segment k on one thread: framed, settled, scored. False when the crew stops.
  bool doSegment(SegmentWork& w, size_t k) {
    Segment& segment = *segments_[k];
    w.lines.clear();
    w.framed.clear();
    w.kept.clear();
    // Framed from the first line start on, as far as the segment and a margin behind it reach:
    // a header that goes on behind that is left to the settling.
    int64_t pos = segment.begin;
    if (pos > 0) pos = behindLineFeed(data_, pos - 1, segment.end, segment.end);
    const int64_t reach = std::min<int64_t>(reader_.size(), segment.end + kSegmentMargin);
    const std::string_view near = data_.substr(0, static_cast<size_t>(reach));
    int64_t longHeader = -1;  // where a header begins that goes on behind the margin
    while (pos < segment.end) {
      Framed f;
      if (!frameAt(w, near, static_cast<size_t>(reach) < data_.size(), pos, &f)) {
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
      if (f.broken) pos = behindLineFeed(data_, pos, reach, segment.end);
    }
    // Settled once the segment before is: from its true start on.
    Segment* before = k ? segments_[k - 1].get() : nullptr;
    bool gone = false;
    crew_.signal().wait([&] {
      gone = crew_.stopping();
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
      } else if (at != longHeader || !frameLongAt(w, at, &f)) {
        frameAt(w, data_, false, at, &f);
      }
      if (f.problem) {
        stopped = true;
        break;
      }
      w.kept.push_back(f);
      at = f.mail.end;
    }
    crew_.signal().notify(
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
    // got it, or the crew stops, their scores and hits are taken back.
    HitCounts hitsBefore = w.hits;
    scoreSegment(w, segment, w.kept.size());
    size_t approved = 0;
    crew_.signal().wait([&] {
      gone = crew_.stopping() && !segment.answered;
      approved = segment.approved;
      return gone || segment.answered;
    });
    if (!gone && approved == w.kept.size()) return true;
    segment.chunks.clear();
    w.hits = std::move(hitsBefore);
    if (gone) return false;
    scoreSegment(w, segment, approved);
    return true;
  }

  // The first `count` mails of a settled segment scored into its chunks.
  void scoreSegment(SegmentWork& w, Segment& segment, size_t count) {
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
        const char* header = data_.data() + ahead.offset;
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
      const HeaderLineAt* lines = f.longLines ? w.longLines.data() : w.lines.data();
      scoreMail(ctx_, plan_, w.score, data_, 0, {lines + f.firstLine, f.lineCount}, *chunk,
                chunk->mails.back(), nullptr, 0);
    }
    fitChunk();
  }

  // Frames the header at `pos` of `data` (more of the buffer behind it with `more`), its
  // lines appended to the thread's list (w.scan.end: where the header or the broken line
  // begins). False where the header goes on behind `data`.
  bool frameAt(SegmentWork& w, std::string_view data, bool more, int64_t pos, Framed* f) const {
    const size_t first = w.lines.size();
    w.scan.lines.swap(w.lines);
    const HeaderScan result = scanHeaderAppending(data, static_cast<size_t>(pos), more, &w.scan);
    w.scan.lines.swap(w.lines);
    if (result == HeaderScan::needMore) {
      w.lines.resize(first);
      return false;
    }
    const std::span<const HeaderLineAt> lines(w.lines.data() + first, w.lines.size() - first);
    frameScanned(pos, result, lines, w.lines.size(), w.scan.end, w.scan.emptyEnding, f);
    f->firstLine = static_cast<uint32_t>(first);
    return true;
  }

  // Frames the header at `pos` that goes on behind a segment's margin (a mail to thousands of
  // boards), its lines scanned in parts on all threads straight into the thread's room for
  // long lines. False where that did not come out (then the header is framed in one scan).
  bool frameLongAt(SegmentWork& w, int64_t pos, Framed* f) const {
    const ParallelRun run = [this](unsigned n, const std::function<void(unsigned)>& task) {
      ctx_.sys.runParallel(n, task);
    };
    size_t count = 0;
    HeaderScan result = HeaderScan::needMore;
    uint64_t end = 0;
    uint8_t emptyEnding = 0;
    if (!scanHeaderInParts(data_, static_cast<size_t>(pos), plan_.threads, run, w.longLines,
                           &count, &result, &end, &emptyEnding))
      return false;
    frameScanned(pos, result, {w.longLines.data(), count}, count, end, emptyEnding, f);
    f->firstLine = 0;
    f->longLines = true;
    return true;
  }

  // The framing of a header scanned from `pos` (its lines `lines`, the last of `listed` in
  // their list) that ended at `end`.
  void frameScanned(int64_t pos, HeaderScan result, std::span<const HeaderLineAt> lines,
                    size_t listed, uint64_t end, uint8_t emptyEnding, Framed* f) const {
    const int64_t bodyStart = static_cast<int64_t>(end);
    const HeaderMeasure measure = measureHeader(data_, lines);
    f->need = measure.memory;
    f->broken = result == HeaderScan::broken;
    f->problem = measure.negativeLength || f->broken ||
                 bodyStart - pos > static_cast<int64_t>(UINT32_MAX) || listed > UINT32_MAX;
    f->lineCount = static_cast<uint32_t>(lines.size());
    if (!f->problem)
      f->mail = mailOf(frameMail(pos, bodyStart, measure.bodyLength, reader_.size(), emptyEnding));
    f->mail.offset = pos;
  }

  Context& ctx_;
  const RunPlan& plan_;
  BufferReader& reader_;
  const std::string_view data_;  // the mapping
  Crew crew_;
  // Shared with the crew under its signal.
  size_t nextSegment_ = 0;  // the next segment for a thread to take
  std::vector<std::unique_ptr<Segment>> segments_;
};

}  // namespace

SegmentedPass segmentedPass(Context& ctx, const RunPlan& plan, BufferReader& reader,
                            const Scorer& model, MailTable& table, RunStats& stats) {
  return Pass(ctx, plan, reader).run(model, table, stats);
}

}  // namespace tarvino
