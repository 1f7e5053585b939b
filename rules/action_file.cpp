#include "rules/action_file.h"

#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"
#include "rules/score_file.h"

namespace tarvino {

namespace {

struct Command {
  std::string_view word;
  taction action;
  char mark;
};

constexpr Command kCommands[] = {{"KILL", tkill, 'k'},       {"MOVE", tmove, 'm'},
                                 {"FLAG_DEL", tfdel, 'd'},   {"FLAG_HOLD", tfhold, 'h'},
                                 {"FLAG_READ", tfread, 'r'}, {"FLAG_EMPH", tfemph, 'e'}};

// Only a blank separates the words: in a line that holds a tab, the message says so.
[[noreturn]] void actionError(const Context& ctx, RuleFile& file, std::string_view piece,
                              std::source_location site = std::source_location::current()) {
  std::string text(piece);
  if (file.lastRawLine.find('\t') != std::string::npos)
    text += " (Tabulator in der Zeile: nur Leerzeichen trennen die Wörter)"_cp;
  ruleLineError(ctx, file, texaction, text, site);
}

// Takes the text up to the first blank off the front of the line; both parts are trimmed.
// An empty word means the line is used up: ": fehlerhafter Eintrag.".
std::string nextWord(const Context& ctx, RuleFile& file, std::string& line) {
  size_t blank = line.find(' ');
  std::string word = line.substr(0, blank);
  line = blank == std::string::npos ? std::string() : line.substr(blank);
  trimBlanks(word);
  trimBlanks(line);
  if (word.empty()) actionError(ctx, file, ": fehlerhafter Eintrag.");
  return word;
}

}  // namespace

std::string_view actionWord(taction action) {
  for (const Command& command : kCommands)
    if (command.action == action) return command.word;
  return "";
}

void readActionFile(Context& ctx, RuleSet& rules) {
  const Settings& s = ctx.settings;
  std::string path = s.programDir + s.actionFileName;
  ctx.inform("Konfigfile " + path + " wird eingelesen ...");
  if (s.logLevel > tlmin) writeLogLine(ctx, "lese Konfigfile " + path);
  if (s.reportEnabled) addTextLine(ctx, "Konfigfile: " + path);
  RuleFile file(ctx, path, path);
  for (std::string line = readRuleLine(file); !file.atEnd; line = readRuleLine(file)) {
    ActionRule rule;
    rule.line = file.lineNumber;
    if (!parseWholeNumber(nextWord(ctx, file, line), &rule.low))
      actionError(ctx, file, ": Zahl erwartet.");
    if (!parseWholeNumber(nextWord(ctx, file, line), &rule.high))
      actionError(ctx, file, ": Zahl erwartet.");
    if (rule.low > rule.high) actionError(ctx, file, ": kleinere Zahl zuerst!");
    std::string word = upperCaseCopy(nextWord(ctx, file, line));
    const Command* command = nullptr;
    for (const Command& c : kCommands)
      if (c.word == word) command = &c;
    if (!command) actionError(ctx, file, ": falsches Kommando: " + word);
    if (!s.quietMode) ctx.progress(std::string_view(&command->mark, 1));
    rule.action = command->action;
    if (rule.action == tmove) rule.target = nextWord(ctx, file, line);
    if (!memoryFor(ctx, static_cast<int64_t>(sizeof(ActionRule) + rule.target.size() + 1)))
      ruleLineFatal(ctx, file, texmemory, outOfMemoryMessage(ctx));
    rules.actionRules.push_back(std::move(rule));
  }
  file.reader.close();
  if (s.reportEnabled) addTextLine(ctx, "");
  if (!s.quietMode) {
    ctx.say("");
    ctx.say("");
  }
  reportUtf8(ctx, file);
  if (s.debugMode) showHeapUsage(ctx);
}

}  // namespace tarvino
