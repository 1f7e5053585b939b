// The buffer run as a script over its stages:
//
//   plan     run_plan       threads, files, how the buffer is read and written
//   claim    buffer_claim   the buffer is no file of the run's, no other run works on it
//   first    first_pass     every mail framed, marked, scored, given its sort text: the mail
//            segmented_pass  table (one pass, or segments on all threads and the one pass
//                           from where they stop)
//   trace    (here)         the trace report as the new buffer's first mail
//   order    mail_table     the new buffer's order, the mails taken into it
//   second   second_pass    the new buffer written into the work file (block_ring: helpers)
//   stats    statistics     screen, log, status report
//   replace  replacement    the work file durable and in the buffer's place
//
// Each stage registers in ctx.stop the undo of what it starts, so that an early end anywhere
// (fatalExit, runTimeError) leaves the buffer, its backup and the Papierkorb as they were.
#include "modes/buffer_run.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "base/report_mail.h"
#include "base/text_file.h"
#include "engine/buffer_reader.h"
#include "engine/scoring.h"
#include "modes/buffer_claim.h"
#include "modes/first_pass.h"
#include "modes/mail_table.h"
#include "modes/replacement.h"
#include "modes/run_plan.h"
#include "modes/second_pass.h"
#include "modes/segmented_pass.h"
#include "modes/trash.h"
#include "platform/error_numbers.h"
#include "report/statistics.h"
#include "report/trace.h"

