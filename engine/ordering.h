// The order of the new buffer: score highest first, then the SORT key's text smallest first,
// equal mails in the reverse of their buffer order; SORT=NONE reverses the buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"

namespace tarvino {

enum torder { vorn, hinten, ascending, descending };

torder insertionMode(tsecsort sortKey);
// Upper-cases the subject, strips reply and forward prefixes and leading characters that are
// neither digits nor letters A-Z.
void normaliseSubject(std::string& subject);
// The sort text of a mail (at most 255 characters); empty for tsnone and tsnot.
std::string buildSortKey(tsecsort sortKey, std::string subject, std::string_view date,
                         std::string_view sender);

struct SortItem {
  int32_t score;
  const std::string* sortText;
};

// Indices of the items in the order of the new buffer; the same order that inserting the
// items one by one in buffer order into a list gives, in O(n log n).
std::vector<uint32_t> mailOrder(const std::vector<SortItem>& items, tsecsort sortKey);
// Runs task(0) ... task(count - 1), possibly at the same time, and returns when all ended.
using ParallelRun = std::function<void(unsigned count, const std::function<void(unsigned)>& task)>;
// The same for `count` items handed out by `item` (no list of them is kept meanwhile); with
// `run`, the items are fetched in up to `threads` parts at the same time (`item` must allow
// that).
std::vector<uint32_t> mailOrder(uint32_t count, const std::function<SortItem(uint32_t)>& item,
                                tsecsort sortKey, unsigned threads = 1,
                                const ParallelRun& run = {});

}  // namespace tarvino
