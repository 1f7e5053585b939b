#include "modes/buffer_run.h"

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
#include "tests/support/fake_platform.h"
#include "tests/support/power_loss.h"
#include "tests/support/rule_builders.h"

namespace tarvino {
namespace {

const std::string kBuffer = "C:\\XP\\PUFFER.ZER";
const std::string kWork = "C:\\XP\\TARVINO$.TMP";
const std::string kBackup = "C:\\XP\\TARVINO$.BAK";
const std::string kAutoexec = "C:\\XP\\AUTOEXEC\\TARVINO.ZER";
const std::string kLog = "C:\\XP\\LOG\\TARVINO.LOG";
const std::string kTraceFile = "TARVIN2$.TMP";
constexpr int kCompleted = -1;

// One buffer run on the fake platform, with the settings start-up would give.
struct Runner {
  Runner() : ctx(sys) {
    Settings& s = ctx.settings;
    s.bufferName = kBuffer;
    s.bufferDir = "C:\\XP\\";
    s.programDir = "C:\\TARVINO\\";
    s.xpPath = "C:\\XP\\";
    s.logDir = "C:\\XP\\LOG\\";
    s.logDirConfigured = true;
    s.reportTarget = "USER@HOME";
    s.today = packDate(2026, 12, 22);
  }
  Settings& settings() { return ctx.settings; }
  // The fake keys its files in capitals; every path used here already is.
  std::string& file(const std::string& path) { return sys.files[path]; }
  bool exists(const std::string& path) { return sys.files.count(path) > 0; }
  // kCompleted, or the exit code the run ended with.
  int exec() {
    try {
      scoreBuffer(ctx, rules);
    } catch (const ProcessExit& e) {
      return e.code;
    }
    return kCompleted;
  }
  // The log's texts without their date and time.
  std::vector<std::string> logTexts() {
    std::vector<std::string> texts;
    const std::string& log = file(kLog);
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find("\r\n", at);
      texts.push_back(log.substr(at + 20, end - at - 20));
      at = end + 2;
    }
    return texts;
  }

  FakePlatform sys;
  Context ctx;
  RuleSet rules;
};

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string lines(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += t + "\r\n";
  return out;
}

// Empty for equal texts, else where they part, with a few bytes of each from there: outputs
// of megabytes are compared without a diff of them all.
std::string firstDifference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t from = at < 80 ? 0 : at - 80;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", from byte " + std::to_string(at) + ":\n" + a.substr(from, 240) + "\n---\n" +
         b.substr(from, 240);
}

// A report mail starting at `at`: its body by its LEN line, and where the mail ends.
struct ReportMail {
  std::string header, body;
  size_t end = 0;
};

ReportMail reportAt(const std::string& data, size_t at) {
  ReportMail mail;
  size_t bodyStart = data.find("\r\n\r\n", at);
  if (bodyStart == std::string::npos) return mail;
  bodyStart += 4;
  mail.header = data.substr(at, bodyStart - at);
  size_t len = mail.header.find("\r\nLEN: ");
  size_t length = len == std::string::npos ? 0 : std::stoul(mail.header.substr(len + 7));
  mail.body = data.substr(bodyStart, length);
  mail.end = bodyStart + length;
  return mail;
}

std::vector<std::string> traceOpening() {
  return {"Tarvino v1.0 Test - Scoring und Filtern von ZC-Puffern", "-= Orvanta =-", "",
          "Erweiterter Statusbericht", ""};
}

ActionRule always(taction action, std::string target = "") {
  return {INT32_MIN, INT32_MAX, action, std::move(target)};
}

