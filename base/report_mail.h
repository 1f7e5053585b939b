// The one writer of report mails: a complete ZConnect message appended to a target file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"

namespace tarvino {

// The fixed sender of every report mail.
inline constexpr std::string_view kReportSender = "Tarvino@2:2476/1103.42";

// Appends one message to `target`. With lines, the body is the lines (CR LF each); with no
// lines, the body is the content of `bodyFile`, which is deleted afterwards. A missing body
// file is fatal (code 1); a short write is "Platte voll" (code 16).
// The AUTOEXEC drop file gains the message whole and durably, or stays as it was (through
// autoexecWorkPath); any other target is appended to as it is.
void writeReport(const Context& ctx, const std::vector<std::string>& lines,
                 const std::string& bodyFile, const std::string& target);

// The same for a message with `lines` as its body into XP's drop file, for the report of a
// fatal end: never ends the run and writes no log line; false when the message could not be
// added (the drop file then stays as it was). Its subject begins with `subjectWord`, it goes
// to `board`, and its dates are those of `today`.
bool tryDropReport(const Context& ctx, const std::vector<std::string>& lines,
                   std::string_view subjectWord, const std::string& board, PackedDate today);

// The AUTOEXEC drop file: xpPath + "AUTOEXEC" + separator + "TARVINO.ZER"; in the host's
// lower-case layout xpPath + "autoexec/tarvino.zer".
std::string autoexecReportPath(const Context& ctx);
// The drop file's work file while a message is added: the same directory, "TARVINO$.TMP".
std::string autoexecWorkPath(const Context& ctx);

}  // namespace tarvino
