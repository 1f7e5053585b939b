#include "modes/first_pass.h"

#include "base/fatal.h"
#include "base/report_mail.h"
#include "engine/framing.h"
#include "engine/header_rewrite.h"
#include "engine/ordering.h"
#include "platform/error_numbers.h"

namespace tarvino {

void scoreMail(const Context& ctx, const RunPlan& plan, ScoreWork& work, std::string_view bytes,
               int64_t bytesAt, std::span<const HeaderLineAt> lines, Chunk& chunk, Mail& mail,
               TraceReport* trace, int64_t number) {
  // The marks, and whether the second pass can write the mail from them alone: a mail of the
  // mapping whose lines all end in CR LF, none cut.
  mail.marks = static_cast<uint32_t>(chunk.marks.size());
  const HeaderMarks marks =
      appendMarks(bytes, mail.offset - bytesAt, lines, (mail.flags & kCutBody) != 0, chunk.marks);
  if (marks.plain && plan.mapped && (mail.flags & kCrLfEnd) && mail.headerLength <= kMarkOffsets)
    mail.flags |= kPlain;
  if (marks.scoreLine) {
    mail.flags |= kScoredBefore;
    ++chunk.scoredBefore;
  }
  // A header of many lines is collected in parts on more threads at once.
  HeaderLines header = work.collector.collect(bytes, lines, trace ? nullptr : &work.scorer.names(),
                                              plan.threads, work.run);
  mail.text = static_cast<uint16_t>(chunk.texts.size());
  appendSortKey(ctx.settings.sortKey, work.collector.subject, work.collector.date,
                work.collector.sender, work.scratch, chunk.texts);
  mail.textLength = static_cast<uint8_t>(chunk.texts.size() - mail.text);
  // A report of an earlier run (a buffer scored again before XP imported it) stays as it is.
  if (work.collector.sender == kReportSender) {
    mail.flags |= kReport;
    ++chunk.reports;
    mail.score = 0;
    return;
  }
  if (trace) trace->beginMail(number, header);
  mail.score = work.scorer.score(work.collector, trace);
  if (trace) trace->endMail(mail.score);
}

void countScored(const Context& ctx, RunStats& stats) {
  ++stats.scored;
  if (stats.scored % 16 == 0) showMailCount(ctx, "\rBewerte ", stats.scored);
}

namespace {

// A mail that ends the run; a read error where the buffer changed under the run.
[[noreturn]] void endRun(const Context& ctx, BufferReader& reader, texit code,
                         std::string_view message) {
  if (!reader.unchanged()) runTimeError(ctx, kErrDiskRead);
  fatalExit(ctx, code, message);
}

// The mail of `header` (read at `mailStart`) framed, with the checks in the order of the
// classic reader: a negative LEN ends the run, then the memory for the lines and for the
// mail's record is asked for (which of the two is short decides the message), then a broken
// header ends the run.
Mail admit(Context& ctx, BufferReader& reader, const ReadHeader& header, int64_t mailStart) {
  const HeaderMeasure measure = measureHeader(header.bytes, header.scan.lines);
  if (measure.negativeLength) endRun(ctx, reader, texbuffer, "\r\n" + brokenBufferMessage(ctx));
  const int64_t need = measure.memory;
  if (!memoryFor(ctx, need + 16)) {
    if (need && !memoryFor(ctx, need)) endRun(ctx, reader, texmemory, outOfMemoryMessage(ctx));
    if (header.result != HeaderScan::broken && !memoryFor(ctx, 16))
      endRun(ctx, reader, texmemory, "\r\n" + outOfMemoryMessage(ctx));
  }
  if (header.result == HeaderScan::broken)
    endRun(ctx, reader, texbuffer, "\r\n" + brokenBufferMessage(ctx));
  if (header.bodyStart() - mailStart > static_cast<int64_t>(UINT32_MAX))
    endRun(ctx, reader, texmemory, outOfMemoryMessage(ctx));
  return mailOf(frameMail(mailStart, header.bodyStart(), measure.bodyLength, reader.size(),
                          header.scan.emptyEnding));
}

}  // namespace

void onePass(Context& ctx, const RunPlan& plan, BufferReader& reader, int64_t from,
             ScoreWork& work, TraceReport* trace, MailTable& table, RunStats& stats) {
  std::unique_ptr<Chunk> chunk;
  ReadHeader header;
  for (int64_t pos = from; pos < reader.size();) {
    reader.readHeader(pos, &header);
    if (!chunk) {
      chunk = std::make_unique<Chunk>();
      chunk->mails.reserve(kChunkMails);
    }
    const Mail mail = admit(ctx, reader, header, pos);
    countScored(ctx, stats);
    chunk->mails.push_back(mail);
    scoreMail(ctx, plan, work, header.bytes, header.bytesAt, header.scan.lines, *chunk,
              chunk->mails.back(), trace, stats.scored);
    pos = mail.end;
    if (chunk->mails.size() == kChunkMails) table.add(std::move(chunk));
  }
  table.add(std::move(chunk));
}

}  // namespace tarvino
