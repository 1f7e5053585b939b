// The one reader of ZConnect mail headers, for every path that reads them (the buffer run
// through a mapping or by reads, the trial run and the buffer checks of /CHECK): a header line
// ends at CR LF, at LF or at a lone CR; the first empty line ends the header; every non-empty
// line needs a colon among its first 1024 characters.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/parallel_run.h"
#include "platform/cp437.h"

namespace tarvino {

inline constexpr size_t kHeaderLineMax = 1024;  // what scoring and sorting see of a line

// One header line within the bytes it was read from.
struct HeaderLineAt {
  uint64_t start = 0;   // position of its first byte
  uint64_t length = 0;  // bytes before its line end, uncut
  uint32_t colon = 0;   // position of the first colon, counted from start
  uint16_t valueAt = 0, valueLength = 0;  // the value without blanks and tabs, from start
  uint8_t ending = 0;   // bytes of the line end: 2 for CR LF, 1 for LF or CR, 0 at the end
  // Longer than the 1024 characters that are kept of a line.
  bool cut() const { return length > kHeaderLineMax; }
};

// The line that starts at `pos`: its length without the line end and the line end's length.
// With `more` set, bytes may follow `data` (a reader that has not reached the end of the file
// yet): a line whose end is not certain (it reaches the end of `data`, or its last byte there
// is a CR) is not split and the result is false.
bool splitLine(std::string_view data, size_t pos, bool more, uint64_t* length, uint8_t* ending);

enum class HeaderScan {
  complete,  // the header up to its empty line or the end of the data
  needMore,  // `more` was set and the header goes on behind the data
  broken,    // a non-empty line without a colon among its first 1024 characters
};

// The header of the mail that starts at `start` of `data`: its non-empty lines in order and
// the position of the body (the byte after the empty line). For a broken header, `lines` holds
// the lines before the broken one and `end` is the broken line's start.
struct MailHeaderScan {
  std::vector<HeaderLineAt> lines;
  uint64_t end = 0;
  uint8_t emptyEnding = 0;  // the line end of the empty line; 0 when the data ended first
};
HeaderScan scanHeader(std::string_view data, size_t start, bool more, MailHeaderScan* out);
// The same, with the lines appended behind those `out` holds already.
HeaderScan scanHeaderAppending(std::string_view data, size_t start, bool more,
                               MailHeaderScan* out);
// The same, with the lines placed in `out`, which has room for `room` of them (`*count` of
// them are placed); where the room ends first, the scan ends as needMore with `*end` at the
// line that found no room.
HeaderScan scanHeaderInto(std::string_view data, size_t start, bool more, HeaderLineAt* out,
                          size_t room, size_t* count, uint64_t* end, uint8_t* emptyEnding);
// The line ends (LF, CR LF or a lone CR) in data[from, to): the most lines that a scan of the
// header meets there.
size_t lineEndsIn(std::string_view data, size_t from, size_t to);

// Room for the lines of a long header, which several threads place at once. It is kept from
// mail to mail: giving hundreds of megabytes back takes a while.
class HeaderLineRoom {
 public:
  HeaderLineAt* data() const;
  size_t size() const { return room_; }
  // Room for at least `lines` lines; the first `keep` lines placed stay.
  void grow(size_t lines, size_t keep);

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  size_t room_ = 0;
};

// The header that starts at `start` of `data` (the rest of the buffer lies in it, nothing
// follows), scanned as scanHeader scans it, in parts on up to `threads` threads at once: for a
// header that goes on for megabytes (a mail to thousands of boards). Its `*count` lines are
// the first in `room`; `*end` and `*emptyEnding` as MailHeaderScan has them. False where the
// parts did not come out (then the caller scans it in one).
bool scanHeaderInParts(std::string_view data, size_t start, unsigned threads,
                       const ParallelRun& run, HeaderLineRoom& room, size_t* count,
                       HeaderScan* result, uint64_t* end, uint8_t* emptyEnding);

// The name of a line as it stands (before its first colon) and its value (after the colon,
// within the first 1024 characters, without blanks and tabs at both ends).
inline std::string_view lineName(std::string_view data, const HeaderLineAt& line) {
  return data.substr(static_cast<size_t>(line.start), line.colon);
}
inline std::string_view lineValue(std::string_view data, const HeaderLineAt& line) {
  return data.substr(static_cast<size_t>(line.start) + line.valueAt, line.valueLength);
}
// The line as it is kept: its first 1024 characters.
inline std::string_view lineSeen(std::string_view data, const HeaderLineAt& line) {
  return data.substr(static_cast<size_t>(line.start),
                     static_cast<size_t>(line.length < kHeaderLineMax ? line.length
                                                                      : kHeaderLineMax));
}
// `name` equals `upper` once a-z are turned into A-Z (the comparison of header names).
inline bool nameIs(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (asciiUpper(name[i]) != upper[i]) return false;
  return true;
}
// Blanks and tabs removed at both ends.
std::string_view trimmedView(std::string_view text);

// One header line as the scoring sees it: the name with a-z turned into A-Z, the value
// trimmed (both within the line's first 1024 characters), and the value folded for
// comparisons without regard to case (foldValue).
struct HeaderLine {
  std::string_view name;
  std::string_view value;
  std::string_view folded;
  int id = -1;  // the name's id in the HeaderNames it was collected by (-1: not looked up)
  uint64_t foldedBytes = 0;  // byteMask() of the folded value
};

// One bit for each byte value that occurs in the text (64 bits, so byte values share them): a
// text whose mask lacks a bit of a pattern's mask cannot hold that pattern's characters.
inline uint64_t byteBit(char c) { return uint64_t{1} << (static_cast<unsigned char>(c) & 63); }
inline uint64_t byteMask(std::string_view text) {
  uint64_t mask = 0;
  for (char c : text) mask |= byteBit(c);
  return mask;
}
using HeaderLines = std::span<const HeaderLine>;

// The folding of header values for comparisons without regard to case: the program's upper
// case, a-z to A-Z and ä ö ü to Ä Ö Ü, as the patterns of such comparisons are stored.
inline char foldValue(char c) { return cp437Upper(c); }
// The folded value into `out`; returns the byteMask() of the folded value.
uint64_t foldValueInto(std::string_view value, char* out);

// Header names in capitals, each with an id (the order in which they were added), looked up
// by a key of their length and first bytes before the names are compared.
class HeaderNames {
 public:
  // The id of `upperName`, added when it is new.
  int add(std::string_view upperName);
  // The id of a name already in capitals; -1 when it is not one of these names.
  int find(std::string_view upperName) const;
  // The same for a name as it stands in a header line (a-z not yet turned into A-Z).
  int findFolding(std::string_view name) const;
  size_t size() const { return names_.size(); }
  const std::string& operator[](size_t id) const { return names_[id]; }

