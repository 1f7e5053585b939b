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
    restoreTrash();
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

  // The framing of the mail at `mailStart` from its scanned header, for both ways of reading:
  // every line is checked in order (a negative LEN, then memory for the line), then a broken
  // header ends the run; LEN gives the body. Returns the position of the next mail.
  int64_t frame(const ReadHeader& h, int64_t mailStart, MailItem& item) {
    int64_t bodyLength = 0;
    for (const HeaderLineAt& line : h.scan.lines) {
      std::string_view name = lineName(h.bytes, line);
      std::string_view value = lineValue(h.bytes, line);
      if (nameIs(name, "LEN")) {
        bodyLength = decimalOrZero(value);
        if (bodyLength < 0) abortRun(texbuffer, "\r\n" + brokenBufferMessage(ctx_));
      }
      if (!memoryFor(ctx_, static_cast<int64_t>(name.size() + value.size()) + 14))
        abortRun(texmemory, outOfMemoryMessage(ctx_));
    }
    if (h.result == HeaderScan::broken) abortRun(texbuffer, "\r\n" + brokenBufferMessage(ctx_));
    const int64_t size = reader_->size();
    const int64_t bodyStart = h.bodyStart();
    item.offset = mailStart;
    item.headerLength = static_cast<uint32_t>(bodyStart - mailStart);
    item.bodyLength = std::min(bodyLength, size - bodyStart);
    item.cutBody = item.bodyLength < bodyLength;
    ++stats_.mailCount;
    if (stats_.mailCount % 16 == 0)
      ctx_.put("\rBewerte " + std::to_string(stats_.mailCount) + ". Mail ... ");
    return bodyStart + item.bodyLength;
  }

  // What one scoring thread keeps from mail to mail.
  struct ScoreWork {
    explicit ScoreWork(std::vector<ScoreGroup>& groups, bool countInPlace)
        : scorer(groups, countInPlace) {}
    Scorer scorer;
    HeaderCollector collector;
    ReadHeader header;
  };

  // Scores a framed mail from its scanned header and builds its sort text (with the trace,
  // when one is written: then every line is kept for it).
  void scoreHeader(ScoreWork& w, const ReadHeader& h, MailItem& item, TraceReport* trace) {
    HeaderLines lines = w.collector.collect(h.bytes, h.scan, trace ? nullptr : &w.scorer.names());
    item.sortText = buildSortKey(s_.sortKey, std::string(w.collector.subject),
                                 w.collector.date, w.collector.sender);
    if (trace) trace->beginMail(stats_.mailCount, lines);
    item.score = w.scorer.score(lines, trace);
    if (trace) trace->endMail(item.score);
  }

  // Mail by mail: each header is framed and scored as soon as it is read.
  void firstPass() {
    ScoreWork work(rules_.scoreGroups, true);
    int64_t pos = 0;
    while (pos < reader_->size()) {
      MailItem item;
      reader_->readHeader(pos, &work.header);
      pos = frame(work.header, pos, item);
      scoreHeader(work, work.header, item, trace_ ? &*trace_ : nullptr);
      if (!memoryFor(ctx_, 16))
        abortRun(texmemory, "\r\n" + outOfMemoryMessage(ctx_));
      mails_.push_back(std::move(item));
    }
  }

  void mappedFirstPass() {
    if (trace_) {
      // The trace follows the mails in order, as they are framed.
      firstPass();
      return;
    }
    ReadHeader header;
    int64_t pos = 0;
    while (pos < reader_->size()) {
      MailItem item;
      reader_->readHeader(pos, &header);
      pos = frame(header, pos, item);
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
      ScoreWork& w = *work[t];
      w.header.bytes = reader_->mapped();
      for (size_t b = next++; b < tasks; b = next++) {
        size_t last = std::min(mails_.size(), (b + 1) * kMailsPerTask);
        for (size_t i = b * kMailsPerTask; i < last; ++i) {
          scanHeader(w.header.bytes, static_cast<size_t>(mails_[i].offset), false,
                     &w.header.scan);
          scoreHeader(w, w.header, mails_[i], nullptr);
        }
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
        if (item.cutBody) {
          std::string value(trimmedView(seen.substr(colon + 1)));
          ctx_.say("\r\nWarnung: Mail bei Byte " + std::to_string(item.offset) + " endet nach " +
                   std::to_string(item.bodyLength) + " statt " + value +
                   " Bytes, LEN korrigiert.");
          writeLogLine(ctx_, "Mail bei Byte " + std::to_string(item.offset) + " endet nach " +
                                 std::to_string(item.bodyLength) + " statt " + value +
                                 " Bytes, LEN korrigiert");
          out_.writeLine("LEN: " + std::to_string(item.bodyLength));
          continue;
        }
      } else if (nameIs(name, "EMP") && actions.move) {
        out_.write("DISKUSSION-IN");
        out_.writeLine(line.substr(colon));
        continue;
      } else if (nameIs(name, "X-XP_F")) {
        out_.writeLine("X-XP_F: " +
                       std::to_string(decimalOrZero(trimmedView(seen.substr(colon + 1))) | flags));
        flags = 0;
        continue;
      }
      if (mapped && ending == 2) {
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
    out_.openLike(workPath_, ctx_.sys.fileExists(workPath_) ? WriteMode::append : WriteMode::create,
                  s_.bufferName);
    // The new buffer is about as large as the old one; its room is taken at once, and the
    // disk starts writing it while it is written.
    out_.reserve(reader_->size());
    out_.syncWhileWriting();
    if (reader_->mapped().empty()) body_.reset(new char[kBufferBlock]);
    for (uint32_t index : writeOrder()) {
      const MailItem& item = mails_[index];
      MailActions actions = decideActions(rules_.actionRules, item.score);
      countActions(actions, stats_.counts);
      if (actions.kill) {
        if (trash_) keepKilled(item);
        continue;
      }
      writeMail(item, actions);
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
    explicit Mails(const std::deque<MailItem>& mails) : mails_(mails) {}
    uint32_t count() const override { return static_cast<uint32_t>(mails_.size()); }
    int32_t score(uint32_t i) const override { return mails_[i].score; }
    std::string_view text(uint32_t i) const override { return mails_[i].sortText; }

   private:
    const std::deque<MailItem>& mails_;
  };

  std::vector<uint32_t> writeOrder() const {
    return mailOrder(Mails(mails_), s_.sortKey, threadCount(),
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
    if (trash_) trash_->commit();
    FileResult replaced =
        sys.replaceFile(workPath_, s_.bufferName, s_.keepBufferBackup ? &backupPath_ : nullptr);
    // A replacement that failed only in making the new name durable has taken place.
    if (!replaced.ok() && sys.fileExists(workPath_)) restoreTrash();
    if (replaced.ok() && trash_) trash_->close();
    checkIo(ctx_, replaced);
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
  void keepKilled(const MailItem& item) {
    const size_t whole = static_cast<size_t>(item.headerLength + item.bodyLength);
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
    bool clean = !item.cutBody && header.size() >= 2 &&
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
      if (item.cutBody && colon != std::string_view::npos && nameIs(line.substr(0, colon), "LEN")) {
        trash_->out().writeLine("LEN: " + std::to_string(item.bodyLength));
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
    std::unique_ptr<File> file;
    checkIo(ctx_, ctx_.sys.openWriteLike(workPath_, WriteMode::create, s_.bufferName, &file));
    checkIo(ctx_, file->close());
  }

  Context& ctx_;
  const Settings& s_;
  RuleSet& rules_;
  const std::string workPath_, backupPath_;
  OutputFile out_;
  std::optional<BufferReader> reader_;
  std::optional<TraceReport> trace_;
  std::unique_ptr<FileLock> bufferLock_, directoryLock_;
  std::optional<Trash> trash_;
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
