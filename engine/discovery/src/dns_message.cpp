/*
 * Translates between DNS packets and the Message structure, including the top class bit that
 * multicast DNS uses as a flag. decode walks the packet once with a Reader, which follows
 * compression pointers without losing its place. encode appends to a Writer, which remembers where
 * each name suffix was written so that later names can point there. Both apply the same limits on
 * entries and packet size, and both give up at the first fault without a partial message. Names
 * are held as lists of raw labels and compared without regard to ASCII case.
 */
#include "tarnuvo/discovery/dns_message.hpp"

#include <algorithm>
#include <map>

namespace tarnuvo::discovery::dns {
namespace {

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 text stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool label_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// A cursor over borrowed data: the packet must outlive the Reader and the spans that bytes
// returns.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  // The position must not exceed the data size, because bytes subtracts it from that size.
  void seek(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ == data_.size(); }

  Result<std::uint8_t, DecodeError> u8() {
    if (pos_ + 1 > data_.size()) return fail(DecodeError::truncated);
    return data_[pos_++];
  }
  Result<std::uint16_t, DecodeError> u16() {
    if (pos_ + 2 > data_.size()) return fail(DecodeError::truncated);
    // Network order, high byte first: 0x12 0x34 gives 0x1234.
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t, DecodeError> u32() {
    auto hi = u16();
    if (!hi) return fail(hi.error());
    // If this half is missing, the first one stays consumed. Callers give up on the packet then,
    // so the position is not put back.
    auto lo = u16();
    if (!lo) return fail(lo.error());
    return static_cast<std::uint32_t>(*hi) << 16 | *lo;
  }
  Result<std::span<const std::uint8_t>, DecodeError> bytes(std::size_t n) {
    // Comparing with what is left, instead of adding n to pos_, cannot overflow for a large n.
    if (n > data_.size() - pos_) return fail(DecodeError::truncated);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // A name at the current position, following compression pointers. Every
  // pointer must point strictly before the place it was read from, so a name
  // cannot loop; the hop count is capped too.
  Result<Name, DecodeError> name() {
    Name out;
    // Counts the name as it would be without compression, so labels reached through pointers count
    // in full against kMaxNameWire.
    std::size_t wire = 1;  // the root label
    std::size_t cursor = pos_;
    std::size_t hops = 0;
    bool jumped = false;
    for (;;) {
      if (cursor >= data_.size()) return fail(DecodeError::truncated);
      std::uint8_t len = data_[cursor];
      if (len == 0) {
        // After a jump pos_ already stands behind the first pointer and must stay there, since the
        // cursor is now in an earlier part of the packet.
        if (!jumped) pos_ = cursor + 1;
        return out;
      }
      if ((len & 0xC0) == 0xC0) {
        if (cursor + 1 >= data_.size()) return fail(DecodeError::truncated);
        // The low 14 bits are an offset from the start of the packet. The bytes 0xC0 0x0C at
        // offset 40 give target 12, and the Reader goes on at 42 afterwards.
        std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | data_[cursor + 1];
        if (target >= cursor || ++hops > kMaxPointerHops) return fail(DecodeError::bad_pointer);
        if (!jumped) pos_ = cursor + 2;
        jumped = true;
        cursor = target;
        continue;
      }
      // Top bits 01 and 10 mark neither a length nor a pointer. Past this check len is at most 63.
      if ((len & 0xC0) != 0) return fail(DecodeError::bad_label);
      if (cursor + 1 + len > data_.size()) return fail(DecodeError::truncated);
      wire += 1 + len;
      if (wire > kMaxNameWire) return fail(DecodeError::name_too_long);
      out.labels.emplace_back(reinterpret_cast<const char*>(data_.data() + cursor + 1), len);
      cursor += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The data must fill length exactly, which finish checks. Names are read against the whole packet,
// as pointers require, and can therefore run past end; hence the position check after each of
// them.
Result<RecordData, DecodeError> record_data(Reader& reader, std::uint16_t type, std::size_t length) {
  const std::size_t start = reader.pos();
  const std::size_t end = start + length;
  auto finish = [&](RecordData data) -> Result<RecordData, DecodeError> {
    if (reader.pos() != end) return fail(DecodeError::bad_record_data);
    return data;
  };
  switch (static_cast<RecordType>(type)) {
    case RecordType::a: {
      if (length != 4) return fail(DecodeError::bad_record_data);
      auto b = reader.bytes(4);
      if (!b) return fail(b.error());
      Ipv4 ip{};
      std::copy(b->begin(), b->end(), ip.begin());
      return ip;
    }
    case RecordType::aaaa: {
      if (length != 16) return fail(DecodeError::bad_record_data);
      auto b = reader.bytes(16);
      if (!b) return fail(b.error());
      Ipv6 ip{};
      std::copy(b->begin(), b->end(), ip.begin());
      return ip;
    }
    case RecordType::ptr: {
      auto n = reader.name();
      if (!n) return fail(n.error());
      if (reader.pos() > end) return fail(DecodeError::bad_record_data);
      return finish(std::move(*n));
    }
    case RecordType::srv: {
      Srv srv;
      auto p = reader.u16();
      auto w = reader.u16();
      auto port = reader.u16();
      if (!p || !w || !port) return fail(DecodeError::truncated);
      // With a length of 4 the three numbers end two bytes past the record, which is refused
      // before a target is read from foreign bytes.
      if (reader.pos() > end) return fail(DecodeError::bad_record_data);
      auto n = reader.name();
      if (!n) return fail(n.error());
      if (reader.pos() > end) return fail(DecodeError::bad_record_data);
      srv.priority = *p;
      srv.weight = *w;
      srv.port = *port;
      srv.target = std::move(*n);
      return finish(std::move(srv));
    }
    case RecordType::txt: {
      TxtStrings strings;
      while (reader.pos() < end) {
        auto len = reader.u8();
        if (!len) return fail(len.error());
        // A string may not leave the record even if the packet goes on: with one byte left, a
        // length of 2 is refused.
        if (reader.pos() + *len > end) return fail(DecodeError::bad_record_data);
        auto b = reader.bytes(*len);
        if (!b) return fail(b.error());
        strings.emplace_back(reinterpret_cast<const char*>(b->data()), b->size());
      }
      return finish(std::move(strings));
    }
    case RecordType::nsec: {
      Nsec nsec;
      auto n = reader.name();
      if (!n) return fail(n.error());
      if (reader.pos() > end) return fail(DecodeError::bad_record_data);
      nsec.next = std::move(*n);
      while (reader.pos() < end) {
        auto window = reader.u8();
        auto len = reader.u8();
        if (!window || !len) return fail(DecodeError::truncated);
        // A window covers 256 types, so its bitmap has 1 to 32 bytes.
        if (*len == 0 || *len > 32 || reader.pos() + *len > end) return fail(DecodeError::bad_record_data);
        auto bits = reader.bytes(*len);
        if (!bits) return fail(bits.error());
        for (std::size_t i = 0; i < bits->size(); ++i) {
          for (int bit = 0; bit < 8; ++bit) {
            if ((*bits)[i] & (0x80 >> bit)) {
              // Bits count from the most significant one. In window 0, the value 0x40 in byte 4 is
              // bit 1, which gives type 4 * 8 + 1 = 33, SRV.
              nsec.types.push_back(static_cast<std::uint16_t>(*window << 8 | (i * 8 + bit)));
            }
          }
        }
      }
      return finish(std::move(nsec));
    }
    default: {
      // Types without a form of their own keep their bytes as they stand.
      auto b = reader.bytes(length);
      if (!b) return fail(b.error());
      return RawData{std::vector<std::uint8_t>(b->begin(), b->end())};
    }
  }
}

Result<Record, DecodeError> record(Reader& reader) {
  Record r;
  auto name = reader.name();
  if (!name) return fail(name.error());
  r.name = std::move(*name);
  auto type = reader.u16();
  auto klass = reader.u16();
  auto ttl = reader.u32();
  auto length = reader.u16();
  if (!type || !klass || !ttl || !length) return fail(DecodeError::truncated);
  r.type = *type;
  // The top bit is a flag and not part of the class: 0x8001 gives klass 1 with cache_flush set.
  r.klass = *klass & 0x7FFF;
  r.cache_flush = (*klass & kTopBit) != 0;
  r.ttl = *ttl;
  auto data = record_data(reader, r.type, *length);
  if (!data) return fail(data.error());
  r.data = std::move(*data);
  return r;
}

// Offsets in out serve as packet offsets, so one Writer builds one message, starting with its
// header. After a false result out may hold half a name or record and has to be dropped, as encode
// does.
class Writer {
 public:
  std::vector<std::uint8_t> out;
  bool overflow = false;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::string_view b) { out.insert(out.end(), b.begin(), b.end()); }

  // Writes a name, pointing at an earlier copy of its longest known suffix.
  bool name(const Name& name, bool compress = true) {
    if (name.wire_size() > kMaxNameWire) return false;
    for (std::size_t i = 0; i < name.labels.size(); ++i) {
      const auto& label = name.labels[i];
      if (label.empty() || label.size() > kMaxLabel) return false;
      std::string key;
      // The key holds the labels from i on in lower case, each closed by a zero byte, so that
      // label borders count: ab, c differs from a, bc.
      for (std::size_t j = i; j < name.labels.size(); ++j) {
        for (char c : name.labels[j]) key.push_back(lower(c));
        key.push_back('\0');
      }
      if (compress) {
        if (auto known = suffixes_.find(key); known != suffixes_.end()) {
          // A pointer ends the name without a root byte. If local was written at offset 12,
          // x.local becomes the label x followed by 0xC00C.
          u16(static_cast<std::uint16_t>(0xC000 | known->second));
          return true;
        }
        // A pointer has 14 bits for its offset, so suffixes that start further on are written but
        // not remembered.
        if (out.size() < 0x3FFF) suffixes_.emplace(std::move(key), out.size());
      }
      u8(static_cast<std::uint8_t>(label.size()));
      bytes(label);
    }
    u8(0);
    return true;
  }

 private:
  std::map<std::string, std::size_t> suffixes_;
};

// The alternative held in data picks the form, not the record's type field, so the two must agree.
bool write_data(Writer& w, const RecordData& data) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RawData>) {
          w.out.insert(w.out.end(), v.bytes.begin(), v.bytes.end());
        } else if constexpr (std::is_same_v<T, Ipv4> || std::is_same_v<T, Ipv6>) {
          w.out.insert(w.out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, Name>) {
          return w.name(v);
        } else if constexpr (std::is_same_v<T, TxtStrings>) {
          for (const auto& s : v) {
            // The length has one byte. A longer string fails the whole message instead of being
            // cut.
            if (s.size() > 255) return false;
            w.u8(static_cast<std::uint8_t>(s.size()));
            w.bytes(s);
          }
        } else if constexpr (std::is_same_v<T, Srv>) {
          w.u16(v.priority);
          w.u16(v.weight);
          w.u16(v.port);
          return w.name(v.target);
        } else if constexpr (std::is_same_v<T, Nsec>) {
          // Written in full, and not remembered as a target for later pointers.
          if (!w.name(v.next, false)) return false;
          // New bitmaps start zeroed, and the map yields the windows in ascending order whatever
          // the order of v.types. A duplicate type sets the same bit again.
          std::map<std::uint8_t, std::array<std::uint8_t, 32>> windows;
          for (auto type : v.types) {
            auto& bits = windows[static_cast<std::uint8_t>(type >> 8)];
            bits[(type & 0xFF) / 8] |= static_cast<std::uint8_t>(0x80 >> (type % 8));
          }
          for (const auto& [window, bits] : windows) {
            // Trailing zero bytes are left out. Types 1 and 28 give 0x40, 0, 0, 0x08, so len drops
            // from 32 to 4.
            std::size_t len = 32;
            while (len > 1 && bits[len - 1] == 0) --len;
            w.u8(window);
            w.u8(static_cast<std::uint8_t>(len));
            w.out.insert(w.out.end(), bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(len));
          }
        }
        return true;
      },
      data);
}

bool write_record(Writer& w, const Record& r) {
  if (!w.name(r.name)) return false;
  w.u16(r.type);
  w.u16(static_cast<std::uint16_t>((r.klass & 0x7FFF) | (r.cache_flush ? kTopBit : 0)));
  w.u32(r.ttl);
  // Compression makes the length known only after the data is written, so two bytes are reserved
  // and filled in below. With the field at offset 40 and an IPv4 address, out ends at 46 and the
  // length is 46 - 40 - 2 = 4.
  std::size_t length_at = w.out.size();
  w.u16(0);
  if (!write_data(w, r.data)) return false;
  std::size_t length = w.out.size() - length_at - 2;
  if (length > 0xFFFF) return false;
  w.out[length_at] = static_cast<std::uint8_t>(length >> 8);
  w.out[length_at + 1] = static_cast<std::uint8_t>(length);
  return true;
}

}  // namespace

// A backslash takes the next character literally, so a\.b.local gives the labels a.b and local.
// The closing dot is optional and an empty text gives the root name; a leading or doubled dot and
// a backslash at the very end are refused.
std::optional<Name> Name::parse(std::string_view text) {
  Name out;
  std::string label;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (escaped) {
      label.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      if (label.empty()) return std::nullopt;
      out.labels.push_back(std::move(label));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      label.clear();
    } else {
      label.push_back(c);
    }
  }
  if (escaped) return std::nullopt;
  if (!label.empty()) out.labels.push_back(std::move(label));
  for (const auto& l : out.labels) {
    if (l.size() > kMaxLabel) return std::nullopt;
  }
  if (out.wire_size() > kMaxNameWire) return std::nullopt;
  return out;
}

