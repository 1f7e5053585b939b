// Code page 437, the character set of every text inside the program and in every file.
// German texts are written in the source as they read (UTF-8) and converted at compile time:
//   "Überprüfe Syntax ..."_cp   is a std::string_view of code page 437 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvino {

// Unicode code points of the bytes 128 to 255.
inline constexpr char32_t kCp437High[128] = {
    0xC7,   0xFC,   0xE9,   0xE2,   0xE4,   0xE0,   0xE5,   0xE7,   0xEA,   0xEB,   0xE8,   0xEF,
    0xEE,   0xEC,   0xC4,   0xC5,   0xC9,   0xE6,   0xC6,   0xF4,   0xF6,   0xF2,   0xFB,   0xF9,
    0xFF,   0xD6,   0xDC,   0xA2,   0xA3,   0xA5,   0x20A7, 0x192,  0xE1,   0xED,   0xF3,   0xFA,
    0xF1,   0xD1,   0xAA,   0xBA,   0xBF,   0x2310, 0xAC,   0xBD,   0xBC,   0xA1,   0xAB,   0xBB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x3B1,  0xDF,   0x393,  0x3C0,  0x3A3,  0x3C3,  0xB5,   0x3C4,  0x3A6,  0x398,  0x3A9,  0x3B4,
    0x221E, 0x3C6,  0x3B5,  0x2229, 0x2261, 0xB1,   0x2265, 0x2264, 0x2320, 0x2321, 0xF7,   0x2248,
    0xB0,   0x2219, 0xB7,   0x221A, 0x207F, 0xB2,   0x25A0, 0xA0};

// The code page 437 byte of a code point; a code point outside the page is an error at
// compile time (throw in a consteval context) and '?' at run time.
constexpr unsigned char cp437FromCodePoint(char32_t cp, bool* found = nullptr) {
  if (found) *found = true;
  if (cp < 128) return static_cast<unsigned char>(cp);
  for (int i = 0; i < 128; ++i)
    if (kCp437High[i] == cp) return static_cast<unsigned char>(128 + i);
  if (found) *found = false;
  return '?';
}

template <size_t N>
struct Cp437Literal {
  char data[N > 0 ? N : 1] = {};
  size_t size = 0;
  consteval Cp437Literal(const char (&utf8)[N]) {
    size_t i = 0;
    while (i + 1 < N) {
      auto b = static_cast<unsigned char>(utf8[i]);
      char32_t cp;
      if (b < 0x80) {
        cp = b;
        i += 1;
      } else if ((b & 0xE0) == 0xC0) {
        cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
        i += 2;
      } else if ((b & 0xF0) == 0xE0) {
        cp = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(utf8[i + 2]) & 0x3F);
        i += 3;
      } else {
        throw "character not in code page 437";
      }
      bool found = false;
      unsigned char c = cp437FromCodePoint(cp, &found);
      if (!found) throw "character not in code page 437";
      data[size++] = static_cast<char>(c);
    }
  }
  constexpr std::string_view view() const { return {data, size}; }
};

template <Cp437Literal L>
constexpr std::string_view operator""_cp() {
  return L.view();
}

// Case folding of code page 437, the one table every caller uses. Upper case: a-z become
// A-Z and the umlauts ä ö ü (132 148 129) become Ä Ö Ü (142 153 154); every other byte, ß and
// the other accented letters included, stays as it is.
struct Cp437UpperTable {
  unsigned char map[256];
  constexpr Cp437UpperTable() : map() {
    for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i);
    for (int c = 'a'; c <= 'z'; ++c) map[c] = static_cast<unsigned char>(c - 32);
    map[132] = 142;
    map[148] = 153;
    map[129] = 154;
  }
};
inline constexpr Cp437UpperTable kCp437Upper{};

constexpr char cp437Upper(char c) {
  return static_cast<char>(kCp437Upper.map[static_cast<unsigned char>(c)]);
}
// Only a-z to A-Z: header names compared as the buffer format defines them.
constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
// Writes the upper case of `text` to `out` (text.size() bytes; may be text itself).
inline void cp437UpperInto(std::string_view text, char* out) {
  for (size_t i = 0; i < text.size(); ++i) out[i] = cp437Upper(text[i]);
}
inline void asciiUpperInto(std::string_view text, char* out) {
  for (size_t i = 0; i < text.size(); ++i) out[i] = asciiUpper(text[i]);
}

// Joining strings and views, for texts built from code page 437 literals.
inline std::string operator+(std::string left, std::string_view right) {
  left.append(right);
  return left;
}
inline std::string operator+(std::string_view left, const std::string& right) {
  std::string joined(left);
  joined += right;
  return joined;
}

// Code page 437 text as UTF-8 (for a UTF-8 console).
inline std::string cp437ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    char32_t cp = b < 128 ? b : kCp437High[b - 128];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace tarvino
