#include "engine/ordering.h"

#include <gtest/gtest.h>

#include <climits>
#include <list>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarvino {
namespace {

TEST(NormaliseSubject, Table) {
  struct Row {
    std::string subject, want;
  };
  const Row rows[] = {
      {"Re: AW: Hallo", "HALLO"},
      {"RE^2: Hallo", "HALLO"},
      {"Hallo", "HALLO"},
      {"[Fwd: text]", "TEXT]"},
      {"\x8Erger", "RGER"},  // CP437 Ä: only 0-9 and A-Z stop the deletion
      {"\x84rger", "RGER"},  // ä is upper-cased first, then deleted the same way
      {"!?!", "!?!"},
      {"", ""},
      {"Re^12:Re:  aw: Wg: Antwort: FWD: x", "X"},
      {"Re^ Hallo", "HALLO"},
      {"Rex: Hallo", "REX: HALLO"},
      {"  Re: Hallo", "RE: HALLO"},  // a prefix counts only at the very start
      {"Re: ...42 Sachen", "42 SACHEN"},
      {"Re: !!", "!!"},
      {"gr\x81\xE1"
       "e",
       "GR\x9A\xE1"
       "E"},  // ü becomes Ü, ß stays
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subject);
    std::string subject = row.subject;
    normaliseSubject(subject);
    EXPECT_EQ(subject, row.want);
  }
}

TEST(BuildSortKey, EachSortValue) {
  const std::string date = "20261222103000";
  struct Row {
    tsecsort key;
    std::string want;
  };
  const Row rows[] = {
      {tsnone, ""},
      {tsnot, ""},
      {tsabs, "Otto@Example.DE" + date},
      {tstime, date + "HALLO"},
      {tssubject, "HALLO" + date},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(buildSortKey(row.key, "Re: Hallo", date, "Otto@Example.DE"), row.want);
  }
  std::string longSender(250, 's');
  EXPECT_EQ(buildSortKey(tsabs, "", date, longSender), longSender + date.substr(0, 5));
  EXPECT_EQ(buildSortKey(tssubject, std::string(300, 'b'), date, "").size(), 255u);
  EXPECT_EQ(buildSortKey(tstime, std::string(300, 'b'), date, ""),
            date + std::string(255 - date.size(), 'B'));
}

std::vector<uint32_t> orderOf(const std::vector<int32_t>& scores,
                              const std::vector<std::string>& texts, tsecsort key) {
  std::vector<SortItem> items;
  for (size_t i = 0; i < scores.size(); ++i) items.push_back({scores[i], texts[i]});
  return mailOrder(items, key);
}

