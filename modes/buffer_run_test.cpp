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
#include "tests/support/buffer_run_fixture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/power_loss.h"
#include "tests/support/rule_builders.h"

namespace tarvino {
namespace {

using Runner = BufferRunFixture;

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Searching goes on one character after the last find, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The last text gets its CR LF as well, so the result can be compared with a complete mail body or
// searched for as a block of whole screen lines.
std::string lines(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += t + "\r\n";
  return out;
}

// A report mail starting at `at`: its body by its LEN line, and where the mail ends.
struct ReportMail {
  std::string header, body;
  size_t end = 0;
};

// Finds the empty line that closes the header and then trusts LEN for the body. Without an empty
// line the result is an empty mail with end 0. The end is not clipped to the data, so a LEN that
// is too large shows up as a mismatch when a test compares it with the file's size.
ReportMail reportAt(const std::string& data, size_t at) {
  ReportMail mail;
  size_t bodyStart = data.find("\r\n\r\n", at);
  if (bodyStart == std::string::npos) return mail;
  bodyStart += 4;
  mail.header = data.substr(at, bodyStart - at);
  size_t len = mail.header.find("\r\nLEN: ");
  // The 7 skips CR, LF and "LEN: ", and stoul stops at the CR after the digits. Because the search
  // begins with a line end, a LEN in the very first header line would not be seen and the body
  // would count as empty.
  size_t length = len == std::string::npos ? 0 : std::stoul(mail.header.substr(len + 7));
  mail.body = data.substr(bodyStart, length);
  mail.end = bodyStart + length;
  return mail;
}

std::vector<std::string> traceOpening() {
  return {"Tarvino v1.0 Test - Scoring und Filtern von ZC-Puffern", "-= Orvanta =-", "",
          "Erweiterter Statusbericht", ""};
}


TEST(BufferRun, LineEndsAndBodyLengths) {
  struct Row {
    const char* label;
    std::string input, want;
    std::string warning;  // on the screen and, without "Warnung: ", in the log
  };
  // No rules are set, so all mails score 0, and equal scores come out in reverse buffer order: the
  // last mail is first in the new buffer. Header lines are written with CR LF whatever they ended
  // with, while body bytes are copied unchanged. The warning's byte 10 is the second mail's
  // offset: "BET: z" is 6 bytes, with two CR LF after it.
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
      // Cuts the 9 characters of "Warnung: " from the front and the full stop from the end, which
      // the log line does not have either: the length is the whole minus 9 minus 1.
      std::string logged = row.warning.substr(9, row.warning.size() - 10);
      EXPECT_EQ(countOf(r.file(kLog), " " + logged + "\r\n"), 1u);
    }
  }
}

// In the first row the broken header comes after a sound mail, and in both the buffer must stay as
// it was with neither work file nor log. This holds as long as the first pass frames the whole
// buffer before anything is written.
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
      {"CR LF split across two blocks", kReadWindow - 1 - 14 - 9, "\r\n", true},
      {"lone CR at the end of a block", kReadWindow - 1 - 14 - 9, "\r", true},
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
      ASSERT_EQ(input[kReadWindow - 1], '\r');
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
  // GRATIS ends at character 1011 here (5 + 1000 + 6), but begins after 1105 characters in `late`.
  // Both lines are cut for scoring, hence two messages below, yet only this one keeps the word in
  // the part that is scored and gets the 10.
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
  // The new EMP line takes the place of the first old one, and each old EMP line stays where it
  // was under its new name. Values keep their blanks, and a name in small letters with no blank
  // after the colon is treated alike.
  EXPECT_EQ(r.file(kBuffer),
            "EMP: /ORG/NEU\r\nDISKUSSION-IN: /A\r\nBET: x\r\nDISKUSSION-IN:   /B  \r\n"
            "DISKUSSION-IN:/c\r\n\r\n");
  EXPECT_NE(r.sys.console.find("\r\n1 Mail(s) verschoben\r\n"), std::string::npos);
}

