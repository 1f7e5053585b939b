// The first pass on several threads against the one pass: the same mails, scores and hits.
#include "modes/segmented_pass.h"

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
#include "engine/header_rewrite.h"
#include "engine/scoring.h"
#include "modes/first_pass.h"
#include "modes/mail_table.h"
#include "modes/run_plan.h"
#include "report/statistics.h"
#include "tests/support/buffer_run_fixture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/power_loss.h"
#include "tests/support/rule_builders.h"

namespace tarvino {
namespace {

using Runner = BufferRunFixture;

// The mails of a buffer as a first pass put them into the table, in buffer order: each
// record, its marks and its sort text; then the hits of every entry.
std::string tableOf(const MailTable& table, const RuleSet& rules) {
  std::string out;
  for (size_t c = 0; c < table.chunkCount(); ++c) {
    const Chunk& chunk = table.chunk(c);
    for (const Mail& m : chunk.mails) {
      out += std::to_string(m.offset) + " " + std::to_string(m.end) + " " +
             std::to_string(m.headerLength) + " " + std::to_string(m.score) + " " +
             std::to_string(m.flags) + " |";
      for (const uint32_t* mark = chunk.marks.data() + m.marks; *mark != kMarkEnd; ++mark)
        out += " " + std::to_string(*mark);
      out += " | " + chunk.texts.substr(m.text, m.textLength) + "\n";
    }
  }
  for (const ScoreGroup& g : rules.scoreGroups)
    for (const ScoreEntry& e : g.scores) out += std::to_string(e.hits) + " ";
  return out;
}

// The first pass on `threads` threads over a mapped buffer, as the run makes it: the
// segments where there is more than one thread, then the one pass from where they stop.
std::string firstPassTable(const std::string& buffer, unsigned threads,
                           const std::vector<int64_t>& memoryFigures, bool* resumed) {
  BufferRunFixture r;
  r.sys.mappable = true;
  r.sys.processors = threads;
  r.sys.freeMemoryFigures = memoryFigures;
  r.settings().sortKey = tssubject;
  r.rules.scoreGroups = {group({"/Z/*"}, {entry(10, {textFilter("ABS", equi, "U1*")}),
                                          entry(-20, {countFilter("EMP", gt, 2)})}),
                         group({"/Z/2"}, {entry(7, {textFilter("BET", equi, "*THEMA 1*")})})};
  r.file(kBuffer) = buffer;
  RunPlan plan = planRun(r.ctx);
  BufferReader reader(r.ctx, kBuffer);
  planReading(plan, reader);
  EXPECT_EQ(plan.segmented, threads > 1);
  MailTable table;
  RunStats stats;
  Scorer model(r.rules.scoreGroups);
  int64_t from = 0;
  if (plan.segmented) from = segmentedPass(r.ctx, plan, reader, model, table, stats).resumeAt;
  *resumed = from > 0;
  if (from >= 0) {
    ScoreWork work(Scorer(model, nullptr));
    onePass(r.ctx, plan, reader, from, work, nullptr, table, stats);
  }
  table.index();
  EXPECT_EQ(static_cast<int64_t>(table.count()), stats.scored);
  return tableOf(table, r.rules);
}

TEST(SegmentedPass, GivesTheMailTableAndTheHitsOfTheOnePass) {
  auto mail = [](int i, const std::string& body, const std::string& extra = "") {
    return "EMP: /Z/" + std::to_string(i % 4) + "\r\nABS: u" + std::to_string(i % 9) +
           "@box\r\nBET: Thema " + std::to_string(i % 30) + "\r\n" + extra +
           "LEN: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Bodies that look like mails to a thread that starts reading inside them.
  auto traps = [&](int from, int count) {
    std::string out;
    for (int i = from; i < from + count; ++i) {
      std::string body;
      for (int k = 0; k < i % 5; ++k)
        body += "EMP: /Falle\r\nLEN: " + std::to_string(37 * k + i % 1000) + "\r\n\r\nx\r\n";
      out += mail(i, body + std::string(static_cast<size_t>(i % 200), 'b') + "\r\n\r\n");
    }
    return out;
  };
  std::string longHeader, lfHeader;
  for (int k = 0; k < 40000; ++k) {
    longHeader += "EMP: /Z/V" + std::to_string(k) + "\r\n";
    lfHeader += "EMP: /Z/" + std::to_string(k % 7) + "\n";
  }
  // A header of 70,000 lines, scanned and collected in parts: every kind of line end and
  // lines over 1,024 characters.
  std::string manyLines;
  for (int k = 0; k < 70000; ++k) {
    const char* end = k % 11 == 0 ? "\r" : k % 7 == 0 ? "\n" : "\r\n";
    manyLines += k % 1000 == 999 ? "X-Lang: " + std::string(1500 + k % 7, 'q') + end
                                 : "EMP: /Z/" + std::to_string(k % 50) + end;
  }
  struct Row {
    const char* label;
    std::string buffer;
    std::vector<int64_t> threadsMemory = {};  // the first figures measured with threads
    bool resumes = false;
  };
  const Row rows[] = {
      {"bodies that look like mails", traps(0, 6000)},
      {"a header longer than a segment", traps(0, 700) + mail(1, "lang", longHeader) + traps(700, 700)},
      {"a header longer than a segment, LF lines",
       traps(0, 700) + mail(2, "lang", lfHeader) + traps(700, 700)},
      {"a header of many lines", traps(0, 900) + manyLines + "LEN: 4\r\n\r\nText" + traps(900, 900)},
      {"a header of many lines up to the end", traps(0, 900) + manyLines},
      {"one long line", traps(0, 500) + mail(2, ":" + std::string(700000, 'z')) + traps(500, 500)},
      {"memory short for the threads once: the one pass goes on, what was scored beyond is "
       "taken back",
       traps(0, 3000) + mail(1, "lang", longHeader) + traps(3000, 3000),
       {500000, 500000},
       true},
      {"a body cut by the end", traps(0, 5000) + "BET: zuletzt\r\nLEN: 900\r\n\r\nkurz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    bool resumed = false;
    const std::string one = firstPassTable(row.buffer, 1, {}, &resumed);
    const std::string segments = firstPassTable(row.buffer, 4, row.threadsMemory, &resumed);
    EXPECT_EQ(resumed, row.resumes);
    EXPECT_EQ(firstDifference(one, segments), "");
  }
}

TEST(BufferRun, ThreadsFrameTheBufferAsOnePassDoes) {
  // The threads frame stretches of a quarter megabyte each before they know where their
  // first mail begins: bodies full of header lines, empty lines and LEN values, a header
  // longer than a stretch, one long line, and a broken header or a negative LEN far into the
  // buffer must come out as with one thread (buffer, log, screen, hits, exit code). So must
  // memory that runs short for the threads once, where the pass goes on by itself and the
  // threads' mails from there on, scored in advance, are not taken.
  auto mail = [](int i, const std::string& body, const std::string& extra = "") {
    return "EMP: /Z/" + std::to_string(i % 4) + "\r\nABS: u" + std::to_string(i % 9) +
           "@box\r\nBET: Thema " + std::to_string(i % 30) + "\r\n" + extra +
           "LEN: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto many = [&](int from, int count, bool traps) {
    std::string out;
    for (int i = from; i < from + count; ++i) {
      std::string body;
      if (traps) {
        // Looks like mails to a thread that starts reading inside it.
        for (int k = 0; k < i % 5; ++k)
          body += "EMP: /Falle\r\nLEN: " + std::to_string(37 * k + i % 1000) + "\r\n\r\nx\r\n";
        body += std::string(static_cast<size_t>(i % 200), 'b') + "\r\n\r\n";
      } else {
        body = std::string(static_cast<size_t>(300 + i % 400), 'a');
      }
      out += mail(i, body);
    }
    return out;
  };
  std::string longHeader;
  for (int k = 0; k < 40000; ++k) longHeader += "EMP: /Z/V" + std::to_string(k) + "\r\n";
  // A header of 70,000 lines, which the threads scan and collect in pieces: boards repeated
  // and distinct, every kind of line end, lines over 1,024 characters, the subject and the
  // sender more than once (the last ones count), and `odd` at its 50,000th line.
  auto manyLines = [](const std::string& odd, bool ends) {
    std::string out;
    for (int k = 0; k < 70000; ++k) {
      const char* end = k % 11 == 0 ? "\r" : k % 7 == 0 ? "\n" : "\r\n";
      if (k == 50000) {
        out += odd + end;
      } else if (k % 1000 == 999) {
        out += "X-Lang: " + std::string(1500 + k % 7, 'q') + end;
      } else if (k % 20000 == 3) {
        out += "BET: Thema " + std::to_string(k) + end + "ABS: u" + std::to_string(k % 9) + "@box" +
               end;
      } else {
        out += "EMP: /Z/" + (k % 3 ? std::to_string(k % 50) : "V" + std::to_string(k)) + end;
      }
    }
    return ends ? out + "LEN: 4\r\n\r\nText" : out;
  };
  struct Row {
    const char* label;
    std::string input;
    int64_t freeMemory = int64_t{1} << 30;
    std::vector<int64_t> threadsMemory = {};  // the first figures measured with threads
  };
  const Row rows[] = {
      {"bodies that look like mails", many(0, 5000, true)},
      {"too little memory for a long header far in",
       many(0, 2500, false) + mail(1, "lang", longHeader) + many(2500, 500, false), 500000},
      {"too little memory for the threads once",
       many(0, 2500, false) + mail(1, "lang", longHeader) + many(2500, 3000, false),
       int64_t{1} << 30,
       {500000, 500000}},
      {"a header longer than a stretch",
       many(0, 700, false) + mail(1, "lang", longHeader) + many(700, 700, false)},
      {"one long line",
       many(0, 500, false) + mail(2, ":" + std::string(700000, 'z')) + many(500, 500, false)},
      {"a broken header far in",
       many(0, 3500, true) + "BET: x\r\nkein Doppelpunkt\r\n\r\n" + many(3500, 500, false)},
      {"a negative LEN far in",
       many(0, 2500, false) + "BET: x\r\nLEN: -5\r\n\r\n" + many(2500, 500, false)},
      {"a body cut by the end", many(0, 5000, true) + "BET: zuletzt\r\nLEN: 900\r\n\r\nkurz"},
      {"a header of many lines",
       many(0, 900, true) + manyLines("EMP: /Z/2", true) + many(900, 900, false)},
      {"a header of many lines broken far in",
       many(0, 900, false) + manyLines("kein Doppelpunkt", true) + many(900, 900, false)},
      {"a negative LEN in a header of many lines",
       many(0, 900, false) + manyLines("LEN: -3", true) + many(900, 900, false)},
      {"a header of many lines up to the end", many(0, 900, false) + manyLines("BET: x", false)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_GT(row.input.size(), 1000000u);
    std::vector<std::string> outputs;
    for (unsigned threads : {1u, 6u}) {
      Runner r;
      r.sys.mappable = true;
      r.sys.processors = threads;
      r.sys.freeMemory = row.freeMemory;
      if (threads > 1) r.sys.freeMemoryFigures = row.threadsMemory;
      r.settings().sortKey = tssubject;
      r.settings().insertScoreHeader = true;
      r.rules.scoreGroups = {group({"/Z/*"}, {entry(10, {textFilter("ABS", equi, "U1*")}),
                                              entry(-20, {countFilter("EMP", gt, 2)})}),
                             group({"/Z/2"}, {entry(7, {textFilter("BET", equi, "*THEMA 1*")})})};
      r.rules.actionRules = {{INT32_MIN, -10, tkill, ""}, {5, INT32_MAX, tfemph, ""}};
      r.file(kBuffer) = row.input;
      const int code = r.exec();
      // A run that ends early keeps its hits to itself.
      std::string hits;
      if (code == kCompleted)
        for (const ScoreGroup& g : r.rules.scoreGroups)
          for (const ScoreEntry& e : g.scores) hits += std::to_string(e.hits) + " ";
      outputs.push_back(std::to_string(code) + "\n" + r.file(kBuffer) + r.file(kLog) +
                        r.sys.console + hits);
    }
    EXPECT_EQ(outputs[0].substr(0, 3), outputs[1].substr(0, 3));
    EXPECT_TRUE(outputs[0] == outputs[1]) << "one thread and six differ";
    if (!row.threadsMemory.empty()) {
      EXPECT_EQ(outputs[1].substr(0, 3), "-1\n") << "the pass did not go on by itself";
    }
    if (row.freeMemory < int64_t{1} << 30) {
      EXPECT_NE(outputs[1].find("Zu wenig Speicher bei "), std::string::npos)
          << outputs[1].substr(0, 3);
    }
  }
}

}  // namespace
}  // namespace tarvino
