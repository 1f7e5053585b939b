#include "base/report_mail.h"

#include <cstdlib>
#include <memory>

#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/error_numbers.h"

namespace tarvino {

std::string autoexecReportPath(const Context& ctx) {
  return ctx.settings.xpPath + "AUTOEXEC" + ctx.sep() + "TARVINO.ZER";
}

std::string autoexecWorkPath(const Context& ctx) {
  return ctx.settings.xpPath + "AUTOEXEC" + ctx.sep() + "TARVINO$.TMP";
}

void writeReport(const Context& ctx, const std::vector<std::string>& lines,
                 const std::string& bodyFile, const std::string& target) {
  Platform& sys = ctx.sys;
  const PackedDate today = ctx.settings.today;
  LocalTime subjectTime = sys.now();
  std::string subject = "Tarvino am " + formatDate(today, ger) + " um " +
                        formatTime(subjectTime.hour, subjectTime.minute, subjectTime.second) + "h";
  LocalTime t = sys.now();
  uint32_t id = static_cast<uint32_t>(
      unixSeconds(yearOf(today), monthOf(today), dayOf(today), t.hour, t.minute, t.second));
  id ^= static_cast<uint32_t>(std::rand() & 255);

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
  std::string_view sender = kReportSender;
  size_t at = sender.find('@');
  std::string idLine = std::string(at == std::string_view::npos ? sender : sender.substr(at + 1)) +
                       " " + hexLong(id);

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

  std::string stamp = wordDigitsOf(static_cast<uint16_t>(yearOf(today)), 10, 4) +
                      wordDigitsOf(static_cast<uint16_t>(monthOf(today)), 10, 2) +
                      wordDigitsOf(static_cast<uint16_t>(dayOf(today)), 10, 2) +
                      wordDigitsOf(static_cast<uint16_t>(t.hour), 10, 2) +
                      wordDigitsOf(static_cast<uint16_t>(t.minute), 10, 2) +
                      wordDigitsOf(static_cast<uint16_t>(t.second), 10, 2);
  line("EMP: " + ctx.settings.reportTarget);
  line("ABS: " + std::string(sender));
  line("BET: " + subject);
  line("EDA: " + stamp + "W+0");
  line("MID: " + idLine);
  line("ROT: ");
  line("MAILER: XP  / Tarvino v1.0@" + systemNameOf(sys.build()));
  line("X_C:");
  line("LEN: " + std::to_string(length));
  line("X-XP-NTP: 30");
  line("X-XP-FTO: ");
  line("X-Charset: IBMPC 2");
  line("");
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
    FileResult replaced = sys.replaceFile(outPath, target, nullptr);
    if (!replaced.ok()) {
      sys.removeFile(outPath);
      checkIo(ctx, replaced);
    }
    ctx.workFiles.drop(outPath);
  }
  // The body file goes once the message holding it is in place.
  if (lines.empty()) checkIo(ctx, sys.removeFile(bodyFile));
}

}  // namespace tarvino
