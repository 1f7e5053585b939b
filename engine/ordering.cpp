#include "engine/ordering.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/text.h"

namespace tarvino {

torder insertionMode(tsecsort sortKey) { return sortKey == tsnot ? vorn : descending; }

void normaliseSubject(std::string& subject) {
  upperCase(subject);
  auto begins = [&subject](std::string_view prefix) {
    return std::string_view(subject).substr(0, prefix.size()) == prefix;
  };
  auto colonPrefix = [&]() {
    return begins("RE:") || begins("WG:") || begins("AW:") || begins("ANTWORT:") ||
           begins("FWD:") || begins("[FWD:");
  };
  while (colonPrefix() || begins("RE^")) {
    while (colonPrefix()) {
      subject.erase(0, subject.find(':') + 1);
      trimBlanks(subject);
    }
    while (begins("RE^")) {
      subject.erase(0, 3);
      size_t digits = 0;
      while (digits < subject.size() && subject[digits] >= '0' && subject[digits] <= '9') ++digits;
      subject.erase(0, digits);
      if (begins(":")) subject.erase(0, 1);
      trimBlanks(subject);
    }
  }
  for (size_t i = 0; i < subject.size(); ++i) {
    char c = subject[i];
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      subject.erase(0, i);
      return;
    }
  }
}

std::string buildSortKey(tsecsort sortKey, std::string subject, std::string_view date,
                         std::string_view sender) {
  switch (sortKey) {
    case tsabs:
      return shortText(std::string(sender) + std::string(date));
    case tstime:
      normaliseSubject(subject);
      return shortText(std::string(date) + subject);
    case tssubject:
      normaliseSubject(subject);
      return shortText(subject + std::string(date));
    case tsnone:
    case tsnot:
      break;
  }
  return {};
}

std::vector<uint32_t> mailOrder(const std::vector<SortItem>& items, tsecsort sortKey) {
  return mailOrder(
      static_cast<uint32_t>(items.size()), [&items](uint32_t i) { return items[i]; }, sortKey);
}

std::vector<uint32_t> mailOrder(uint32_t count, const std::function<SortItem(uint32_t)>& item,
                                tsecsort sortKey, unsigned threads, const ParallelRun& run) {
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  if (sortKey == tsnot) {
    std::reverse(order.begin(), order.end());
    return order;
  }
  bool byText = sortKey != tsnone;
  // Sorted by value: score, the sort text's first eight bytes as one number (zeros after its
  // end, which keeps byte order), then the whole text where these are equal.
  struct Key {
    int32_t score;
    uint32_t index;
    uint64_t prefix;
  };
  std::vector<Key> keys(count);
  auto fill = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const SortItem it = item(static_cast<uint32_t>(i));
      uint64_t prefix = 0;
      if (byText) {
        const std::string& text = *it.sortText;
        for (size_t k = 0; k < 8; ++k)
          prefix = (prefix << 8) | (k < text.size() ? static_cast<unsigned char>(text[k]) : 0u);
      }
      keys[i] = {it.score, static_cast<uint32_t>(i), prefix};
    }
  };
  auto before = [&](const Key& x, const Key& y) {
    if (x.score != y.score) return x.score > y.score;
    if (byText) {
      if (x.prefix != y.prefix) return x.prefix < y.prefix;
      // Byte order: memcmp compares the code page 437 bytes as unsigned values.
      const std::string& s = *item(x.index).sortText;
      const std::string& t = *item(y.index).sortText;
      size_t n = std::min(s.size(), t.size());
      int c = n ? std::memcmp(s.data(), t.data(), n) : 0;
      if (c != 0) return c < 0;
      if (s.size() != t.size()) return s.size() < t.size();
    }
    return x.index > y.index;  // later mails in front of equal earlier ones
  };
  // The keys are gathered in parts at the same time (each a sort text to fetch from the heap);
  // one sort follows, without a second list of keys for merging.
  unsigned parts = run && count >= 8192 ? std::min(threads, 64u) : 1;
  if (parts <= 1) {
    fill(0, count);
  } else {
    run(parts, [&](unsigned i) {
      fill(static_cast<size_t>(count) * i / parts, static_cast<size_t>(count) * (i + 1) / parts);
    });
  }
  std::sort(keys.begin(), keys.end(), before);
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
  keys = {};
  return order;
}

}  // namespace tarvino
