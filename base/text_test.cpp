#include "base/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace tarvino {
namespace {

TEST(Text, UpperCaseMapsLettersAndTheThreeUmlautsOnly) {
  struct Row {
    std::string_view in, out;
  };
  // The row of punctuation holds the ASCII neighbours of the letter ranges: @ and [ enclose A-Z, `
  // and { enclose a-z. A range check that is off by one would change one of them.
  const Row rows[] = {
      {"abc xyz 09", "ABC XYZ 09"},
      {"straße"_cp, "STRAßE"_cp},
      {"äöü"_cp, "ÄÖÜ"_cp},
      {"ÄÖÜ"_cp, "ÄÖÜ"_cp},
      {"à é ç ñ"_cp, "à é ç ñ"_cp},
      {"{}`~@[", "{}`~@["},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.in));
    std::string text(row.in);
    upperCase(text);
    EXPECT_EQ(text, row.out);
    EXPECT_EQ(upperCaseCopy(row.in), row.out);
  }
  // Header names and wildcard patterns are upper-cased in ASCII only.
  EXPECT_EQ(asciiUpperCopy("betreff äöü"_cp), "BETREFF äöü"_cp);
}

TEST(Text, TrimBlanksRemovesBlanksAndTabsAtBothEndsOnly) {
  struct Row {
    const char *in, *out;
  };
  const Row rows[] = {
      {"  a b  ", "a b"}, {"\tx\t", "x"}, {" \t x \t ", "x"}, {"\rx\r", "\rx\r"},
      {"x\r\n", "x\r\n"}, {"   ", ""},    {"", ""},           {"a\t b", "a\t b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.in)));
    std::string text = row.in;
    trimBlanks(text);
    EXPECT_EQ(text, row.out);
    EXPECT_EQ(trimmedCopy(row.in), row.out);
  }
}

TEST(Text, ShortTextCutsAt255) {
  EXPECT_EQ(shortText(std::string(300, 'a')), std::string(255, 'a'));
  EXPECT_EQ(shortText("abc"), "abc");
}

TEST(Text, DigitsOf) {
  struct Row {
    int64_t value;
    int base, minDigits;
    const char* out;
  };
  // minDigits is a minimum, not a width: 7 becomes "07", but 4096 in base 16 keeps its four digits
  // although two were asked for. Zero still gives one digit when the minimum is 0.
  const Row rows[] = {
      {0, 10, 0, "0"},  {7, 10, 2, "07"},   {255, 16, 2, "FF"}, {4096, 16, 2, "1000"},
      {5, 2, 0, "101"}, {0, 16, 4, "0000"}, {42, 10, 1, "42"},  {2147483647, 16, 0, "7FFFFFFF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(digitsOf(row.value, row.base, row.minDigits), row.out);
  }
  EXPECT_EQ(wordDigitsOf(65535, 10, 2), "65535");
  EXPECT_EQ(wordDigitsOf(9, 10, 2), "09");
}

TEST(Text, HexTexts) {
  EXPECT_EQ(hexLong(0x0040ABCDu), "0040ABCD");
  EXPECT_EQ(hexLong(0), "00000000");
  EXPECT_EQ(hexLong(0xFFFFFFFFu), "FFFFFFFF");
}

TEST(Text, LongAndRealToText) {
  EXPECT_EQ(longToText(42, 5), "   42");
  EXPECT_EQ(longToText(-5, 4), "  -5");
  EXPECT_EQ(longToText(123456, 3), "123456");  // never cut
  EXPECT_EQ(longToText(0, 0), "0");
  EXPECT_EQ(realToText(3.14159, 8, 2), "    3.14");
  // Rounding carries into the whole part: 0.96 becomes 1.0, and the three characters are then
  // padded to five.
  EXPECT_EQ(realToText(0.96, 5, 1), "  1.0");
  EXPECT_EQ(realToText(-2.04, 0, 1), "-2.0");
  EXPECT_EQ(realToText(25.0, 5, 1), " 25.0");
  EXPECT_EQ(realToText(1234.5678, 3, 1), "1234.6");  // never cut
}

TEST(Text, KilobytesText) {
  EXPECT_EQ(kilobytesText(1536), "1.5 KB");
  EXPECT_EQ(kilobytesText(0), "0.0 KB");
  EXPECT_EQ(kilobytesText(1048576), "1024.0 KB");
  // 100 / 1024 is about 0.098, which rounds up to 0.1.
  EXPECT_EQ(kilobytesText(100), "0.1 KB");
}

TEST(Text, ParseWholeNumber) {
  struct Row {
    const char* in;
    bool ok;
    int32_t value;
  };
  // The sign takes part in the range check: 2147483648 fits only with a minus. Hex digits are a
  // magnitude, not a bit pattern, so "$80000000" is refused instead of wrapping to a negative
  // number. Blanks may lead, but one after the sign or at the end makes the text invalid.
  const Row rows[] = {
      {"0", true, 0},
      {"123", true, 123},
      {"   42", true, 42},
      {"+7", true, 7},
      {"-7", true, -7},
      {"  -12", true, -12},
      {"007", true, 7},
      {"$10", true, 16},
      {"$FF", true, 255},
      {"$ff", true, 255},
      {"-$10", true, -16},
      {"+$A", true, 10},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"$7FFFFFFF", true, INT32_MAX},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"$80000000", false, 0},
      {"42 ", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"$", false, 0},
      {"- 5", false, 0},
      {"+-5", false, 0},
      {"4x", false, 0},
      {"0x10", false, 0},
      {"$G", false, 0},
      {"1.5", false, 0},
      {"10$", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.in)));
    // No row expects -99, so the value shows whether a failed parse wrote to its output.
    int32_t value = -99;
    EXPECT_EQ(parseWholeNumber(row.in, &value), row.ok);
    // A failed conversion gives no number.
    EXPECT_EQ(value, row.ok ? row.value : -99);
  }
}

