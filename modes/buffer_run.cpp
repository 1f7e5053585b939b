#include "modes/buffer_run.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include "base/fatal.h"
#include "base/log.h"
#include "base/report_mail.h"
#include "base/text.h"
#include "base/text_file.h"
#include "engine/actions.h"
#include "engine/buffer_reader.h"
#include "engine/ordering.h"
#include "engine/scoring.h"
#include "report/statistics.h"
#include "report/trace.h"
#include "platform/error_numbers.h"

namespace tarvino {

namespace {

class BufferRun {
 public:
  BufferRun(Context& ctx, RuleSet& rules)
      : ctx_(ctx),
        s_(ctx.settings),
        rules_(rules),
        workPath_(s_.bufferDir + "TARVINO$.TMP"),
        backupPath_(s_.bufferDir + "TARVINO$.BAK"),
        out_(ctx, [this] { abortWrite(); }) {}

  void run() {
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
      trace_->open();
    }
    scoreAllMails();
    ctx_.say("\r" + std::to_string(stats_.mailCount) + " Mail(s) bewertet ... ");
    if (s_.debugMode) showHeapUsage(ctx_);
    if (trace_) {
      trace_->close();
      std::string target = stats_.mailCount != 0 ? workPath_ : autoexecReportPath(ctx_);
      writeReport(ctx_, {}, std::string(kTraceWorkFile), target,
                  [this] { ctx_.sys.removeFile(workPath_); });
      trace_.reset();
    }
    secondPass();
    if (s_.histogramInReport && s_.reportEnabled)
      for (const MailItem& item : mails_) stats_.scores.push_back(item.score);
    finishStats(ctx_, stats_, rules_, workPath_, [this] { ctx_.sys.removeFile(workPath_); });
    replaceBuffer();
  }

  // The steps of the first pass up to the order of the new buffer; the reader stays open.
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
    result.mails = std::move(mails_);
    reader_->close();
    return result;
  }

