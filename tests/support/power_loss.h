// Power loss after every call of a run on the fake platform: each state the files may be left
// in is checked while the run goes on.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_platform.h"

namespace tarvino {

using FileSet = std::map<std::string, std::string>;

inline const char* rulesName(DurabilityRules rules) {
  return rules == DurabilityRules::posix   ? "posix"
         : rules == DurabilityRules::win32 ? "win32"
                                           : "dos";
}

inline std::optional<std::string> fileIn(const FileSet& files, const std::string& name) {
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// What a file may hold while whole ZConnect mails are appended to `before` until it is
// `after`: `before` and every point between two of the appended mails (by their LEN lines).
inline std::vector<std::string> wholeAppends(const std::string& before, const std::string& after) {
  std::vector<std::string> allowed = {before};
  if (after.compare(0, before.size(), before) != 0) return allowed;
  size_t at = before.size();
  while (at < after.size()) {
    size_t bodyStart = after.find("\r\n\r\n", at);
    if (bodyStart == std::string::npos) break;
    bodyStart += 4;
    size_t len = after.find("\r\nLEN: ", at);
    size_t length = len == std::string::npos || len > bodyStart
                        ? 0
                        : std::strtoul(after.c_str() + len + 7, nullptr, 10);
    at = bodyStart + length;
    allowed.push_back(after.substr(0, at));
  }
  return allowed;
}

// Hooks into the fake: after every call that can change files, `check` sees every state a
// power loss at that moment could leave (FakePlatform::crashImages) and returns "" or what is
// wrong. The first few failures are kept with the call and the kind of loss.
class PowerLossWatch {
 public:
  using Check = std::function<std::string(const FileSet& files)>;
  PowerLossWatch(FakePlatform& sys, Check check) : sys_(sys), check_(std::move(check)) {
    sys_.afterCall = [this](const std::string& call) {
      ++calls_;
      look("after call " + std::to_string(calls_) + " (" + call + ")", check_);
    };
  }
  ~PowerLossWatch() { sys_.afterCall = nullptr; }
  // Checks the states of this moment with another check (the end of the run).
  void checkNow(const std::string& moment, const Check& check) { look(moment, check); }
  // The failures as one text, empty when there were none.
  std::string failures() const {
    std::string text;
    for (const std::string& f : failures_) text += f + "\n";
    if (lost_ > 0) text += "... and " + std::to_string(lost_) + " more\n";
    return text;
  }
  int calls() const { return calls_; }
  size_t states() const { return states_; }

 private:
  void look(const std::string& moment, const Check& check) {
    for (const CrashImage& image : sys_.crashImages()) {
      ++states_;
      std::string wrong = check(image.files);
      if (wrong.empty()) continue;
      if (failures_.size() < 6) {
        failures_.push_back(moment + ", " + image.how + ": " + wrong);
      } else {
        ++lost_;
      }
    }
  }
  FakePlatform& sys_;
  Check check_;
  int calls_ = 0;
  size_t states_ = 0;
  std::vector<std::string> failures_;
  int lost_ = 0;
};

}  // namespace tarvino
