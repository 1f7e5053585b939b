/*
 * Checks the run-time error texts against literal expectations for one build with segmentOffset
 * notation and one with address32. Each test walks a table of rows and calls the functions
 * directly, so no error has to be raised.
 */
#include <gtest/gtest.h>

#include "platform/build_info.h"

namespace tarvino {
namespace {

// The functions under test read only the notation from a BuildInfo; the other values do not affect
// the results.
const BuildInfo kDos{"DOS", "", '\\', false, LocationNotation::segmentOffset, 16};
const BuildInfo kDpmi32{"DPMI32", "DPMI32", '\\', false, LocationNotation::address32, 32};

TEST(RunTimeErrorReport, FirstLineAndLocationPerBuild) {
  struct Row {
    const BuildInfo* build;
    int code;
    uint32_t address;
    bool exception;
    uint32_t exceptionCode;
    std::string line, location;
  };
  // The second and fourth rows pass the same error to both builds: only the 32-bit line may show
  // the exception, 13 as 0000000D. The third row pins the lower edge, where the link base itself
  // gives 0000:0000.
  const Row rows[] = {
      // Segment and offset from the program's first byte: segment * 16 + offset.
      {&kDos, 101, 0x00401234u, false, 0, "Runtime error 101 at 0000:1234.", "0000:1234"},
      {&kDos, 216, 0x0049ABCDu, true, 13, "Runtime error 216 at 9000:ABCD.", "9000:ABCD"},
      {&kDos, 2, 0x00400000u, false, 0, "Runtime error 2 at 0000:0000.", "0000:0000"},
      {&kDpmi32, 216, 0x0049ABCDu, true, 13,
       "Runtime error 216 at 0049ABCD (Exception 0000000D) TID=1.\r\n", "0049ABCD"},
      {&kDpmi32, 200, 0x00401000u, false, 0, "Runtime error 200 at 00401000 TID=1.\r\n",
       "00401000"},
  };
  for (const Row& row : rows) {
    // Names the failing row by its expected line, since both checks share one loop.
    SCOPED_TRACE(row.line);
    EXPECT_EQ(
        runTimeErrorLine(*row.build, row.code, row.address, row.exception, row.exceptionCode, 1),
        row.line);
    EXPECT_EQ(locationText(*row.build, row.address), row.location);
  }
}

TEST(RunTimeErrorReport, TextsThatDifferBetweenDosAnd32Bit) {
  struct Row {
    int code;
    std::string dos, bit32;
  };
  // Code 200 covers the fallback to the shared text, and 218 a code that is not in the table.
  // These texts are pure ASCII, so plain literals can stand for them.
  const Row rows[] = {
      {208, "Overlay-Manager nicht installiert (Overlay manager not installed)",
       "Inexact floating point result"},
      {209, "Lesefehler bei Overlay-Datei (Overlay file read error)",
       "Denormalized floating point operand"},
      {216, "Schutzfehler (General Protection Fault)", "Zugriffsverletzung (Access violation)"},
      {217, "", "Unhandled exception"},
      {219, "", "Invalid type cast"},
      {200, "Division durch Null (Division by zero)", "Division durch Null (Division by zero)"},
      {218, "", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(runTimeErrorText(kDos, row.code), row.dos) << row.code;
    EXPECT_EQ(runTimeErrorText(kDpmi32, row.code), row.bit32) << row.code;
  }
}

}  // namespace
}  // namespace tarvino
