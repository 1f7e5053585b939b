// The first pass mail by mail: the reference for what the mails of a buffer are, and the way
// of a run with a trace, without threads or without a mapping. Each header is read, framed
// (its memory asked for as the classic header list would take it), marked, scored and given
// its sort text before the next one is read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "engine/buffer_reader.h"
#include "engine/header_reader.h"
#include "engine/scoring.h"
#include "modes/mail_table.h"
#include "modes/run_plan.h"
#include "report/statistics.h"
#include "report/trace.h"

namespace tarvino {

// What one scoring thread keeps from mail to mail.
struct ScoreWork {
  explicit ScoreWork(Scorer scorer) : scorer(std::move(scorer)) {}
  Scorer scorer;
  HeaderCollector collector;
  std::string scratch;
};

// Marks a framed mail (its header lines with positions in `bytes`, which hold the buffer from
// file position `bytesAt` on) and scores it into its chunk: its marks, its score and its sort
// text. With `trace`, every line is kept for the trace and the mail is traced as number
// `number`. Runs on any thread; it touches nothing but `work`, `chunk` and `mail`.
void scoreMail(const Context& ctx, const RunPlan& plan, ScoreWork& work, std::string_view bytes,
               int64_t bytesAt, std::span<const HeaderLineAt> lines, Chunk& chunk, Mail& mail,
               TraceReport* trace, int64_t number);

// One more mail of the first pass: counted in stats.scored and shown every 16 mails.
void countScored(const Context& ctx, RunStats& stats);

// The first pass mail by mail from file position `from` on, into `table`. A negative LEN, a
// broken header or too little memory for a mail ends the run there, as a read error where
// the buffer changed under the run.
void onePass(Context& ctx, const RunPlan& plan, BufferReader& reader, int64_t from,
             ScoreWork& work, TraceReport* trace, MailTable& table, RunStats& stats);

}  // namespace tarvino
