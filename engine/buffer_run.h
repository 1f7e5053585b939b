// The buffer run: score every mail, order them, apply the actions, write the new buffer and
// put it in the old one's place.
#pragma once

#include <cstdint>
#include <string>

#include "base/settings.h"
#include "rules/score_rules.h"

namespace tarvino {

// One mail of the buffer, as the second pass needs it.
struct MailItem {
  int64_t offset = 0;         // first header byte
  int64_t bodyLength = 0;     // bytes of the body that exist in the file
  uint32_t headerLength = 0;  // header bytes including the empty line
  int32_t score = 0;
  bool cutBody = false;  // the file ends before LEN bytes of body
  std::string sortText;
};

void scoreBuffer(Context& ctx, RuleSet& rules);

}  // namespace tarvino