TEST(MailOrder, Examples) {
  const std::vector<std::string> none(3);
  EXPECT_EQ(orderOf({5, 10, 5}, none, tsnone), (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(orderOf({5, 10, 5}, none, tsnot), (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(orderOf({}, {}, tsnone), std::vector<uint32_t>{});

  // ZEIT: equal scores by EDA text, then by subject; the score still comes first.
  std::vector<std::string> byTime = {buildSortKey(tstime, "b", "20260101120000", ""),
                                     buildSortKey(tstime, "x", "20251231235959", ""),
                                     buildSortKey(tstime, "a", "20260101120000", ""),
                                     buildSortKey(tstime, "z", "20200101000000", "")};
  EXPECT_EQ(orderOf({0, 0, 0, -1}, byTime, tstime), (std::vector<uint32_t>{1, 2, 0, 3}));

  // Without a secondary key the texts play no part; equal scores in reverse buffer order.
  std::vector<std::string> texts = {"A", "C", "B"};
  EXPECT_EQ(orderOf({0, 0, 0}, texts, tsnone), (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(orderOf({0, 0, 0}, texts, tsabs), (std::vector<uint32_t>{0, 2, 1}));
  // Byte order is unsigned: an umlaut sorts after every ASCII letter.
  std::vector<std::string> umlaut = {"\x8E", "Z", "Z"};
  EXPECT_EQ(orderOf({0, 0, 0}, umlaut, tssubject), (std::vector<uint32_t>{2, 1, 0}));
  // Scores compare signed.
  EXPECT_EQ(orderOf({INT32_MIN, INT32_MAX, -1}, none, tsnone), (std::vector<uint32_t>{1, 2, 0}));
}

bool bytesGreater(const std::string& a, const std::string& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x > y;
  }
  return a.size() > b.size();
}

// The mail list as it is built while reading: each new item inserted by the rule
// "X comes after Y", or in front with SORT=NONE.
std::vector<uint32_t> insertOneByOne(const std::vector<int32_t>& scores,
                                     const std::vector<std::string>& texts, tsecsort key) {
  auto comesAfter = [&](uint32_t x, uint32_t y) {
    return scores[x] < scores[y] ||
           (scores[x] == scores[y] && key != tsnone && bytesGreater(texts[x], texts[y]));
  };
  std::list<uint32_t> list;
  for (uint32_t x = 0; x < scores.size(); ++x) {
    if (key == tsnot || list.empty() || !comesAfter(x, list.front())) {
      list.push_front(x);
      continue;
    }
    auto reached = list.begin();
    for (auto next = std::next(reached); next != list.end() && comesAfter(x, *next); ++next)
      reached = next;
    list.insert(std::next(reached), x);
  }
  return {list.begin(), list.end()};
}

TEST(MailOrder, SameAsInsertingOneByOne) {
  // Short texts, texts that differ only after their first 31 bytes, a text that is a prefix
  // of another, and texts with zero bytes where the sort pads with zeros.
  const std::string same(31, 'S');
  const std::string pool[] = {"",
                              "A",
                              "AB",
                              "B",
                              "a",
                              "\x8E",
                              "\x8E"
                              "A",
                              same,
                              same + "A",
                              same + "B",
                              same + "AB",
                              same + same + "A",
                              same + same + "B",
                              same + same,
                              same.substr(0, 30),
                              same.substr(0, 30) + std::string(1, '\0'),
                              same + std::string(1, '\0'),
                              std::string("AB") + std::string(1, '\0')};
  // Equal texts that end, or go on with a zero byte or a letter, about where the first key's
  // 15 and the next keys' 19 bytes end.
  std::vector<std::string> choices(std::begin(pool), std::end(pool));
  for (size_t n : {14, 15, 16, 33, 34, 35, 52, 53})
    for (std::string_view next :
         {std::string_view(), std::string_view("A"), std::string_view("\0", 1)})
      choices.push_back(std::string(n, 'S') + std::string(next));
  const tsecsort keys[] = {tsnone, tsnot, tsabs, tstime, tssubject};
  std::mt19937 rng(4711);
  std::uniform_int_distribution<int> length(0, 40), score(-2, 2), extreme(0, 20);
  std::uniform_int_distribution<size_t> text(0, choices.size() - 1);
  for (int trial = 0; trial < 2000; ++trial) {
    tsecsort key = keys[trial % 5];
    std::vector<int32_t> scores(static_cast<size_t>(length(rng)));
    std::vector<std::string> texts;
    for (int32_t& s : scores) {
      int e = extreme(rng);
      s = e == 0 ? INT32_MIN : e == 1 ? INT32_MAX : score(rng);
      texts.push_back(choices[text(rng)]);
    }
    ASSERT_EQ(orderOf(scores, texts, key), insertOneByOne(scores, texts, key))
        << "trial " << trial << " key " << key;
  }
}

// The order by its definition, on whole texts: score highest first, text in byte order, the
// later mail first.
std::vector<uint32_t> insertSorted(const std::vector<int32_t>& scores,
                                   const std::vector<std::string>& texts, tsecsort key) {
  std::vector<uint32_t> order(scores.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    if (scores[x] != scores[y]) return scores[x] > scores[y];
    if (key != tsnone && texts[x] != texts[y]) return bytesGreater(texts[y], texts[x]);
    return x > y;
  });
  return order;
}

// A source of its own, handing the mails over one at a time.
class ItemByItem : public SortSource {
 public:
  explicit ItemByItem(const std::vector<SortItem>& items) : items_(items) {}
  uint32_t count() const override { return static_cast<uint32_t>(items_.size()); }
  void read(uint32_t first, uint32_t count, SortItem* out) const override {
    for (uint32_t i = 0; i < count; ++i) out[i] = items_[first + i];
  }

 private:
  const std::vector<SortItem>& items_;
};

TEST(MailOrder, PartsSortedAndMergedAtTheSameTimeGiveTheSameOrder) {
  // Many equal scores and texts sharing their first 31 bytes and more, in 2 to 13 parts.
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> score(-3, 3), tail(0, 40);
  const std::string start = "GLEICHER ANFANG, LAENGER ALS DER SCHLUESSEL ";
  std::vector<std::string> texts;
  std::vector<SortItem> items;
  for (int i = 0; i < 30000; ++i) {
    int t = tail(rng);
    // A few groups of texts that share their first 31 bytes and more, some shorter ones.
    std::string group(1, static_cast<char>('A' + t % 5));
    texts.push_back(t % 7 == 0 ? group + start.substr(0, static_cast<size_t>(t % 40))
                               : group + start + std::string(static_cast<size_t>(t % 3), 'x') +
                                     std::to_string(tail(rng)));
  }
  for (int i = 0; i < 30000; ++i) items.push_back({score(rng), texts[static_cast<size_t>(i)]});
  ParallelRun threads = [](unsigned n, const std::function<void(unsigned)>& task) {
    std::vector<std::thread> running;
    for (unsigned i = 0; i < n; ++i) running.emplace_back(task, i);
    for (std::thread& t : running) t.join();
  };
  std::vector<int32_t> scores;
  for (const SortItem& item : items) scores.push_back(item.score);
  for (tsecsort key : {tsnone, tssubject}) {
    std::vector<uint32_t> one = mailOrder(items, key);
    EXPECT_EQ(one, insertSorted(scores, texts, key)) << "key " << key;
    for (unsigned parts : {2u, 3u, 8u, 13u})
      EXPECT_EQ(mailOrder(items, key, parts, threads), one) << parts << " parts, key " << key;
    EXPECT_EQ(mailOrder(ItemByItem(items), key, 3, threads), one) << "mail by mail, key " << key;
  }
}

}  // namespace
}  // namespace tarvino
