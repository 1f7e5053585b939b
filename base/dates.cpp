/*
 * Turns calendar dates into packed integers, day numbers and Unix seconds; unixSeconds builds on
 * julianDay, daysInMonth on isLeapYear.
 */
#include "base/dates.h"

namespace tarvino {

PackedDate packDate(int year, int month, int day) {
  if (year < 100) year += 1900;
  return static_cast<PackedDate>((static_cast<uint32_t>(year) << 16) |
                                 (static_cast<uint32_t>(month) << 8) | static_cast<uint32_t>(day));
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && isLeapYear(year)) return 29;
  return kDays[month - 1];
}

int32_t julianDay(int year, int month, int day) {
  if (month <= 2) {
    year -= 1;
    month += 12;
  }
  // March becomes month 0 and February month 11 of the preceding year, which puts the leap day
  // last. (153 * month + 2) / 5 then gives the days before a month: 31 for April, 61 for May.
  month -= 3;
  int32_t c = year / 100;
  int32_t y = year % 100;
  return (146097 * c) / 4 + (1461 * y) / 4 + (153 * month + 2) / 5 + day + 1721119;
}

int32_t unixSeconds(int year, int month, int day, int hour, int minute, int second) {
  int64_t seconds = (static_cast<int64_t>(julianDay(year, month, day)) - 2440588) * 86400 +
                    hour * 3600 + minute * 60 + second;
  // Wraps modulo 2^32 from 19 January 2038, 03:14:08 on.
  return static_cast<int32_t>(static_cast<uint32_t>(seconds));
}

}  // namespace tarvino
