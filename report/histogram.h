// A picture of a buffer's scores in code page 437 block characters: at most 60 columns and
// eight rows (half blocks for the half rows), the score axis under it, and one row per action
// rule that marks its range (full where a column lies wholly inside, light shade where only
// partly).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rules/score_rules.h"

namespace tarvino {

inline constexpr int kHistogramColumns = 60;
inline constexpr int kHistogramRows = 8;

// The axis runs from the lowest to the highest score; a range bound of an action rule that
// lies near it (within the scores' spread, at least 10 points) widens it.
struct HistogramAxis {
  int32_t low = 0, high = 0;
  int32_t scoresPerColumn = 1;  // > 1: each column holds that many scores
  int32_t columnsPerScore = 1;  // > 1: each score takes that many columns
  int columns = 0;
  // The scores a column stands for, inclusive.
  int64_t first(int column) const;
  int64_t last(int column) const;
};
HistogramAxis histogramAxis(const std::vector<int32_t>& scores,
                            const std::vector<ActionRule>& rules);

// The lines of the picture (no trailing blanks); the heading names the lowest and the highest
// score of the mails; a heading only when there are no scores.
std::vector<std::string> scoreHistogram(const std::vector<int32_t>& scores,
                                        const std::vector<ActionRule>& rules);

}  // namespace tarvino
