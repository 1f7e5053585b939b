#include "engine/header_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

namespace tarvino {

namespace {

// Position of the first CR or LF in p[0..n), or n: eight bytes at a time where the processor
// is little-endian (every build's is), byte by byte otherwise.
size_t findLineBreak(const char* p, size_t n) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      uint64_t cr = v ^ (kOnes * '\r'), lf = v ^ (kOnes * '\n');
      // The lowest marked byte of each mask is the first byte equal to CR (LF); marks above
      // it may be false, so the lowest mark of both masks is the first line break.
      uint64_t marks = (((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHighs;
      if (marks) return i + static_cast<size_t>(std::countr_zero(marks)) / 8;
    }
  }
  for (; i < n; ++i)
    if (p[i] == '\r' || p[i] == '\n') return i;
  return n;
}

// The line end at `at` (a CR or LF, or the end of the data); false when it is not certain.
bool endingAt(std::string_view data, size_t at, bool more, uint8_t* ending) {
  if (at >= data.size()) {
    *ending = 0;
    return !more;
  }
  if (data[at] == '\n') {
    *ending = 1;
    return true;
  }
  if (at + 1 < data.size()) {
    *ending = data[at + 1] == '\n' ? 2 : 1;
    return true;
  }
  *ending = 1;
  return !more;
}

}  // namespace

bool splitLine(std::string_view data, size_t pos, bool more, uint64_t* length, uint8_t* ending) {
  size_t at = pos + findLineBreak(data.data() + pos, data.size() - pos);
  *length = at - pos;
  return endingAt(data, at, more, ending);
}

HeaderScan scanHeader(std::string_view data, size_t start, bool more, MailHeaderScan* out) {
  out->lines.clear();
  return scanHeaderAppending(data, start, more, out);
}

namespace {

// The scan of scanHeaderAppending, each line handed to `push`; when that takes no more, the
// scan stops as at the end of the data with more to come.
template <class Push>
HeaderScan scanLines(std::string_view data, size_t start, bool more, Push&& push, uint64_t* end,
                     uint8_t* emptyEnding) {
  *emptyEnding = 0;
  const char* bytes = data.data();
  const size_t size = data.size();
  size_t pos = start;
  for (;;) {
    if (pos >= size) {
      *end = pos;
      return more ? HeaderScan::needMore : HeaderScan::complete;
    }
    // The name is short: look for its colon byte by byte, then for the line end.
    const size_t limit = std::min(size - pos, kHeaderLineMax);
    size_t i = 0, colon = SIZE_MAX;
    for (; i < limit; ++i) {
      char c = bytes[pos + i];
      if (c == ':') {
        colon = i++;
        break;
      }
      if (c == '\r' || c == '\n') break;
    }
    size_t at = pos + i;
    if (at < size && bytes[at] != '\r' && bytes[at] != '\n')
      at += findLineBreak(bytes + at, size - at);
    uint8_t ending = 0;
    if (!endingAt(data, at, more, &ending)) return HeaderScan::needMore;
    const uint64_t length = at - pos;
    if (length == 0) {
      *end = at + ending;
      *emptyEnding = ending;
      return HeaderScan::complete;
    }
    if (colon == SIZE_MAX) {
      *end = pos;
      return HeaderScan::broken;
    }
    // The value: after the colon, within the first 1024 characters, trimmed.
    size_t begin = colon + 1, stop = std::min<size_t>(length, kHeaderLineMax);
    while (begin < stop && (bytes[pos + begin] == ' ' || bytes[pos + begin] == '\t')) ++begin;
    while (stop > begin && (bytes[pos + stop - 1] == ' ' || bytes[pos + stop - 1] == '\t')) --stop;
    if (!push(HeaderLineAt{pos, length, static_cast<uint32_t>(colon), static_cast<uint16_t>(begin),
                           static_cast<uint16_t>(stop - begin), ending})) {
      *end = pos;
      return HeaderScan::needMore;
    }
    pos = at + ending;
  }
}

}  // namespace

HeaderScan scanHeaderAppending(std::string_view data, size_t start, bool more,
                               MailHeaderScan* out) {
  return scanLines(
      data, start, more,
      [out](const HeaderLineAt& line) {
        out->lines.push_back(line);
        return true;
      },
      &out->end, &out->emptyEnding);
}

HeaderScan scanHeaderInto(std::string_view data, size_t start, bool more, HeaderLineAt* out,
                          size_t room, size_t* count, uint64_t* end, uint8_t* emptyEnding) {
  *count = 0;
  return scanLines(
      data, start, more,
      [&](const HeaderLineAt& line) {
        if (*count == room) return false;
        new (out + (*count)++) HeaderLineAt(line);
        return true;
      },
      end, emptyEnding);
}

size_t lineEndsIn(std::string_view data, size_t from, size_t to) {
  size_t ends = 0;
  for (size_t i = from; i < to; ++i) {
    if (data[i] == '\n') {
      ++ends;
    } else if (data[i] == '\r') {
      // A CR LF is one line end, counted at its LF.
      if (i + 1 >= data.size() || data[i + 1] != '\n') ++ends;
    }
  }
  return ends;
}

HeaderLineAt* HeaderLineRoom::data() const {
  static_assert(std::is_trivially_copyable_v<HeaderLineAt>);
  return std::launder(reinterpret_cast<HeaderLineAt*>(bytes_.get()));
}

void HeaderLineRoom::grow(size_t lines, size_t keep) {
  if (lines <= room_) return;
  auto grown = std::make_unique_for_overwrite<unsigned char[]>(lines * sizeof(HeaderLineAt));
  if (keep) std::memcpy(grown.get(), bytes_.get(), keep * sizeof(HeaderLineAt));
  bytes_ = std::move(grown);
  room_ = lines;
}

// A part begins behind a line feed, so at the start of a line, and holds as many lines as it
// has line ends unless the header ends in it; the first part that ends the header (at its
// empty line, a broken line or the end of the data) ends it as one scan would. The parts
// cover a stretch that doubles until the header ends in it.
bool scanHeaderInParts(std::string_view data, size_t start, unsigned threads,
                       const ParallelRun& run, HeaderLineRoom& room, size_t* count,
                       HeaderScan* result, uint64_t* end, uint8_t* emptyEnding) {
  constexpr size_t kPartBytes = size_t{4} << 20;
  auto lineStartFrom = [&](size_t at) {
    const void* lf = at < data.size() ? std::memchr(data.data() + at, '\n', data.size() - at)
                                      : nullptr;
    return lf ? static_cast<size_t>(static_cast<const char*>(lf) - data.data()) + 1 : data.size();
  };
  struct Part {
    size_t from = 0, to = 0;
    size_t lineAt = 0, room = 0, count = 0;  // its lines in the room
    HeaderScan result = HeaderScan::needMore;
    uint64_t end = 0;
    uint8_t emptyEnding = 0;
  };
  std::vector<Part> parts;
  size_t from = start;
  size_t stretch = size_t{threads} * kPartBytes;
  size_t listed = 0;
  size_t ending = SIZE_MAX;  // the part that ends the header
  while (ending == SIZE_MAX) {
    const size_t to = stretch >= data.size() - from ? data.size() : lineStartFrom(from + stretch);
    const size_t first = parts.size();
    for (unsigned p = 0; p < threads; ++p) {
      const size_t at = p == 0 ? from : lineStartFrom(from + (to - from) / threads * p);
      if (at >= to) break;
      if (p > 0 && at <= parts.back().from) continue;
      if (p > 0) parts.back().to = at;
      Part part;
      part.from = at;
      part.to = to;
      parts.push_back(part);
    }
    const unsigned partCount = static_cast<unsigned>(parts.size() - first);
    run(partCount, [&](unsigned p) {
      Part& part = parts[first + p];
      // The last line of the data may have no line end of its own.
      part.room = lineEndsIn(data, part.from, part.to) + (part.to == data.size() ? 1 : 0);
    });
    for (size_t p = first; p < parts.size(); ++p) {
      parts[p].lineAt = listed;
      listed += parts[p].room;
    }
    // Grown by copying what the earlier stretches placed.
    room.grow(listed, first ? parts[first - 1].lineAt + parts[first - 1].count : 0);
    HeaderLineAt* const placed = room.data();
    run(partCount, [&](unsigned p) {
      Part& part = parts[first + p];
      part.result = scanHeaderInto(data.substr(0, part.to), part.from, part.to < data.size(),
                                   placed + part.lineAt, part.room, &part.count, &part.end,
                                   &part.emptyEnding);
    });
    for (size_t p = first; p < parts.size() && ending == SIZE_MAX; ++p) {
      if (parts[p].result != HeaderScan::needMore) {
        ending = p;
      } else if (parts[p].end != parts[p].to || parts[p].count != parts[p].room) {
        return false;
      }
    }
    from = to;
    stretch = stretch > SIZE_MAX / 2 ? SIZE_MAX : stretch * 2;
  }
  const Part& last = parts[ending];
  *count = last.lineAt + last.count;
  *result = last.result;
  *end = last.end;
  *emptyEnding = last.emptyEnding;
  return true;
}

std::string_view trimmedView(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}


namespace {

// Length and first bytes of a name: different keys mean different names.
uint64_t nameKey(std::string_view name) {
  uint64_t key = std::min<size_t>(name.size(), 255);
  for (size_t i = 0; i < name.size() && i < 7; ++i)
    key |= static_cast<uint64_t>(static_cast<unsigned char>(name[i])) << (8 * (i + 1));
  return key;
}

constexpr size_t kShortField = 255;

}  // namespace

namespace {
size_t slotOf(uint64_t key, size_t slots) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> 56) & (slots - 1);
}
}  // namespace

