// The switches of the command line in one table: the parsing, the usage text of /HELP and the
// manual check (tools/check_manual.py reads the usage text) all take them from here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvino {

enum tswitch {
  swDebug,
  swQuiet,
  swCheck,
  swExpire,
  swTrace,
  swHelp,
  swCls,
  swIni,
  swWorkdir,
  swDryRun,
  swCompare,
};

enum class SwitchValue {
  none,      // the word alone
  required,  // word + ":" + a value; an empty value ends the run with code 15
  optional,  // the word alone, or word + ":" + a value (an empty value: code 15)
};

struct SwitchSpec {
  tswitch id;
  std::string_view words[3];  // upper case, without prefix and colon; empty: no more words
  SwitchValue value;
  std::string_view synopsis;  // the item in the "Aufruf:" lines
  int synopsisLine;           // 1 to 4
  std::vector<std::string_view> help;  // the lines under "Parameter:", code page 437
};

// Every switch, in the order of the usage text.
std::span<const SwitchSpec> switchTable();

// The switch that the text after the prefix (upper-cased) names, with `value` set to the text
// after the colon (empty when there is none; `hasValue` tells a bare "DRYRUN:" from "DRYRUN");
// null when it names none.
const SwitchSpec* findSwitch(std::string_view upperRest, std::string_view* value = nullptr,
                             bool* hasValue = nullptr);

// The usage text, one line each (code page 437): the "Aufruf:" lines, the switches, the exit
// codes.
std::vector<std::string> usageLines();

}  // namespace tarvino