 private:
  // Frames, scores and orders: through the mapping (in parallel when the build has threads
  // and no trace is written), else line by line through reads.
  void scoreAllMails() {
    if (reader_->mapWhole()) {
      mappedFirstPass();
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
    out_.abandon();
    if (ctx_.sys.fileExists(workPath_)) ctx_.sys.removeFile(workPath_);
    reader_->close();
    if (trace_) trace_->abandon();
    runTimeError(ctx_, kErrDiskRead, site);
  }

  [[noreturn]] void abortRun(texit code, std::string_view message) {
    if (!reader_->unchanged()) failRead();
    reader_->close();
    if (trace_) trace_->abandon();
    fatalExit(ctx_, code, message);
  }

  [[noreturn]] void abortWrite(std::source_location site = std::source_location::current()) {
    out_.abandon();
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

  void firstPass() {
    MailHeader header;
    Scorer scorer(rules_.scoreGroups);
    std::string line, name, value;
    const int64_t size = reader_->size();
    while (reader_->position() < size) {
      const int64_t mailStart = reader_->position();
      int64_t bodyLength = 0;
      size_t lines = 0;
      std::string subject, date, sender;
      while (reader_->readLine(&line) && !line.empty()) {
        std::string_view seen(line.data(), std::min(line.size(), kHeaderLineMax));
        if (!splitHeaderLine(seen, &name, &value))
          abortRun(texbuffer, "\r\n" + brokenBufferMessage(ctx_));
        std::string_view key = std::string_view(name).substr(0, kShortTextMax);
        if (key == "LEN") {
          bodyLength = decimalOrZero(value);
          if (bodyLength < 0)
            abortRun(texbuffer, "\r\n" + brokenBufferMessage(ctx_));
        } else if (key == "EDA") {
          date = value.substr(0, 14);
        } else if (key == "BET") {
          subject = shortText(value);
        } else if (key == "ABS") {
          sender = shortText(value);
        }
        if (!memoryFor(ctx_, static_cast<int64_t>(name.size() + value.size()) + 14))
          abortRun(texmemory, outOfMemoryMessage(ctx_));
        // Without a trace, only the lines that can change a score are kept.
        if (!trace_ && !scorer.wants(name)) continue;
        if (lines == header.size()) header.emplace_back();
        HeaderLine& h = header[lines++];
        h.name.swap(name);
        h.value = value;
        h.folded.swap(value);
        for (char& c : h.folded)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
      const HeaderLines mailHeader(header.data(), lines);
      const int64_t bodyStart = reader_->position();

      MailItem item;
      item.offset = mailStart;
      item.headerLength = static_cast<uint32_t>(bodyStart - mailStart);
      item.bodyLength = std::min(bodyLength, size - bodyStart);
      item.cutBody = item.bodyLength < bodyLength;
      item.sortText = buildSortKey(s_.sortKey, subject, date, sender);

      ++stats_.mailCount;
      if (stats_.mailCount % 16 == 0)
        ctx_.put("\rBewerte " + std::to_string(stats_.mailCount) + ". Mail ... ");
      if (trace_) trace_->beginMail(stats_.mailCount, mailHeader);
      item.score = scorer.score(mailHeader, trace_ ? &*trace_ : nullptr);
      if (trace_) trace_->endMail(item.score);
      if (!memoryFor(ctx_, 16))
        abortRun(texmemory, "\r\n" + outOfMemoryMessage(ctx_));
      mails_.push_back(std::move(item));
      reader_->seek(bodyStart + mails_.back().bodyLength);
    }
  }

  // One header line of the mapped buffer from `pos`, ended as readLine ends it; returns the
  // position after its line end.
  static size_t nextLine(std::string_view data, size_t pos, size_t end, std::string_view* line) {
    // The first CR or LF, searched a few kilobytes at a time.
    size_t stop = pos;
    while (stop < end) {
      size_t chunk = std::min<size_t>(end - stop, 4096);
      const char* p = data.data() + stop;
      const void* cr = std::memchr(p, '\r', chunk);
      size_t limit = cr ? static_cast<size_t>(static_cast<const char*>(cr) - p) : chunk;
      const void* lf = std::memchr(p, '\n', limit);
      if (lf) {
        stop += static_cast<size_t>(static_cast<const char*>(lf) - p);
        break;
      }
      stop += limit;
      if (cr) break;
    }
    *line = data.substr(pos, stop - pos);
    if (stop < end && data[stop++] == '\r' && stop < end && data[stop] == '\n') ++stop;
    return stop;
  }

  // The header name of `line` (before `colon`) is `upper` after a-z were turned into A-Z.
  static bool nameIs(std::string_view line, size_t colon, std::string_view upper) {
    if (colon != upper.size()) return false;
    for (size_t i = 0; i < colon; ++i) {
      char c = line[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c != upper[i]) return false;
    }
    return true;
  }

  // Framing of the mail at `pos`: its header lines are checked and counted against memory,
  // the LEN taken; scoring follows later. Returns the position of the next mail.
  size_t frameMail(std::string_view data, size_t pos, MailItem& item) {
    const size_t size = data.size();
    const size_t mailStart = pos;
    int64_t bodyLength = 0;
    while (pos < size) {
      std::string_view line;
      pos = nextLine(data, pos, size, &line);
      if (line.empty()) break;
      std::string_view seen = line.substr(0, kHeaderLineMax);
      size_t colon = seen.find(':');
      if (colon == std::string_view::npos)
        abortRun(texbuffer, "\r\n" + brokenBufferMessage(ctx_));
      size_t begin = colon + 1, end = seen.size();
      while (begin < end && (seen[begin] == ' ' || seen[begin] == '\t')) ++begin;
      while (end > begin && (seen[end - 1] == ' ' || seen[end - 1] == '\t')) --end;
      if (nameIs(seen, colon, "LEN")) {
        bodyLength = decimalOrZero(seen.substr(begin, end - begin));
        if (bodyLength < 0)
          abortRun(texbuffer, "\r\n" + brokenBufferMessage(ctx_));
      }
      if (!memoryFor(ctx_, static_cast<int64_t>(colon + (end - begin)) + 14))
        abortRun(texmemory, outOfMemoryMessage(ctx_));
    }
    item.offset = static_cast<int64_t>(mailStart);
    item.headerLength = static_cast<uint32_t>(pos - mailStart);
    item.bodyLength = std::min<int64_t>(bodyLength, static_cast<int64_t>(size - pos));
    item.cutBody = item.bodyLength < bodyLength;
    ++stats_.mailCount;
    if (stats_.mailCount % 16 == 0)
      ctx_.put("\rBewerte " + std::to_string(stats_.mailCount) + ". Mail ... ");
    return pos + static_cast<size_t>(item.bodyLength);
  }

  // What one scoring thread keeps from mail to mail.
  struct ScoreWork {
    explicit ScoreWork(std::vector<ScoreGroup>& groups, bool countInPlace)
        : scorer(groups, countInPlace) {}
    Scorer scorer;
    MailHeader header;
    std::string name, value;
  };

  // Reads the framed mail's header again from the mapping, builds its sort text and scores
  // it (with the trace, when one is written).
  void scoreMail(ScoreWork& w, MailItem& item, std::string_view data, TraceReport* trace) {
    size_t pos = static_cast<size_t>(item.offset);
    const size_t end = pos + item.headerLength;
    size_t lines = 0;
    std::string subject, date, sender;
    while (pos < end) {
      std::string_view line;
      pos = nextLine(data, pos, end, &line);
      if (line.empty()) break;
      splitHeaderLine(line.substr(0, kHeaderLineMax), &w.name, &w.value);
      std::string_view key = std::string_view(w.name).substr(0, kShortTextMax);
      if (key == "EDA") {
        date = w.value.substr(0, 14);
      } else if (key == "BET") {
        subject = shortText(w.value);
      } else if (key == "ABS") {
        sender = shortText(w.value);
      }
      if (!trace && !w.scorer.wants(w.name)) continue;
      if (lines == w.header.size()) w.header.emplace_back();
      HeaderLine& h = w.header[lines++];
      h.name.swap(w.name);
      h.value = w.value;
      h.folded.swap(w.value);
      for (char& c : h.folded)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    const HeaderLines mailHeader(w.header.data(), lines);
    item.sortText = buildSortKey(s_.sortKey, subject, date, sender);
    if (trace) trace->beginMail(stats_.mailCount, mailHeader);
    item.score = w.scorer.score(mailHeader, trace);
    if (trace) trace->endMail(item.score);
  }

  void mappedFirstPass() {
    const std::string_view data = reader_->mapped();
    size_t pos = 0;
    if (trace_) {
      // The trace follows the mails in order, as they are framed.
      ScoreWork work(rules_.scoreGroups, true);
      while (pos < data.size()) {
        MailItem item;
        pos = frameMail(data, pos, item);
        scoreMail(work, item, data, &*trace_);
        if (!memoryFor(ctx_, 16))
          abortRun(texmemory, "\r\n" + outOfMemoryMessage(ctx_));
        mails_.push_back(std::move(item));
      }
      return;
    }
    while (pos < data.size()) {
      MailItem item;
      pos = frameMail(data, pos, item);
      if (!memoryFor(ctx_, 16))
        abortRun(texmemory, "\r\n" + outOfMemoryMessage(ctx_));
      mails_.push_back(std::move(item));
    }
    // Every mail is scored on its own; the threads take blocks of mails and keep their hits
    // apart until the end, so the result does not depend on the number of threads.
    constexpr size_t kMailsPerTask = 256;
    const size_t tasks = (mails_.size() + kMailsPerTask - 1) / kMailsPerTask;
    const unsigned threads =
        static_cast<unsigned>(std::min<size_t>(threadCount(), std::max<size_t>(tasks, 1)));
    std::vector<std::unique_ptr<ScoreWork>> work;
    for (unsigned t = 0; t < threads; ++t)
      work.push_back(std::make_unique<ScoreWork>(rules_.scoreGroups, false));
    std::atomic<size_t> next{0};
    auto task = [&](unsigned t) {
      for (size_t b = next++; b < tasks; b = next++) {
        size_t last = std::min(mails_.size(), (b + 1) * kMailsPerTask);
        for (size_t i = b * kMailsPerTask; i < last; ++i)
          scoreMail(*work[t], mails_[i], data, nullptr);
      }
    };
    if (threads > 1) {
      ctx_.sys.runParallel(threads, task);
    } else {
      task(0);
    }
    for (auto& w : work) w->scorer.addHits();
  }

  void warnTruncated(const std::string& text) {
    ctx_.say("\r\nUuups, Headerzeile abgebissen: " + text);
    writeLogLine(ctx_, "Header abgebissen: " + text);
  }

  void writeMail(const MailItem& item, const MailActions& actions) {
    // The whole mail from the mapping; otherwise one read for the header and as much of the
    // body as fits the block.
    int64_t whole = static_cast<int64_t>(item.headerLength) + item.bodyLength;
    std::string_view block = reader_->mapped();
    if (!block.empty()) {
      block = block.substr(static_cast<size_t>(item.offset), static_cast<size_t>(whole));
    } else {
      size_t first = std::max<size_t>(item.headerLength,
                                      static_cast<size_t>(std::min<int64_t>(whole, kBufferBlock)));
      mail_.resize(first);
      size_t got = first ? reader_->readAt(item.offset, mail_.data(), first) : 0;
      mail_.resize(got);
      block = mail_;
    }
    const size_t got = block.size();
    const size_t headerEnd = std::min<size_t>(item.headerLength, got);
    if (actions.move) out_.writeLine("EMP: " + actions.moveTarget);
    int flags = actions.flags;
    // Bytes of the mapping go out as they are, without a copy of their own.
    const bool mapped = block.data() != mail_.data();
    std::string name, value;
    size_t pos = 0;
    while (pos < headerEnd) {
      // The same line ends as the first pass: CR LF, LF or a lone CR.
      std::string_view line;
      const size_t next = nextLine(block, pos, headerEnd, &line);
      const bool crlf = next == pos + line.size() + 2;
      pos = next;
      if (line.empty()) break;
      std::string_view seen = line.substr(0, kHeaderLineMax);
      // Only LEN, EMP and X-XP_F lines change; others need their name only when cut.
      size_t colon = seen.find(':');
      bool special = nameIs(seen, colon, "LEN") || nameIs(seen, colon, "EMP") ||
                     nameIs(seen, colon, "X-XP_F");
      if (line.size() > kHeaderLineMax || special) {
        splitHeaderLine(seen, &name, &value);
        std::string key = shortText(name);
        if (line.size() > kHeaderLineMax) warnTruncated(key + ": ");
        if (key == "LEN") {
          if (item.cutBody) {
            ctx_.say("\r\nWarnung: Mail bei Byte " + std::to_string(item.offset) + " endet nach " +
                     std::to_string(item.bodyLength) + " statt " + value +
                     " Bytes, LEN korrigiert.");
            writeLogLine(ctx_, "Mail bei Byte " + std::to_string(item.offset) + " endet nach " +
                                   std::to_string(item.bodyLength) + " statt " + value +
                                   " Bytes, LEN korrigiert");
            out_.writeLine("LEN: " + std::to_string(item.bodyLength));
            continue;
          }
        } else if (key == "EMP" && actions.move) {
          out_.write("DISKUSSION-IN");
          out_.writeLine(line.substr(line.find(':')));
          continue;
        } else if (key == "X-XP_F") {
          out_.writeLine("X-XP_F: " + std::to_string(decimalOrZero(value) | flags));
          flags = 0;
          continue;
        }
      }
      if (mapped && crlf) {
        out_.writeRef(std::string_view(line.data(), line.size() + 2));
      } else {
        out_.writeLine(line);
      }
    }
    if (flags != 0) out_.writeLine("X-XP_F: " + std::to_string(flags));
    if (s_.insertScoreHeader) out_.writeLine("X-Tarvino: " + longToText(item.score, 1));
    out_.writeLine("");
    ++stats_.mailCount;
    if (stats_.mailCount % 16 == 0)
      ctx_.put("\rSchreibe " + std::to_string(stats_.mailCount) + ". Mail ... ");
    int64_t left = item.bodyLength;
    size_t inBlock =
        static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(got - headerEnd)));
    if (mapped) {
      out_.writeRef(std::string_view(block.data() + headerEnd, inBlock));
    } else {
      out_.write(std::string_view(block.data() + headerEnd, inBlock));
    }
    left -= static_cast<int64_t>(inBlock);
    int64_t at = item.offset + item.headerLength + static_cast<int64_t>(inBlock);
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
    stats_.mailCount = 0;
    stats_.counts = ActionCounts();
    out_.open(workPath_, ctx_.sys.fileExists(workPath_) ? WriteMode::append : WriteMode::create);
    if (reader_->mapped().empty()) body_.reset(new char[kBufferBlock]);
    for (uint32_t index : writeOrder()) {
      const MailItem& item = mails_[index];
      MailActions actions = decideActions(rules_.actionRules, item.score);
      countActions(actions, stats_.counts);
      if (actions.kill) continue;
      writeMail(item, actions);
    }
    ctx_.say("\r" + std::to_string(stats_.mailCount) + " Mail(s) geschrieben ... ");
    if (!reader_->unchanged()) failRead();
    out_.finish(false);
    reader_->close();
    body_.reset();
  }

  std::vector<uint32_t> writeOrder() const {
    return mailOrder(
        static_cast<uint32_t>(mails_.size()),
        [this](uint32_t i) { return SortItem{mails_[i].score, &mails_[i].sortText}; },
        s_.sortKey, threadCount(),
        [this](unsigned n, const std::function<void(unsigned)>& task) {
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
    } else if (threadCount() > 1) {
      FileResult removed;
      sync.finish(true, [&] { removed = sys.removeFile(backupPath_); });
      checkIo(ctx_, removed);
    } else {
      sync.finish(true);
      checkIo(ctx_, sys.removeFile(backupPath_));
    }
    checkIo(ctx_, sys.replaceFile(workPath_, s_.bufferName,
                                  s_.keepBufferBackup ? &backupPath_ : nullptr));
    if (s_.debugMode && !s_.reportEnabled) showHeapUsage(ctx_);
  }

  Context& ctx_;
  const Settings& s_;
  RuleSet& rules_;
  const std::string workPath_, backupPath_;
  OutputFile out_;
  std::optional<BufferReader> reader_;
  std::optional<TraceReport> trace_;
  RunStats stats_;
  std::deque<MailItem> mails_;
  std::string mail_;
  std::unique_ptr<char[]> body_;
};

}  // namespace

void scoreBuffer(Context& ctx, RuleSet& rules) { BufferRun(ctx, rules).run(); }

ScoredBuffer scoreMails(Context& ctx, RuleSet& rules) {
  return BufferRun(ctx, rules).firstPassOnly();
}

}  // namespace tarvino