TEST(BufferRun, ABufferScoredAgainIsScoredOnce) {
  // A run, then another one on what it left (XP did not import the buffer in between): the
  // mails come out byte for byte as the first run wrote them (score lines replaced, moved
  // mails with their addresses, flags), the first run's trace and status report stay as they
  // are behind them, and the screen and the log say so. Through reads, a mapping, threads (with
  // the trace, and without: then the first pass runs in segments).
  std::string input;
  for (int i = 0; i < 300; ++i)
    input += "EMP: /Z/" + std::to_string(i % 3) + "\r\nBET: Thema " + std::to_string(1000 + i) +
             (i % 7 == 0 ? "\r\nX-XP_F: 1" : "") + "\r\nLEN: 3\r\n\r\nabc";
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    const bool withTrace = mode < 3;
    Runner first, again;
    for (Runner* r : {&first, &again}) {
      r->sys.mappable = mode > 0;
      r->sys.processors = mode >= 2 ? 4 : 1;
      r->settings().sortKey = tssubject;
      r->settings().insertScoreHeader = true;
      r->settings().reportEnabled = true;
      r->settings().traceMode = withTrace;
      r->rules.scoreGroups = {group({"*"}, {entry(-20, {textFilter("BET", equi, "*5")}),
                                            entry(30, {textFilter("BET", equi, "*2")})})};
      r->rules.actionRules = {{INT32_MIN, -10, tmove, "/Z/Muell"}, {20, INT32_MAX, tfread, ""}};
    }
    first.file(kBuffer) = input;
    ASSERT_EQ(first.exec(), kCompleted);
    const std::string once = first.file(kBuffer);
    const ReportMail trace = withTrace ? reportAt(once, 0) : ReportMail();
    const size_t status = once.rfind("EMP: USER@HOME\r\n");
    ASSERT_NE(status, std::string::npos);
    again.file(kBuffer) = once;
    ASSERT_EQ(again.exec(), kCompleted);
    const std::string twice = again.file(kBuffer);
    const ReportMail newTrace = withTrace ? reportAt(twice, 0) : ReportMail();
    // The mails as before, then the first run's two reports, then the new status report.
    const std::string mails = once.substr(trace.end, status - trace.end);
    EXPECT_EQ(firstDifference(twice.substr(newTrace.end, mails.size()), mails), "");
    const std::string earlier = once.substr(0, trace.end) + once.substr(status);
    EXPECT_EQ(twice.substr(newTrace.end + mails.size(), earlier.size()), earlier);
    EXPECT_EQ(countOf(twice, "EMP: USER@HOME\r\n"), withTrace ? 4u : 2u);
    EXPECT_EQ(countOf(twice, "X-Tarvino:"), countOf(once, "X-Tarvino:"));
    EXPECT_EQ(countOf(twice, "DISKUSSION-IN:"), countOf(once, "DISKUSSION-IN:"));
    for (const std::string& told :
         {std::string("300 Mail(s) schon von Tarvino bewertet: ihre X-Tarvino-Zeile wird ersetzt."),
          std::string(withTrace ? "2" : "1") +
              " Report-Mail(s) eines früheren Laufs bleiben, wie sie sind, am Ende des Puffers."_cp}) {
      EXPECT_NE(again.sys.console.find("\r\n" + told + "\r\n"), std::string::npos) << told;
      const std::vector<std::string> log = again.logTexts();
      EXPECT_NE(std::find(log.begin(), log.end(), told), log.end()) << told;
    }
  }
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
      {"an earlier run's score line is replaced, not followed by a second",
       "EMP: /T\r\nX-Tarvino: 3\r\nBET: b\r\n\r\n",
       {},
       7,
       true,
       "EMP: /T\r\nX-Tarvino: 7\r\nBET: b\r\n\r\n"},
      {"without HEADEREINFUEGEN an earlier score line stays",
       "EMP: /T\r\nX-Tarvino: 3\r\n\r\n",
       {},
       7,
       false,
       "EMP: /T\r\nX-Tarvino: 3\r\n\r\n"},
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
      // rfind with position 0 looks at the very start of the text and nowhere else, so the result
      // 0 means that the text begins with this line.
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
    // The collected report lines must be used up when the run ends, or they would still be in the
    // context afterwards.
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
  // With no mails, the trace consists of its opening and a single rule of 70 dashes. It comes
  // first in the AUTOEXEC file, and the status report begins exactly where it ends.
  std::vector<std::string> onlyOpening = traceOpening();
  onlyOpening.push_back(std::string(70, '-'));
  EXPECT_EQ(traceMail.body, lines(onlyOpening));
  ReportMail status = reportAt(autoexec, traceMail.end);
  EXPECT_EQ(status.end, autoexec.size());
  EXPECT_NE(status.body.find("\r\n0 Mail(s) (0.0 KB) in 0.0 s, 0.0 Mails/s (0.0 KB/s)\r\n"),
            std::string::npos);
  EXPECT_FALSE(r.exists(kTraceFile));
}

TEST(BufferRun, BackupHoldsTheBufferAsBeforeTheLastRunThatChangedIt) {
  Runner r;
  r.settings().keepBufferBackup = true;
  r.settings().insertScoreHeader = true;
  r.file(kBackup) = "UEBERHOLT";
  r.file(kBuffer) = "BET: a\r\n\r\n";
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_EQ(r.file(kBackup), "BET: a\r\n\r\n");
  EXPECT_EQ(r.file(kBuffer), "BET: a\r\nX-Tarvino: 0\r\n\r\n");
  // Scored again, it comes out the same: nothing is replaced, the backup stays.
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_EQ(r.file(kBackup), "BET: a\r\n\r\n");
  EXPECT_EQ(r.file(kBuffer), "BET: a\r\nX-Tarvino: 0\r\n\r\n");
  // Scored again where a rule changed: its score line replaced, and the backup with it.
  r.file(kBuffer) = "BET: b\r\nX-Tarvino: 9\r\n\r\n";
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_EQ(r.file(kBackup), "BET: b\r\nX-Tarvino: 9\r\n\r\n");
  EXPECT_EQ(r.file(kBuffer), "BET: b\r\nX-Tarvino: 0\r\n\r\n");
  // The new buffer takes the old one's place in one step; the buffer is never deleted.
  EXPECT_EQ(countOf(lines(r.sys.accessLog), "replace " + kWork + " " + kBuffer + "\r\n"), 2u);
  EXPECT_EQ(countOf(lines(r.sys.accessLog), "remove " + kBuffer), 0u);
  EXPECT_FALSE(r.exists(kWork));

  // Without PUFFERBACKUP a run that changes the buffer removes an older backup and makes none.
  r.settings().keepBufferBackup = false;
  r.file(kBuffer) = "BET: c\r\n\r\n";
  ASSERT_EQ(r.exec(), kCompleted);
  EXPECT_FALSE(r.exists(kBackup));
  EXPECT_EQ(r.file(kBuffer), "BET: c\r\nX-Tarvino: 0\r\n\r\n");
}

