#include "base/failure_report.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/report_mail.h"
#include "base/text.h"

namespace tarvino {

namespace {

// The message's lines without the empty ones (some messages begin with a line end).
std::vector<std::string> messageLines(std::string_view message) {
  std::vector<std::string> lines;
  while (!message.empty()) {
    size_t end = message.find_first_of("\r\n");
    std::string_view line = message.substr(0, end);
    if (!trimmedCopy(std::string(line)).empty()) lines.push_back(shortText(line));
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

void reportFailure(const Context& ctx, texit code, std::string_view message) {
  const Settings& s = ctx.settings;
  // Another run at work (code 17) has logged that already, and that run may be writing
  // the drop file right now.
  if (!s.failureReport || !s.xpDirectoryFound || s.checkMode || s.expireMode || s.dryRun ||
      code == texbusy || ctx.reportingFailure)
    return;
  ctx.reportingFailure = true;
  // What is left after a failed allocation may not hold the report: the code counts more.
  if (!memoryFor(ctx, 16384)) return;
  PackedDate today = s.today;
  if (today == 0) {
    LocalTime now = ctx.sys.now();
    today = packDate(now.year, now.month, now.day);
  }
  std::vector<std::string> rule;
  if (ctx.failedRule.line > 0) {
    rule.push_back("Fehler in Zeile " + std::to_string(ctx.failedRule.line) + " von " +
                   ctx.failedRule.file + ":");
    rule.push_back(ctx.failedRule.text);
  }
  const std::string untouched =
      shortText("Puffer unbearbeitet: " + s.bufferName + ", Exit-Code " + std::to_string(code));
  const std::vector<std::string> said = messageLines(message);

  if (!s.logDir.empty()) {
    std::vector<std::string> texts;
    if (!s.logStarted) texts.push_back(firstLogLine(ctx));
    texts.insert(texts.end(), said.begin(), said.end());
    texts.insert(texts.end(), rule.begin(), rule.end());
    texts.push_back(untouched);
    std::vector<std::string_view> views(texts.begin(), texts.end());
    if (tryWriteLogLines(ctx, views, true, today).ok())
      tryWriteLogLine(ctx, "-----", false, today);
  }

  std::vector<std::string> body = said;
  if (!rule.empty()) {
    body.push_back("");
    body.insert(body.end(), rule.begin(), rule.end());
  }
  body.push_back("");
  body.push_back(untouched);
  const std::string target = autoexecReportPath(ctx);
  if (tryDropReport(ctx, body, "Tarvino-Fehler", s.failureReportTarget, today))
    ctx.say("Fehlerreport in " + target + " abgelegt.");
  else
    ctx.say("Fehlerreport in " + target + " nicht möglich."_cp);
}

}  // namespace tarvino
