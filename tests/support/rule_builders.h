// Score rules built directly, as the score file reader would build them (patterns upper-cased
// except for == and !==), for the engine's unit tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rules/score_rules.h"

namespace tarvino {

inline FilterEntry textFilter(std::string header, tcmp op, std::string pattern) {
  FilterEntry f;
  f.header = std::move(header);
  f.op = op;
  f.pattern = std::move(pattern);
  return f;
}

inline FilterEntry countFilter(std::string header, tcmp op, int32_t limit) {
  FilterEntry f;
  f.header = std::move(header);
  f.op = op;
  f.isCount = true;
  f.countLimit = limit;
  f.pattern = std::to_string(limit);
  return f;
}

inline ScoreEntry entry(int32_t value, std::vector<FilterEntry> filters = {}, bool orLinked = false,
                        bool absolute = false) {
  ScoreEntry e;
  e.value = value;
  e.filters = std::move(filters);
  e.orLinked = orLinked;
  e.absolute = absolute;
  return e;
}

// An action rule for every score.
inline ActionRule always(taction action, std::string target = "") {
  return {INT32_MIN, INT32_MAX, action, std::move(target)};
}

inline ScoreGroup group(std::vector<std::string> names, std::vector<ScoreEntry> scores,
                        bool negated = false) {
  ScoreGroup g;
  g.names = std::move(names);
  g.scores = std::move(scores);
  g.negated = negated;
  return g;
}

}  // namespace tarvino