namespace tarvino {

namespace {

ParallelRun onThreads(const Context& ctx) {
  return [&ctx](unsigned n, const std::function<void(unsigned)>& task) {
    ctx.sys.runParallel(n, task);
  };
}

// The buffer, open read-only; closed when the run ends early, after every thread that reads
// it (those register later, so they are stopped first).
struct OpenBuffer {
  OpenBuffer(Context& ctx) : reader(ctx, ctx.settings.bufferName) {
    open = ctx.stop.add([this] { reader.close(); });
  }
  void close() {
    reader.close();
    open.drop();
  }
  BufferReader reader;
  RunStop::Step open;
};

// The work file TARVINO$.TMP: once it is the run's, a break or an early end removes it.
struct WorkFile {
  WorkFile(Context& ctx, const RunPlan& plan) : ctx(ctx), plan(plan), out(ctx) {}
  void own() {
    if (owned) return;
    owned = true;
    ctx.workFiles.add(plan.workPath);
    step = ctx.stop.add([this] {
      out.abandon();
      ctx.sys.removeFile(plan.workPath);
    });
  }
  // Created empty, with the buffer's permissions (for the trace report, which goes first).
  void create() {
    own();
    std::unique_ptr<File> file;
    checkIo(ctx, ctx.sys.openWriteLike(plan.workPath, WriteMode::create,
                                       ctx.settings.bufferName, &file));
    checkIo(ctx, file->close());
  }
  Context& ctx;
  const RunPlan& plan;
  OutputFile out;
  RunStop::Step step;
  bool owned = false;
};

// What the first pass leaves: the mail table, and the room of long headers that goes with it.
struct FirstPass {
  MailTable table;
  std::vector<HeaderLineRoom> longLines;
};

// The first pass: in segments on all threads where the plan says so, then in one pass from
// where they stopped (everywhere else: from the start).
FirstPass firstPass(Context& ctx, const RunPlan& plan, BufferReader& reader, RuleSet& rules,
                    TraceReport* trace, RunStats& stats) {
  FirstPass pass;
  Scorer model(rules.scoreGroups);
  int64_t from = 0;
  if (plan.segmented) {
    SegmentedPass segments = segmentedPass(ctx, plan, reader, model, pass.table, stats);
    from = segments.resumeAt;
    pass.longLines = std::move(segments.longLines);
  }
  if (from >= 0) {
    ScoreWork work(ctx, Scorer(model, nullptr));
    onePass(ctx, plan, reader, from, work, trace, pass.table, stats);
  }
  if (!reader.unchanged()) runTimeError(ctx, kErrDiskRead);
  pass.table.index();
  ctx.say("\r" + std::to_string(stats.scored) + " Mail(s) bewertet ... ");
  return pass;
}

// A buffer scored again before XP imported it: its mails are scored once (their X-Tarvino
// line replaced, no second DISKUSSION-IN) and the reports of the earlier run stay as they are.
void tellScoredBefore(const Context& ctx, const RunPlan& plan, const MailTable& table) {
  std::vector<std::string> texts;
  if (const uint32_t scored = table.scoredBefore())
    texts.push_back(std::to_string(scored) + " Mail(s) schon von Tarvino bewertet: ihre " +
                    (plan.scoreLine ? "X-Tarvino-Zeile wird ersetzt."
                                    : "X-Tarvino-Zeile bleibt, wie sie ist."));
  if (const uint32_t reports = table.reports())
    texts.push_back(std::to_string(reports) +
                    " Report-Mail(s) eines früheren Laufs bleiben, wie sie sind, am Ende des Puffers."_cp);
  for (const std::string& text : texts) {
    ctx.say("\r\n" + text);
    writeLogLine(ctx, text);
  }
}

// The leftovers of an interrupted run must never end up in the new buffer.
void removeLeftovers(Context& ctx, const RunPlan& plan) {
  if (ctx.sys.fileExists(plan.workPath)) checkIo(ctx, ctx.sys.removeFile(plan.workPath));
  if (ctx.sys.fileExists(std::string(kTraceWorkFile)))
    checkIo(ctx, ctx.sys.removeFile(std::string(kTraceWorkFile)));
}

}  // namespace

void scoreBuffer(Context& ctx, RuleSet& rules) {
  const Settings& s = ctx.settings;
  RunPlan plan = planRun(ctx);
  const BufferClaim claim = claimBuffer(ctx, plan);
  std::optional<Trash> trash;
  RunStop::Step trashStep;
  if (plan.trash) {
    trash.emplace(ctx);
    trashStep = ctx.stop.add([&trash] { trash->restore(); });
    trash->open(s.bufferName, s.bufferDir);
  }
  requireMemory(ctx, 4100);
  removeLeftovers(ctx, plan);
  ctx.inform("Score Puffer ...");
  RunStats stats;
  startStats(ctx, stats);
  requireMemory(ctx, 2048);
  OpenBuffer buffer(ctx);
  stats.bufferSize = buffer.reader.size();

  // The trace work file; one cut short goes, a finished one is being delivered.
  std::optional<TraceReport> trace;
  RunStop::Step tracing;
  if (plan.trace) {
    trace.emplace(ctx);
    tracing = ctx.stop.add([&] {
      const bool partial = trace->isOpen();
      trace->abandon();
      if (partial) ctx.sys.removeFile(std::string(kTraceWorkFile));
    });
    ctx.workFiles.add(std::string(kTraceWorkFile));
    trace->open();
  }

  planReading(plan, buffer.reader);
  FirstPass first = firstPass(ctx, plan, buffer.reader, rules, trace ? &*trace : nullptr, stats);
  tellScoredBefore(ctx, plan, first.table);
  if (s.debugMode) showHeapUsage(ctx);

  WorkFile work(ctx, plan);
  if (trace) {
    // The trace report is the new buffer's first mail, or goes to AUTOEXEC when no mail is left.
    trace->close();
    const std::string target = stats.scored != 0 ? plan.workPath : autoexecReportPath(ctx);
    if (target == plan.workPath) work.create();
    writeReport(ctx, {}, std::string(kTraceWorkFile), target);
    tracing.drop();
    trace.reset();
    ctx.workFiles.drop(std::string(kTraceWorkFile));
  }

  ctx.inform("Sortiere Puffer ...");
  const ParallelRun run = onThreads(ctx);
  std::unique_ptr<Outgoing[]> mails =
      first.table.inOrder(first.table.order(s.sortKey, plan.threads, run), plan.threads, run);
  work.own();
  secondPass(ctx, plan, buffer.reader, mails.get(), first.table.count(), rules.actionRules,
             trash ? &*trash : nullptr, work.out, stats);
  buffer.close();

  finishStats(ctx, stats, rules, plan.workPath);

  // The mails' records go while the disk writes the new buffer, on all threads.
  replaceBuffer(ctx, plan, trash ? &*trash : nullptr, work.step, trashStep, [&] {
    mails.reset();
    ctx.sys.runParallel(plan.threads, [&](unsigned part) {
      first.table.releasePart(part, plan.threads);
      if (part < first.longLines.size()) first.longLines[part] = HeaderLineRoom();
    });
    first.table.clear();
    first.longLines.clear();
  });
  if (s.debugMode && !s.reportEnabled) showHeapUsage(ctx);
}

ScoredBuffer scoreMails(Context& ctx, RuleSet& rules) {
  RunPlan plan = planRun(ctx);
  plan.trace = false;  // the trial run writes no trace report
  requireMemory(ctx, 4100);
  ctx.inform("Score Puffer ...");
  RunStats stats;
  startStats(ctx, stats);
  requireMemory(ctx, 2048);
  OpenBuffer buffer(ctx);
  stats.bufferSize = buffer.reader.size();
  planReading(plan, buffer.reader);
  FirstPass first = firstPass(ctx, plan, buffer.reader, rules, nullptr, stats);
  ScoredBuffer result;
  result.order = first.table.order(ctx.settings.sortKey, plan.threads, onThreads(ctx));
  for (size_t c = 0; c < first.table.chunkCount(); ++c)
    for (const Mail& mail : first.table.chunk(c).mails) result.mails.push_back({mail.offset, mail.score});
  buffer.close();
  return result;
}

}  // namespace tarvino