 private:
  static constexpr size_t kSlots = 256;  // a power of two, well above the names of a rule set
  std::vector<std::string> names_;
  std::vector<uint64_t> keys_;
  // Open addressing by key: each slot holds an id + 1, or 0 when empty.
  std::vector<uint32_t> slots_ = std::vector<uint32_t>(kSlots, 0);
};

// Ids of header names met lately, by the name's bytes as they stand: most lines of a buffer
// have one of a few names. Names of up to 7 characters only, which a key of the length and
// the bytes tells apart.
class RecentNames {
 public:
  // The id of `name` (a-z not yet turned into A-Z) in `names`, as names.findFolding() says.
  int find(const HeaderNames& names, std::string_view name);

 private:
  static constexpr size_t kSlots = 64;
  const HeaderNames* names_ = nullptr;
  uint64_t keys_[kSlots] = {};
  int ids_[kSlots] = {};
};

// The lines of a scanned header as HeaderLines, and the fields that sorting uses. Names and
// folded values live in the collector until the next collect(); values point into the bytes
// that were scanned.
class HeaderCollector {
 public:
  // Collects the lines of `scan` (positions within `bytes`); with `keep`, only the lines of
  // those names (the fields are taken from every line).
  HeaderLines collect(std::string_view bytes, std::span<const HeaderLineAt> lines,
                      const HeaderNames* keep = nullptr);
  HeaderLines collect(std::string_view bytes, const MailHeaderScan& scan,
                      const HeaderNames* keep = nullptr) {
    return collect(bytes, scan.lines, keep);
  }
  // The same with up to `threads` parts of a header of many lines at the same time.
  HeaderLines collect(std::string_view bytes, std::span<const HeaderLineAt> lines,
                      const HeaderNames* keep, unsigned threads, const ParallelRun& run);
  HeaderLines lines() const { return view_; }
  // The names the lines were kept by (their ids are in those); null when all were kept.
  const HeaderNames* keptBy() const { return keptBy_; }
  // The last BET value (at most 255 characters), the first 14 characters of the last EDA
  // value, the last ABS value (at most 255 characters); empty when the mail has none.
  std::string_view subject, date, sender;

 private:
  std::unique_ptr<char[]> storage_;
  size_t storageSize_ = 0;
  std::vector<HeaderLine> lines_;
  // The lines of a header collected in parts: room for `manyRoom_` of them, each placed by
  // the part that collected it.
  std::unique_ptr<unsigned char[]> many_;
  size_t manyRoom_ = 0;
  HeaderLines view_;
  const HeaderNames* keptBy_ = nullptr;
  RecentNames recent_;
};

// Header lines with texts of their own (the trial run's walks, tests): names as given, values
// as given and folded here.
class OwnedHeader {
 public:
  OwnedHeader() = default;
  OwnedHeader(const OwnedHeader& other) { *this = other; }
  OwnedHeader(OwnedHeader&&) = default;
  OwnedHeader& operator=(const OwnedHeader& other);
  OwnedHeader& operator=(OwnedHeader&&) = default;
  void add(std::string_view name, std::string_view value);
  void clear();
  HeaderLines lines() const { return lines_; }
  size_t size() const { return lines_.size(); }

 private:
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<HeaderLine> lines_;
};

}  // namespace tarvino
