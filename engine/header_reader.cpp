#include "engine/header_reader.h"

#include <bit>
#include <algorithm>
#include <cstring>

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
  const char* bytes = data.data();
  const size_t size = data.size();
  size_t pos = start;
  for (;;) {
    if (pos >= size) {
      out->end = pos;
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
      out->end = at + ending;
      return HeaderScan::complete;
    }
    if (colon == SIZE_MAX) {
      out->end = pos;
      return HeaderScan::broken;
    }
    out->lines.push_back({pos, length, static_cast<uint32_t>(colon), ending});
    pos = at + ending;
  }
}

std::string_view trimmedView(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

std::string_view lineValue(std::string_view data, const HeaderLineAt& line) {
  std::string_view seen = lineSeen(data, line);
  return trimmedView(seen.substr(line.colon + 1));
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

int HeaderNames::add(std::string_view upperName) {
  int id = find(upperName);
  if (id >= 0) return id;
  names_.emplace_back(upperName);
  keys_.push_back(nameKey(upperName));
  return static_cast<int>(names_.size() - 1);
}

int HeaderNames::find(std::string_view upperName) const {
  uint64_t key = nameKey(upperName);
  for (size_t id = 0; id < names_.size(); ++id)
    if (keys_[id] == key && upperName == names_[id]) return static_cast<int>(id);
  return -1;
}

HeaderLines HeaderCollector::collect(std::string_view bytes, const MailHeaderScan& scan,
                                     const HeaderNames* keep) {
  subject = date = sender = {};
  lines_.clear();
  size_t need = 0;
  for (const HeaderLineAt& line : scan.lines) need += lineSeen(bytes, line).size();
  // Room for every name and value at once, so that no view moves while lines are added.
  if (storage_.size() < need) storage_.resize(need);
  char* out = storage_.data();
  for (const HeaderLineAt& line : scan.lines) {
    std::string_view raw = lineName(bytes, line);
    std::string_view value = lineValue(bytes, line);
    asciiUpperInto(raw, out);
    std::string_view name(out, raw.size());
    if (name.size() <= 3) {
      if (name == "BET") {
        subject = value.substr(0, kShortField);
      } else if (name == "EDA") {
        date = value.substr(0, 14);
      } else if (name == "ABS") {
        sender = value.substr(0, kShortField);
      }
    }
    if (keep && keep->find(name) < 0) continue;
    out += name.size();
    foldValueInto(value, out);
    lines_.push_back({name, value, std::string_view(out, value.size())});
    out += value.size();
  }
  return lines_;
}

void OwnedHeader::add(std::string_view name, std::string_view value) {
  auto text = std::make_unique<std::string>();
  text->reserve(name.size() + 2 * value.size());
  *text += name;
  *text += value;
  text->resize(name.size() + 2 * value.size());
  foldValueInto(value, text->data() + name.size() + value.size());
  std::string_view all(*text);
  lines_.push_back({all.substr(0, name.size()), all.substr(name.size(), value.size()),
                    all.substr(name.size() + value.size())});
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