// Two mails, one with a body of several blocks; a backup from before; the status report is
// appended to the new buffer.
void failureSetup(Runner& r) {
  // Both mails score 1 and nothing is killed, so the new buffer holds both and the status report
  // follows them. The 100,000 byte body is large enough for a disk limit of 70,000 to fall inside
  // it.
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
  // An empty std::function is the way to ask for no extra settings; calling it would throw, so it
  // is tested first. The check after it is an EXPECT because gtest's ASSERT macros can only be
  // used in functions that return void.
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
  // Code 16 is a full disk, and 0 here still means a ProcessExit, not a completed run. When the
  // replacement is refused the backup is not compared, because that step comes after the point up
  // to which it must be untouched. Limits given as the clean run's bytes minus 10 run out in the
  // status report, which is written last.
  const std::vector<Row> rows = {
      {"disk full in the first header", [](Runner& r) { r.sys.diskFullAfter = 10; }, 16, true},
      {"disk full while a body is copied", [](Runner& r) { r.sys.diskFullAfter = 70000; }, 16,
       true},
      {"disk full in the trace work file",
       [](Runner& r) {
         r.settings().traceMode = true;
         // The trace report is written before the new buffer, and its first line alone is longer
         // than 20 bytes, so the limit is reached there.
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
         // The same lambda sets up this run and the clean one that is measured. With different
         // settings the byte count would not fit, and the disk would fill somewhere else.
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
    // Has to be a copy: file() returns a reference into the file table, and comparing the buffer
    // with itself after the run would prove nothing.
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

// The orphaned mail in the work file must not reach the new buffer, and the old trace goes
// although this run has tracing switched off.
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
    // Integer division gives the number of messages: 15 mails give 0, 16 give 1 and 32 give 2. No
    // report may be sent here, since its "Schreibe Report ..." line would be counted as well.
    // Quiet mode is on and the progress still appears.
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

TEST(BufferRun, TraceReportIsTheFirstMailOfTheNewBuffer) {
  const std::string rule(70, '-');
  // The literal is split because a hex escape takes in all hex digits that follow: written
  // together, the "be" of the next word would become part of the number.
  const std::string found = std::string("\x9A") + "bereinstimmung gefunden bei ";
  // Either filter is enough for this entry. The mail to DE.A meets both, with an "a" in "Hallo"
  // and two EMP lines; the one to DE.B has neither. The absolute entry then replaces the 5
  // collected so far, which is why the total is 7 and not 12.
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
  // In the first row the negated group applies to a mail to DE.TEST although DE.* matches it,
  // since AT.* does not. The mail's number in the trace is its place in the old buffer, 7, while
  // its score of 50 puts it first in the new one. The trace prints header names in capitals, but
  // the buffer keeps them as they were.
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
  // The time is counted as at least a hundredth of a second, although it prints as 0.0: 3 mails in
  // 0.01 s are 300.0 Mails/s, and 3072 bytes, or 3.0 KB, are 300.0 KB/s.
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
  // The log grows with its level: first the statistics line, then the line about the finished
  // buffer, then patterns and counters. The patterns depend on the minimum number of hits: -1
  // leaves out the whole section, 0 lists unused entries too, and 1 those that were hit. The
  // report takes its patterns from that minimum alone, whatever the log level.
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
    // 9 + 14 + 13 bytes of header and 3016 of body make 3052, and the two short mails add 10 each.
    // The statistics line expects exactly 3.0 KB, so a change to the texts has to be balanced in
    // the body.
    ASSERT_EQ(input.size(), 3072u);
    r.file(kBuffer) = input;
    ASSERT_EQ(r.exec(), kCompleted);

    EXPECT_EQ(r.logTexts(), row.log);
    const std::string written = "BET: c\r\nX-XP_F: 4\r\n\r\nBET: b\r\nX-XP_F: 4\r\n\r\n";
    const std::string& out = r.file(kBuffer);
    // An ASSERT, since the report is looked for directly behind these two mails; if they differ,
    // its position would mean nothing.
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
    // Both sides are truth values: the block with the counters has to be on the screen exactly
    // when quiet mode is off. The statistics line checked above appears in either case.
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
    stats.written = 30;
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