TEST(Text, DecimalOrZero) {
  EXPECT_EQ(decimalOrZero("1234"), 1234);
  EXPECT_EQ(decimalOrZero(""), 0);
  // Unlike parseWholeNumber, which reads this as 16, the decimal routine takes no hex. Its 0 for
  // unreadable text cannot be told from a real zero.
  EXPECT_EQ(decimalOrZero("$10"), 0);
  EXPECT_EQ(decimalOrZero("12a"), 0);
}

// UTF-8 in a line of a code page 437 file: taken in code page 437 where the whole line is
// UTF-8 of characters the page has, else only found.
TEST(Text, Utf8InALine) {
  struct Row {
    const char* label;
    std::string line;
    char32_t first;
    bool converted;
    std::string text, warning;
  };
  const Row rows[] = {
      {"plain ASCII", "REPORT=Tarvino", 0, false, "", ""},
      {"code page 437 umlauts", "BET=*\x84rger*", 0, false, "", ""},
      {"UTF-8 umlauts and sharp s", "REPORT=Spa\xC3\x9F \xC3\x84rger", 0xDF, true,
       "REPORT=Spa\xE1 \x8Erger",
       "UTF-8-Zeichen statt Codepage 437: \xE1 (als Codepage 437 gelesen)"},
      {"UTF-8 box drawing of three bytes", "X=\xE2\x94\x80", 0x2500, true, "X=\xC4",
       "UTF-8-Zeichen statt Codepage 437: \xC4 (als Codepage 437 gelesen)"},
      {"a character code page 437 lacks", "BET=*\xE2\x82\xAC*", 0x20AC, false, "",
       "UTF-8-Zeichen statt Codepage 437: U+20AC"},
      {"four bytes", "BET=\xF0\x9F\x98\x80", 0x1F600, false, "",
       "UTF-8-Zeichen statt Codepage 437: U+1F600"},
      {"UTF-8 beside a code page 437 umlaut", "BET=\x84\xC3\xBC", 0xFC, false, "",
       "UTF-8-Zeichen statt Codepage 437: \x81"},
      {"a cut sequence", "BET=\xC3", 0, false, "", ""},
      {"an overlong form", "BET=\xC0\xAF", 0, false, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Utf8InLine found = utf8InLine(row.line);
    EXPECT_EQ(found.first, row.first);
    EXPECT_EQ(found.converted, row.converted);
    EXPECT_EQ(found.text, row.text);
    if (found.first != 0) {
      EXPECT_EQ(utf8Warning(found), row.warning);
    }
  }
}

}  // namespace
}  // namespace tarvino
