#include "base/report_mail.h"

#include <cstdlib>
#include <memory>

#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/error_numbers.h"

namespace tarvino {

std::string autoexecReportPath(const Context& ctx) {
  const Settings& s = ctx.settings;
  return s.xpPath + s.autoexecName + ctx.sep() + s.reportFileName;
}

std::string autoexecWorkPath(const Context& ctx) {
  const Settings& s = ctx.settings;
  return s.xpPath + s.autoexecName + ctx.sep() + "TARVINO$.TMP";
}

namespace {

// What a message's header takes from the clock: the subject, the EDA stamp and the id.
struct ReportStamp {
  std::string subject;
  std::string stamp;
  uint32_t id = 0;
};

ReportStamp stampReport(const Context& ctx, std::string_view subjectWord, PackedDate today) {
  Platform& sys = ctx.sys;
  ReportStamp r;
  LocalTime subjectTime = sys.now();
  r.subject = std::string(subjectWord) + " am " + formatDate(today, ger) + " um " +
              formatTime(subjectTime.hour, subjectTime.minute, subjectTime.second) + "h";
  LocalTime t = sys.now();
  r.id = static_cast<uint32_t>(
      unixSeconds(yearOf(today), monthOf(today), dayOf(today), t.hour, t.minute, t.second));
  r.id ^= static_cast<uint32_t>(std::rand() & 255);
  r.stamp = wordDigitsOf(static_cast<uint16_t>(yearOf(today)), 10, 4) +
            wordDigitsOf(static_cast<uint16_t>(monthOf(today)), 10, 2) +
            wordDigitsOf(static_cast<uint16_t>(dayOf(today)), 10, 2) +
            wordDigitsOf(static_cast<uint16_t>(t.hour), 10, 2) +
            wordDigitsOf(static_cast<uint16_t>(t.minute), 10, 2) +
            wordDigitsOf(static_cast<uint16_t>(t.second), 10, 2);
  return r;
}

// Header lines 1 to 13, the empty line last, each with its CR LF.
std::string headerText(const Context& ctx, const ReportStamp& r, const std::string& board,
                       int64_t length) {
  std::string_view sender = kReportSender;
  size_t at = sender.find('@');
  std::string idLine = std::string(at == std::string_view::npos ? sender : sender.substr(at + 1)) +
                       " " + hexLong(r.id);
  const std::string lines[] = {"EMP: " + board,
                               "ABS: " + std::string(sender),
                               "BET: " + r.subject,
                               "EDA: " + r.stamp + "W+0",
                               "MID: " + idLine,
                               "ROT: ",
                               "MAILER: XP  / Tarvino v1.0@" + systemNameOf(ctx.sys.build()),
                               "X_C:",
                               "LEN: " + std::to_string(length),
                               "X-XP-NTP: 30",
                               "X-XP-FTO: ",
                               "X-Charset: IBMPC 2",
                               ""};
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The drop file's work file takes its place; in the host's lower-case layout under its name
// exactly as XP looks for it, an older one of another case (never imported) going with it.
FileResult replaceDropFile(const Context& ctx, const std::string& work, const std::string& target) {
  if (ctx.settings.lowerCaseLayout) return ctx.sys.replaceFileExactName(work, target);
  return ctx.sys.replaceFile(work, target, nullptr);
}

}  // namespace

void writeReport(const Context& ctx, const std::vector<std::string>& lines,
                 const std::string& bodyFile, const std::string& target) {
  Platform& sys = ctx.sys;
  const ReportStamp stamp = stampReport(ctx, "Tarvino", ctx.settings.today);

  int64_t length = 0;
  std::unique_ptr<File> body;
  if (!lines.empty()) {
    for (const std::string& line : lines) length += static_cast<int64_t>(line.size()) + 2;
  } else {
    if (bodyFile.empty() || !sys.fileExists(bodyFile))
      fatalExit(ctx, texmissing,
                "Fehler bei " + errorLocation(ctx) + ": Datei " + bodyFile + " nicht gefunden.");
    requireMemory(ctx, 2048);
    checkIo(ctx, sys.openRead(bodyFile, &body));
    length = body->size();
  }
  // XP's drop file gets a message whole or not at all: the message goes into a work file behind
  // a copy of what the drop file holds, and the work file takes the drop file's place in one
  // step, on the disk before this returns. Another target (the run's new buffer) is appended
  // to; the buffer run makes it durable before it replaces the buffer.
  const bool dropFile = target == autoexecReportPath(ctx);
  const std::string outPath = dropFile ? autoexecWorkPath(ctx) : target;
  std::unique_ptr<File> out;
  if (dropFile) {
    ctx.workFiles.add(outPath);
    // The drop file keeps its permissions when the work file takes its place: a leftover work
    // file goes first, so that the new one is made like the drop file.
    if (sys.fileExists(outPath)) checkIo(ctx, sys.removeFile(outPath));
    if (sys.fileExists(target)) {
      checkIo(ctx, sys.openWriteLike(outPath, WriteMode::create, target, &out));
    } else {
      checkIo(ctx, sys.openWrite(outPath, WriteMode::create, &out));
    }
  } else {
    WriteMode mode = sys.fileExists(target) ? WriteMode::append : WriteMode::create;
    checkIo(ctx, sys.openWrite(outPath, mode, &out));
  }

  auto diskFull = [&](std::source_location site = std::source_location::current()) {
    out->close();
    if (dropFile) sys.removeFile(outPath);
    if (body) body->close();
    fatalExit(ctx, texdiskfull, diskFullMessage(ctx, site));
  };
  auto put = [&](const void* data, size_t count) {
    size_t written = 0;
    checkIo(ctx, out->write(data, count, &written));
    if (written != count) diskFull();
  };
  auto line = [&](std::string text) {
    text += "\r\n";
    put(text.data(), text.size());
  };
  if (dropFile && sys.fileExists(target)) {
    // What XP has not imported yet.
    std::unique_ptr<File> earlier;
    checkIo(ctx, sys.openRead(target, &earlier));
    std::unique_ptr<char[]> block(new char[2048]);
    for (;;) {
      size_t got = 0;
      checkIo(ctx, earlier->read(block.get(), 2048, &got));
      if (got == 0) break;
      put(block.get(), got);
    }
    checkIo(ctx, earlier->close());
  }

  std::string header = headerText(ctx, stamp, ctx.settings.reportTarget, length);
  put(header.data(), header.size());
  if (!lines.empty()) {
    for (const std::string& text : lines) line(text);
  } else {
    std::unique_ptr<char[]> block(new char[2048]);
    for (;;) {
      size_t got = 0;
      checkIo(ctx, body->read(block.get(), 2048, &got));
      if (got == 0) break;
      put(block.get(), got);
    }
    checkIo(ctx, body->close());
    body.reset();
  }
  if (dropFile) {
    FileResult synced = out->sync();
    if (!synced.ok()) {
      if (synced.code == kErrDiskWrite) diskFull();
      checkIo(ctx, synced);
    }
  }
  FileResult closed = out->close();
  if (!closed.ok()) {
    if (closed.code == kErrDiskWrite) diskFull();
    checkIo(ctx, closed);
  }
  if (dropFile) {
    FileResult replaced = replaceDropFile(ctx, outPath, target);
    if (!replaced.ok()) {
      sys.removeFile(outPath);
      checkIo(ctx, replaced);
    }
    ctx.workFiles.drop(outPath);
  }
  // The body file goes once the message holding it is in place.
  if (lines.empty()) checkIo(ctx, sys.removeFile(bodyFile));
}

bool tryDropReport(const Context& ctx, const std::vector<std::string>& lines,
                   std::string_view subjectWord, const std::string& board, PackedDate today) {
  Platform& sys = ctx.sys;
  const std::string target = autoexecReportPath(ctx);
  const std::string work = autoexecWorkPath(ctx);
  int64_t length = 0;
  for (const std::string& line : lines) length += static_cast<int64_t>(line.size()) + 2;
  std::string message = headerText(ctx, stampReport(ctx, subjectWord, today), board, length);
  for (const std::string& line : lines) message += line + "\r\n";

  std::unique_ptr<File> out;
  ctx.workFiles.add(work);
  auto fail = [&] {
    if (out) out->close();
    sys.removeFile(work);
    ctx.workFiles.drop(work);
    return false;
  };
  if (!sys.openWrite(work, WriteMode::create, &out).ok()) return fail();
  auto put = [&](const char* data, size_t count) {
    size_t written = 0;
    return out->write(data, count, &written).ok() && written == count;
  };
  if (sys.fileExists(target)) {
    // What XP has not imported yet stays in front.
    std::unique_ptr<File> earlier;
    if (!sys.openRead(target, &earlier).ok()) return fail();
    std::unique_ptr<char[]> block(new char[2048]);
    for (;;) {
      size_t got = 0;
      bool moved = earlier->read(block.get(), 2048, &got).ok() && put(block.get(), got);
      if (!moved) earlier->close();
      if (!moved) return fail();
      if (got == 0) break;
    }
    earlier->close();
  }
  if (!put(message.data(), message.size()) || !out->sync().ok()) return fail();
  FileResult closed = out->close();
  out.reset();
  if (!closed.ok() || !replaceDropFile(ctx, work, target).ok()) return fail();
  ctx.workFiles.drop(work);
  return true;
}

}  // namespace tarvino
