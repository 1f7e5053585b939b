// The second pass: reads, a mapping and any number of helpers write the same bytes, and a full
// disk stops the helpers wherever it comes.
#include "modes/second_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "engine/buffer_reader.h"
#include "modes/own_files.h"
#include "report/statistics.h"
#include "tests/support/buffer_run_fixture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/power_loss.h"
#include "tests/support/rule_builders.h"

namespace tarvino {
namespace {

using Runner = BufferRunFixture;

TEST(BufferRun, ReadsMappingAndThreadCountGiveTheSameBytes) {
  // 12,000 mails of every kind (line ends, cut and long lines, moves, kills into the
  // Papierkorb, flags, absolute entries, a body cut by the end of the file), run by reads,
  // through a mapping with one thread, with two (the framing thread also scores when the
  // other falls behind; the blocks of the second pass take several rounds) and with seven.
  std::string input;
  for (int i = 0; i < 12000; ++i) {
    const char* end = i % 7 == 0 ? "\n" : i % 11 == 0 ? "\r" : "\r\n";
    std::string body(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
    input += "EMP: /Z/" + std::to_string(i % 5) + end;
    if (i % 4 == 0) input += "EMP: /Q/" + std::to_string(i % 3) + end;
    input += "ABS: user" + std::to_string(i % 37) + "@box" + end;
    input += "BET: " + std::string(i % 3 ? "Re: " : "") + "Thema " + std::to_string(i % 50) + end;
    input += "EDA: 2026" + std::to_string(100000 + i) + "W+1" + end;
    if (i % 13 == 0) input += "X-XP_F: " + std::to_string(i % 9) + end;
    if (i % 97 == 0) input += "U-LANG: " + std::string(1500, 'x') + end;
    input += "LEN: " + std::to_string(body.size()) + end + end + body;
  }
  input += "BET: letzte\r\nLEN: 50\r\n\r\nzu kurz";
  std::vector<std::string> outputs;
  for (int mode = 0; mode < 4; ++mode) {
    Runner r;
    r.sys.mappable = mode > 0;
    r.sys.processors = mode == 2 ? 7 : mode == 3 ? 2 : 1;
    r.settings().sortKey = tssubject;
    r.settings().insertScoreHeader = true;
    r.settings().reportEnabled = true;
    r.rules.scoreGroups = {
        group({"/Z/*"}, {entry(10, {textFilter("ABS", equi, "USER1*")}),
                         entry(-20, {countFilter("EMP", gt, 1)}),
                         entry(5, {textFilter("BET", equs, "Re:*"), textFilter("U-LANG", equi, "X*")},
                               true)}),
        group({"/Q/*"}, {entry(99, {textFilter("EDA", gtequ, "2026101500")}, false, true)}),
        group({"/Z/1"}, {entry(-200, {textFilter("BET", equi, "*THEMA 4*")})}, true)};
    r.rules.actionRules = {{INT32_MIN, -100, tkill, ""},
                           {-99, -1, tmove, "/Muell"},
                           {20, INT32_MAX, tfemph, ""}};
    r.file(kBuffer) = input;
    r.settings().trashFile = "C:\\XP\\KORB\\MUELL.ZER";
    r.sys.directories.insert("C:\\XP\\KORB");
    std::srand(1);  // the report's message id
    ASSERT_EQ(r.exec(), kCompleted) << mode;
    std::string hits;
    for (const ScoreGroup& g : r.rules.scoreGroups)
      for (const ScoreEntry& e : g.scores) hits += std::to_string(e.hits) + " ";
    EXPECT_NE(r.file("C:\\XP\\KORB\\MUELL.ZER").find("EMP: /Z/1"), std::string::npos) << mode;
    outputs.push_back(r.file(kBuffer) + r.file("C:\\XP\\KORB\\MUELL.ZER") + r.file(kLog) +
                      r.sys.console + hits);
  }
  EXPECT_EQ(firstDifference(outputs[0], outputs[1]), "") << "reads and mapping";
  EXPECT_EQ(firstDifference(outputs[1], outputs[2]), "") << "one and seven threads";
  EXPECT_EQ(firstDifference(outputs[1], outputs[3]), "") << "one and two threads";
}

TEST(BufferRun, HeadersOfManySmallPiecesGiveTheSameBytesOnAnyThreads) {
  // Headers over 1 KB that X-XP_F lines cut into pieces below it: the second pass copies far
  // more of each than its blocks expect, and leaves the rest of a block that is full to the
  // run's own thread. Moved and flagged mails, one thread against two and five.
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    input += "EMP: /Z/" + std::to_string(i % 4) + "\r\nBET: Thema " + std::to_string(i % 30) +
             "\r\n";
    for (int f = 0; f < 3; ++f)
      input += "X-XP_F: " + std::to_string(f) + "\r\nU-X" + std::to_string(f) + ": " +
               std::string(400 + i % 50, static_cast<char>('a' + f)) + "\r\n";
    input += "LEN: 3\r\n\r\nabc";
  }
  std::vector<std::string> outputs;
  for (unsigned processors : {1u, 2u, 5u}) {
    Runner r;
    r.sys.mappable = true;
    r.sys.processors = processors;
    r.settings().sortKey = tssubject;
    r.settings().insertScoreHeader = true;
    r.rules.scoreGroups = {group({"/Z/1"}, {entry(-50)}), group({"/Z/2"}, {entry(30)})};
    r.rules.actionRules = {{-99, -1, tmove, "/Muell"}, {20, INT32_MAX, tfemph, ""}};
    r.file(kBuffer) = input;
    std::srand(1);  // the report's message id
    ASSERT_EQ(r.exec(), kCompleted) << processors;
    outputs.push_back(r.file(kBuffer) + r.file(kLog) + r.sys.console);
  }
  EXPECT_NE(outputs[0].find("DISKUSSION-IN: /Z/1\r\n"), std::string::npos);
  EXPECT_EQ(firstDifference(outputs[0], outputs[1]), "") << "one and two threads";
  EXPECT_EQ(firstDifference(outputs[0], outputs[2]), "") << "one and five threads";
}

TEST(BufferRun, FullDiskStopsTheBlockHelpersWhereverItComes) {
  // 20,000 small mails make some 25 blocks, twice what the three helpers' ring holds; the
  // disk runs full in the first block, in the middle and in the last: code 16, the buffer as
  // it was, no work file, and the helpers stopped before the mapping goes (the sanitizer
  // builds see one that reads on).
  std::string input;
  for (int i = 0; i < 20000; ++i)
    input += "EMP: /Z/" + std::to_string(i % 4) + "\r\nBET: Thema " + std::to_string(i % 30) +
             "\r\nLEN: 60\r\n\r\n" + std::string(60, static_cast<char>('a' + i % 26));
  auto setup = [&](Runner& r) {
    r.sys.mappable = true;
    r.sys.processors = 4;
    r.settings().sortKey = tssubject;
    r.settings().insertScoreHeader = true;
    r.rules.scoreGroups = {group({"/Z/1"}, {entry(-50)}), group({"/Z/2"}, {entry(30)})};
    r.rules.actionRules = {{-99, -1, tmove, "/Muell"}, {20, INT32_MAX, tfemph, ""}};
    r.file(kBuffer) = input;
  };
  Runner clean;
  setup(clean);
  ASSERT_EQ(clean.exec(), kCompleted);
  const int64_t written = clean.sys.written;
  const struct {
    const char* label;
    int64_t full;
  } rows[] = {{"first block", 100}, {"middle", written / 2}, {"last block", written - 3000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Runner r;
    setup(r);
    r.sys.diskFullAfter = row.full;
    EXPECT_EQ(r.exec(), 16);
    EXPECT_EQ(r.file(kBuffer), input);
    EXPECT_FALSE(r.exists(kWork));
    EXPECT_NE(r.sys.console.find("\r\nPlatte voll bei "), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvino
