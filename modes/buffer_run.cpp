#include "modes/buffer_run.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/fatal.h"
#include "base/log.h"
#include "base/report_mail.h"
#include "base/text.h"
#include "base/text_file.h"
#include "engine/actions.h"
#include "engine/buffer_reader.h"
#include "engine/header_reader.h"
#include "engine/ordering.h"
#include "engine/scoring.h"
#include "modes/own_files.h"
#include "modes/trash.h"
#include "report/statistics.h"
#include "report/trace.h"
#include "platform/error_numbers.h"

namespace tarvino {

namespace {

constexpr size_t kChunkMails = 256;

// Where a line that the second pass may change begins, counted from its mail's first byte,
// with its kind in the two top bits.
constexpr uint32_t kMarkEmp = 0, kMarkFlags = 1, kMarkLen = 2;
constexpr unsigned kMarkShift = 30;
constexpr uint32_t kMarkOffsets = (uint32_t{1} << kMarkShift) - 1;

// A mail as the run keeps it from the first pass to the second.
struct Mail {
  int64_t offset = 0;         // its first header byte
  int64_t end = 0;            // the byte after its body (as far as the file reaches)
  uint32_t headerLength = 0;  // header bytes including the empty line
  int32_t score = 0;
  uint32_t marks = 0;  // its first mark in the chunk's marks
  uint16_t text = 0;   // its sort text: text and textLength bytes in the chunk's texts
  uint8_t textLength = 0;
  uint8_t flags = 0;
  int64_t bodyLength() const { return end - offset - headerLength; }
};
constexpr uint8_t kCutBody = 1;  // the file ends before LEN bytes of body
// Every line ends in CR LF, none is longer than 1024 characters and the marks reach every
// line that may change: the second pass writes it from its marks without reading it again.
constexpr uint8_t kPlain = 2;
constexpr uint8_t kCrLfEnd = 4;  // the empty line ends in CR LF

// Up to kChunkMails mails in buffer order with what the first pass keeps of them, and the
// header lines of each until they are scored.
struct Chunk {
  std::vector<Mail> mails;
  std::vector<uint32_t> marks;
  std::string texts;
  std::vector<HeaderLineAt> lines;  // positions in the mapping
  std::vector<uint32_t> firstLine;  // per mail its first line, and one behind the last
};

class BufferRun {
 public:
  BufferRun(Context& ctx, RuleSet& rules)
      : ctx_(ctx),
        s_(ctx.settings),
        rules_(rules),
        workPath_(s_.bufferDir + "TARVINO$.TMP"),
        backupPath_(s_.bufferDir + "TARVINO$.BAK"),
        out_(ctx, [this] { abortWrite(); }),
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
    reader_.emplace(ctx_, s_.bufferName);
    stats_.bufferSize = reader_->size();
    if (s_.traceMode) {
      trace_.emplace(ctx_, [this] { abortWrite(); });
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
      writeReport(ctx_, {}, std::string(kTraceWorkFile), target,
                  [this] { ctx_.sys.removeFile(workPath_); });
      trace_.reset();
      ctx_.workFiles.drop(std::string(kTraceWorkFile));
    }
    secondPass();
    if (s_.histogramInReport && s_.reportEnabled)
      for (const auto& chunk : chunks_)
        for (const Mail& mail : chunk->mails) stats_.scores.push_back(mail.score);
    finishStats(ctx_, stats_, rules_, workPath_, [this] { ctx_.sys.removeFile(workPath_); });
    replaceBuffer();
  }

  // The steps of the first pass up to the order of the new buffer.
  ScoredBuffer firstPassOnly() {
    requireMemory(ctx_, 4100);
    ctx_.inform("Score Puffer ...");
    startStats(ctx_, stats_);
    requireMemory(ctx_, 2048);
    reader_.emplace(ctx_, s_.bufferName);
    stats_.bufferSize = reader_->size();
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
    if (reader_->mapWhole() && !trace_ && threads_ > 1) {
      pipelinedFirstPass();
    } else {
      firstPass();
    }
    if (!reader_->unchanged()) failRead();
  }

