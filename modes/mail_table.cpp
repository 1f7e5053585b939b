#include "modes/mail_table.h"

#include <algorithm>

namespace tarvino {

void MailTable::add(std::unique_ptr<Chunk> chunk) {
  if (chunk && !chunk->mails.empty()) chunks_.push_back(std::move(chunk));
}

void MailTable::index() {
  chunkFirst_.assign(1, 0);
  chunkAt_.clear();
  reports_ = scoredBefore_ = 0;
  for (size_t c = 0; c < chunks_.size(); ++c) {
    reports_ += chunks_[c]->reports;
    scoredBefore_ += chunks_[c]->scoredBefore;
    const uint32_t next = chunkFirst_.back() + static_cast<uint32_t>(chunks_[c]->mails.size());
    while (chunkAt_.size() * kChunkMails < next) chunkAt_.push_back(static_cast<uint32_t>(c));
    chunkFirst_.push_back(next);
  }
}

// Looked for among the chunks that hold the mails of its stretch of kChunkMails.
std::pair<size_t, size_t> MailTable::locate(uint32_t index) const {
  const size_t stretch = index / kChunkMails;
  const auto from = chunkFirst_.begin() + chunkAt_[stretch];
  const auto to = stretch + 1 < chunkAt_.size() ? chunkFirst_.begin() + chunkAt_[stretch + 1] + 1
                                                : chunkFirst_.end() - 1;
  const size_t c = static_cast<size_t>(std::upper_bound(from, to, index) - chunkFirst_.begin() - 1);
  return {c, index - chunkFirst_[c]};
}

// The mails as the order sees them.
class TableSource : public SortSource {
 public:
  explicit TableSource(const MailTable& table) : table_(table) {}
  uint32_t count() const override { return table_.count(); }
  void read(uint32_t first, uint32_t count, SortItem* out) const override {
    auto [c, slot] = table_.locate(first);
    for (uint32_t k = 0; k < count; ++c, slot = 0) {
      const Chunk& chunk = *table_.chunks_[c];
      for (; slot < chunk.mails.size() && k < count; ++slot, ++k) {
        const Mail& m = chunk.mails[slot];
        out[k] = {m.score, std::string_view(chunk.texts.data() + m.text, m.textLength)};
      }
    }
  }

 private:
  const MailTable& table_;
};

std::vector<uint32_t> MailTable::order(tsecsort sortKey, unsigned threads,
                                       const ParallelRun& run) const {
  std::vector<uint32_t> order = mailOrder(TableSource(*this), sortKey, threads, run);
  if (reports_ == 0) return order;
  std::vector<uint32_t> reports;
  std::erase_if(order, [&](uint32_t index) {
    if (!(mail(index).flags & kReport)) return false;
    reports.push_back(index);
    return true;
  });
  std::sort(reports.begin(), reports.end());
  order.insert(order.end(), reports.begin(), reports.end());
  return order;
}



// The chunks are read in buffer order and each mail written to its place, on every thread a
// part: scattered writes wait on memory less than scattered reads.
std::unique_ptr<Outgoing[]> MailTable::inOrder(const std::vector<uint32_t>& order, unsigned threads,
                                               const ParallelRun& run) {
  auto mails = std::make_unique_for_overwrite<Outgoing[]>(order.size());
  auto place = std::make_unique_for_overwrite<uint32_t[]>(order.size());
  run(threads, [&](unsigned part) {
    for (size_t c = chunks_.size() * part / threads; c < chunks_.size() * (part + 1) / threads; ++c)
      chunks_[c]->texts = std::string();
    const size_t first = order.size() * part / threads, last = order.size() * (part + 1) / threads;
    for (size_t k = first; k < last; ++k) place[order[k]] = static_cast<uint32_t>(k);
  });
  run(threads, [&](unsigned part) {
    for (size_t c = chunks_.size() * part / threads; c < chunks_.size() * (part + 1) / threads;
         ++c) {
      const Chunk& chunk = *chunks_[c];
      const uint32_t* to = place.get() + chunkFirst_[c];
      for (size_t slot = 0; slot < chunk.mails.size(); ++slot)
        mails[to[slot]] = {chunk.mails[slot], chunk.marks.data() + chunk.mails[slot].marks};
    }
  });
  return mails;
}

void MailTable::releasePart(unsigned part, unsigned parts) {
  for (size_t c = chunks_.size() * part / parts; c < chunks_.size() * (part + 1) / parts; ++c)
    chunks_[c].reset();
}

}  // namespace tarvino
