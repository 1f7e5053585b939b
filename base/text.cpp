#include "base/text.h"

#include <cmath>
#include <cstdio>

namespace tarvino {

std::string shortText(std::string_view text) { return std::string(text.substr(0, kShortTextMax)); }

void upperCase(std::string& text) { cp437UpperInto(text, text.data()); }

std::string upperCaseCopy(std::string_view text) {
  std::string copy(text);
  upperCase(copy);
  return copy;
}

std::string asciiUpperCopy(std::string_view text) {
  std::string copy(text);
  asciiUpperInto(copy, copy.data());
  return copy;
}

// Blanks and tabs go from both ends, but line ends stay. Text made up of blanks alone becomes
// empty, because end stops at begin.
void trimBlanks(std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  size_t end = text.size();
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  text = text.substr(begin, end - begin);
}

std::string trimmedCopy(std::string_view text) {
  std::string copy(text);
  trimBlanks(copy);
  return copy;
}

std::string digitsOf(int64_t value, int base, int minDigits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // A negative value is written as 0. The loop runs at least once, so 0 still gives a digit; 5
  // with two digits gives "5", then "05". A longer number is not cut.
  uint64_t v = value < 0 ? 0 : static_cast<uint64_t>(value);
  do {
    out.insert(out.begin(), kDigits[v % static_cast<uint64_t>(base)]);
    if (minDigits > 0) --minDigits;
    v /= static_cast<uint64_t>(base);
  } while (minDigits > 0 || v != 0);
  return out;
}

std::string wordDigitsOf(uint16_t value, int base, int minDigits) {
  return digitsOf(value, base, minDigits);
}

std::string longToText(int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<size_t>(width) - digits.size(), ' ');
  return digits;
}

std::string realToText(double value, int width, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%*.*f", width, decimals, value);
  return buffer;
}

// Accepts leading blanks, one sign and a "$" for hexadecimal, so "-$10" is -16. Trailing blanks or
// a missing digit fail, and then *value is left unchanged.
bool parseWholeNumber(std::string_view text, int32_t* value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  }
  if (i >= text.size()) return false;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return false;
    magnitude = magnitude * base + digit;
    // One more than the largest int32_t passes here, because -2147483648 is valid; the check after
    // the loop refuses it without the minus. Stopping early also keeps the sum from overflowing.
    if (magnitude > 2147483648LL) return false;
  }
  int64_t result = negative ? -magnitude : magnitude;
  if (result > 2147483647LL) return false;
  *value = static_cast<int32_t>(result);
  return true;
}

int64_t decimalOrZero(std::string_view text) {
  // Most values are a few plain digits.
  if (!text.empty() && text.size() <= 9) {
    // Nine digits reach at most 999999999, which fits without a range check. Other characters lead
    // to the full parser below.
    int64_t plain = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      plain = plain * 10 + (text[i] - '0');
    if (i == text.size()) return plain;
  }
  int32_t value = 0;
  // Hexadecimal is refused here: "$10" gives 0, although parseWholeNumber would read 16.
  if (text.empty() || text.find('$') != std::string_view::npos) return 0;
  return parseWholeNumber(text, &value) ? value : 0;
}

std::string hexLong(uint32_t value) { return digitsOf(value, 16, 8); }

std::string kilobytesText(double bytes) { return realToText(bytes / 1024.0, 1, 1) + " KB"; }

namespace {

// The UTF-8 character of two to four bytes at `at` (its length in `size`), or 0.
char32_t utf8At(std::string_view line, size_t at, size_t* size) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(line[i]); };
  auto follows = [&](size_t i, unsigned char low, unsigned char high) {
    return i < line.size() && byte(i) >= low && byte(i) <= high;
  };
  unsigned char b = byte(at);
  if (b >= 0xC2 && b <= 0xDF && follows(at + 1, 0x80, 0xBF)) {
    *size = 2;
    return (char32_t(b & 0x1F) << 6) | (byte(at + 1) & 0x3F);
  }
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned char low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
    if (follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF)) {
      *size = 3;
      return (char32_t(b & 0x0F) << 12) | (char32_t(byte(at + 1) & 0x3F) << 6) |
             (byte(at + 2) & 0x3F);
    }
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned char low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
    if (follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF) && follows(at + 3, 0x80, 0xBF)) {
      *size = 4;
      return (char32_t(b & 0x07) << 18) | (char32_t(byte(at + 1) & 0x3F) << 12) |
             (char32_t(byte(at + 2) & 0x3F) << 6) | (byte(at + 3) & 0x3F);
    }
  }
  return 0;
}

}  // namespace

Utf8InLine utf8InLine(std::string_view line) {
  Utf8InLine found;
  // Converted only where every byte above 127 belongs to a character of code page 437: a
  // line of code page 437 letters seldom reads as UTF-8, and never whole.
  bool whole = true;
  std::string text;
  for (size_t i = 0; i < line.size();) {
    if (static_cast<unsigned char>(line[i]) < 0x80) {
      text += line[i++];
      continue;
    }
    size_t size = 0;
    char32_t cp = utf8At(line, i, &size);
    if (cp == 0) {
      whole = false;
      ++i;
      continue;
    }
    if (found.first == 0) found.first = cp;
    bool known = false;
    unsigned char c = cp437FromCodePoint(cp, &known);
    whole = whole && known;
    text += static_cast<char>(c);
    i += size;
  }
  if (found.first != 0 && whole) {
    found.converted = true;
    found.text = std::move(text);
  }
  return found;
}

std::string utf8Warning(const Utf8InLine& found) {
  bool known = false;
  unsigned char c = cp437FromCodePoint(found.first, &known);
  std::string character;
  if (known && c >= 128) {
    character = std::string(1, static_cast<char>(c));
  } else {
    static const char kHex[] = "0123456789ABCDEF";
    character = "U+";
    for (int shift = found.first > 0xFFFFF ? 20 : found.first > 0xFFFF ? 16 : 12; shift >= 0;
         shift -= 4)
      character += kHex[(found.first >> shift) & 15];
  }
  return "UTF-8-Zeichen statt Codepage 437: "_cp + character +
         (found.converted ? " (als Codepage 437 gelesen)" : "");
}

}  // namespace tarvino