  unsigned threadCount() const {
    unsigned n = ctx_.sys.processorCount();
    // TARVINO_THREADS sets the number of scoring threads (1 to 64).
    std::string forced = ctx_.sys.environment("TARVINO_THREADS");
    if (!forced.empty() && decimalOrZero(forced) >= 1)
      n = static_cast<unsigned>(std::min<int64_t>(decimalOrZero(forced), 64));
    return std::clamp(n, 1u, 64u);
  }

  [[noreturn]] void failRead(std::source_location site = std::source_location::current()) {
    // The buffer changed under the run (another program shortened it): nothing is replaced.
    stopScoring();
    out_.abandon();
    restoreTrash();
    if (ctx_.sys.fileExists(workPath_)) ctx_.sys.removeFile(workPath_);
    reader_->close();
    if (trace_) trace_->abandon();
    runTimeError(ctx_, kErrDiskRead, site);
  }

  [[noreturn]] void abortRun(texit code, std::string_view message) {
    stopScoring();
    if (!reader_->unchanged()) failRead();
    reader_->close();
    if (trace_) trace_->abandon();
    fatalExit(ctx_, code, message);
  }

  [[noreturn]] void abortWrite(std::source_location site = std::source_location::current()) {
    out_.abandon();
    restoreTrash();
    ctx_.sys.removeFile(workPath_);
    if (reader_) reader_->close();
    if (trace_) {
      // A trace work file cut short is removed; a finished one is being delivered.
      bool partial = trace_->isOpen();
      trace_->abandon();
      if (partial) ctx_.sys.removeFile(std::string(kTraceWorkFile));
    }
    fatalExit(ctx_, texdiskfull, "\r\n" + diskFullMessage(ctx_, site));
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
    Mail mail;
    mail.offset = mailStart;
    int64_t bodyLength = 0;
    int64_t need = 0;  // memory for the lines as the header list would keep them
    for (const HeaderLineAt& line : lines) {
      std::string_view name = lineName(bytes, line);
      if (name.size() == 3 && nameIs(name, "LEN")) {
        bodyLength = decimalOrZero(lineValue(bytes, line));
        if (bodyLength < 0) abortRun(texbuffer, "\r\n" + brokenBufferMessage(ctx_));
      }
      need += static_cast<int64_t>(name.size() + line.valueLength) + 14;
    }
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
    const int64_t size = reader_->size();
    mail.headerLength = static_cast<uint32_t>(bodyStart - mailStart);
    mail.end = bodyStart + std::min(bodyLength, size - bodyStart);
    if (mail.end - bodyStart < bodyLength) mail.flags |= kCutBody;
    if (emptyEnding == 2) mail.flags |= kCrLfEnd;
    ++stats_.mailCount;
    if (stats_.mailCount % 16 == 0)
      showProgress("\rBewerte ");
    chunk.mails.push_back(mail);
    return mail.end;
  }
  int64_t frame(const ReadHeader& h, int64_t mailStart) {
    return frame(h.bytes, h.scan.lines, h.result, h.bodyStart(), h.scan.emptyEnding, mailStart);
  }

  // The marks of a framed mail (its lines as framed): where its EMP and X-XP_F lines begin,
  // and a LEN line that is to be corrected, in line order; and whether the second pass can
  // write it from them (a mail of the mapping whose lines all end in CR LF, none cut).
  // The chunk's mails are marked in their order.
  void markMail(std::string_view bytes, int64_t bytesAt, std::span<const HeaderLineAt> lines,
                Chunk& chunk, Mail& mail) {
    mail.marks = static_cast<uint32_t>(chunk.marks.size());
    bool plain = !reader_->mapped().empty() && (mail.flags & kCrLfEnd) &&
                 mail.headerLength <= kMarkOffsets;
    for (const HeaderLineAt& line : lines) {
      std::string_view name = lineName(bytes, line);
      const uint32_t at = static_cast<uint32_t>(
          (static_cast<int64_t>(line.start) + bytesAt - mail.offset) & kMarkOffsets);
      if (name.size() == 3) {
        if (nameIs(name, "EMP")) {
          chunk.marks.push_back(kMarkEmp << kMarkShift | at);
        } else if ((mail.flags & kCutBody) && nameIs(name, "LEN")) {
          chunk.marks.push_back(kMarkLen << kMarkShift | at);
        }
      } else if (name.size() == 6 && nameIs(name, "X-XP_F")) {
        chunk.marks.push_back(kMarkFlags << kMarkShift | at);
      }
      if (line.ending != 2 || line.cut()) plain = false;
    }
    if (plain) mail.flags |= kPlain;
  }

