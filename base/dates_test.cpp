/*
 * Checks the date functions against fixed day numbers and second counts, and against each other: a
 * walk through seven centuries compares julianDay with daysInMonth, which in turn rests on
 * isLeapYear. Packed dates are taken apart again with yearOf, monthOf and dayOf and compared as
 * plain integers, since isExpired relies on that order.
 */
#include "base/dates.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarvino {
namespace {

TEST(Dates, JulianDayAndUnixSeconds) {
  EXPECT_EQ(julianDay(2000, 1, 1), 2451545);
  EXPECT_EQ(julianDay(1970, 1, 1), 2440588);
  // 2000 is divisible by 400 and has a 29 February between the two dates; 1900 has none, so the
  // distance there is 1.
  EXPECT_EQ(julianDay(2000, 3, 1) - julianDay(2000, 2, 28), 2);
  EXPECT_EQ(julianDay(1900, 3, 1) - julianDay(1900, 2, 28), 1);
  EXPECT_EQ(unixSeconds(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(unixSeconds(2000, 1, 1, 0, 0, 0), 946684800);
  EXPECT_EQ(unixSeconds(1999, 3, 5, 7, 8, 9), 920617689);
  EXPECT_EQ(unixSeconds(2038, 1, 19, 3, 14, 7), INT32_MAX);
  // Day -1 times 86400 plus 86399 seconds gives -1.
  EXPECT_EQ(unixSeconds(1969, 12, 31, 23, 59, 59), -1);
}

// Consecutive calendar days (by daysInMonth) have consecutive day numbers.
TEST(Dates, JulianDayCountsEveryDayOfTheCalendar) {
  // Starts on the day before the loop begins, so that 1 January 1700 is compared with its
  // predecessor too.
  int32_t previous = julianDay(1699, 12, 31);
  for (int year = 1700; year <= 2400; ++year)
    for (int month = 1; month <= 12; ++month)
      for (int day = 1; day <= daysInMonth(year, month); ++day) {
        int32_t number = julianDay(year, month, day);
        ASSERT_EQ(number, previous + 1) << year << "-" << month << "-" << day;
        previous = number;
      }
}

TEST(Dates, LeapYearsAndMonthLengths) {
  struct Row {
    int year;
    bool leap;
  };
  const Row rows[] = {{1900, false}, {2000, true}, {2004, true},  {2001, false},
                      {2100, false}, {2400, true}, {1700, false}, {65535, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.year);
    EXPECT_EQ(isLeapYear(row.year), row.leap);
    EXPECT_EQ(daysInMonth(row.year, 2), row.leap ? 29 : 28);
  }
  const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int month = 1; month <= 12; ++month) EXPECT_EQ(daysInMonth(1999, month), lengths[month - 1]);
}

TEST(Dates, PackDate) {
  PackedDate date = packDate(99, 12, 31);
  EXPECT_EQ(date, packDate(1999, 12, 31));
  EXPECT_EQ(date, 1999 * 65536 + 12 * 256 + 31);
  EXPECT_EQ(yearOf(date), 1999);
  EXPECT_EQ(monthOf(date), 12);
  EXPECT_EQ(dayOf(date), 31);
  // The shift by 1900 ends at 99: year 0 becomes 1900, year 100 stays.
  EXPECT_EQ(yearOf(packDate(0, 1, 1)), 1900);
  EXPECT_EQ(yearOf(packDate(100, 1, 1)), 100);
  EXPECT_EQ(kNoExpiry, packDate(9999, 12, 31));
  // Integer order is date order.
  EXPECT_LT(packDate(1999, 12, 31), packDate(2000, 1, 1));
  EXPECT_LT(packDate(2000, 1, 31), packDate(2000, 2, 1));
  EXPECT_LT(packDate(2000, 2, 1), packDate(2000, 2, 2));
}

TEST(Dates, YearWithoutValueIsBeforeEveryDate) {
  // 65535 fills the upper sixteen bits, so the signed value is 0xFFFF0C1F, or -62433, below the
  // positive values of ordinary years.
  PackedDate none = packDate(65535, 12, 31);
  EXPECT_EQ(yearOf(none), 65535);
  EXPECT_EQ(monthOf(none), 12);
  EXPECT_EQ(dayOf(none), 31);
  EXPECT_LT(none, packDate(1700, 1, 1));
  EXPECT_LT(none, packDate(1, 1, 1));
  EXPECT_TRUE(isExpired(none, packDate(1700, 1, 1)));
  EXPECT_TRUE(isExpired(none, packDate(2026, 12, 22)));
}

TEST(Dates, ExpiredOnItsDate) {
  const PackedDate today = packDate(2000, 3, 5);
  struct Row {
    PackedDate date;
    bool expired;
  };
  // 5 March itself counts as expired because isExpired uses <=. 31 December 1999 shows that the
  // year outweighs a higher month and day.
  const Row rows[] = {
      {packDate(2000, 3, 4), true},   {packDate(2000, 3, 5), true},  {packDate(2000, 3, 6), false},
      {packDate(1999, 12, 31), true}, {packDate(2001, 1, 1), false}, {kNoExpiry, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.date);
    EXPECT_EQ(isExpired(row.date, today), row.expired);
  }
}

}  // namespace
}  // namespace tarvino
