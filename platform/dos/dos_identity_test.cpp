#include "platform/dos/dos_identity.h"

#include <gtest/gtest.h>

#include "platform/build_info.h"

namespace tarvino {
namespace {

DosVersion gVersion;
DosVersion suppliedVersion() { return gVersion; }

// What INT 21h AX=3000h answers on real systems (major in AL, minor in AH as a plain number,
// maker code in BH), as their documentation of the call says or as measured, and the name the
// report's MAILER line must carry there.
struct RealSystem {
  const char* system;
  uint8_t major, minor, maker;
  const char* name;
  IdleAction idle;
};
const RealSystem kRealSystems[] = {
    {"MS-DOS 3.30", 3, 30, 0xFF, "MS-DOS v3.30", IdleAction::none},
    {"MS-DOS 5.0 (and DOSBox, measured)", 5, 0, 0xFF, "MS-DOS v5.0", IdleAction::none},
    {"MS-DOS 6.22", 6, 22, 0xFF, "MS-DOS v6.22", IdleAction::none},
    {"Compaq DOS 3.31", 3, 31, 0x01, "Compaq DOS v3.31", IdleAction::none},
    {"PC DOS 5.0", 5, 0, 0x00, "IBM DOS v5.0", IdleAction::none},
    // PC DOS 6.1 calls itself 6.00; only the maker code tells it from MS-DOS 6.0.
    {"PC DOS 6.1", 6, 0, 0x00, "IBM DOS 6.1", IdleAction::none},
    {"MS-DOS 6.0", 6, 0, 0xFF, "MS-DOS v6.0", IdleAction::none},
    {"PC DOS 6.3", 6, 30, 0x00, "IBM DOS v6.30", IdleAction::none},
    {"PC DOS 7", 7, 0, 0x00, "IBM DOS v7.0", IdleAction::none},
    // Novell DOS 7 answers as IBM's 6.00 and is taken for PC DOS 6.1, as by other programs.
    {"Novell DOS 7", 6, 0, 0x00, "IBM DOS 6.1", IdleAction::none},
    {"FreeDOS (kernel OEM code FDh)", 7, 10, 0xFD, "unknown OS (OEM ID=FDh) v7.10",
     IdleAction::none},
    {"Windows 95 and 95 SP1", 7, 0, 0xFF, "Win95", IdleAction::none},
    // OSR2 and Windows 98 report 7.10; the name "Win95B oder Win98" belongs to a minor
    // version 1, which none of them reports.
    {"Windows 95 OSR2", 7, 10, 0xFF, "Win9x v7.10", IdleAction::none},
    {"Windows 98", 7, 10, 0xFF, "Win9x v7.10", IdleAction::none},
    {"Windows ME", 8, 0, 0xFF, "MS-DOS v8.0", IdleAction::none},
    {"OS/2 1.1 DOS box", 10, 10, 0x00, "IBM OS/2 v1.10", IdleAction::biosWait},
    {"OS/2 1.3 DOS box", 10, 30, 0x00, "IBM OS/2 v1.30", IdleAction::halt},
    {"OS/2 2.0 DOS session", 20, 0, 0x00, "IBM OS/2 v2.0", IdleAction::biosWait},
    {"OS/2 2.1 DOS session", 20, 10, 0x00, "IBM OS/2 v2.10", IdleAction::biosWait},
    {"OS/2 2.11 DOS session", 20, 11, 0x00, "IBM OS/2 v2.11", IdleAction::biosWait},
    {"OS/2 Warp 3 DOS session", 20, 30, 0x00, "IBM OS/2 Warp 3", IdleAction::halt},
    {"OS/2 Warp 4 DOS session", 20, 40, 0x00, "IBM OS/2 Warp 4", IdleAction::releaseSlice},
    {"OS/2 Warp 4.5 DOS session", 20, 45, 0x00, "IBM OS/2 v20.45", IdleAction::biosWait},
};

TEST(DosIdentity, RealSystemsGetTheirNames) {
  // Through the query hook, as the report mail's MAILER line asks for it.
  setDosVersionQuery(suppliedVersion);
  BuildInfo dos{"DOS", "", '\\', false, LocationNotation::segmentOffset, 16};
  dos.computedSystemName = currentDosSystemName;
  for (const RealSystem& row : kRealSystems) {
    SCOPED_TRACE(row.system);
    gVersion = {row.major, row.minor, row.maker};
    EXPECT_EQ(systemNameOf(dos), row.name);
  }
  setDosVersionQuery(nullptr);
}

TEST(DosIdentity, TheCountdownGivesTheSliceBackOnlyUnderOs2) {
  for (const RealSystem& row : kRealSystems) {
    SCOPED_TRACE(row.system);
    DosVersion v{row.major, row.minor, row.maker};
    EXPECT_EQ(dosIdleAction(v), row.idle);
    EXPECT_EQ(isOs2Session(v), row.idle != IdleAction::none);
  }
}

// Versions no real system reports but that the naming rules must still meet: the edges
// between the OS/2 rows, and the maker codes of the documented OEM list that none of the
// systems above has.
TEST(DosIdentity, EdgesOfTheRules) {
  struct Row {
    uint8_t major, minor, maker;
    const char* name;
  };
  const Row rows[] = {
      {20, 29, 0x00, "IBM OS/2 v2.29"},
      {20, 31, 0x00, "IBM DOS v20.31"},
      {20, 39, 0x00, "IBM DOS v20.39"},
      {20, 41, 0x00, "IBM OS/2 v20.41"},
      {20, 255, 0x00, "IBM OS/2 v20.255"},
      {20, 30, 0xFF, "MS-DOS v20.30"},    // not from maker 0: no OS/2
      {10, 0, 0x01, "Compaq DOS v10.0"},
      {7, 1, 0xFF, "Win95B oder Win98"},
      {7, 2, 0xFF, "Win9x v7.2"},
      {7, 10, 0x00, "IBM DOS v7.10"},     // Windows only from maker FFh
      {0, 5, 0xEE, "MS-DOS 1.5"},         // DOS 1.x has no version call: AL stays 0
      {5, 0, 0x42, "unknown OS (OEM ID=42h) v5.0"},
      {5, 0, 0x0A, "unknown OS (OEM ID=0Ah) v5.0"},
      {7, 3, 0xEE, "DR-DOS v7.3"},
      {7, 0, 0xEF, "Novell DOS v7.0"},
      {4, 0, 0x66, "PhysTechSoft (PTS-DOS) v4.0"},
      {3, 31, 0x4D, "Hewlett-Packard DOS v3.31"},
      {4, 1, 0x99, "General Software's Embedded DOS v4.1"},
  };
  setDosVersionQuery(suppliedVersion);
  for (const Row& row : rows) {
    gVersion = {row.major, row.minor, row.maker};
    SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor) + " maker " +
                 std::to_string(row.maker));
    EXPECT_EQ(currentDosSystemName(), row.name);
  }
  setDosVersionQuery(nullptr);
}

}  // namespace
}  // namespace tarvino
