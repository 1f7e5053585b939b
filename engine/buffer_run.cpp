/*
 * Rewrites a mail buffer in score order: mails are scored, sorted, marked, moved or dropped, and
 * the result takes the old buffer's place. firstPass keeps only position, lengths, sort key and
 * score of each mail; secondPass goes back to the old buffer for the text and writes it to a work
 * file in the new order. replaceBuffer then swaps the files, and up to that step the code here
 * only reads the old buffer. The steps depend on each other's results, so run's order is fixed.
 */
#include "engine/buffer_run.h"

#include <deque>
#include <optional>

#include "base/fatal.h"
#include "base/text.h"
#include "base/text_file.h"
#include "engine/actions.h"
#include "engine/buffer_reader.h"
#include "engine/ordering.h"
#include "engine/scoring.h"
#include "report/log.h"
#include "report/report_mail.h"
#include "report/statistics.h"
#include "report/trace.h"

namespace tarvino {

namespace {

// The state of one run, used once. The settings reference is declared before the paths that are
// built from it. The output file holds a callback on this object, so the object must stay where it
// is while the run lasts.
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
    firstPass();
    ctx_.say("\r" + std::to_string(stats_.mailCount) + " Mail(s) bewertet ... ");
    if (s_.debugMode) showHeapUsage(ctx_);
    // The trace goes out between the passes, when all scores are known. With at least one mail its
    // report is put into the work file first, and secondPass appends the mails behind it; with
    // none it goes to the path from autoexecReportPath.
    if (trace_) {
      trace_->close();
      std::string target = stats_.mailCount != 0 ? workPath_ : autoexecReportPath(ctx_);
      writeReport(ctx_, {}, std::string(kTraceWorkFile), target,
                  [this] { ctx_.sys.removeFile(workPath_); });
      trace_.reset();
    }
    secondPass();
    // Comes after secondPass, which fills the counters and finishes the work file that the
    // statistics are given.
    finishStats(ctx_, stats_, rules_, workPath_, [this] { ctx_.sys.removeFile(workPath_); });
    replaceBuffer();
  }

 private:
  // Called from firstPass, where the reader is open and this run has not yet begun its work file,
  // so none is removed here.
  [[noreturn]] void abortRun(int code, std::string_view message) {
    reader_->close();
    if (trace_) trace_->abandon();
    fatalExit(ctx_, code, message);
  }

