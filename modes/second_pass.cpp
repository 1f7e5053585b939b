#include "modes/second_pass.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/fatal.h"
#include "base/log.h"
#include "engine/actions.h"
#include "engine/header_rewrite.h"
#include "modes/block_ring.h"
#include "modes/mail_writing.h"
#include "platform/error_numbers.h"

namespace tarvino {

namespace {

// The run's own thread's writer of the new buffer.
class Writer {
 public:
  Writer(Context& ctx, const RunPlan& plan, BufferReader& reader,
         const std::vector<ActionRule>& rules, Trash* trash, OutputFile& out, RunStats& stats)
      : ctx_(ctx),
        plan_(plan),
        reader_(reader),
        mapped_(reader.mapped()),
        actions_(rules),
        trash_(trash),
        out_(out),
        stats_(stats) {
    if (mapped_.empty()) body_ = std::make_unique<char[]>(kReadWindow);
  }

  // Mails `first` to `last` of the new order, in turn; those that `block` holds (if given) are
  // put together already.
  void writeMails(const Outgoing* mails, size_t first, size_t last, const Block* block) {
    // The headers and marks of the mails, scattered over memory, are fetched a few mails
    // ahead.
    const char* const data = block ? nullptr : mapped_.data();
    constexpr size_t kAhead = 8;
    size_t hole = 0, piece = 0;
    for (size_t k = first; k < last; ++k) {
      if (data && k + kAhead < last) {
        __builtin_prefetch(data + mails[k + kAhead].mail.offset);
        __builtin_prefetch(mails[k + kAhead].marks);
      }
      const Mail& mail = mails[k].mail;
      // An earlier run's report has no actions.
      const bool report = (mail.flags & kReport) != 0;
      const MailActions& actions = report ? none_ : actions_.decide(mail.score);
      if (!report) countActions(actions, stats_.counts);
      if (actions.kill) {
        if (trash_) writeAsItStands(trash_->out(), mail);
        continue;
      }
      if (block) {
        if (hole == block->holes.size() || block->holes[hole].mail != k) {
          countWritten();
          continue;
        }
        block->emit(out_, piece, block->holes[hole++].pieces);
      }
      if (report) {
        writeAsItStands(out_, mail);
        countWritten();
      } else if (mail.flags & kPlain) {
        notes_.notes.clear();
        writePlainMail(out_, mapped_, mail, mails[k].marks, actions, scoreLines(), &notes_);
        if (!notes_.notes.empty()) reportNotes(mail);
        countWritten();
      } else {
        writeMail(mail, actions);
      }
    }
    if (block) block->emit(out_, piece, block->pieces());
  }

 private:
  ScoreLines* scoreLines() { return plan_.scoreLine ? &scoreLines_ : nullptr; }

  void countWritten() {
    ++stats_.written;
    if (stats_.written % 16 == 0) showMailCount(ctx_, "\rSchreibe ", stats_.written);
  }

  // What the rewrite of a mail's header met, on the screen and in the log.
  void reportNotes(const Mail& mail) {
    for (const RewriteNotes::Note& note : notes_.notes) {
      if (!note.replacedLength) {
        ctx_.say("\r\nUuups, Headerzeile abgebissen: " + note.text);
        writeLogLine(ctx_, "Header abgebissen: " + note.text);
        continue;
      }
      const std::string what = "Mail bei Byte " + std::to_string(mail.offset) + " endet nach " +
                               std::to_string(mail.bodyLength()) + " statt " + note.text +
                               " Bytes, LEN korrigiert";
      ctx_.say("\r\nWarnung: " + what + ".");
      writeLogLine(ctx_, what);
    }
  }

  // The bytes of a mail from its first byte: the whole mail from the mapping; otherwise one
  // read for the header and as much of the body as fits the read window.
  std::string_view mailBytes(const Mail& mail) {
    const int64_t whole = static_cast<int64_t>(mail.headerLength) + mail.bodyLength();
    if (!mapped_.empty())
      return mapped_.substr(static_cast<size_t>(mail.offset), static_cast<size_t>(whole));
    const size_t first = std::max<size_t>(
        mail.headerLength, static_cast<size_t>(std::min<int64_t>(whole, kReadWindow)));
    copy_.resize(first);
    copy_.resize(first ? reader_.readAt(mail.offset, copy_.data(), first) : 0);
    return copy_;
  }

