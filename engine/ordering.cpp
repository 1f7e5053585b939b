#include "engine/ordering.h"

#include <algorithm>
#include <bit>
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

// A mail in the sort as one 192-bit big-endian number (three words), whose order is the
// mails' order as far as its bytes reach: the score (inverted, so that the highest comes
// first) and the first 15 text bytes, or in the refining of a run of mails equal so far, the
// next 19 text bytes; zeros after the text's end; the length of the rest of the text, or
// kGoesOn when it is longer than the bytes held; the inverted index (the later mail first).
struct Key {
  uint64_t word[3];
};
constexpr size_t kScoreBytes = 4, kTextBytes = 19;
constexpr unsigned kGoesOn = 255;
static_assert(kTextBytes < kGoesOn);

// The n bytes at p (n at most 8) as the top bytes of a big-endian number, zeros below; read
// in fixed-size pieces, some overlapping, as a call of memcpy for each key would cost more
// than the rest of the key.
inline uint64_t topBytes(const char* p, size_t n) {
  auto load8 = [](const char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  };
  auto load4 = [](const char* at) {
    uint32_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
    return uint64_t{word};
  };
  if (n >= 8) return load8(p);
  if (n >= 4) return load4(p) << 32 | load4(p + n - 4) << (8 * (8 - n));
  if (n == 0) return 0;
  auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// The key of `rest` (the text from where the mails are still equal), after the score when
// `kHead` is kScoreBytes.
template <size_t kHead>
inline Key keyOf(int32_t score, const char* rest, size_t restLength, uint32_t index) {
  constexpr size_t kRoom = kTextBytes - kHead;
  auto part = [&](size_t at, size_t most) {
    return restLength > at ? topBytes(rest + at, std::min(restLength - at, most)) : 0;
  };
  const uint64_t head = kHead ? uint64_t{static_cast<uint32_t>(score) ^ 0x7FFFFFFFu} << 32 : 0;
  const uint64_t length = restLength > kRoom ? kGoesOn : restLength;
  return {{head | part(0, 8 - kHead) >> (8 * kHead), part(8 - kHead, 8),
           part(16 - kHead, 3) | length << 32 | ~index}};
}

uint32_t indexOf(const Key& key) { return ~static_cast<uint32_t>(key.word[2]); }
bool goesOn(const Key& key) { return ((key.word[2] >> 32) & 255) == kGoesOn; }

bool operator<(const Key& x, const Key& y) {
  if (x.word[0] != y.word[0]) return x.word[0] < y.word[0];
  if (x.word[1] != y.word[1]) return x.word[1] < y.word[1];
  return x.word[2] < y.word[2];
}

// Two keys whose order their bytes do not settle: equal in all they hold but the index, and
// both texts go on.
bool undecided(const Key& x, const Key& y) {
  return x.word[0] == y.word[0] && x.word[1] == y.word[1] &&
         (x.word[2] >> 32) == (y.word[2] >> 32) && goesOn(x);
}

// The order of the keys with undecided ones equivalent (their index left out): the parts of
// a parallel sort are cut by it, so that a run of undecided keys stays in one part.
struct ByGroup {
  static uint64_t last(const Key& k) { return goesOn(k) ? k.word[2] >> 32 << 32 : k.word[2]; }
  bool operator()(const Key& x, const Key& y) const {
    if (x.word[0] != y.word[0]) return x.word[0] < y.word[0];
    if (x.word[1] != y.word[1]) return x.word[1] < y.word[1];
    return last(x) < last(y);
  }
};

// A text as the sort keeps it while the order is built.
struct Text {
  const char* data;
  size_t size;
};

// Orders `indices` (mails equal in score and in their first `from` text bytes, each text
// longer) by the rest of their texts: by the next 19 bytes, then each run that these leave
// undecided by the 19 after them, and so on (sort texts have at most 255 bytes).
void refine(uint32_t* indices, size_t count, const Text* texts, size_t from,
            std::vector<Key>& keys) {
  keys.resize(count);
  // The texts lie scattered in memory: they are asked for a few mails ahead.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < count; ++i) {
    if (i + 2 * kAhead < count) __builtin_prefetch(&texts[indices[i + 2 * kAhead]]);
    if (i + kAhead < count) __builtin_prefetch(texts[indices[i + kAhead]].data + from);
    const Text& text = texts[indices[i]];
    keys[i] = keyOf<0>(0, text.data + from, text.size - from, indices[i]);
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < count; ++i) indices[i] = indexOf(keys[i]);
  std::vector<Key> inner;
  for (size_t run = 0; run < count;) {
    size_t end = run + 1;
    while (end < count && undecided(keys[run], keys[end])) ++end;
    if (end - run > 1) refine(indices + run, end - run, texts, from + kTextBytes, inner);
    run = end;
  }
}