TEST(BufferRun, LineEndsAndBodyLengths) {
  struct Row {
    const char* label;
    std::string input, want;
    std::string warning;  // on the screen and, without "Warnung: ", in the log
  };
  const std::vector<Row> rows = {
      {"CR LF, LF and CR line ends, line ends inside bodies kept",
       "EMP: /A\nLEN: 3\n\nx\ry"
       "EMP: /B\rLEN: 2\r\rz\n"
       "EMP: /C\r\nBET: drei\r\n\r\n",
       "EMP: /C\r\nBET: drei\r\n\r\n"
       "EMP: /B\r\nLEN: 2\r\n\r\nz\n"
       "EMP: /A\r\nLEN: 3\r\n\r\nx\ry",
       ""},
      {"no LEN: empty body", "BET: a\r\n\r\nBET: b\r\n\r\n", "BET: b\r\n\r\nBET: a\r\n\r\n", ""},
      {"the body is not parsed", "LEN: 8\r\n\r\nno colon", "LEN: 8\r\n\r\nno colon", ""},
      {"LEN name in small letters", "len: 2\r\n\r\nabBET: b\r\n\r\n",
       "BET: b\r\n\r\nlen: 2\r\n\r\nab", ""},
      {"LEN not a number: body 0", "LEN: 5x\r\n\r\nBET: b\r\n\r\n", "BET: b\r\n\r\nLEN: 5x\r\n\r\n",
       ""},
      {"empty line where a header is expected", "LEN: 1\r\n\r\nx\r\nBET: b\r\n\r\n",
       "BET: b\r\n\r\n"
       "\r\n"
       "LEN: 1\r\n\r\nx",
       ""},
      {"file ends inside a header", "BET: a\r\n\r\nBET: b\r\nEMP: x",
       "BET: b\r\nEMP: x\r\n\r\nBET: a\r\n\r\n", ""},
      {"file ends after a lone CR", "BET: a\r", "BET: a\r\n\r\n", ""},
      {"file ends after a header line, before the empty line", "BET: a\r\n\r\nBET: b\r\n",
       "BET: b\r\n\r\nBET: a\r\n\r\n", ""},
      {"LEN up to the end exactly", "LEN: 3\r\n\r\nabc", "LEN: 3\r\n\r\nabc", ""},
      {"LEN past the end of the file", "BET: z\r\n\r\nBET: a\r\nLEN: 10\r\n\r\nabc",
       "BET: a\r\nLEN: 3\r\n\r\nabc"
       "BET: z\r\n\r\n",
       "Warnung: Mail bei Byte 10 endet nach 3 statt 10 Bytes, LEN korrigiert."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Runner r;
    r.file(kBuffer) = row.input;
    ASSERT_EQ(r.exec(), kCompleted);
    EXPECT_EQ(r.file(kBuffer), row.want);
    EXPECT_FALSE(r.exists(kWork));
    EXPECT_FALSE(r.exists(kBackup));
    if (row.warning.empty()) {
      EXPECT_EQ(countOf(r.sys.console, "Warnung"), 0u);
    } else {
      EXPECT_EQ(countOf(r.sys.console, "\r\n" + row.warning + "\r\n"), 1u);
      std::string logged = row.warning.substr(9, row.warning.size() - 10);
      EXPECT_EQ(countOf(r.file(kLog), " " + logged + "\r\n"), 1u);
    }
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

TEST(BufferRun, BrokenBufferEndsWith13BeforeWriting) {
  struct Row {
    const char* label;
    std::string input;
  };
  const Row rows[] = {
      {"header line without a colon", "BET: a\r\n\r\nkein Doppelpunkt\r\n\r\n"},
      {"negative LEN", "BET: a\r\nLEN: -1\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Runner r;
    r.file(kBuffer) = row.input;
    EXPECT_EQ(r.exec(), 13);
    EXPECT_NE(r.sys.console.find(": kein Puffer oder Header defekt\r\n"), std::string::npos);
    EXPECT_EQ(r.file(kBuffer), row.input);
    EXPECT_FALSE(r.exists(kWork));
    EXPECT_FALSE(r.exists(kLog));
  }
}

TEST(BufferRun, BlockBoundaryInsideLineEndsAndBodies) {
  struct Row {
    const char* label;
    size_t firstBody;
    std::string lineEnd;
    bool crOnLastByteOfBlock;
  };
  // The first mail's header "LEN: n\r\n\r\n" is 14 bytes for five digits, "BET: zwei" 9.
  const Row rows[] = {
      {"CR LF split across two blocks", kBufferBlock - 1 - 14 - 9, "\r\n", true},
      {"lone CR at the end of a block", kBufferBlock - 1 - 14 - 9, "\r", true},
      {"body runs on into the next block", 100000, "\r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string body;
    for (size_t i = 0; i < row.firstBody; ++i)
      body += i % 97 == 0 ? '\n' : static_cast<char>('a' + i % 26);
    std::string first = "LEN: " + std::to_string(row.firstBody) + "\r\n\r\n";
    std::string input = first + body + "BET: zwei" + row.lineEnd + "EMP: /B\r\n\r\n";
    if (row.crOnLastByteOfBlock) {
      ASSERT_EQ(input[kBufferBlock - 1], '\r');
    }
    Runner r;
    r.settings().insertScoreHeader = true;
    r.rules.scoreGroups = {group({"/B"}, {entry(10)})};
    r.file(kBuffer) = input;
    ASSERT_EQ(r.exec(), kCompleted);
    EXPECT_EQ(r.file(kBuffer), "BET: zwei\r\nEMP: /B\r\nX-Tarvino: 10\r\n\r\n" +
                                   first.substr(0, first.size() - 2) + "X-Tarvino: 0\r\n\r\n" +
                                   body);
  }
}

TEST(BufferRun, LongHeaderLineIsWrittenWholeAndScoredByItsStart) {
  const std::string early = "BET: " + std::string(1000, 'x') + "GRATIS" + std::string(494, 'x');
  const std::string late = "BET: " + std::string(1100, 'x') + "GRATIS";
  Runner r;
  r.settings().insertScoreHeader = true;
  r.rules.scoreGroups = {group({"*"}, {entry(10, {textFilter("BET", equi, "*GRATIS*")})})};
  r.file(kBuffer) = "EMP: /A\r\n" + late + "\r\n\r\n" + "EMP: /A\r\n" + early + "\n\n";
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_EQ(r.file(kBuffer), "EMP: /A\r\n" + early + "\r\nX-Tarvino: 10\r\n\r\n" + "EMP: /A\r\n" +
                                 late + "\r\nX-Tarvino: 0\r\n\r\n");
  EXPECT_EQ(countOf(r.sys.console, "\r\nUuups, Headerzeile abgebissen: BET: \r\n"), 2u);
  EXPECT_EQ(countOf(r.file(kLog), " Header abgebissen: BET: \r\n"), 2u);
}

TEST(BufferRun, MoveReaddressesAndKeepsTheOldAddresses) {
  Runner r;
  r.rules.actionRules = {always(tmove, "/ORG/NEU")};
  r.file(kBuffer) = "EMP: /A\r\nBET: x\r\nEMP:   /B  \r\nemp:/c\r\n\r\n";
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_EQ(r.file(kBuffer),
            "EMP: /ORG/NEU\r\nDISKUSSION-IN: /A\r\nBET: x\r\nDISKUSSION-IN:   /B  \r\n"
            "DISKUSSION-IN:/c\r\n\r\n");
  EXPECT_NE(r.sys.console.find("\r\n1 Mail(s) verschoben\r\n"), std::string::npos);
}

TEST(BufferRun, FlagAndScoreLines) {
  struct Row {
    const char* label;
    std::string input;
    std::vector<ActionRule> actions;
    int32_t score;  // of every mail with an EMP line
    bool insertScore;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"X-XP_F value OR-ed with the flags",
       "X-XP_F: 1\r\n\r\n",
       {always(tfread)},
       0,
       false,
       "X-XP_F: 5\r\n\r\n"},
      {"every X-XP_F line gets the flags (XP's importer keeps the last)",
       "x-xp_f: 1\r\nX-XP_F:3\r\nX-XP_F: 8\r\n\r\n",
       {always(tfread)},
       0,
       false,
       "X-XP_F: 5\r\nX-XP_F: 7\r\nX-XP_F: 12\r\n\r\n"},
      {"X-XP_F lines without a flag rule only rewritten",
       "X-XP_F: 2\r\nX-XP_F: 08\r\n\r\n",
       {},
       0,
       false,
       "X-XP_F: 2\r\nX-XP_F: 8\r\n\r\n"},
      {"X-XP_F not a number, no flag rule",
       "X-XP_F: abc\r\n\r\n",
       {},
       0,
       false,
       "X-XP_F: 0\r\n\r\n"},
      {"no X-XP_F: added before the score line",
       "BET: a\r\n\r\n",
       {always(tfemph)},
       0,
       true,
       "BET: a\r\nX-XP_F: 8\r\nX-Tarvino: 0\r\n\r\n"},
      {"negative score", "EMP: /T\r\n\r\n", {}, -5, true, "EMP: /T\r\nX-Tarvino: -5\r\n\r\n"},
      {"an earlier score line stays, a second follows",
       "EMP: /T\r\nX-Tarvino: 3\r\n\r\n",
       {},
       7,
       true,
       "EMP: /T\r\nX-Tarvino: 3\r\nX-Tarvino: 7\r\n\r\n"},
      {"move, flags and score together",
       "EMP: /T\r\nLEN: 4\r\n\r\nbody",
       {always(tfhold), always(tmove, "/NEU")},
       2,
       true,
       "EMP: /NEU\r\nDISKUSSION-IN: /T\r\nLEN: 4\r\nX-XP_F: 1\r\nX-Tarvino: 2\r\n\r\nbody"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Runner r;
    r.settings().insertScoreHeader = row.insertScore;
    r.rules.actionRules = row.actions;
    if (row.score != 0) r.rules.scoreGroups = {group({"*"}, {entry(row.score)})};
    r.file(kBuffer) = row.input;
    ASSERT_EQ(r.exec(), kCompleted);
    EXPECT_EQ(r.file(kBuffer), row.want);
  }
}

TEST(BufferRun, KillingEveryMailSendsTheStatusReportToAutoexec) {
  for (bool trace : {false, true}) {
    SCOPED_TRACE(trace ? "with trace" : "without trace");
    Runner r;
    r.settings().reportEnabled = true;
    r.settings().traceMode = trace;
    r.rules.actionRules = {always(tkill)};
    r.file(kBuffer) = "BET: a\r\n\r\nBET: b\r\n\r\nBET: c\r\n\r\n";
    ASSERT_EQ(r.exec(), kCompleted);
    // The trace of three scored mails is the one mail of the new buffer.
    ReportMail traceMail = reportAt(r.file(kBuffer), 0);
    if (trace) {
      EXPECT_EQ(r.file(kBuffer).rfind("EMP: USER@HOME\r\n", 0), 0u);
      EXPECT_EQ(traceMail.end, r.file(kBuffer).size());
    } else {
      EXPECT_EQ(r.file(kBuffer), "");
    }
    ASSERT_TRUE(r.exists(kAutoexec));
    const std::string& autoexec = r.file(kAutoexec);
    EXPECT_EQ(autoexec.rfind("EMP: USER@HOME\r\n", 0), 0u);
    ReportMail status = reportAt(autoexec, 0);
    EXPECT_EQ(status.end, autoexec.size());
    EXPECT_EQ(
        status.body.rfind("Filtern des Puffers C:\\XP\\PUFFER.ZER beendet.\r\n3 Mail(s) (", 0), 0u);
    EXPECT_NE(status.body.find("\r\n3 Mail(s) entsorgt\r\n"), std::string::npos);
    EXPECT_NE(r.sys.console.find("\r0 Mail(s) geschrieben ... \r\n"), std::string::npos);
    EXPECT_TRUE(r.ctx.reportLines.empty());
  }
}

TEST(BufferRun, EmptyBufferSendsTraceAndStatusReportToAutoexec) {
  Runner r;
  r.settings().reportEnabled = true;
  r.settings().traceMode = true;
  r.file(kBuffer) = "";
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_EQ(r.file(kBuffer), "");
  const std::string& autoexec = r.file(kAutoexec);
  ReportMail traceMail = reportAt(autoexec, 0);
  std::vector<std::string> onlyOpening = traceOpening();
  onlyOpening.push_back(std::string(70, '-'));
  EXPECT_EQ(traceMail.body, lines(onlyOpening));
  ReportMail status = reportAt(autoexec, traceMail.end);
  EXPECT_EQ(status.end, autoexec.size());
  EXPECT_NE(status.body.find("\r\n0 Mail(s) (0.0 KB) in 0.0 s, 0.0 Mails/s (0.0 KB/s)\r\n"),
            std::string::npos);
  EXPECT_FALSE(r.exists(kTraceFile));
}

TEST(BufferRun, BackupHoldsTheBufferAsBeforeTheLastRun) {
  Runner r;
  r.settings().keepBufferBackup = true;
  r.settings().insertScoreHeader = true;
  r.file(kBackup) = "UEBERHOLT";
  r.file(kBuffer) = "BET: a\r\n\r\n";
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_EQ(r.file(kBackup), "BET: a\r\n\r\n");
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_EQ(r.file(kBackup), "BET: a\r\nX-Tarvino: 0\r\n\r\n");
  EXPECT_EQ(r.file(kBuffer), "BET: a\r\nX-Tarvino: 0\r\nX-Tarvino: 0\r\n\r\n");
  // The new buffer takes the old one's place in one step; the buffer is never deleted.
  EXPECT_EQ(countOf(lines(r.sys.accessLog), "replace " + kWork + " " + kBuffer + "\r\n"), 2u);
  EXPECT_EQ(countOf(lines(r.sys.accessLog), "remove " + kBuffer), 0u);
  EXPECT_FALSE(r.exists(kWork));

  // Without PUFFERBACKUP an older backup goes and no new one is made.
  r.settings().keepBufferBackup = false;
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_FALSE(r.exists(kBackup));
  EXPECT_EQ(countOf(r.file(kBuffer), "X-Tarvino: 0\r\n"), 3u);
}

// Two mails, one with a body of several blocks; a backup from before; the status report is
// appended to the new buffer.
void failureSetup(Runner& r) {
  r.settings().keepBufferBackup = true;
  r.settings().reportEnabled = true;
  r.rules.scoreGroups = {group({"*"}, {entry(1)})};
  r.file(kBuffer) =
      "EMP: /A\r\nLEN: 100000\r\n\r\n" + std::string(100000, 'k') + "EMP: /B\r\nBET: b\r\n\r\n";
  r.file(kBackup) = "ALTES BACKUP";
}

// The bytes a run without failures writes; the status report is the last of them.
int64_t writtenByCleanRun(const std::function<void(Runner&)>& extra) {
  Runner clean;
  failureSetup(clean);
  if (extra) extra(clean);
  EXPECT_EQ(clean.exec(), kCompleted);
  return clean.sys.written;
}

TEST(BufferRun, FailuresLeaveOldBufferAndBackupAlone) {
  struct Row {
    const char* label;
    std::function<void(Runner&)> fail;
    int code;
    bool backupKept;
  };
  const std::vector<Row> rows = {
      {"disk full in the first header", [](Runner& r) { r.sys.diskFullAfter = 10; }, 16, true},
      {"disk full while a body is copied", [](Runner& r) { r.sys.diskFullAfter = 70000; }, 16,
       true},
      {"disk full in the trace work file",
       [](Runner& r) {
         r.settings().traceMode = true;
         r.sys.diskFullAfter = 20;
       },
       16, true},
      {"disk full in the status report",
       [](Runner& r) { r.sys.diskFullAfter = writtenByCleanRun({}) - 10; }, 16, true},
      {"disk full in the status report to AUTOEXEC",
       [](Runner& r) {
         auto killAll = [](Runner& k) {
           k.settings().traceMode = true;
           k.rules.actionRules = {always(tkill)};
         };
         killAll(r);
         r.sys.diskFullAfter = writtenByCleanRun(killAll) - 10;
       },
       16, true},
      {"work file cannot be created", [](Runner& r) { r.sys.failOpen.insert(kWork); }, 0, true},
      {"replacement refused", [](Runner& r) { r.sys.failRename = true; }, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Runner r;
    failureSetup(r);
    const std::string before = r.file(kBuffer);
    row.fail(r);
    EXPECT_EQ(r.exec(), row.code);
    EXPECT_EQ(r.file(kBuffer), before);
    if (row.backupKept) {
      EXPECT_EQ(r.file(kBackup), "ALTES BACKUP");
    }
    if (row.code == 16) {
      EXPECT_NE(r.sys.console.find("\r\nPlatte voll bei "), std::string::npos);
      EXPECT_FALSE(r.exists(kWork));
      EXPECT_FALSE(r.exists(kTraceFile));
    }
  }
}

TEST(BufferRun, LeftoverWorkFilesAreRemovedFirst) {
  Runner r;
  r.file(kWork) = "BET: verwaist\r\n\r\n";
  r.file(kTraceFile) = "alter Bericht";
  r.file(kBuffer) = "BET: a\r\n\r\n";
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_EQ(r.file(kBuffer), "BET: a\r\n\r\n");
  EXPECT_FALSE(r.exists(kWork));
  EXPECT_FALSE(r.exists(kTraceFile));
}

// Power loss after every call of a run, under the rules of each build (FakePlatform): the
// buffer is the old or the new one, whole; with PUFFERBACKUP the backup is the old buffer as
// soon as the buffer is the new one, and never anything but the old buffer or the backup from
// before; once the buffer is the new one, the report mails for AUTOEXEC are there; when the
// run has ended, its result is on the disk; no other file of the user changes, the log only
// grows, and TARVINO.ZER only ever gains whole mails. The DOS layer cannot replace in one
// step: between its two renames the buffer (or TARVINO.ZER) is missing, the new one is whole
// in the work file and the old buffer in the hold file (the backup, else TARVINO$.OLD), which
// its journal names for the next run.
struct PowerLossRow {
  const char* label;
  bool backup = false;         // PUFFERBACKUP
  bool earlierBackup = false;  // a TARVINO$.BAK from the run before
  bool trace = false;
  bool report = false;
  bool threads = false;  // mapped buffer, four scoring threads
  bool killAll = false;  // no mail written: the reports go to AUTOEXEC
  bool earlierReport = false;  // TARVINO.ZER holds a report XP has not imported yet
  const char* trash = nullptr;  // PAPIERKORB
  bool earlierTrash = false;    // it holds mails killed before
};

const std::string kEarlierBackup = "BET: vorvorher\r\n\r\n";
const std::string kEarlierReport = "EMP: /TARVINO\r\nLEN: 7\r\n\r\nvorher\n";
const std::string kAutoexecWork = "C:\\XP\\AUTOEXEC\\TARVINO$.TMP";
const std::string kHold = "C:\\XP\\TARVINO$.OLD";
// The DOS layer's journal and hold file while it replaces the buffer or TARVINO.ZER.
const std::string kDosReplaceFiles[] = {"C:\\XP\\TARVINO$.JRN", kHold,
                                        "C:\\XP\\AUTOEXEC\\TARVINO$.JRN",
                                        "C:\\XP\\AUTOEXEC\\TARVINO$.OLD"};
const std::string kEarlierTrash = "EMP: /ALT\r\nBET: frueher entsorgt\r\n\r\n";

void powerLossSetup(Runner& r, const PowerLossRow& row) {
  Settings& s = r.settings();
  s.keepBufferBackup = row.backup;
  s.traceMode = row.trace;
  s.reportEnabled = row.report || row.trace;
  s.insertScoreHeader = true;
  // Also when the whole suite runs with threads: each row's own.
  r.sys.mappable = row.threads;
  r.sys.processors = row.threads ? 4 : 1;
  r.rules.scoreGroups = {group({"*"}, {entry(10, {textFilter("BET", equi, "*GRATIS*")})})};
  r.rules.actionRules = row.killAll ? std::vector<ActionRule>{always(tkill)}
                                    : std::vector<ActionRule>{{10, INT32_MAX, tkill, ""},
                                                              {INT32_MIN, 9, tfread, ""}};
  r.file(kBuffer) = "EMP: /A\r\nBET: Alles GRATIS\r\n\r\n"
                    "EMP: /B\r\nBET: zwei\r\nLEN: 3000\r\n\r\n" +
                    std::string(3000, 'z') + "EMP: /C\r\nBET: drei\r\nX-XP_F: 8\r\n\r\n";
  if (row.earlierBackup) r.file(kBackup) = kEarlierBackup;
  if (row.earlierReport) r.file(kAutoexec) = kEarlierReport;
  if (row.trash) {
    s.trashFile = row.trash;
    r.sys.directories.insert("C:\\XP\\KORB");
    if (row.earlierTrash) r.file(row.trash) = kEarlierTrash;
  }
  r.file(kLog) = "21.12.2026 09:00:00 vom Vortag\r\n";
  r.file("C:\\XP\\XPOINT.CFG") = "LOGDIR=C:\\XP\\LOG\\\r\n";
  r.file("C:\\XP\\ANDERER.ZER") = "BET: nicht anfassen\r\n\r\n";
  r.file("C:\\TARVINO\\TARVINO.SC") = "[*]\r\nSCORE 10\r\nBET=*gratis*\r\n";
  r.file("C:\\TARVINO\\TARVINO.CFG") = "10..: KILL\r\n";
  r.file("C:\\TARVINO\\TARVINO.INI") = "[PREFERENCES]\r\n";
}

// "" or what is wrong with the files a power loss left. `ended`: the run had ended.
std::string powerLossCheck(const FileSet& files, const FileSet& before, const FileSet& result,
                           const PowerLossRow& row, DurabilityRules rules, bool ended) {
  const std::string& oldBuffer = before.at(kBuffer);
  const std::string& newBuffer = result.at(kBuffer);
  std::optional<std::string> buffer = fileIn(files, kBuffer);
  std::optional<std::string> backup = fileIn(files, kBackup);
  bool isNew = buffer == newBuffer;
  if (!buffer) {
    if (rules != DurabilityRules::dos) return "no buffer";
    if (fileIn(files, kWork) != newBuffer) return "no buffer, and the work file is not the new one";
    if (fileIn(files, row.backup ? kBackup : kHold) != oldBuffer)
      return "no buffer, and the hold file is not the old one";
    isNew = true;
  } else if (*buffer != oldBuffer && *buffer != newBuffer) {
    return "the buffer is neither the old nor the new one (" + std::to_string(buffer->size()) +
           " bytes)";
  }
  if (ended && buffer != newBuffer) return "the run has ended, the new buffer is not on the disk";
  if (isNew && row.backup && backup != oldBuffer)
    return "the buffer is the new one, the backup is not the old buffer";
  if (backup && *backup != oldBuffer && !(row.earlierBackup && *backup == kEarlierBackup))
    return "the backup is neither the old buffer nor the backup from before";
  const std::string trash = row.trash ? row.trash : "";
  const std::string trashJournal = row.trash ? trashJournalPath(trash) : "";
  const std::string trashDirectory = trash.substr(0, trash.rfind('\\') + 1);
  for (const auto& [name, contents] : before) {
    if (name == kBuffer || name == kBackup || name == kLog || name == kAutoexec || name == trash)
      continue;
    if (fileIn(files, name) != contents) return name + " changed";
  }
  for (const auto& [name, contents] : files) {
    if (before.count(name) == 0 && name != kWork && name != kTraceFile && name != kBackup &&
        name != kLog && name != kAutoexec && name != kAutoexecWork && name != trash &&
        name != trashJournal && !(row.trash && name == trashJournalWorkPath(trash)) &&
        // The DOS layer's journal and hold file while it puts the Papierkorb's journal in place.
        !(row.trash && rules == DurabilityRules::dos &&
          (name == trashDirectory + "TARVINO$.JRN" || name == trashDirectory + "TARVINO$.OLD")) &&
        std::find(std::begin(kDosReplaceFiles), std::end(kDosReplaceFiles), name) ==
            std::end(kDosReplaceFiles))
      return "a new file " + name;
  }
  // The Papierkorb keeps what it held, and every killed mail once the buffer is the new one.
  if (row.trash) {
    std::string trashBefore = fileIn(before, trash).value_or("");
    std::optional<std::string> kept = fileIn(files, trash);
    if (kept.value_or("").compare(0, trashBefore.size(), trashBefore) != 0)
      return "the Papierkorb lost what it held";
    if (isNew && kept != fileIn(result, trash))
      return "the buffer is the new one, the Papierkorb does not hold every killed mail";
  }
  std::string log = fileIn(files, kLog).value_or("");
  if (log.compare(0, before.at(kLog).size(), before.at(kLog)) != 0) return "the log lost lines";
  std::string reportsBefore = fileIn(before, kAutoexec).value_or("");
  std::string reportsAfter = fileIn(result, kAutoexec).value_or("");
  std::optional<std::string> reports = fileIn(files, kAutoexec);
  std::vector<std::string> allowed = wholeAppends(reportsBefore, reportsAfter);
  if (reports && std::find(allowed.begin(), allowed.end(), *reports) == allowed.end())
    return "TARVINO.ZER holds a mail cut short or lost what it held";
  if (!reports && !reportsBefore.empty()) {
    // The DOS layer's replacement again: for a moment the new file is only the work file.
    if (rules != DurabilityRules::dos || fileIn(files, kAutoexecWork) != reportsAfter)
      return "TARVINO.ZER is gone";
    reports = reportsAfter;
  }
  if (isNew && reports.value_or("") != reportsAfter)
    return "the buffer is the new one, its reports for AUTOEXEC are not all there";
  return "";
}

TEST(BufferRunPowerLoss, BufferOldOrNewWholeAfterEveryCall) {
  const PowerLossRow rows[] = {
      {"without backup, no backup from before"},
      {"without backup, a backup from before", false, true},
      {"with backup, none from before", true},
      {"with backup and one from before", true, true},
      {"with backup and one from before, threads", true, true, false, false, true},
      {"status report in the buffer", true, true, false, true},
      {"trace and status report in the buffer, threads", false, true, true, true, true},
      {"all killed: status report to AUTOEXEC", true, false, false, true, false, true},
      {"all killed: trace and status report to AUTOEXEC beside an earlier report", false, true,
       true, true, false, true, true},
      {"a Papierkorb beside the buffer with mails killed before", true, true, false, true, false,
       false, false, "C:\\XP\\PAPIER.ZER", true},
      {"a new Papierkorb in another directory, threads", false, false, false, false, true, false,
       false, "C:\\XP\\KORB\\PAPIER.ZER"},
      {"all killed into a new Papierkorb", true, false, false, true, false, true, false,
       "C:\\XP\\PAPIER.ZER"},
  };
  for (const PowerLossRow& row : rows) {
    for (DurabilityRules rules :
         {DurabilityRules::posix, DurabilityRules::win32, DurabilityRules::dos}) {
      SCOPED_TRACE(std::string(row.label) + ", rules of " + rulesName(rules));
      Runner expected;
      powerLossSetup(expected, row);
      std::srand(1);  // the same message ids
      ASSERT_EQ(expected.exec(), kCompleted);
      const FileSet result = expected.sys.files;

      Runner r;
      powerLossSetup(r, row);
      r.sys.durability = rules;
      const FileSet before = r.sys.files;
      PowerLossWatch watch(r.sys, [&](const FileSet& files) {
        return powerLossCheck(files, before, result, row, rules, false);
      });
      std::srand(1);
      ASSERT_EQ(r.exec(), kCompleted);
      EXPECT_EQ(r.sys.files, result) << "the same run without power loss";
      watch.checkNow("after the run", [&](const FileSet& files) {
        return powerLossCheck(files, before, result, row, rules, true);
      });
      EXPECT_TRUE(watch.failures().empty()) << watch.failures();
      EXPECT_GT(watch.calls(), 10);
    }
  }
}

TEST(BufferRun, ProgressEverySixteenMails) {
  for (int mails : {15, 16, 32}) {
    SCOPED_TRACE(mails);
    Runner r;
    r.settings().quietMode = true;
    std::string input;
    for (int i = 0; i < mails; ++i) input += "BET: " + std::to_string(i) + "\r\n\r\n";
    r.file(kBuffer) = input;
    ASSERT_EQ(r.exec(), kCompleted);
    const std::string& c = r.sys.console;
    EXPECT_EQ(countOf(c, "Bewerte "), static_cast<size_t>(mails / 16));
    EXPECT_EQ(countOf(c, "Schreibe "), static_cast<size_t>(mails / 16));
    for (int n = 16; n <= mails; n += 16) {
      EXPECT_NE(c.find("\rBewerte " + std::to_string(n) + ". Mail ... \r"), std::string::npos);
      EXPECT_NE(c.find("\rSchreibe " + std::to_string(n) + ". Mail ... \r"), std::string::npos);
    }
    std::string n = std::to_string(mails);
    EXPECT_NE(c.find("\r" + n + " Mail(s) bewertet ... \r\n"), std::string::npos);
    EXPECT_NE(c.find("\r" + n + " Mail(s) geschrieben ... \r\n"), std::string::npos);
  }
}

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

TEST(BufferRun, TraceReportIsTheFirstMailOfTheNewBuffer) {
  const std::string rule(70, '-');
  const std::string found = std::string("\x9A") + "bereinstimmung gefunden bei ";
  ScoreEntry orEntry = entry(5, {textFilter("BET", equi, "*A*")});
  orEntry.orLinked = true;
  FilterEntry count = textFilter("EMP", gt, "1");
  count.isCount = true;
  count.countLimit = 1;
  orEntry.filters.push_back(count);
  ScoreEntry absolute = entry(7);
  absolute.absolute = true;
  const std::string nichts = "EMP: DE.TEST\r\nBET: nichts\r\n\r\n";

  struct Row {
    const char* label;
    std::string input;
    std::vector<ScoreGroup> groups;
    std::vector<std::string> traceHeaders;
    std::vector<std::string> body;  // after the opening lines
    std::string mails;              // the new buffer after the trace mail
  };
  const std::vector<Row> rows = {
      {"negated group, AND entry, TRACEHEADER=BET",
       nichts + nichts + nichts + nichts + nichts + nichts +
           "EMP: DE.TEST\r\nABS: x@y\r\nBET: Alles GRATIS hier\r\n\r\n",
       {group({"DE.*", "AT.*"}, {entry(50, {textFilter("BET", equi, "*GRATIS*")})}, true)},
       {"BET"},
       {rule, found + "7. Mail:", "Header:", "", "BET: Alles GRATIS hier", "", "Filtereintrag:", "",
        "[!DE.*, AT.*]", "AND SCORE 50", "BET=*GRATIS*", "", "Gesamtscore: 50", rule},
       "EMP: DE.TEST\r\nABS: x@y\r\nBET: Alles GRATIS hier\r\n\r\n" + nichts + nichts + nichts +
           nichts + nichts + nichts},
      {"OR entry with COUNT, then an absolute entry; no TRACEHEADER",
       "EMP: DE.B\r\nBET: nichts\r\n\r\nEMP: DE.A\r\nEMP: DE.C\r\nBET: Hallo\r\n\r\n",
       {group({"*"}, {orEntry}), group({"DE.A"}, {absolute})},
       {},
       {rule, found + "2. Mail:", "Header:", "", "", "Filtereintrag:", "", "[*]", "OR SCORE 5",
        "BET=*A*", "COUNT EMP>1", "", "[DE.A]", "AND SCORE =7", "", "Gesamtscore: 7", rule},
       "EMP: DE.A\r\nEMP: DE.C\r\nBET: Hallo\r\n\r\nEMP: DE.B\r\nBET: nichts\r\n\r\n"},
      {"header patterns list each line once, in buffer order",
       "BET: Hallo\r\nemp: de.a\r\nABS: x\r\n\r\n",
       {group({"*"}, {entry(1), entry(2)})},
       {"E*", "*", "B?T"},
       {rule, found + "1. Mail:", "Header:", "", "BET: Hallo", "EMP: de.a", "ABS: x", "",
        "Filtereintrag:", "", "[*]", "AND SCORE 1", "", "[*]", "AND SCORE 2", "", "Gesamtscore: 3",
        rule},
       "BET: Hallo\r\nemp: de.a\r\nABS: x\r\n\r\n"},
      {"no entry applied", nichts, {group({"AT.*"}, {entry(1)})}, {"BET"}, {rule}, nichts},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Runner r;
    r.settings().traceMode = true;
    r.settings().traceHeaders = row.traceHeaders;
    r.rules.scoreGroups = row.groups;
    r.file(kBuffer) = row.input;
    ASSERT_EQ(r.exec(), kCompleted);
    const std::string& out = r.file(kBuffer);
    EXPECT_EQ(out.rfind("EMP: USER@HOME\r\n", 0), 0u);
    ReportMail traceMail = reportAt(out, 0);
    std::vector<std::string> body = traceOpening();
    body.insert(body.end(), row.body.begin(), row.body.end());
    EXPECT_EQ(traceMail.body, lines(body));
    EXPECT_EQ(out.substr(traceMail.end), row.mails);
    EXPECT_FALSE(r.exists(kTraceFile));
    EXPECT_FALSE(r.exists(kAutoexec));
  }
}

TEST(BufferRun, StatisticsOnScreenInLogAndReport) {
  // 3072 bytes: a mail with a body that is scored 10 and killed, two read-flagged mails.
  const std::string stat = "3 Mail(s) (3.0 KB) in 0.0 s, 300.0 Mails/s (300.0 KB/s)";
  const std::string done = "Puffer C:\\XP\\PUFFER.ZER bearbeitet";
  const std::string heading(std::string("Folgende Muster kamen zur Ausf") + "\x81" + "hrung:");
  const std::string hit = "    1 mal #1: Werbung", noHit = "    0 mal #2";
  const std::vector<std::string> counters = {"1 Mail(s) entsorgt",
                                             "0 Mail(s) verschoben",
                                             std::string("0 Mail(s) auf l\x94schen gesetzt"),
                                             "0 Mail(s) auf halten gesetzt",
                                             "2 Mail(s) auf gelesen gesetzt",
                                             "0 Mail(s) auf hervorheben gesetzt"};
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Row {
    const char* label;
    tloglev level;
    int32_t minHits;
    bool quiet;
    std::vector<std::string> log, patterns;
  };
  const std::vector<Row> rows = {
      {"MINIMAL", tlmin, 1, false, {stat}, {hit}},
      {"NORMAL, quiet", tlnorm, 0, true, {done, stat}, {hit, noHit}},
      {"MAXIMAL, ZEIGETREFFER -1", tlmax, -1, false, join({{done, stat}, counters}), {}},
      {"MAXIMAL, ZEIGETREFFER 0, quiet",
       tlmax,
       0,
       true,
       join({{done, stat, heading, hit, noHit}, counters}),
       {hit, noHit}},
      {"MAXIMAL, ZEIGETREFFER 1",
       tlmax,
       1,
       false,
       join({{done, stat, heading, hit}, counters}),
       {hit}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Runner r;
    Settings& s = r.settings();
    s.logLevel = row.level;
    s.minHitsShown = row.minHits;
    s.quietMode = row.quiet;
    s.reportEnabled = true;
    ScoreEntry werbung = entry(10, {textFilter("BET", equi, "*WERBUNG*")});
    werbung.name = "#1: Werbung";
    ScoreEntry nix = entry(5, {textFilter("BET", equi, "*NIX*")});
    nix.name = "#2";
    r.rules.scoreGroups = {group({"*"}, {werbung, nix})};
    r.rules.actionRules = {{10, 10, tkill, ""}, {0, 0, tfread, ""}};
    std::string input = "EMP: /T\r\nBET: Werbung\r\nLEN: 3016\r\n\r\n" + std::string(3016, 'w') +
                        "BET: b\r\n\r\nBET: c\r\n\r\n";
    ASSERT_EQ(input.size(), 3072u);
    r.file(kBuffer) = input;
    ASSERT_EQ(r.exec(), kCompleted);

    EXPECT_EQ(r.logTexts(), row.log);
    const std::string written = "BET: c\r\nX-XP_F: 4\r\n\r\nBET: b\r\nX-XP_F: 4\r\n\r\n";
    const std::string& out = r.file(kBuffer);
    ASSERT_EQ(out.substr(0, written.size()), written);
    ReportMail status = reportAt(out, written.size());
    EXPECT_EQ(status.end, out.size());
    std::vector<std::string> report = {"Filtern des Puffers C:\\XP\\PUFFER.ZER beendet.", stat, ""};
    if (row.minHits >= 0) {
      report.push_back(heading);
      report.insert(report.end(), row.patterns.begin(), row.patterns.end());
      report.push_back("");
    }
    report.insert(report.end(), counters.begin(), counters.end());
    report.push_back("");
    EXPECT_EQ(status.body, lines(report));

    const std::string& c = r.sys.console;
    EXPECT_NE(c.find(" Mail(s) geschrieben ... \r\n" + stat + "\r\n"), std::string::npos);
    EXPECT_EQ(c.find(lines(join({{stat, ""}, counters, {""}}))) != std::string::npos, !row.quiet);
    EXPECT_EQ(countOf(c, " Mail(s) entsorgt"), row.quiet ? 0u : 1u);
    EXPECT_NE(c.find("\r\nSchreibe Report ...\r\n"), std::string::npos);
  }
}

TEST(Statistics, ElapsedTimeAcrossMidnightAndBelowTheClock) {
  struct Row {
    const char* label;
    LocalTime start, end;
    double elapsed;
    std::string line;
  };
  const Row rows[] = {
      {"across midnight",
       {2026, 12, 22, 23, 59, 50, 0},
       {2026, 12, 23, 0, 0, 10, 0},
       20.0,
       "40 Mail(s) (2.0 KB) in 20.0 s, 2.0 Mails/s (0.1 KB/s)"},
      {"same hundredth",
       {2026, 12, 22, 10, 0, 0, 5},
       {2026, 12, 22, 10, 0, 0, 5},
       0.01,
       "40 Mail(s) (2.0 KB) in 0.0 s, 4000.0 Mails/s (200.0 KB/s)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Runner r;
    RunStats stats;
    stats.mailCount = 30;
    stats.counts.killed = 10;
    stats.bufferSize = 2048;
    r.sys.clock = row.start;
    startStats(r.ctx, stats);
    r.sys.clock = row.end;
    finishStats(r.ctx, stats, r.rules, kWork);
    EXPECT_NEAR(stats.elapsedSeconds, row.elapsed, 1e-9);
    EXPECT_EQ(r.sys.console.rfind(row.line + "\r\n", 0), 0u);
  }
}

}  // namespace
}  // namespace tarvino
