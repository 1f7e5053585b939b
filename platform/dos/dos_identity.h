// System identification of the DOS build: the name of the system from the DOS version call
// (INT 21h AX=3000h) and the way to give up the time slice in a DOS session of OS/2.
#pragma once

#include <cstdint>
#include <string>

namespace tarvino {

struct DosVersion {
  uint8_t major = 0;
  uint8_t minor = 0;  // a plain number: 22 for 6.22
  uint8_t maker = 0;  // the OEM code (BH)
};

// The maker's name from the OEM code.
std::string dosMakerName(uint8_t maker);

// The system name for the report mail: OS/2 and Windows 9x sessions, else the maker and version.
std::string dosSystemName(const DosVersion& version);

// A DOS session of OS/2 (version 10.x or 20.x from maker 0).
bool isOs2Session(const DosVersion& version);

enum class IdleAction { none, halt, releaseSlice, biosWait };

// How the countdown gives up the time slice: HLT under Warp 3, INT 2Fh AX=1680h under Warp 4,
// INT 15h AH=86h (one microsecond) under other OS/2 versions, nothing outside OS/2.
IdleAction dosIdleAction(const DosVersion& version);

}  // namespace tarvino

namespace tarvino {

// Where the version comes from: the DOS call in the program, a table of cases in tests.
using DosVersionQuery = DosVersion (*)();
void setDosVersionQuery(DosVersionQuery query);

// dosSystemName of the version the query gives now (asked afresh on every call).
std::string currentDosSystemName();

}  // namespace tarvino