  // The progress text of the mail counter: `lead`, the count and ". Mail ... ".
  void showProgress(std::string_view lead) {
    char text[48];
    std::memcpy(text, lead.data(), lead.size());
    char* end = std::to_chars(text + lead.size(), text + 32, stats_.mailCount).ptr;
    std::memcpy(end, ". Mail ... ", 11);
    ctx_.progress(std::string_view(text, static_cast<size_t>(end + 11 - text)));
  }

  // What one scoring thread keeps from mail to mail.
  struct ScoreWork {
    explicit ScoreWork(Scorer scorer) : scorer(std::move(scorer)) {}
    Scorer scorer;
    HeaderCollector collector;
    std::string scratch;
  };

  // Scores a framed mail from its header lines and builds its sort text (with the trace, when
  // one is written: then every line is kept for it).
  void scoreOne(ScoreWork& w, std::string_view bytes, std::span<const HeaderLineAt> lines,
                 Chunk& chunk, Mail& mail, TraceReport* trace) {
    HeaderLines header = w.collector.collect(bytes, lines, trace ? nullptr : &w.scorer.names());
    mail.text = static_cast<uint16_t>(chunk.texts.size());
    appendSortKey(s_.sortKey, w.collector.subject, w.collector.date, w.collector.sender,
                  w.scratch, chunk.texts);
    mail.textLength = static_cast<uint8_t>(chunk.texts.size() - mail.text);
    if (trace) trace->beginMail(stats_.mailCount, header);
    mail.score = w.scorer.score(w.collector, trace);
    if (trace) trace->endMail(mail.score);
  }

  void closeChunk() {
    if (current_ && !current_->mails.empty()) chunks_.push_back(std::move(current_));
    current_.reset();
  }

