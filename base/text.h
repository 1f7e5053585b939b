// Text and number routines shared by every subsystem. Texts are code page 437 byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cp437.h"

namespace tarvino {

inline constexpr size_t kShortTextMax = 255;  // limit of rule, INI, sort, log and report lines

// The first 255 characters of a text; the one place where short texts are cut.
std::string shortText(std::string_view text);

// a-z to A-Z, and the umlauts ä ö ü (132 148 129) to Ä Ö Ü (142 153 154); nothing else.
void upperCase(std::string& text);
std::string upperCaseCopy(std::string_view text);
// Only a-z to A-Z (header names, wildcard matching).
std::string asciiUpperCopy(std::string_view text);
// Removes blanks and tabs at both ends; other control characters stay.
void trimBlanks(std::string& text);
std::string trimmedCopy(std::string_view text);

// Digits of a non-negative value in a base of 2 to 16, zero-padded to at least minDigits.
std::string digitsOf(int64_t value, int base, int minDigits);
std::string wordDigitsOf(uint16_t value, int base, int minDigits);
// Decimal, padded on the left with blanks to the width; never cut.
std::string longToText(int64_t value, int width);
// Fixed point with the given decimals, rounded to nearest, padded with blanks to the width.
std::string realToText(double value, int width, int decimals);
// Optional leading blanks, optional sign, decimal digits or "$" and hex digits, nothing after;
// the value must fit a signed 32-bit integer. False for anything else, the empty text included.
bool parseWholeNumber(std::string_view text, int32_t* value);
// LEN and X-XP_F values: the whole text as a decimal number, else 0.
int64_t decimalOrZero(std::string_view text);
std::string hexLong(uint32_t value);

// UTF-8 in a line of a code page 437 file (an editor saved it so).
struct Utf8InLine {
  char32_t first = 0;      // its first character of two to four bytes; 0 when it holds none
  bool converted = false;  // the whole line is UTF-8 of characters that code page 437 has
  std::string text;        // then the line in code page 437
};
Utf8InLine utf8InLine(std::string_view line);
// "UTF-8-Zeichen statt Codepage 437: " + the character (its code page 437 letter, else U+...),
// and " (als Codepage 437 gelesen)" where the line was converted.
std::string utf8Warning(const Utf8InLine& found);
// bytes / 1024 with one decimal at its natural width, then " KB".
std::string kilobytesText(double bytes);

}  // namespace tarvino
