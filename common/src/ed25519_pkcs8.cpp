/*
 * Converts Ed25519 keys between PKCS#8 DER and a raw 32-byte seed with an optional public key.
 * Decoding opens one reader per nesting level and requires each to be used up exactly, so a
 * document with anything unexpected gives nullopt. The encoders append fixed headers around the
 * raw bytes.
 */
#include "tarnuvo/common/ed25519_pkcs8.hpp"

#include <string.h>

#include <algorithm>

namespace tarnuvo {
namespace {

// The AlgorithmIdentifier of Ed25519: SEQUENCE { OID 1.3.101.112 }.
constexpr std::array<std::uint8_t, 7> kEd25519Algorithm = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};

// Reads DER tag-length-value items from a byte range.
class DerReader {
 public:
  explicit DerReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool at_end() const { return pos_ == data_.size(); }

  // Reads one item with the given tag and returns its contents.
  std::optional<std::span<const std::uint8_t>> read(std::uint8_t tag) {
    if (pos_ >= data_.size() || data_[pos_] != tag) return std::nullopt;
    std::size_t p = pos_ + 1;
    if (p >= data_.size()) return std::nullopt;
    std::size_t length = data_[p++];
    // With the top bit set, the low bits count the length bytes that follow: 0x81 0x90 means 144,
    // and 0x82 0x01 0x00 means 256.
    if (length & 0x80) {
      std::size_t count = length & 0x7f;
      // Key documents are far below 64 KiB; minimal form only.
      if (count == 0 || count > 2 || p + count > data_.size()) return std::nullopt;
      // A leading zero byte, or a value under 0x80 as in 0x81 0x7f, has a shorter encoding and is
      // refused.
      if (data_[p] == 0) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data_[p++];
      if (length < 0x80) return std::nullopt;
    }
    // `p` is at most data_.size() here, so the subtraction cannot wrap.
    if (length > data_.size() - p) return std::nullopt;
    auto contents = data_.subspan(p, length);
    // The position moves only on success, so a failed read leaves the reader where it was.
    pos_ = p + length;
    return contents;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

Ed25519Pkcs8::~Ed25519Pkcs8() { wipe_secret(seed); }

// Unlike a plain memset, explicit_bzero is not optimised away when the memory is not read again.
void wipe_secret(std::span<std::uint8_t> bytes) { ::explicit_bzero(bytes.data(), bytes.size()); }

std::optional<Ed25519Pkcs8> decode_ed25519_pkcs8(std::span<const std::uint8_t> der) {
  DerReader outer(der);
  auto body = outer.read(0x30);
  if (!body || !outer.at_end()) return std::nullopt;

  DerReader fields(*body);
  auto version = fields.read(0x02);
  if (!version || version->size() != 1 || (*version)[0] > 1) return std::nullopt;
  const bool has_public_key = (*version)[0] == 1;

  // AlgorithmIdentifier: the Ed25519 OID and no parameters.
  auto algorithm = fields.read(0x30);
  // read has already removed the outer tag and length, so the constant's first two bytes are
  // skipped and five are compared.
  if (!algorithm || !equal(*algorithm, std::span(kEd25519Algorithm).subspan(2))) {
    return std::nullopt;
  }

  auto private_key = fields.read(0x04);
  if (!private_key) return std::nullopt;
  // The seed is wrapped twice, as an OCTET STRING inside another.
  DerReader inner(*private_key);
  auto seed = inner.read(0x04);
  if (!seed || seed->size() != 32 || !inner.at_end()) return std::nullopt;

  Ed25519Pkcs8 parts;
  std::copy(seed->begin(), seed->end(), parts.seed.begin());

  if (has_public_key) {
    auto public_key = fields.read(0x81);
    // A BIT STRING starts with its count of unused bits, which must be 0 for whole bytes, hence 1
    // + 32 = 33.
    if (!public_key || public_key->size() != 33 || (*public_key)[0] != 0) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    std::copy(public_key->begin() + 1, public_key->end(), key.begin());
    parts.public_key = key;
  }
  // This also refuses a version 0 document that carries a public key.
  if (!fields.at_end()) return std::nullopt;
  return parts;
}

std::vector<std::uint8_t> encode_ed25519_pkcs8_v2(std::span<const std::uint8_t, 32> seed,
                                                  std::span<const std::uint8_t, 32> public_key) {
  // 0x51 is the body's length: 3 for the version, 7 for the algorithm, 4 + 32 for the seed and 3 +
  // 32 for the public key, 81 in all.
  std::vector<std::uint8_t> out = {0x30, 0x51, 0x02, 0x01, 0x01};
  out.reserve(kEd25519Pkcs8V2Size);
  out.insert(out.end(), kEd25519Algorithm.begin(), kEd25519Algorithm.end());
  out.insert(out.end(), {0x04, 0x22, 0x04, 0x20});
  out.insert(out.end(), seed.begin(), seed.end());
  out.insert(out.end(), {0x81, 0x21, 0x00});
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

std::vector<std::uint8_t> encode_ed25519_pkcs8_v1(std::span<const std::uint8_t, 32> seed) {
  // Without the public key the body is 3 + 7 + 4 + 32 = 46 bytes, or 0x2e.
  std::vector<std::uint8_t> out = {0x30, 0x2e, 0x02, 0x01, 0x00};
  out.reserve(kEd25519Pkcs8V1Size);
  out.insert(out.end(), kEd25519Algorithm.begin(), kEd25519Algorithm.end());
  out.insert(out.end(), {0x04, 0x22, 0x04, 0x20});
  out.insert(out.end(), seed.begin(), seed.end());
  return out;
}

}  // namespace tarnuvo