  // Mail by mail: each header is framed and scored as soon as it is read.
  void firstPass() {
    ScoreWork work(Scorer(rules_.scoreGroups, true));
    ReadHeader header;
    int64_t pos = 0;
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

  // The first pass through the mapping on several threads: this one frames the mails and
  // hands them on chunk by chunk, the others score the chunks meanwhile (this one too when
  // they fall behind, so that the header lines waiting for them stay few). Each scorer keeps
  // its hits apart until the end, so the result does not depend on the number of threads.
  void pipelinedFirstPass() {
    const std::string_view data = reader_->mapped();
    Scorer model(rules_.scoreGroups, false);
    std::vector<std::unique_ptr<ScoreWork>> work;
    for (unsigned t = 0; t < threads_; ++t)
      work.push_back(std::make_unique<ScoreWork>(Scorer(model, false)));
    signal_ = ctx_.sys.makeSignal();
    taken_ = 0;
    framed_ = false;
    // Takes the next chunk to score, waiting for one while mails are still being framed; a
    // thread that waits counts as asleep until it has a chunk again.
    sleeping_ = 0;
    auto take = [this](bool wait) {
      Chunk* chunk = nullptr;
      bool asleep = false;
      auto ready = [&] {
        if (taken_ < chunks_.size() || framed_ || !wait) {
          if (taken_ < chunks_.size()) chunk = chunks_[taken_++].get();
          if (asleep) --sleeping_;
          return true;
        }
        if (!asleep) ++sleeping_;
        asleep = true;
        return false;
      };
      if (wait) {
        signal_->wait(ready);
      } else {
        signal_->hold([&] { ready(); });
      }
      return chunk;
    };
    auto scoreChunk = [this, data](ScoreWork& w, Chunk& chunk) {
      for (size_t i = 0; i < chunk.mails.size(); ++i) {
        std::span<const HeaderLineAt> lines(chunk.lines.data() + chunk.firstLine[i],
                                            chunk.firstLine[i + 1] - chunk.firstLine[i]);
        markMail(data, 0, lines, chunk, chunk.mails[i]);
        scoreOne(w, data, lines, chunk, chunk.mails[i], nullptr);
      }
      // The room for header lines goes back for a chunk still to be framed: fresh memory
      // for every chunk would cost page faults.
      std::vector<HeaderLineAt> lines = std::move(chunk.lines);
      lines.clear();
      chunk.firstLine = {};
      signal_->hold([&] { spareLines_.push_back(std::move(lines)); });
    };
    // However this pass ends, the scoring threads end before what they use goes.
    struct Stop {
      BufferRun* run;
      ~Stop() { run->stopScoring(); }
    } stop{this};
    for (unsigned t = 1; t < threads_; ++t)
      scorers_.push_back(ctx_.sys.startTask([&, t] {
        while (Chunk* chunk = take(true)) scoreChunk(*work[t], *chunk);
      }));
    MailHeaderScan scan;
    int64_t pos = 0;
    const size_t backlog = 2 * threads_;
    while (pos < reader_->size()) {
      Chunk& chunk = openChunk();
      if (chunk.firstLine.empty()) {
        chunk.firstLine.reserve(kChunkMails + 1);
        chunk.firstLine.push_back(0);
        signal_->hold([&] {
          if (spareLines_.empty()) return;
          chunk.lines = std::move(spareLines_.back());
          spareLines_.pop_back();
        });
      }
      // The lines go straight behind those of the chunk's mails before.
      scan.lines.swap(chunk.lines);
      const size_t first = scan.lines.size();
      HeaderScan result = scanHeaderAppending(data, static_cast<size_t>(pos), false, &scan);
      scan.lines.swap(chunk.lines);
      pos = frame(data, std::span<const HeaderLineAt>(chunk.lines).subspan(first), result,
                  static_cast<int64_t>(scan.end), scan.emptyEnding, pos);
      // The next header is read from memory while this one is handed on.
      if (pos < reader_->size()) __builtin_prefetch(data.data() + pos);
      chunk.firstLine.push_back(static_cast<uint32_t>(chunk.lines.size()));
      if (chunk.mails.size() < kChunkMails) continue;
      // Waking a scoring thread costs this one a system call: one is woken only when the
      // chunks waiting are more than the threads awake can take.
      size_t waiting = 0;
      bool wake = false;
      signal_->hold([&] {
        chunks_.push_back(std::move(current_));
        waiting = chunks_.size() - taken_;
        wake = sleeping_ > 0 && waiting > threads_ - 1 - sleeping_;
      });
      if (wake) signal_->notify([] {});
      if (waiting > backlog)
        if (Chunk* behind = take(false)) scoreChunk(*work[0], *behind);
    }
    signal_->notify(
        [&] {
          if (current_ && !current_->mails.empty()) chunks_.push_back(std::move(current_));
          current_.reset();
          framed_ = true;
        },
        true);
    while (Chunk* chunk = take(false)) scoreChunk(*work[0], *chunk);
    stopScoring();
    spareLines_ = {};
    for (auto& w : work) w->scorer.addHits();
  }

  // Ends the scoring threads (they finish the chunk they hold).
  void stopScoring() {
    if (!signal_) return;
    signal_->notify(
        [&] {
          framed_ = true;
          taken_ = chunks_.size();
        },
        true);
    scorers_.clear();
    signal_.reset();
  }

  void warnTruncated(const std::string& text) {
    ctx_.say("\r\nUuups, Headerzeile abgebissen: " + text);
    writeLogLine(ctx_, "Header abgebissen: " + text);
  }

  void warnCutBody(const Mail& mail, std::string_view lenValue) {
    std::string value(lenValue);
    ctx_.say("\r\nWarnung: Mail bei Byte " + std::to_string(mail.offset) + " endet nach " +
             std::to_string(mail.bodyLength()) + " statt " + value + " Bytes, LEN korrigiert.");
    writeLogLine(ctx_, "Mail bei Byte " + std::to_string(mail.offset) + " endet nach " +
                           std::to_string(mail.bodyLength()) + " statt " + value +
                           " Bytes, LEN korrigiert");
    out_.writeLine("LEN: " + std::to_string(mail.bodyLength()));
  }

  // The lines added behind a mail's own header lines, and the empty line; `flags` for a mail
  // without an X-XP_F line of its own.
  void endHeader(const Mail& mail, int flags) {
    if (flags != 0) out_.writeLine("X-XP_F: " + std::to_string(flags));
    if (s_.insertScoreHeader) {
      // A buffer holds few distinct scores, and equal ones come together: each line is made
      // once.
      if (!scoreLine_ || scoreLineFor_ != mail.score) {
        auto line = scoreLines_.find(mail.score);
        if (line == scoreLines_.end())
          line = scoreLines_.emplace(mail.score, "X-Tarvino: " + longToText(mail.score, 1) + "\r\n")
                     .first;
        scoreLine_ = &line->second;
        scoreLineFor_ = mail.score;
      }
      out_.write(*scoreLine_);
    }
    ++stats_.mailCount;
    if (stats_.mailCount % 16 == 0)
      showProgress("\rSchreibe ");
  }

  // A mail of CR LF lines from the mapping, by its marks: the runs of lines that stay go out
  // as they are, the marked lines as the actions change them.
  void writePlainMail(const Mail& mail, std::span<const uint32_t> marks,
                      const MailActions& actions) {
    const std::string_view header =
        reader_->mapped().substr(static_cast<size_t>(mail.offset), mail.headerLength);
    if (actions.move) out_.writeLine("EMP: " + actions.moveTarget);
    // XP's importer takes every X-XP_F line in turn, the last one wins: each gets the flags.
    const int flags = actions.flags;
    bool flagLine = false;
    size_t pos = 0;
    for (uint32_t mark : marks) {
      const uint32_t kind = mark >> kMarkShift;
      const size_t at = mark & kMarkOffsets;
      if (kind == kMarkEmp && !actions.move) continue;
      out_.writeRef(header.substr(pos, at - pos));
      const std::string_view line = header.substr(at, header.find('\r', at) - at);
      const size_t colon = line.find(':');
      pos = at + line.size() + 2;
      if (kind == kMarkEmp) {
        out_.write("DISKUSSION-IN");
        out_.writeLine(line.substr(colon));
      } else if (kind == kMarkFlags) {
        out_.writeLine("X-XP_F: " +
                       std::to_string(decimalOrZero(trimmedView(line.substr(colon + 1))) | flags));
        flagLine = true;
      } else {
        warnCutBody(mail, trimmedView(line.substr(colon + 1)));
      }
    }
    // The header without its empty line; then the empty line and the body, which follow it.
    out_.writeRef(header.substr(pos, header.size() - 2 - pos));
    endHeader(mail, flagLine ? 0 : flags);
    out_.writeRef(reader_->mapped().substr(static_cast<size_t>(mail.offset) + header.size() - 2,
                                           static_cast<size_t>(mail.bodyLength()) + 2));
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
    if (actions.move) out_.writeLine("EMP: " + actions.moveTarget);
    // XP's importer takes every X-XP_F line in turn, the last one wins: each gets the flags.
    const int flags = actions.flags;
    bool flagLine = false;
    // Bytes of the mapping go out as they are, without a copy of their own.
    const bool mapped = block.data() != mail_.data();
    const std::string_view header = block.substr(0, headerEnd);
    size_t pos = 0;
    while (pos < headerEnd) {
      // The same line ends as the first pass: CR LF, LF or a lone CR.
      uint64_t length = 0;
      uint8_t ending = 0;
      splitLine(header, pos, false, &length, &ending);
      const std::string_view line = header.substr(pos, static_cast<size_t>(length));
      pos += static_cast<size_t>(length) + ending;
      if (line.empty()) break;
      std::string_view seen = line.substr(0, kHeaderLineMax);
      // Only LEN, EMP and X-XP_F lines change; others need their name only when cut.
      const size_t colon = seen.find(':');
      const std::string_view name = seen.substr(0, colon);
      if (line.size() > kHeaderLineMax) warnTruncated(shortText(asciiUpperCopy(name)) + ": ");
      if (nameIs(name, "LEN")) {
        if (mail.flags & kCutBody) {
          warnCutBody(mail, trimmedView(seen.substr(colon + 1)));
          continue;
        }
      } else if (nameIs(name, "EMP") && actions.move) {
        out_.write("DISKUSSION-IN");
        out_.writeLine(line.substr(colon));
        continue;
      } else if (nameIs(name, "X-XP_F")) {
        out_.writeLine("X-XP_F: " +
                       std::to_string(decimalOrZero(trimmedView(seen.substr(colon + 1))) | flags));
        flagLine = true;
        continue;
      }
      if (mapped && ending == 2) {
        out_.writeRef(std::string_view(line.data(), line.size() + 2));
      } else {
        out_.writeLine(line);
      }
    }
    endHeader(mail, flagLine ? 0 : flags);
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
    const std::vector<uint32_t> order = writeOrder();
    stats_.mailCount = 0;
    stats_.counts = ActionCounts();
    // The sort texts are no longer needed.
    for (auto& chunk : chunks_) chunk->texts = std::string();
    ctx_.workFiles.add(workPath_);
    out_.openLike(workPath_, ctx_.sys.fileExists(workPath_) ? WriteMode::append : WriteMode::create,
                  s_.bufferName);
    // The new buffer is about as large as the old one; its room is taken at once, and the
    // disk starts writing it while it is written.
    out_.reserve(reader_->size());
    out_.syncWhileWriting();
    if (reader_->mapped().empty()) body_.reset(new char[kBufferBlock]);
    const MailActions* decided = nullptr;
    int32_t decidedScore = 0;
    // The mails are taken in the order of the new buffer, scattered over memory: their records
    // are fetched some mails ahead, and their headers a few mails ahead.
    const char* const data = reader_->mapped().data();
    constexpr size_t kRecordsAhead = 16, kHeadersAhead = 8;
    auto mailAt = [this](uint32_t index) -> const Mail& {
      return chunks_[index / kChunkMails]->mails[index % kChunkMails];
    };
    for (size_t k = 0; k < order.size(); ++k) {
      if (k + kRecordsAhead < order.size())
        __builtin_prefetch(&mailAt(order[k + kRecordsAhead]));
      if (data && k + kHeadersAhead < order.size())
        __builtin_prefetch(data + mailAt(order[k + kHeadersAhead]).offset);
      const uint32_t index = order[k];
      const Chunk& chunk = *chunks_[index / kChunkMails];
      const size_t slot = index % kChunkMails;
      const Mail& mail = chunk.mails[slot];
      // In the order of the new buffer equal scores come together.
      if (!decided || mail.score != decidedScore) {
        decided = &actions_.decide(mail.score);
        decidedScore = mail.score;
      }
      const MailActions& actions = *decided;
      countActions(actions, stats_.counts);
      if (actions.kill) {
        if (trash_) keepKilled(mail);
        continue;
      }
      if (mail.flags & kPlain) {
        const uint32_t* marks = chunk.marks.data();
        const size_t last = slot + 1 < chunk.mails.size() ? chunk.mails[slot + 1].marks
                                                          : chunk.marks.size();
        writePlainMail(mail, std::span<const uint32_t>(marks + mail.marks, last - mail.marks),
                       actions);
      } else {
        writeMail(mail, actions);
      }
    }
    ctx_.say("\r" + std::to_string(stats_.mailCount) + " Mail(s) geschrieben ... ");
    if (!reader_->unchanged()) failRead();
    // The killed mails are safe on the disk before the buffer that held them goes.
    if (trash_) trash_->finish();
    out_.finish(false);
    reader_->close();
    body_.reset();
  }

  // The mails as the order sees them.
  class Mails : public SortSource {
   public:
    explicit Mails(const std::deque<std::unique_ptr<Chunk>>& chunks, uint32_t count)
        : chunks_(chunks), count_(count) {}
    uint32_t count() const override { return count_; }
    int32_t score(uint32_t i) const override { return mail(i).score; }
    std::string_view text(uint32_t i) const override {
      const Mail& m = mail(i);
      return std::string_view(chunks_[i / kChunkMails]->texts).substr(m.text, m.textLength);
    }

   private:
    const Mail& mail(uint32_t i) const { return chunks_[i / kChunkMails]->mails[i % kChunkMails]; }
    const std::deque<std::unique_ptr<Chunk>>& chunks_;
    uint32_t count_;
  };

  uint32_t mailsKept() const {
    return chunks_.empty() ? 0
                           : static_cast<uint32_t>((chunks_.size() - 1) * kChunkMails +
                                                   chunks_.back()->mails.size());
  }

  std::vector<uint32_t> writeOrder() const {
    return mailOrder(Mails(chunks_, mailsKept()), s_.sortKey,
                     threads_, [this](unsigned n, const std::function<void(unsigned)>& task) {
                       ctx_.sys.runParallel(n, task);
                     });
  }

  void replaceBuffer() {
    Platform& sys = ctx_.sys;
    // The status report may have been appended; make the whole new buffer durable.
    OutputFile sync(ctx_, [this] { abortWrite(); });
    sync.open(workPath_, WriteMode::append);
    // The old backup goes in any case. Removing a file of a buffer's size takes about as long
    // as the disk needs for the new buffer, so with threads both happen at the same time.
    if (!sys.fileExists(backupPath_)) {
      sync.finish(true);
    } else if (threads_ > 1) {
      FileResult removed;
      sync.finish(true, [&] { removed = sys.removeFile(backupPath_); });
      checkIo(ctx_, removed);
    } else {
      sync.finish(true);
      checkIo(ctx_, sys.removeFile(backupPath_));
    }
    if (trash_) trash_->commit();
    // From here a break leaves the Papierkorb as it is: its mails are whole and on the disk, and
    // the buffer may already be the new one. Its journal, empty now, still goes.
    if (trash_) ctx_.workFiles.drop(s_.trashFile);
    FileResult replaced =
        sys.replaceFile(workPath_, s_.bufferName, s_.keepBufferBackup ? &backupPath_ : nullptr);
    // A replacement that failed only in making the new name durable has taken place.
    if (!replaced.ok() && sys.fileExists(workPath_)) restoreTrash();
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
      trash_.emplace(ctx_, [this] { abortWrite(); });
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
    size_t pos = 0;
    while (pos < header.size()) {
      uint64_t length = 0;
      uint8_t ending = 0;
      splitLine(header, pos, false, &length, &ending);
      std::string_view line = header.substr(pos, static_cast<size_t>(length));
      pos += static_cast<size_t>(length) + ending;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (cutBody && colon != std::string_view::npos && nameIs(line.substr(0, colon), "LEN")) {
        trash_->out().writeLine("LEN: " + std::to_string(bodyLength));
      } else {
        trash_->out().writeLine(line);
      }
    }
    trash_->out().writeLine("");
    trash_->out().write(body);
  }

  // Takes back what this run appended to the Papierkorb (the buffer stays as it was).
  void restoreTrash() {
    if (trash_) trash_->restore();
  }

  // The work file, created empty with the buffer's permissions (the trace report goes first).
  void createWorkFile() {
    ctx_.workFiles.add(workPath_);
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
  ActionCache actions_;
  std::optional<BufferReader> reader_;
  std::optional<TraceReport> trace_;
  std::unique_ptr<FileLock> bufferLock_, directoryLock_;
  std::optional<Trash> trash_;
  RunStats stats_;
  // The mails in chunks of kChunkMails (all full but the last), and the one being filled.
  std::deque<std::unique_ptr<Chunk>> chunks_;
  std::unique_ptr<Chunk> current_;
  // The scoring threads of the first pass; chunks_, taken_ and framed_ are shared with them
  // under signal_.
  std::unique_ptr<Signal> signal_;
  std::vector<std::unique_ptr<BackgroundTask>> scorers_;
  std::vector<std::vector<HeaderLineAt>> spareLines_;
  size_t taken_ = 0;
  bool framed_ = false;
  unsigned sleeping_ = 0;  // scoring threads waiting for a chunk
  std::string mail_;
  std::unique_ptr<char[]> body_;
  std::unordered_map<int32_t, std::string> scoreLines_;
  const std::string* scoreLine_ = nullptr;  // the line of the score last written
  int32_t scoreLineFor_ = 0;
};

}  // namespace

void scoreBuffer(Context& ctx, RuleSet& rules) { BufferRun(ctx, rules).run(); }

ScoredBuffer scoreMails(Context& ctx, RuleSet& rules) {
  return BufferRun(ctx, rules).firstPassOnly();
}

}  // namespace tarvino