// Merges the parts [from[r], to[r]) of the sorted runs into out (their indices) and notes
// where runs of undecided keys begin and end in out.
void mergeParts(const Key* keys, std::vector<size_t> from, const std::vector<size_t>& to,
                uint32_t* out, std::vector<std::pair<size_t, size_t>>* undecidedRuns) {
  size_t at = 0, runStart = 0;
  const Key* last = nullptr;
  auto put = [&](const Key* key) {
    if (!last || !undecided(*last, *key)) {
      if (at - runStart > 1) undecidedRuns->push_back({runStart, at});
      runStart = at;
    }
    out[at++] = indexOf(*key);
    last = key;
  };
  // A small binary heap of the runs by their next key.
  std::vector<size_t> heap;
  for (size_t r = 0; r < from.size(); ++r)
    if (from[r] < to[r]) heap.push_back(r);
  auto later = [&](size_t a, size_t b) { return keys[from[b]] < keys[from[a]]; };
  std::make_heap(heap.begin(), heap.end(), later);
  while (heap.size() > 1) {
    std::pop_heap(heap.begin(), heap.end(), later);
    size_t r = heap.back();
    put(&keys[from[r]]);
    if (++from[r] < to[r]) {
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
  }
  if (!heap.empty())
    for (size_t r = heap[0]; from[r] < to[r]; ++from[r]) put(&keys[from[r]]);
  if (at - runStart > 1) undecidedRuns->push_back({runStart, at});
}

class ItemSource : public SortSource {
 public:
  explicit ItemSource(const std::vector<SortItem>& items) : items_(items) {}
  uint32_t count() const override { return static_cast<uint32_t>(items_.size()); }
  void read(uint32_t first, uint32_t count, SortItem* out) const override {
    std::copy_n(items_.begin() + first, count, out);
  }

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
  // Parts of the keys are made and sorted at the same time by score and first text bytes,
  // then merged at the same time straight into the order, part by part of the result; the
  // runs of mails that these bytes leave undecided are then ordered by the rest of their
  // texts.
  const unsigned parts = run && count >= 8192 ? std::min(threads, 64u) : 1;
  // Left uncleared: each part's keys and texts are first written by the thread that sorts them.
  const std::unique_ptr<Key[]> keys = std::make_unique_for_overwrite<Key[]>(count);
  const std::unique_ptr<Text[]> texts = std::make_unique_for_overwrite<Text[]>(byText ? count : 0);
  std::vector<size_t> bounds(parts + 1);
  for (unsigned p = 0; p <= parts; ++p) bounds[p] = static_cast<size_t>(count) * p / parts;
  auto makeAndSort = [&](unsigned p) {
    constexpr uint32_t kBatch = 256;
    SortItem items[kBatch];
    for (size_t first = bounds[p]; first < bounds[p + 1]; first += kBatch) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(kBatch, bounds[p + 1] - first));
      mails.read(static_cast<uint32_t>(first), n, items);
      for (uint32_t k = 0; k < n; ++k) {
        const auto index = static_cast<uint32_t>(first + k);
        const std::string_view text = byText ? items[k].sortText : std::string_view();
        if (byText) texts[index] = {text.data(), text.size()};
        keys[index] = keyOf<kScoreBytes>(items[k].score, text.data(), text.size(), index);
      }
    }
    std::sort(keys.get() + bounds[p], keys.get() + bounds[p + 1]);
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
    // equivalent and go to the same part. Several samples per splitter and run keep the
    // parts close to equal.
    const unsigned perSplitter = std::clamp(16384u / (parts * parts), 1u, 32u);
    const unsigned perRun = parts * perSplitter;
    std::vector<Key> samples;
    for (unsigned p = 0; p < parts; ++p)
      for (unsigned k = 1; k <= perRun; ++k) {
        size_t length = bounds[p + 1] - bounds[p];
        if (length) samples.push_back(keys[bounds[p] + length * k / (perRun + 1)]);
      }
    std::sort(samples.begin(), samples.end());
    std::vector<Key> splitters;
    for (unsigned j = 1; j < parts; ++j) splitters.push_back(samples[samples.size() * j / parts]);
    for (unsigned p = 0; p < parts; ++p) {
      cut[0][p] = bounds[p];
      cut[parts][p] = bounds[p + 1];
      for (unsigned j = 1; j < parts; ++j)
        cut[j][p] =
            static_cast<size_t>(std::lower_bound(keys.get() + bounds[p], keys.get() + bounds[p + 1],
                                                 splitters[j - 1], ByGroup()) -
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
      refine(order.data() + at + first, last - first, texts.get(), kTextBytes - kScoreBytes,
             scratch);
  };
  if (parts <= 1) {
    mergeAndRefine(0);
  } else {
    run(parts, mergeAndRefine);
  }
  return order;
}

}  // namespace tarvino