// Writes the escapes that parse undoes. Each label gets a closing dot, and a name without labels
// becomes a single dot.
std::string Name::text() const {
  std::string out;
  for (const auto& label : labels) {
    for (char c : label) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  if (out.empty()) out = ".";
  return out;
}

// One length byte per label plus the root byte, without compression: a.local takes 1 + 2 + 6 = 9.
std::size_t Name::wire_size() const {
  std::size_t size = 1;
  for (const auto& label : labels) size += 1 + label.size();
  return size;
}

bool Name::equals(const Name& other) const {
  return labels.size() == other.labels.size() &&
         std::equal(labels.begin(), labels.end(), other.labels.begin(), label_equal);
}

// Compares whole labels from the end, so mylocal does not end with local. The root name is a
// suffix of any name. The size test keeps the iterator below in range.
bool Name::ends_with(const Name& suffix) const {
  if (suffix.labels.size() > labels.size()) return false;
  return std::equal(suffix.labels.begin(), suffix.labels.end(),
                    labels.end() - static_cast<std::ptrdiff_t>(suffix.labels.size()), label_equal);
}

// Names that equals accepts as the same give the same key, so it can index a map.
std::string name_key(const Name& name) {
  std::string key;
  for (const auto& label : name.labels) {
    for (char c : label) key.push_back(lower(c));
    key.push_back('\0');
  }
  return key;
}

// ttl and cache_flush are left out, so a record repeated with another lifetime still counts as the
// same.
bool Record::same_record(const Record& other) const {
  return type == other.type && klass == other.klass && name.equals(other.name) && data == other.data;
}

std::string_view decode_error_text(DecodeError error) {
  switch (error) {
    case DecodeError::too_large: return "packet too large";
    case DecodeError::truncated: return "truncated";
    case DecodeError::too_many_entries: return "too many entries";
    case DecodeError::bad_label: return "bad label";
    case DecodeError::name_too_long: return "name too long";
    case DecodeError::bad_pointer: return "bad compression pointer";
    case DecodeError::bad_record_data: return "bad record data";
    case DecodeError::trailing_bytes: return "trailing bytes";
  }
  return "unknown";
}

Result<Message, DecodeError> decode(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return fail(DecodeError::too_large);
  Reader reader(packet);
  Message m;
  auto id = reader.u16();
  auto flags = reader.u16();
  auto qd = reader.u16();
  auto an = reader.u16();
  auto ns = reader.u16();
  auto ar = reader.u16();
  if (!id || !flags || !qd || !an || !ns || !ar) return fail(DecodeError::truncated);
  // Checked before the first entry is read, so a short packet cannot claim a huge number of
  // entries.
  if (*qd > kMaxQuestions || std::size_t{*an} + *ns + *ar > kMaxRecords) return fail(DecodeError::too_many_entries);
  m.id = *id;
  m.flags = *flags;
  for (std::uint16_t i = 0; i < *qd; ++i) {
    Question q;
    auto name = reader.name();
    if (!name) return fail(name.error());
    auto type = reader.u16();
    auto klass = reader.u16();
    if (!type || !klass) return fail(DecodeError::truncated);
    q.name = std::move(*name);
    q.type = *type;
    q.klass = *klass & 0x7FFF;
    q.unicast_response = (*klass & kTopBit) != 0;
    m.questions.push_back(std::move(q));
  }
  // The sections follow each other on the wire in this order, so it must not change.
  for (auto [count, section] : {std::pair{*an, &m.answers}, std::pair{*ns, &m.authorities},
                                std::pair{*ar, &m.additionals}}) {
    for (std::uint16_t i = 0; i < count; ++i) {
      auto r = record(reader);
      if (!r) return fail(r.error());
      section->push_back(std::move(*r));
    }
  }
  // The counts must account for the whole packet; leftover bytes make it invalid.
  if (!reader.at_end()) return fail(DecodeError::trailing_bytes);
  return m;
}

std::optional<std::vector<std::uint8_t>> encode(const Message& m) {
  if (m.questions.size() > kMaxQuestions ||
      m.answers.size() + m.authorities.size() + m.additionals.size() > kMaxRecords) {
    return std::nullopt;
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (!w.name(q.name)) return std::nullopt;
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.klass & 0x7FFF) | (q.unicast_response ? kTopBit : 0)));
  }
  // Same order as the counts in the header, which is how decode assigns records to sections.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (!write_record(w, r)) return std::nullopt;
    }
  }
  if (w.out.size() > kMaxPacket) return std::nullopt;
  // w.out is a member and not a local, so without the move the vector would be copied into the
  // optional.
  return std::move(w.out);
}

}  // namespace tarnuvo::discovery::dns
