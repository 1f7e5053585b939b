// Calendar dates packed into one signed 32-bit integer: year * 65536 + month * 256 + day.
// Integer order is date order for years up to 32767; the year 65535 makes the value negative.
#pragma once

#include <cstdint>

namespace tarvino {

using PackedDate = int32_t;

// A year below 100 has 1900 added; no other test.
PackedDate packDate(int year, int month, int day);
inline constexpr PackedDate kNoExpiry = static_cast<PackedDate>(9999u * 65536u + 12u * 256u + 31u);

inline int dayOf(PackedDate date) { return static_cast<uint32_t>(date) & 0xFF; }
inline int monthOf(PackedDate date) { return (static_cast<uint32_t>(date) >> 8) & 0xFF; }
inline int yearOf(PackedDate date) { return (static_cast<uint32_t>(date) >> 16) & 0xFFFF; }

bool isLeapYear(int year);
int daysInMonth(int year, int month);
int32_t julianDay(int year, int month, int day);
// Seconds since 1 January 1970 of a local date and time, without time-zone correction.
int32_t unixSeconds(int year, int month, int day, int hour, int minute, int second);
// The date is not after today.
inline bool isExpired(PackedDate date, PackedDate today) { return date <= today; }

}  // namespace tarvino
