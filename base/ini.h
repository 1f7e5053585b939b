// The INI store: TARVINO.INI read once at start-up, answered by section and key, released
// before the rule files are read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"

namespace tarvino {

struct IniEntry {
  std::string key;    // upper-cased, trimmed
  std::string value;  // trimmed, case kept
};

struct IniSection {
  std::string name;  // the header line upper-cased, brackets included
  std::vector<IniEntry> entries;
};

struct IniStore {
  std::vector<IniSection> sections;
};

// Builds the store from the file's lines (each already cut to 255 characters). A line whose
// text (without its comment) is UTF-8 of code page 437 characters is taken in code page 437;
// `utf8`, when given, gets a note of every line with UTF-8 in its text.
void loadIniLines(IniStore& store, const std::vector<std::string>& lines,
                  std::vector<LineNote>* utf8 = nullptr);
// The first value of the key in the first section of that name; empty when not found.
std::string iniValue(const IniStore& store, std::string_view section, std::string_view key);
void releaseIni(IniStore& store);

}  // namespace tarvino
