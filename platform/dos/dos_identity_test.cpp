#include "platform/dos/dos_identity.h"

#include <gtest/gtest.h>

#include "platform/build_info.h"

namespace tarvino {
namespace {

DosVersion gVersion;
DosVersion suppliedVersion() { return gVersion; }

TEST(DosIdentity, SystemNameFromTheVersionCall) {
  struct Row {
    uint8_t major, minor, maker;
    const char* name;
  };
  const Row rows[] = {
      {10, 30, 0x00, "IBM OS/2 v1.30"},
      {20, 0, 0x00, "IBM OS/2 v2.0"},
      {20, 10, 0x00, "IBM OS/2 v2.10"},
      {20, 29, 0x00, "IBM OS/2 v2.29"},
      {20, 30, 0x00, "IBM OS/2 Warp 3"},
      {20, 40, 0x00, "IBM OS/2 Warp 4"},
      {20, 45, 0x00, "IBM OS/2 v20.45"},
      {20, 255, 0x00, "IBM OS/2 v20.255"},
      // Between Warp 3 and 4, or not from maker 0: the maker's name and the version.
      {20, 35, 0x00, "IBM DOS v20.35"},
      {20, 30, 0xFF, "MS-DOS v20.30"},
      {10, 0, 0x01, "Compaq DOS v10.0"},
      {6, 0, 0x00, "IBM DOS 6.1"},
      {6, 0, 0xFF, "MS-DOS v6.0"},
      {6, 22, 0xFF, "MS-DOS v6.22"},
      {7, 0, 0xFF, "Win95"},
      {7, 1, 0xFF, "Win95B oder Win98"},
      {7, 10, 0xFF, "Win9x v7.10"},
      {7, 10, 0x00, "IBM DOS v7.10"},
      {0, 5, 0xEE, "MS-DOS 1.5"},
      {5, 0, 0xFF, "MS-DOS v5.0"},
      {5, 0, 0x42, "unknown OS (OEM ID=42h) v5.0"},
      {5, 0, 0x0A, "unknown OS (OEM ID=0Ah) v5.0"},
      {7, 10, 0xEE, "DR-DOS v7.10"},
      {3, 31, 0x4D, "Hewlett-Packard DOS v3.31"},
      {4, 1, 0x99, "General Software's Embedded DOS v4.1"},
  };
  // Through the query hook, as the report mail's MAILER line asks for it.
  setDosVersionQuery(suppliedVersion);
  BuildInfo dos{"DOS", "", '\\', false, LocationNotation::segmentOffset, 16};
  dos.computedSystemName = currentDosSystemName;
  for (const Row& row : rows) {
    gVersion = {row.major, row.minor, row.maker};
    SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor) + " maker " +
                 std::to_string(row.maker));
    EXPECT_EQ(systemNameOf(dos), row.name);
  }
  setDosVersionQuery(nullptr);
}

TEST(DosIdentity, MakerTableIsComplete) {
  struct Row {
    uint8_t code;
    const char* name;
  };
  const Row rows[] = {
      {0x00, "IBM DOS"},
      {0x01, "Compaq DOS"},
      {0x02, "MS Packaged Product"},
      {0x04, "AT&T DOS"},
      {0x05, "ZDS (Zenith Electronics) DOS"},
      {0x06, "Hewlett-Packard DOS"},
      {0x07, "ZDS (Groupe Bull) DOS"},
      {0x0D, "Packard-Bell DOS"},
      {0x16, "DEC DOS"},
      {0x23, "Olivetti DOS"},
      {0x28, "Texas Instruments DOS"},
      {0x29, "Toshiba DOS"},
      {0x33, "Novell (Windows/386 device IDs only)"},
      {0x34, "MS Multimedia Systems (Windows/386 device IDs only)"},
      {0x35, "MS Multimedia Systems (Windows/386 device IDs only)"},
      {0x4D, "Hewlett-Packard DOS"},
      {0x5E, "RxDOS"},
      {0x66, "PhysTechSoft (PTS-DOS)"},
      {0x99, "General Software's Embedded DOS"},
      {0xEE, "DR-DOS"},
      {0xEF, "Novell DOS"},
      {0xFF, "MS-DOS"},
      {0x03, "unknown OS (OEM ID=03h)"},
      {0xFE, "unknown OS (OEM ID=FEh)"},
  };
  for (const Row& row : rows) EXPECT_EQ(dosMakerName(row.code), row.name) << int(row.code);
}

TEST(DosIdentity, IdleStepOnlyInOs2Sessions) {
  struct Row {
    uint8_t major, minor, maker;
    IdleAction action;
  };
  const Row rows[] = {
      {20, 30, 0x00, IdleAction::halt},     {20, 40, 0x00, IdleAction::releaseSlice},
      {20, 45, 0x00, IdleAction::biosWait}, {20, 10, 0x00, IdleAction::biosWait},
      {10, 30, 0x00, IdleAction::halt},     {20, 40, 0xFF, IdleAction::none},
      {5, 0, 0x00, IdleAction::none},       {7, 10, 0xFF, IdleAction::none},
  };
  for (const Row& row : rows) {
    DosVersion v{row.major, row.minor, row.maker};
    EXPECT_EQ(dosIdleAction(v), row.action) << int(row.major) << "." << int(row.minor);
    EXPECT_EQ(isOs2Session(v), (row.major == 10 || row.major == 20) && row.maker == 0);
  }
}

}  // namespace
}  // namespace tarvino
