/*
 * Turns a DOS version triple (major, minor, maker) into a display name and into a way of idling.
 * Naming tests special cases first and falls back to a maker table plus the version number. The
 * current name is computed from whatever query function is installed, held in one file-wide
 * pointer that has to be set before the name is asked for.
 */
#include "platform/dos/dos_identity.h"

#include <cstdio>

namespace tarvino {

namespace {

struct Maker {
  uint8_t code;
  const char* name;
};

constexpr Maker kMakers[] = {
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
};

}  // namespace

std::string dosMakerName(uint8_t maker) {
  for (const Maker& m : kMakers)
    if (m.code == maker) return m.name;
  // The longest result is 23 characters, so 32 bytes hold it with its terminator.
  char text[32];
  std::snprintf(text, sizeof text, "unknown OS (OEM ID=%02Xh)", maker);
  return text;
}

std::string dosSystemName(const DosVersion& v) {
  const std::string major = std::to_string(v.major);
  const std::string minor = std::to_string(v.minor);
  // Maker 0 with no match here falls through to the general form: 20.35 gives "IBM DOS v20.35".
  if (v.maker == 0) {
    if (v.major == 10) return "IBM OS/2 v1." + minor;
    if (v.major == 20) {
      if (v.minor < 30) return "IBM OS/2 v2." + minor;
      if (v.minor == 30) return "IBM OS/2 Warp 3";
      if (v.minor == 40) return "IBM OS/2 Warp 4";
      if (v.minor > 40) return "IBM OS/2 v" + major + "." + minor;
    }
    if (v.major == 6 && v.minor == 0) return "IBM DOS 6.1";
  }
  if (v.maker == 0xFF && v.major == 7) {
    if (v.minor == 0) return "Win95";
    if (v.minor == 1) return "Win95B oder Win98";
    return "Win9x v" + major + "." + minor;
  }
  // Tested after the special cases but before the maker table, so major 0 ignores the maker: 0.5
  // from EEh gives "MS-DOS 1.5".
  if (v.major == 0) return "MS-DOS 1." + minor;
  return dosMakerName(v.maker) + " v" + major + "." + minor;
}

bool isOs2Session(const DosVersion& v) { return (v.major == 20 || v.major == 10) && v.maker == 0; }

IdleAction dosIdleAction(const DosVersion& v) {
  // Must come first, since the minor alone is ambiguous: plain DOS 3.30 would otherwise halt.
  if (!isOs2Session(v)) return IdleAction::none;
  if (v.minor == 30) return IdleAction::halt;
  if (v.minor == 40) return IdleAction::releaseSlice;
  return IdleAction::biosWait;
}

}  // namespace tarvino

namespace tarvino {

namespace {
DosVersionQuery gQuery = nullptr;
}

void setDosVersionQuery(DosVersionQuery query) { gQuery = query; }

// Without a query the zero version is named, giving "MS-DOS 1.0".
std::string currentDosSystemName() { return dosSystemName(gQuery ? gQuery() : DosVersion{}); }

}  // namespace tarvino
