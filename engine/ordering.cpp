#include "engine/ordering.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/text.h"

namespace tarvino {

std::string_view normalisedSubject(std::string_view subject, std::string& scratch) {
  scratch.resize(subject.size());
  cp437UpperInto(subject, scratch.data());
  const char* s = scratch.data();
  size_t b = 0, e = scratch.size();
  auto begins = [&](std::string_view prefix) {
    return e - b >= prefix.size() && std::memcmp(s + b, prefix.data(), prefix.size()) == 0;
  };
  auto colonPrefix = [&]() {
    return begins("RE:") || begins("WG:") || begins("AW:") || begins("ANTWORT:") ||
           begins("FWD:") || begins("[FWD:");
  };
  auto trim = [&]() {
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  };
  while (colonPrefix() || begins("RE^")) {
    while (colonPrefix()) {
      b = static_cast<size_t>(static_cast<const char*>(std::memchr(s + b, ':', e - b)) - s) + 1;
      trim();
    }
    while (begins("RE^")) {
      b += 3;
      while (b < e && s[b] >= '0' && s[b] <= '9') ++b;
      if (begins(":")) ++b;
      trim();
    }
  }
  for (size_t i = b; i < e; ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return std::string_view(s + i, e - i);
  }
  return std::string_view(s + b, e - b);
}

void normaliseSubject(std::string& subject) {
  std::string scratch;
  subject = std::string(normalisedSubject(subject, scratch));
}

void appendSortKey(tsecsort sortKey, std::string_view subject, std::string_view date,
                   std::string_view sender, std::string& scratch, std::string& out) {
  const size_t start = out.size();
  switch (sortKey) {
    case tsabs:
      out += sender;
      out += date;
      break;
    case tstime:
      out += date;
      out += normalisedSubject(subject, scratch);
      break;
    case tssubject:
      out += normalisedSubject(subject, scratch);
      out += date;
      break;
    case tsnone:
    case tsnot:
      break;
  }
  if (out.size() - start > kShortTextMax) out.resize(start + kShortTextMax);
}

std::string buildSortKey(tsecsort sortKey, std::string subject, std::string_view date,
                         std::string_view sender) {
  std::string scratch, out;
  appendSortKey(sortKey, subject, date, sender, scratch, out);
  return out;
}

namespace {

// A mail in the sort: its score, the first 31 bytes of its sort text as big-endian numbers
// (zeros after the text's end) with the text's length in the last byte, and its index.
struct Key {
  uint64_t word[4];
  uint32_t index;
  int32_t score;
};
constexpr size_t kPrefix = 31;

// The key of a text from byte `from` on: the next 31 bytes and the length of the rest.
void setText(Key& key, std::string_view text, size_t from) {
  std::string_view rest = from < text.size() ? text.substr(from) : std::string_view();
  unsigned char bytes[32] = {};
  if (!rest.empty()) std::memcpy(bytes, rest.data(), std::min(rest.size(), kPrefix));
  bytes[31] = static_cast<unsigned char>(std::min<size_t>(rest.size(), 255));
  for (int w = 0; w < 4; ++w) {
    key.word[w] = 0;
    for (int b = 0; b < 8; ++b) key.word[w] = (key.word[w] << 8) | bytes[w * 8 + b];
  }
}

unsigned restOf(const Key& key) { return static_cast<unsigned>(key.word[3] & 255); }

// The keys are equal in score and in the 31 bytes they hold.
bool samePrefix(const Key& x, const Key& y) {
  return x.score == y.score && x.word[0] == y.word[0] && x.word[1] == y.word[1] &&
         x.word[2] == y.word[2] && (x.word[3] >> 8) == (y.word[3] >> 8);
}

// The order by what the keys hold: keys equal in their 31 bytes whose texts both go on are
// equivalent here (their order is found by the next 31 bytes); among the others a shorter
// rest comes first (it is a prefix of the longer), then the later mail.
struct ByKey {
  bool operator()(const Key& x, const Key& y) const {
    if (x.score != y.score) return x.score > y.score;
    for (int w = 0; w < 3; ++w)
      if (x.word[w] != y.word[w]) return x.word[w] < y.word[w];
    if ((x.word[3] >> 8) != (y.word[3] >> 8)) return (x.word[3] >> 8) < (y.word[3] >> 8);
    unsigned lx = restOf(x), ly = restOf(y);
    if (lx > kPrefix && ly > kPrefix) return false;
    if (lx != ly) return lx < ly;
    return x.index > y.index;
  }
};

// Two keys whose order their bytes do not settle: equal in score and in the 31 bytes they
// hold, and both texts go on.
bool undecided(const Key& x, const Key& y) {
  return restOf(x) > kPrefix && restOf(y) > kPrefix && samePrefix(x, y);
}

// Orders `indices` (mails equal in score and in their first `from` text bytes, each text
// longer) by the rest of their texts: by the next 31 bytes, then each run that these leave
// undecided by the 31 after them, and so on (sort texts have at most 255 bytes).
void refine(uint32_t* indices, size_t count, const SortSource& mails, size_t from,
            std::vector<Key>& keys) {
  keys.resize(count);
  for (size_t i = 0; i < count; ++i) {
    keys[i].index = indices[i];
    keys[i].score = 0;
    setText(keys[i], mails.text(indices[i]), from);
  }
  std::sort(keys.begin(), keys.end(), ByKey());
  for (size_t i = 0; i < count; ++i) indices[i] = keys[i].index;
  std::vector<Key> inner;
  for (size_t run = 0; run < count;) {
    size_t end = run + 1;
    while (end < count && undecided(keys[run], keys[end])) ++end;
    if (end - run > 1) refine(indices + run, end - run, mails, from + kPrefix, inner);
    run = end;
  }
}

// Merges the parts [from[r], to[r]) of the sorted runs into out (their indices) and notes
// where runs of undecided keys begin and end in out.
void mergeParts(const Key* keys, std::vector<size_t> from, const std::vector<size_t>& to,
                uint32_t* out, std::vector<std::pair<size_t, size_t>>* undecidedRuns) {
  // A small binary heap of the runs by their next key.
  std::vector<size_t> heap;
  for (size_t r = 0; r < from.size(); ++r)
    if (from[r] < to[r]) heap.push_back(r);
  auto later = [&](size_t a, size_t b) { return ByKey()(keys[from[b]], keys[from[a]]); };
  std::make_heap(heap.begin(), heap.end(), later);
  const Key* last = nullptr;
  size_t at = 0, runStart = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    size_t r = heap.back();
    const Key* key = &keys[from[r]];
    if (!last || !undecided(*last, *key)) {
      if (at - runStart > 1) undecidedRuns->push_back({runStart, at});
      runStart = at;
    }
    out[at++] = key->index;
    last = key;
    if (++from[r] < to[r]) {
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
  }
  if (at - runStart > 1) undecidedRuns->push_back({runStart, at});
}

class ItemSource : public SortSource {
 public:
  explicit ItemSource(const std::vector<SortItem>& items) : items_(items) {}
  uint32_t count() const override { return static_cast<uint32_t>(items_.size()); }
  int32_t score(uint32_t i) const override { return items_[i].score; }
  std::string_view text(uint32_t i) const override { return items_[i].sortText; }