  // Any mail but a plain one, line by line.
  void writeMail(const Mail& mail, const MailActions& actions) {
    const std::string_view bytes = mailBytes(mail);
    const size_t headerEnd = std::min<size_t>(mail.headerLength, bytes.size());
    const std::string_view header = bytes.substr(0, headerEnd);
    ScannedLines lines(header);
    const HeaderChanges changes = changesFor(mail, actions, scoreLines());
    notes_.notes.clear();
    // Bytes of the mapping go out as they are, without a copy of their own.
    if (!mapped_.empty()) {
      rewriteHeader(out_, header, lines, changes, &notes_);
    } else {
      CopyingSink<OutputFile> copying{out_};
      rewriteHeader(copying, header, lines, changes, &notes_);
    }
    reportNotes(mail);
    countWritten();
    out_.writeLine("");
    int64_t left = mail.bodyLength();
    const size_t inView =
        static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(bytes.size() - headerEnd)));
    if (!mapped_.empty()) {
      out_.writeRef(bytes.substr(headerEnd, inView));
    } else {
      out_.write(bytes.substr(headerEnd, inView));
    }
    left -= static_cast<int64_t>(inView);
    int64_t at = mail.offset + mail.headerLength + static_cast<int64_t>(inView);
    while (left > 0) {
      const size_t part = static_cast<size_t>(std::min<int64_t>(left, kReadWindow));
      const size_t n = reader_.readAt(at, body_.get(), part);
      if (n == 0) break;
      out_.write(std::string_view(body_.get(), n));
      at += static_cast<int64_t>(n);
      left -= static_cast<int64_t>(n);
    }
  }

  // A mail as it stands in the buffer (a killed one into the Papierkorb, an earlier run's
  // report into the new buffer); only a mail that the buffer holds cut off (no line end after
  // its header, a body shorter than its LEN) gets the line ends and the LEN that keep the
  // mails after it apart.
  void writeAsItStands(OutputFile& out, const Mail& mail) {
    const size_t whole = static_cast<size_t>(mail.headerLength + mail.bodyLength());
    std::string_view bytes;
    std::string copy;
    if (!mapped_.empty()) {
      bytes = mapped_.substr(static_cast<size_t>(mail.offset), whole);
    } else {
      copy.resize(whole);
      copy.resize(whole ? reader_.readAt(mail.offset, copy.data(), whole) : 0);
      bytes = copy;
    }
    const std::string_view header = bytes.substr(0, std::min<size_t>(mail.headerLength, bytes.size()));
    const std::string_view body = bytes.substr(header.size());
    const bool cutBody = (mail.flags & kCutBody) != 0;
    const bool clean = !cutBody && header.size() >= 2 && header.substr(header.size() - 2) == "\r\n" &&
                       (header.size() == 2 ||
                        (header.size() >= 4 && header.substr(header.size() - 4) == "\r\n\r\n"));
    if (clean) {
      if (mapped_.empty()) {
        out.write(bytes);
      } else {
        out.writeRef(bytes);
      }
      return;
    }
    HeaderChanges changes;
    if (cutBody) changes.bodyLength = mail.bodyLength();
    ScannedLines lines(header);
    if (mapped_.empty()) {
      CopyingSink<OutputFile> copying{out};
      rewriteHeader(copying, header, lines, changes, nullptr);
    } else {
      rewriteHeader(out, header, lines, changes, nullptr);
    }
    out.writeLine("");
    out.write(body);
  }

  Context& ctx_;
  const RunPlan& plan_;
  BufferReader& reader_;
  const std::string_view mapped_;  // empty without a mapping
  ActionCache actions_;
  const MailActions none_;  // of an earlier run's report
  Trash* const trash_;
  OutputFile& out_;
  RunStats& stats_;
  ScoreLines scoreLines_;
  RewriteNotes notes_;          // of the mail being written
  std::string copy_;            // a mail read without a mapping
  std::unique_ptr<char[]> body_;  // the rest of its body, a read window at a time
};

}  // namespace

void secondPass(Context& ctx, const RunPlan& plan, BufferReader& reader, const Outgoing* mails,
                size_t count, const std::vector<ActionRule>& rules, Trash* trash,
                OutputFile& out, RunStats& stats) {
  const Settings& s = ctx.settings;
  stats.written = 0;
  stats.counts = ActionCounts();
  out.openLike(plan.workPath,
               ctx.sys.fileExists(plan.workPath) ? WriteMode::append : WriteMode::create,
               s.bufferName);
  // The new buffer is about as large as the old one; its room is taken at once, and the disk
  // starts writing it while it is written.
  out.reserve(reader.size());
  out.syncWhileWriting();
  Writer writer(ctx, plan, reader, rules, trash, out, stats);
  if (plan.writeHelpers == 0 || !memoryFor(ctx, plan.ringMemory)) {
    writer.writeMails(mails, 0, count, nullptr);
  } else if (count > 0) {
    BlockRing ring(ctx, plan, reader.mapped(), mails, count, rules, out);
    ring.start();
    while (const Block* block = ring.next()) writer.writeMails(mails, block->first, block->last, block);
    ring.finish();
  }
  ctx.say("\r" + std::to_string(stats.written) + " Mail(s) geschrieben ... ");
  if (!reader.unchanged()) runTimeError(ctx, kErrDiskRead);
  // The killed mails are safe on the disk before the buffer that held them goes.
  if (trash) trash->finish();
  out.finish(false);
  if (plan.histogram)
    for (size_t k = 0; k < count; ++k)
      if (!(mails[k].mail.flags & kReport)) stats.scores.push_back(mails[k].mail.score);
}

}  // namespace tarvino
