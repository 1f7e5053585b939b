#include "base/ini.h"

#include "base/text.h"

namespace tarvino {

namespace {

// Removes the ";" comment, then the "#" comment, then trims.
std::string meaningful(std::string line) {
  if (size_t semi = line.find(';'); semi != std::string::npos) line.resize(semi);
  if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
  trimBlanks(line);
  return line;
}

bool isHeader(const std::string& upper) {
  return !upper.empty() && upper.front() == '[' && upper.back() == ']';
}

}  // namespace

void loadIniLines(IniStore& store, const std::vector<std::string>& lines,
                  std::vector<LineNote>* utf8) {
  size_t next = 0;
  std::string line, cased;
  // The next meaningful line; false when the file is at its end and the line is empty.
  auto read = [&]() {
    line.clear();
    while (line.empty() && next < lines.size()) {
      line = meaningful(lines[next++]);
      Utf8InLine found = utf8InLine(line);
      if (found.converted) line = found.text;
      if (found.first != 0 && utf8)
        utf8->push_back({static_cast<unsigned>(next), utf8Warning(found), line});
    }
    cased = line;
    upperCase(line);
    return !line.empty();
  };
  bool have = read();
  while (have) {
    if (isHeader(line)) {
      store.sections.push_back({line, {}});
      IniSection& section = store.sections.back();
      have = read();
      // A line that begins with "[" or ends with "]" ends the section, even when it is no
      // complete header; the entries after an incomplete one are lost.
      while (have && line.front() != '[' && line.back() != ']') {
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq >= 1)
          section.entries.push_back(
              {trimmedCopy(line.substr(0, eq)), trimmedCopy(cased.substr(eq + 1))});
        have = read();
      }
    } else {
      have = read();
    }
  }
}

std::string iniValue(const IniStore& store, std::string_view section, std::string_view key) {
  if (section.empty() || key.empty()) return {};
  std::string s = upperCaseCopy(trimmedCopy(section));
  std::string k = upperCaseCopy(trimmedCopy(key));
  if (s.empty() || s.front() != '[') s.insert(s.begin(), '[');
  if (s.back() != ']') s += ']';
  for (const IniSection& candidate : store.sections) {
    if (candidate.name != s) continue;
    for (const IniEntry& entry : candidate.entries)
      if (entry.key == k) return entry.value;
    return {};
  }
  return {};
}

void releaseIni(IniStore& store) { store.sections.clear(); }

}  // namespace tarvino