  // Reached through the callbacks when writing fails, possibly before the reader or the trace
  // exists, hence the checks. The output is abandoned before its file is removed, and fatalExit
  // comes last because it does not return.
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
    fatalExit(ctx_, 16, "\r\nPlatte voll bei " + errorLocation(ctx_, site) + ".");
  }

  // Goes through the buffer mail by mail: the header is read up to its empty line, LEN gives the
  // length of the body, and the body is skipped unread.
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
          abortRun(13,
                   "\r\nFehler bei " + errorLocation(ctx_) + ": kein Puffer oder Header defekt");
        std::string_view key = std::string_view(name).substr(0, kShortTextMax);
        if (key == "LEN") {
          // The last LEN line counts, and without one the body is empty. A negative length has to
          // end the run, since the seek below would go backwards.
          bodyLength = decimalOrZero(value);
          if (bodyLength < 0)
            abortRun(13,
                     "\r\nFehler bei " + errorLocation(ctx_) + ": kein Puffer oder Header defekt");
        } else if (key == "EDA") {
          date = value.substr(0, 14);
        } else if (key == "BET") {
          subject = shortText(value);
        } else if (key == "ABS") {
          sender = shortText(value);
        }
        if (!memoryFor(ctx_, static_cast<int64_t>(name.size() + value.size()) + 14))
          abortRun(6, "Zu wenig Speicher bei " + errorLocation(ctx_) + ".");
        // Without a trace, only the lines that can change a score are kept.
        if (!trace_ && !scorer.wants(name)) continue;
        // The slots are reused from mail to mail to save allocations. After a mail with three kept
        // lines, one with two leaves an old third slot behind, so only the first `lines` entries
        // count.
        if (lines == header.size()) header.emplace_back();
        HeaderLine& h = header[lines++];
        h.name.swap(name);
        // Copied before the swap below, because the folded form is changed to upper case and the
        // original spelling is kept beside it. Only a to z are folded; umlauts keep their bytes.
        h.value = value;
        h.folded.swap(value);
        for (char& c : h.folded)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
      const HeaderLines mailHeader(header.data(), lines);
      const int64_t bodyStart = reader_->position();

      MailItem item;
      item.offset = mailStart;
      // Includes the empty line, so offset plus headerLength is the first byte of the body.
      item.headerLength = static_cast<uint32_t>(bodyStart - mailStart);
      // Cuts the body at the file's end: with size 1000, body start 900 and LEN 150, 100 bytes
      // remain and cutBody is set.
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
        abortRun(6, "\r\nZu wenig Speicher bei " + errorLocation(ctx_) + ".");
      mails_.push_back(std::move(item));
      // The cut length keeps the next position within the file, so a last mail that is too short
      // simply ends the loop.
      reader_->seek(bodyStart + mails_.back().bodyLength);
    }
  }

  void warnTruncated(const std::string& text) {
    ctx_.say("\r\nUuups, Headerzeile abgebissen: " + text);
    writeLogLine(ctx_, "Header abgebissen: " + text);
  }

  // Copies one mail into the work file. The header is taken line by line so that single fields can
  // be changed or added; the body is copied byte for byte.
  void writeMail(const MailItem& item, const MailActions& actions) {
    // One read for the header and as much of the body as fits the block.
    int64_t whole = static_cast<int64_t>(item.headerLength) + item.bodyLength;
    // A header of 500 bytes with a body of 100000 gives a first read of 65536, while a header of
    // 70000 is read whole despite the block size.
    size_t first = std::max<size_t>(item.headerLength,
                                    static_cast<size_t>(std::min<int64_t>(whole, kBufferBlock)));
    mail_.resize(first);
    size_t got = first ? reader_->readAt(item.offset, mail_.data(), first) : 0;
    mail_.resize(got);
    const size_t headerEnd = std::min<size_t>(item.headerLength, got);
    if (actions.move) out_.writeLine("EMP: " + actions.moveTarget);
    int flags = actions.flags;
    std::string name, value;
    size_t pos = 0;
    while (pos < headerEnd) {
      // The same line ends as the first pass: CR LF, LF or a lone CR.
      size_t end = pos;
      while (end < headerEnd && mail_[end] != '\r' && mail_[end] != '\n') ++end;
      std::string_view line(mail_.data() + pos, end - pos);
      pos = end;
      if (pos < headerEnd && mail_[pos++] == '\r' && pos < headerEnd && mail_[pos] == '\n') ++pos;
      if (line.empty()) break;
      std::string_view seen = line.substr(0, kHeaderLineMax);
      splitHeaderLine(seen, &name, &value);
      std::string key = shortText(name);
      if (line.size() > kHeaderLineMax) warnTruncated(key + ": ");
      if (key == "LEN") {
        // The length is corrected to the bytes that are there, so that a reader of the new buffer
        // finds the next mail where this one ends.
        if (item.cutBody) {
          ctx_.say("\r\nWarnung: Mail bei Byte " + std::to_string(item.offset) + " endet nach " +
                   std::to_string(item.bodyLength) + " statt " + value + " Bytes, LEN korrigiert.");
          writeLogLine(ctx_, "Mail bei Byte " + std::to_string(item.offset) + " endet nach " +
                                 std::to_string(item.bodyLength) + " statt " + value +
                                 " Bytes, LEN korrigiert");
          out_.writeLine("LEN: " + std::to_string(item.bodyLength));
          continue;
        }
      } else if (key == "EMP" && actions.move) {
        // The new EMP line already stands at the top. The old one keeps its value under another
        // name: "EMP: /ORG/A" becomes "DISKUSSION-IN: /ORG/A".
        out_.write("DISKUSSION-IN");
        out_.writeLine(line.substr(line.find(':')));
        continue;
      } else if (key == "X-XP_F") {
        // Adds the new bits to those already set: 1 in the mail and 4 from the rules give 5.
        // Clearing flags afterwards prevents a second X-XP_F line below.
        out_.writeLine("X-XP_F: " + std::to_string(decimalOrZero(value) | flags));
        flags = 0;
        continue;
      }
      out_.writeLine(line);
    }
    if (flags != 0) out_.writeLine("X-XP_F: " + std::to_string(flags));
    if (s_.insertScoreHeader) out_.writeLine("X-Tarvino: " + longToText(item.score, 1));
    // The copy loop stops at the original empty line without writing it, as the added fields must
    // still come before the header's end.
    out_.writeLine("");
    ++stats_.mailCount;
    if (stats_.mailCount % 16 == 0)
      ctx_.put("\rSchreibe " + std::to_string(stats_.mailCount) + ". Mail ... ");
    int64_t left = item.bodyLength;
    // The part of the body that came with the first read; the loop below fetches the rest in
    // blocks.
    size_t inBlock =
        static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(got - headerEnd)));
    out_.write(std::string_view(mail_.data() + headerEnd, inBlock));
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
    // From here on the counter means mails written, so killed ones are missing from it.
    stats_.mailCount = 0;
    stats_.counts = ActionCounts();
    // run removed any leftover, so a work file found here holds this run's trace report and must
    // be kept.
    out_.open(workPath_, ctx_.sys.fileExists(workPath_) ? WriteMode::append : WriteMode::create);
    body_.reset(new char[kBufferBlock]);
    std::vector<SortItem> keys;
    keys.reserve(mails_.size());
    // The keys point to the sort texts in mails_, which must not change until the order is made.
    for (const MailItem& item : mails_) keys.push_back({item.score, &item.sortText});
    std::vector<uint32_t> order = mailOrder(keys, s_.sortKey);
    keys = {};
    for (uint32_t index : order) {
      const MailItem& item = mails_[index];
      MailActions actions = decideActions(rules_.actionRules, item.score);
      countActions(actions, stats_.counts);
      // The kill was counted just before; leaving the mail out of the new buffer is what deletes
      // it.
      if (actions.kill) continue;
      writeMail(item, actions);
    }
    ctx_.say("\r" + std::to_string(stats_.mailCount) + " Mail(s) geschrieben ... ");
    out_.finish(false);
    // The last text has been copied, and the old buffer must be closed before the new file takes
    // over its name.
    reader_->close();
    body_.reset();
  }

  void replaceBuffer() {
    Platform& sys = ctx_.sys;
    // The status report may have been appended; make the whole new buffer durable.
    OutputFile sync(ctx_, [this] { abortWrite(); });
    sync.open(workPath_, WriteMode::append);
    sync.finish(true);
    // An earlier backup is removed even when this run keeps none.
    if (sys.fileExists(backupPath_)) checkIo(ctx_, sys.removeFile(backupPath_));
    checkIo(ctx_, sys.replaceFile(workPath_, s_.bufferName,
                                  s_.keepBufferBackup ? &backupPath_ : nullptr));
    if (s_.debugMode && !s_.reportEnabled) showHeapUsage(ctx_);
  }

  Context& ctx_;
  const Settings& s_;
  RuleSet& rules_;
  const std::string workPath_, backupPath_;
  OutputFile out_;
  // Empty until run has cleared the leftovers, which is why abortWrite asks before closing it.
  std::optional<BufferReader> reader_;
  std::optional<TraceReport> trace_;
  RunStats stats_;
  // One small entry per mail, in buffer order; mailOrder's result indexes into it, so it is not
  // sorted itself.
  std::deque<MailItem> mails_;
  // Reused for the first block of each mail, so its content lasts until the next writeMail.
  std::string mail_;
  std::unique_ptr<char[]> body_;
};

}  // namespace

void scoreBuffer(Context& ctx, RuleSet& rules) { BufferRun(ctx, rules).run(); }

}  // namespace tarvino