uint64_t foldValueInto(std::string_view value, char* out) {
  uint64_t mask = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char f = foldValue(value[i]);
    out[i] = f;
    mask |= byteBit(f);
  }
  return mask;
}

int HeaderNames::add(std::string_view upperName) {
  int id = find(upperName);
  if (id >= 0) return id;
  names_.emplace_back(upperName);
  keys_.push_back(nameKey(upperName));
  if (names_.size() * 2 > slots_.size()) {
    // More names than the table was made for: a larger one.
    slots_.assign(slots_.size() * 4, 0);
    for (size_t i = 0; i + 1 < names_.size(); ++i) {
      size_t at = slotOf(keys_[i], slots_.size());
      while (slots_[at]) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }
  size_t at = slotOf(keys_.back(), slots_.size());
  while (slots_[at]) at = (at + 1) & (slots_.size() - 1);
  slots_[at] = static_cast<uint32_t>(names_.size());
  return static_cast<int>(names_.size() - 1);
}

int HeaderNames::findFolding(std::string_view name) const {
  char folded[8];
  const size_t head = std::min<size_t>(name.size(), 7);
  asciiUpperInto(name.substr(0, head), folded);
  // The key holds the length and 7 bytes.
  uint64_t full = std::min<size_t>(name.size(), 255);
  for (size_t i = 0; i < head; ++i)
    full |= static_cast<uint64_t>(static_cast<unsigned char>(folded[i])) << (8 * (i + 1));
  for (size_t at = slotOf(full, slots_.size()); slots_[at]; at = (at + 1) & (slots_.size() - 1)) {
    size_t id = slots_[at] - 1;
    if (keys_[id] == full && nameIs(name, names_[id])) return static_cast<int>(id);
  }
  return -1;
}

int HeaderNames::find(std::string_view upperName) const {
  const uint64_t key = nameKey(upperName);
  for (size_t at = slotOf(key, slots_.size()); slots_[at]; at = (at + 1) & (slots_.size() - 1)) {
    size_t id = slots_[at] - 1;
    if (keys_[id] == key && upperName == names_[id]) return static_cast<int>(id);
  }
  return -1;
}

int RecentNames::find(const HeaderNames& names, std::string_view name) {
  if (name.empty() || name.size() > 7) return names.findFolding(name);
  if (names_ != &names) {
    std::fill(std::begin(keys_), std::end(keys_), 0);
    names_ = &names;
  }
  // The key of a name of at most 7 bytes is the whole name (and never 0).
  const uint64_t key = nameKey(name);
  const size_t slot = slotOf(key, kSlots);
  if (keys_[slot] == key) return ids_[slot];
  keys_[slot] = key;
  ids_[slot] = names.findFolding(name);
  return ids_[slot];
}

namespace {

// a == b, without a call for the short names of header lines.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Collects `lines` as HeaderCollector::collect does: names and folded values from `out` on,
// each kept line passed to `emit`; the last BET, EDA and ABS values into the fields given
// (left as they are when the lines have none). Returns the end of what was written to `out`.
// Names are looked up through `recent` where one is given.
template <class Emit>
char* collectLines(std::string_view bytes, std::span<const HeaderLineAt> lines,
                   const HeaderNames* keep, RecentNames* recent, char* out, Emit&& emit,
                   std::string_view* subject, std::string_view* date, std::string_view* sender) {
  // A line named as the one before (byte for byte; the lines of a mail to many boards) takes
  // its id and its upper-cased name.
  std::string_view lastRaw, lastName;
  int lastId = -1;
  bool lastKept = false;
  for (const HeaderLineAt& line : lines) {
    std::string_view raw = lineName(bytes, line);
    std::string_view value = lineValue(bytes, line);
    if (raw.size() == 3) {
      if (nameIs(raw, "BET")) {
        *subject = value.substr(0, kShortField);
      } else if (nameIs(raw, "EDA")) {
        *date = value.substr(0, 14);
      } else if (nameIs(raw, "ABS")) {
        *sender = value.substr(0, kShortField);
      }
    }
    int id = lastId;
    std::string_view name = lastName;
    if (lastRaw.data() == nullptr || !sameName(raw, lastRaw)) {
      lastRaw = raw;
      if (!keep) {
        id = -1;
      } else if (recent) {
        id = recent->find(*keep, raw);
      } else {
        id = keep->findFolding(raw);
      }
      lastId = id;
      lastKept = !keep || id >= 0;
      if (lastKept) {
        asciiUpperInto(raw, out);
        lastName = name = std::string_view(out, raw.size());
        out += name.size();
      }
    }
    if (!lastKept) continue;
    uint64_t foldedBytes = foldValueInto(value, out);
    emit(HeaderLine{name, value, std::string_view(out, value.size()), id, foldedBytes});
    out += value.size();
  }
  return out;
}

// The lines that collectLines keeps of `lines`.
size_t keptLines(std::string_view bytes, std::span<const HeaderLineAt> lines,
                 const HeaderNames* keep) {
  if (!keep) return lines.size();
  size_t kept = 0;
  std::string_view lastRaw;
  bool lastKept = false;
  for (const HeaderLineAt& line : lines) {
    std::string_view raw = lineName(bytes, line);
    if (lastRaw.data() == nullptr || !sameName(raw, lastRaw)) {
      lastRaw = raw;
      lastKept = keep->findFolding(raw) >= 0;
    }
    kept += lastKept;
  }
  return kept;
}

// A header is collected in parts from this many lines on (a mail to thousands of boards).
constexpr size_t kPartLines = 32768;

}  // namespace

HeaderLines HeaderCollector::collect(std::string_view bytes, std::span<const HeaderLineAt> lines,
                                     const HeaderNames* keep) {
  subject = date = sender = {};
  lines_.clear();
  size_t need = 0;
  for (const HeaderLineAt& line : lines) need += lineSeen(bytes, line).size();
  // Room for every name and value at once, so that no view moves while lines are added.
  if (storageSize_ < need) {
    storage_ = std::make_unique_for_overwrite<char[]>(need);
    storageSize_ = need;
  }
  // A header of many lines (a mail to thousands of boards) is not copied over as it grows.
  if (lines_.capacity() < lines.size()) lines_.reserve(lines.size());
  collectLines(
      bytes, lines, keep, &recent_, storage_.get(),
      [this](const HeaderLine& line) { lines_.push_back(line); }, &subject, &date, &sender);
  keptBy_ = keep;
  view_ = lines_;
  return view_;
}

HeaderLines HeaderCollector::collect(std::string_view bytes, std::span<const HeaderLineAt> lines,
                                     const HeaderNames* keep, unsigned threads,
                                     const ParallelRun& run) {
  const size_t parts = std::min<size_t>(threads, lines.size() / kPartLines);
  if (parts < 2 || !run) return collect(bytes, lines, keep);
  // Each part first measures what it keeps and writes, then writes it at its place: the
  // memory of a long header is taken on all threads at once.
  struct Part {
    std::span<const HeaderLineAt> lines;
    size_t need = 0, kept = 0;     // bytes of names and values at most, lines kept
    size_t outAt = 0, lineAt = 0;  // where its names, values and lines go
    std::string_view subject, date, sender;
  };
  std::vector<Part> part(parts);
  for (size_t p = 0; p < parts; ++p) {
    const size_t from = lines.size() * p / parts, to = lines.size() * (p + 1) / parts;
    part[p].lines = lines.subspan(from, to - from);
  }
  run(static_cast<unsigned>(parts), [&](unsigned p) {
    for (const HeaderLineAt& line : part[p].lines) part[p].need += lineSeen(bytes, line).size();
    part[p].kept = keptLines(bytes, part[p].lines, keep);
  });
  size_t need = 0, kept = 0;
  for (Part& each : part) {
    each.outAt = need;
    each.lineAt = kept;
    need += each.need;
    kept += each.kept;
  }
  if (storageSize_ < need) {
    storage_ = std::make_unique_for_overwrite<char[]>(need);
    storageSize_ = need;
  }
  if (manyRoom_ < kept) {
    many_ = std::make_unique_for_overwrite<unsigned char[]>(kept * sizeof(HeaderLine));
    manyRoom_ = kept;
  }
  static_assert(std::is_trivially_destructible_v<HeaderLine>);
  auto* placed = reinterpret_cast<HeaderLine*>(many_.get());
  run(static_cast<unsigned>(parts), [&](unsigned p) {
    HeaderLine* next = placed + part[p].lineAt;
    collectLines(
        bytes, part[p].lines, keep, nullptr, storage_.get() + part[p].outAt,
        [&next](const HeaderLine& line) { new (next++) HeaderLine(line); }, &part[p].subject,
        &part[p].date, &part[p].sender);
  });
  subject = date = sender = {};
  for (const Part& each : part) {
    if (each.subject.data()) subject = each.subject;
    if (each.date.data()) date = each.date;
    if (each.sender.data()) sender = each.sender;
  }
  keptBy_ = keep;
  view_ = HeaderLines(std::launder(placed), kept);
  return view_;
}

void OwnedHeader::add(std::string_view name, std::string_view value) {
  auto text = std::make_unique<std::string>();
  text->reserve(name.size() + 2 * value.size());
  *text += name;
  *text += value;
  text->resize(name.size() + 2 * value.size());
  foldValueInto(value, text->data() + name.size() + value.size());
  std::string_view all(*text);
  std::string_view folded = all.substr(name.size() + value.size());
  lines_.push_back({all.substr(0, name.size()), all.substr(name.size(), value.size()), folded,
                    -1, byteMask(folded)});
  texts_.push_back(std::move(text));
}

OwnedHeader& OwnedHeader::operator=(const OwnedHeader& other) {
  if (this == &other) return *this;
  clear();
  for (const HeaderLine& line : other.lines_) add(line.name, line.value);
  return *this;
}

void OwnedHeader::clear() {
  texts_.clear();
  lines_.clear();
}

}  // namespace tarvino