 private:
  const std::vector<SortItem>& items_;
};

}  // namespace

std::vector<uint32_t> mailOrder(const std::vector<SortItem>& items, tsecsort sortKey,
                                unsigned threads, const ParallelRun& run) {
  return mailOrder(ItemSource(items), sortKey, threads, run);
}

std::vector<uint32_t> mailOrder(const SortSource& mails, tsecsort sortKey, unsigned threads,
                                const ParallelRun& run) {
  const uint32_t count = mails.count();
  std::vector<uint32_t> order(count);
  if (sortKey == tsnot) {
    for (uint32_t i = 0; i < count; ++i) order[i] = count - 1 - i;
    return order;
  }
  const bool byText = sortKey != tsnone;
  // Parts of the keys are made and sorted at the same time by their first 31 text bytes, then
  // merged at the same time straight into the order, part by part of the result; the runs of
  // mails that these bytes leave undecided are then ordered by the rest of their texts.
  const unsigned parts = run && count >= 8192 ? std::min(threads, 64u) : 1;
  // Left uncleared: each part's keys are first written by the thread that sorts them.
  const std::unique_ptr<Key[]> keys = std::make_unique_for_overwrite<Key[]>(count);
  std::vector<size_t> bounds(parts + 1);
  for (unsigned p = 0; p <= parts; ++p) bounds[p] = static_cast<size_t>(count) * p / parts;
  auto makeAndSort = [&](unsigned p) {
    for (size_t i = bounds[p]; i < bounds[p + 1]; ++i) {
      Key& key = keys[i];
      key.index = static_cast<uint32_t>(i);
      key.score = mails.score(key.index);
      setText(key, byText ? mails.text(key.index) : std::string_view(), 0);
    }
    std::sort(keys.get() + bounds[p], keys.get() + bounds[p + 1], ByKey());
  };
  // cut[j][p]: where part j of the result begins in run p.
  std::vector<std::vector<size_t>> cut(parts + 1, std::vector<size_t>(parts));
  if (parts <= 1) {
    makeAndSort(0);
    cut[0][0] = 0;
    cut[1][0] = count;
  } else {
    run(parts, makeAndSort);
    // Splitters from samples of every run: part j of the result holds the keys from splitter
    // j - 1 on up to splitter j. Keys that only the rest of their texts can order are
    // equivalent and go to the same part.
    std::vector<Key> samples;
    for (unsigned p = 0; p < parts; ++p)
      for (unsigned k = 1; k <= parts; ++k) {
        size_t length = bounds[p + 1] - bounds[p];
        if (length) samples.push_back(keys[bounds[p] + length * k / (parts + 1)]);
      }
    std::sort(samples.begin(), samples.end(), ByKey());
    std::vector<Key> splitters;
    for (unsigned j = 1; j < parts; ++j) splitters.push_back(samples[samples.size() * j / parts]);
    for (unsigned p = 0; p < parts; ++p) {
      cut[0][p] = bounds[p];
      cut[parts][p] = bounds[p + 1];
      for (unsigned j = 1; j < parts; ++j)
        cut[j][p] =
            static_cast<size_t>(std::lower_bound(keys.get() + bounds[p], keys.get() + bounds[p + 1],
                                                 splitters[j - 1], ByKey()) -
                                keys.get());
    }
  }
  auto mergeAndRefine = [&](unsigned j) {
    size_t at = 0;
    for (unsigned p = 0; p < parts; ++p) at += cut[j][p] - bounds[p];
    std::vector<std::pair<size_t, size_t>> runs;
    mergeParts(keys.get(), cut[j], cut[j + 1], order.data() + at, &runs);
    std::vector<Key> scratch;
    for (auto [first, last] : runs)
      refine(order.data() + at + first, last - first, mails, kPrefix, scratch);
  };
  if (parts <= 1) {
    mergeAndRefine(0);
  } else {
    run(parts, mergeAndRefine);
  }
  return order;
}

}  // namespace tarvino
