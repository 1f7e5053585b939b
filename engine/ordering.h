// The order of the new buffer: score highest first, then the SORT key's text smallest first,
// equal mails in the reverse of their buffer order; SORT=NONE reverses the buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "engine/parallel_run.h"

namespace tarvino {

// Upper-cases the subject, strips reply and forward prefixes and leading characters that are
// neither digits nor letters A-Z.
void normaliseSubject(std::string& subject);
// The same into `scratch`; the result points into it.
std::string_view normalisedSubject(std::string_view subject, std::string& scratch);
// The sort text of a mail (at most 255 characters); empty for tsnone and tsnot.
std::string buildSortKey(tsecsort sortKey, std::string subject, std::string_view date,
                         std::string_view sender);
// The same, appended to `out` (`scratch` is working room kept from mail to mail).
void appendSortKey(tsecsort sortKey, std::string_view subject, std::string_view date,
                   std::string_view sender, std::string& scratch, std::string& out);

struct SortItem {
  int32_t score;
  std::string_view sortText;
};

// What the order needs of the mails: a count, and of each its score and its sort text
// (indices in buffer order), handed over a range at a time. The texts are asked for while the
// order is built, from several threads at the same time when the order is built by several,
// and must stay in place until the order stands.
class SortSource {
 public:
  virtual ~SortSource() = default;
  virtual uint32_t count() const = 0;
  // Mails first to first + count - 1 into out.
  virtual void read(uint32_t first, uint32_t count, SortItem* out) const = 0;
};

// Indices of the mails in the order of the new buffer; the same order that inserting them one
// by one in buffer order into a list gives, in O(n log n) whatever the texts. With `run`, up to
// `threads` parts are sorted at the same time and merged at the same time.
std::vector<uint32_t> mailOrder(const SortSource& mails, tsecsort sortKey, unsigned threads = 1,
                                const ParallelRun& run = {});

// The same for a list of items.
std::vector<uint32_t> mailOrder(const std::vector<SortItem>& items, tsecsort sortKey,
                                unsigned threads = 1, const ParallelRun& run = {});

}  // namespace tarvino
