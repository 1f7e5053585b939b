/*
 * Keeps the command line's switches in one static table and serves both the lookup of a typed
 * switch and the printed usage text from it. findSwitch walks the table in order and returns the
 * first entry whose word and value form fit, while usageLines takes the synopsis and help lines
 * from the same entries. A row added to the table is therefore recognised and documented together.
 * The exit codes at the end of the usage text come from exitCodeTable instead.
 */
#include "driver/switches.h"

#include "base/fatal.h"
#include "platform/cp437.h"

namespace tarvino {

namespace {

const std::vector<SwitchSpec>& table() {
  static const std::vector<SwitchSpec> kSwitches = {
      {swIni, {"INI"}, SwitchValue::required, "[/INI:inifile.ext]", 1,
       {"           /INI:      INI-Datei inifile.ext benutzen"_cp}},
      {swCls, {"CLS"}, SwitchValue::none, "[/CLS]", 3,
       {"           /CLS       löscht den Bildschirm beim Programmstart"_cp}},
      {swDebug, {"DEBUG"}, SwitchValue::none, "[/DEBUG]", 1,
       {"           /DEBUG     zeigt zusätzliche Debug-Informationen an (Speicher)"_cp}},
      {swQuiet, {"QUIET"}, SwitchValue::none, "[/QUIET]", 1,
       {"           /QUIET     hält sich mit der Bildschirmausgabe etwas zurück :-)"_cp}},
      {swCheck, {"CHECK"}, SwitchValue::none, "[/CHECK]", 1,
       {"           /CHECK     überprüft das im INI-File angegebene Scorefile und"_cp,
        "                      Konfigfile auf syntaktische Korrektheit"_cp}},
      {swExpire, {"EXPIRE"}, SwitchValue::none, "[/EXPIRE]", 2,
       {"           /EXPIRE    entfernt alle abgelaufenen 'expired' Einträge aus"_cp,
        "                      dem im INI-File angegebenen Scorefile"_cp}},
      {swTrace, {"TRACE"}, SwitchValue::none, "[/TRACE]", 2,
       {"           /TRACE     zeichnet alle Treffer auf und erstellt erweiterten"_cp,
        "                      Statusbericht"_cp}},
      {swHelp, {"HELP", "H", "?"}, SwitchValue::none, "[/HELP]", 2,
       {"           /HELP      Hilfe anzeigen"_cp,
        "           /H, /?     dasselbe; braucht keine INI-Datei"_cp}},
      {swDryRun, {"DRYRUN"}, SwitchValue::optional, "[/DRYRUN[:datei.txt]]", 3,
       {"           /DRYRUN    Probelauf: bewertet und sortiert wie sonst, zeigt für"_cp,
        "                      jede Mail, was mit ihr geschähe, und ändert nichts"_cp,
        "           /DRYRUN:   dasselbe, die Liste kommt in die Datei datei.txt"_cp}},
      {swCompare, {"COMPARE"}, SwitchValue::required, "[/COMPARE:neu.sc]", 3,
       {"           /COMPARE:  Probelauf mit Vergleich: zeigt die Mails, die das"_cp,
        "                      Scorefile neu.sc anders bewertet als das aus der"_cp,
        "                      INI-Datei (/COMPARE:neu.sc)"_cp}},
      {swWorkdir, {"WORKDIR"}, SwitchValue::required, "[/WORKDIR:verz]", 4,
       {"           /WORKDIR:  wechselt in das Verzeichnis verz, bevor der Puffer"_cp,
        "                      gesucht wird (so gibt der OS/2-Starter es mit)"_cp}},
  };
  return kSwitches;
}

}  // namespace

std::span<const SwitchSpec> switchTable() { return table(); }

const SwitchSpec* findSwitch(std::string_view upperRest, std::string_view* value, bool* hasValue) {
  for (const SwitchSpec& spec : table()) {
    for (std::string_view word : spec.words) {
      // Unused places in the word array are empty. An empty word would match the start of every
      // text, so the search of this entry has to stop here.
      if (word.empty()) break;
      if (upperRest.substr(0, word.size()) != word) continue;
      std::string_view rest = upperRest.substr(word.size());
      bool exact = rest.empty();
      bool withColon = !rest.empty() && rest[0] == ':';
      // A matching start is not enough, the rest must suit the switch: "DEBUGX" leaves "X" and
      // fails, "INI" fails for want of a colon, "INI:" passes with an empty value.
      if (spec.value == SwitchValue::none ? !exact
          : spec.value == SwitchValue::required ? !withColon
                                                : !exact && !withColon)
        continue;
      // The value is a view into upperRest, so the caller's text must outlive it. Without a match
      // both outputs keep what they held.
      if (value) *value = withColon ? rest.substr(1) : std::string_view();
      if (hasValue) *hasValue = withColon;
      return &spec;
    }
  }
  return nullptr;
}

std::vector<std::string> usageLines() {
  std::vector<std::string> lines;
  for (int line = 1; line <= 4; ++line) {
    std::string text = line == 1 ? "Aufruf:    TARVINO puffer" : std::string(25, ' ');
    for (const SwitchSpec& spec : table())
      if (spec.synopsisLine == line) text += " " + std::string(spec.synopsis);
    lines.push_back(text);
  }
  lines.push_back("");
  lines.push_back("Parameter: puffer     zu durchsuchender ZC-Puffer");
  for (const SwitchSpec& spec : table())
    for (std::string_view help : spec.help) lines.emplace_back(help);
  lines.push_back("");
  lines.emplace_back("Exit-Codes:"_cp);
  for (const ExitCodeText& code : exitCodeTable()) {
    std::string number = std::to_string(static_cast<int>(code.code));
    // Right-aligns the number in 14 columns: code 15 gets 12 blanks. An int has at most 11
    // characters, so the unsigned subtraction cannot wrap.
    lines.push_back(std::string(14 - number.size(), ' ') + number + "  " + std::string(code.text));
  }
  lines.push_back("");
  return lines;
}

}  // namespace tarvino
