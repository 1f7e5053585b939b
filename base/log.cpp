#include "base/log.h"

#include <vector>

#include "base/fatal.h"
#include "base/text.h"
#include "platform/error_numbers.h"

namespace tarvino {

std::string formatDate(PackedDate date, tdtyp style) {
  std::string day = wordDigitsOf(static_cast<uint16_t>(dayOf(date)), 10, 2);
  std::string month = wordDigitsOf(static_cast<uint16_t>(monthOf(date)), 10, 2);
  std::string text = style == ger ? day + "." + month + "." : month + "/" + day + "/";
  // The separators are already in the text, so a year of 65535 leaves "05.03." or "03/05/".
  if (yearOf(date) != 65535) text += wordDigitsOf(static_cast<uint16_t>(yearOf(date)), 10, 4);
  return text;
}

std::string formatTime(int hour, int minute, int second) {
  return wordDigitsOf(static_cast<uint16_t>(hour), 10, 2) + ":" +
         wordDigitsOf(static_cast<uint16_t>(minute), 10, 2) + ":" +
         wordDigitsOf(static_cast<uint16_t>(second), 10, 2);
}

std::string firstLogLine(const Context& ctx) {
  const Settings& s = ctx.settings;
  return "Tarvino v1.0 " + std::string(ctx.sys.build().buildWord) + ", " + s.processor + " (" +
         s.clockRate + ")";
}

std::string logFilePath(const Context& ctx) {
  std::string path;
  for (char c : ctx.settings.logDir + "TARVINO.LOG")
    if (c != ' ') path += c;
  return shortText(path);
}

FileResult tryWriteLogLine(const Context& ctx, std::string_view text, bool dated, PackedDate date) {
  return tryWriteLogLines(ctx, std::span<const std::string_view>(&text, 1), dated, date);
}

FileResult tryWriteLogLines(const Context& ctx, std::span<const std::string_view> texts, bool dated,
                            PackedDate date) {
  std::string path = logFilePath(ctx);
  std::unique_ptr<File> file;
  WriteMode mode = ctx.sys.fileExists(path) ? WriteMode::append : WriteMode::create;
  FileResult result = ctx.sys.openWrite(path, mode, &file);
  if (!result.ok()) return result;
  std::string lines;
  for (std::string_view text : texts) {
    // Each line with the time it was written at.
    LocalTime now = ctx.sys.now();
    // Ten characters of date, eight of time and two blanks make twenty, so undated text lines up
    // under dated text.
    lines += dated
                 ? formatDate(date, ger) + " " + formatTime(now.hour, now.minute, now.second) + " "
                 : std::string(20, ' ');
    lines += shortText(text);
    lines += "\r\n";
  }
  size_t written = 0;
  result = file->write(lines.data(), lines.size(), &written);
  // A short write may come back without an error code, so it is turned into one here.
  if (result.ok() && written != lines.size()) result.code = kErrDiskWrite;
  // The file is closed even after a failed write, and the write's failure takes precedence over
  // that of the close.
  FileResult closed = file->close();
  return result.ok() ? closed : result;
}

void writeLogLine(const Context& ctx, std::string_view text) {
  if (ctx.settings.dryRun) return;
  checkIo(ctx, tryWriteLogLine(ctx, text, true, ctx.settings.today));
}

void writeLogLines(const Context& ctx, std::span<const std::string> texts) {
  // Returning on an empty list keeps the log from being opened or created for nothing.
  if (ctx.settings.dryRun || texts.empty()) return;
  std::vector<std::string_view> views(texts.begin(), texts.end());
  checkIo(ctx, tryWriteLogLines(ctx, views, true, ctx.settings.today));
}

void writeLogContinuation(const Context& ctx, std::string_view text) {
  if (ctx.settings.dryRun) return;
  checkIo(ctx, tryWriteLogLine(ctx, text, false, ctx.settings.today));
}

void writeTrialLogLine(const Context& ctx, std::string_view text) {
  checkIo(ctx, tryWriteLogLine(ctx, text, true, ctx.settings.today));
}

}  // namespace tarvino
