#include "modes/trial_run.h"

#include <algorithm>
#include <map>

#include "base/fatal.h"
#include "base/log.h"
#include "base/report_mail.h"
#include "base/text.h"
#include "base/text_file.h"
#include "engine/header_walk.h"
#include "engine/scoring.h"
#include "modes/own_files.h"
#include "report/decision_list.h"
#include "report/statistics.h"
#include "report/trace.h"
#include "rules/score_file.h"

namespace tarvino {

namespace {

// Everything up to and including the last separator; empty when there is none.
std::string directoryOf(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i)
    if (path[i - 1] == '\\' || path[i - 1] == '/') return path.substr(0, i);
  return {};
}

// The work file of a decision list, in its directory.
std::string listWorkPath(const std::string& list) { return directoryOf(list) + "TARVINO$.LST"; }

// Notes the entries that the scorer reports for one mail. It keeps pointers to groups and entries,
// so the score groups must outlive the collected result.
class Collector : public ScoreObserver {
 public:
  explicit Collector(const std::map<const ScoreEntry*, int>& numbers) : numbers_(numbers) {}
  void applied(const ScoreGroup& group, const ScoreEntry& entry) override {
    // The lookup goes by address, so it finds a number only for entries of the very groups that
    // were numbered; others get 0.
    auto it = numbers_.find(&entry);
    entries.push_back({&group, &entry, it == numbers_.end() ? 0 : it->second});
  }
  std::vector<AppliedEntry> entries;

 private:
  const std::map<const ScoreEntry*, int>& numbers_;
};

}  // namespace

std::vector<TrialMail> describeMails(const Context& ctx, std::vector<ScoreGroup>& groups,
                                     const std::vector<ActionRule>& actions,
                                     const std::deque<MailItem>& mails) {
  std::map<const ScoreEntry*, int> numbers;
  for (const ScoreGroup& group : groups)
    for (const ScoreEntry& entry : group.scores) numbers.emplace(&entry, numbers.size() + 1);
  Scorer scorer(groups);
  HeaderWalk walk(ctx, ctx.settings.bufferName);
  std::vector<TrialMail> out;
  out.reserve(mails.size());
  WalkedMail mail;
  for (size_t i = 0; i < mails.size(); ++i) {
    TrialMail trial;
    trial.position = static_cast<uint32_t>(i + 1);
    walk.read(mails[i].offset, &mail);  // the first pass has accepted every header
    // An earlier run's report stays as it is, as in the real run.
    if (mail.sender != kReportSender) {
      Collector collector(numbers);
      trial.score = scorer.score(mail.header.lines(), &collector);
      trial.applied = std::move(collector.entries);
      trial.actions = decideActions(actions, trial.score);
    }
    trial.sender = mail.sender;
    trial.subject = mail.subject;
    for (const HeaderLine& line : mail.header.lines())
      for (const std::string& name : ctx.settings.traceHeaders)
        if (matchWildcard(name, line.name, false)) {
          trial.traceHeader.push_back(shortText(std::string(line.name) + ": " + std::string(line.value)));
          break;
        }
    out.push_back(std::move(trial));
  }
  return out;
}

void runTrial(Context& ctx, RuleSet& rules) {
  const Settings& s = ctx.settings;
  if (!s.dryRunFile.empty()) {
    // The list never takes the place of a file the run reads or keeps, nor of any other
    // file but an earlier list.
    std::vector<RunFile> own = runFiles(ctx);
    own.push_back({listWorkPath(s.dryRunFile), "Arbeitsdatei"});
    if (sameFileAs(ctx, own, s.dryRunFile))
      fatalExit(ctx, texparameter,
                "Fehler bei " + errorLocation(ctx) + ": /DRYRUN: Datei " + s.dryRunFile +
                    " gehört zu Tarvino und XP"_cp);
    if (ctx.sys.fileExists(s.dryRunFile) && !isDecisionList(ctx, s.dryRunFile))
      fatalExit(ctx, texparameter,
                "Fehler bei " + errorLocation(ctx) + ": /DRYRUN: Datei " + s.dryRunFile +
                    " gibt es schon und sie ist keine Entscheidungsliste");
  }
  RuleSet other;
  if (!s.compareScoreFile.empty()) readScoreFile(ctx, other, s.compareScoreFile);
  ScoredBuffer scored = scoreMails(ctx, rules);
  if (s.debugMode) showHeapUsage(ctx);

  std::vector<ScoreGroup> groups = rules.scoreGroups;
  std::vector<TrialMail> mails = describeMails(ctx, groups, rules.actionRules, scored.mails);
  std::vector<int32_t> scores;
  for (const MailItem& item : scored.mails) scores.push_back(item.score);

  std::vector<std::string> lines;
  std::string logLine = "Probelauf mit Puffer " + s.bufferName;
  ActionCounts counts;
  for (const TrialMail& mail : mails) countActions(mail.actions, counts);
  // A file has lines of the classic width; the screen those of the console, short of its last
  // column (a character there moves the cursor on by itself on some consoles).
  const size_t width = s.dryRunFile.empty()
                           ? static_cast<size_t>(std::max(20, ctx.sys.consoleColumns() - 1))
                           : kListWidth;
  if (s.compareScoreFile.empty()) {
    lines = decisionLines(s.bufferName, mails, scored.order, scores, rules.actionRules,
                          s.traceMode, width);
    logLine += ": " + std::to_string(mails.size()) + " Mail(s), " + std::to_string(counts.killed) +
               " entsorgt, " + std::to_string(counts.moved) + " verschoben, nichts verändert"_cp;
  } else {
    std::vector<TrialMail> after =
        describeMails(ctx, other.scoreGroups, rules.actionRules, scored.mails);
    CompareCounts changes;
    lines = comparisonLines(s.bufferName, s.programDir + s.scoreFileName, s.compareScoreFile, mails,
                            after, rules.actionRules, &changes, width);
    logLine += ", Vergleich mit " + s.compareScoreFile + ": " + std::to_string(changes.changed) +
               " von " + std::to_string(mails.size()) + " Mail(s) anders, nichts verändert"_cp;
  }

  if (s.dryRunFile.empty()) {
    for (const std::string& line : lines) ctx.say(line);
  } else {
    // The list holds every sender and subject of the buffer: it is written into a work file
    // beside it, made no more open than the buffer, which then takes its place (an earlier
    // list's too) in one step.
    Platform& sys = ctx.sys;
    const std::string work = listWorkPath(s.dryRunFile);
    sys.recoverReplace(directoryOf(s.dryRunFile));
    if (sys.fileExists(work)) checkIo(ctx, sys.removeFile(work));
    ctx.workFiles.add(work);
    OutputFile out(ctx);
    // A list cut short by a full disk, or not put in place, goes.
    RunStop::Step listing = ctx.stop.add([&] {
      out.abandon();
      sys.removeFile(work);
    });
    out.openLike(work, WriteMode::create, s.bufferName);
    for (const std::string& line : lines) out.writeLine(line);
    out.finish(true);
    checkIo(ctx, sys.replaceFile(work, s.dryRunFile, nullptr));
    listing.drop();
    ctx.workFiles.drop(work);
    ctx.say("Entscheidungsliste in " + s.dryRunFile + " geschrieben.");
    if (!s.quietMode && s.compareScoreFile.empty()) {
      ctx.say("");
      for (const std::string& line : counterLines(counts)) ctx.say(line);
    }
  }
  writeTrialLogLine(ctx, logLine);
}

}  // namespace tarvino
