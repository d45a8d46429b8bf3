/*
 * Encodes, decodes, checks and signs update manifests, and verifies Ed25519 signatures. Field
 * tables give members their tags; write_message walks them to encode or to count bytes, and decode
 * looks tags up in them. To sign, run_sign loads the key, fills a manifest from the options and
 * hands both to sign_manifest, which checks and encodes the manifest, signs the context followed
 * by those bytes, and wraps bytes and signature in an envelope. Decoding checks only the form of a
 * message, so check_manifest has to be called separately for the rules on values.
 */
#include "tarnuvo/updater/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/common/ed25519_pkcs8.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/updater/digest.hpp"

namespace tarnuvo::updater {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One table per message drives encoding, the encoded size and decoding.
template <class M>
using Member = std::variant<std::uint32_t M::*, std::uint64_t M::*, bool M::*, std::string M::*,
                            Bytes M::*, std::vector<Bytes> M::*>;

// Pairs a tag with a pointer to the member it stands for. The alternative held in member tells
// std::visit the value's type, and so which wire form applies.
template <class M>
struct Field {
  std::uint32_t tag;
  Member<M> member;
};

// Rows stand in ascending tag order because write_message does not sort. A member without a row
// would be neither encoded, and so not signed, nor decoded; changing a tag changes the signed
// bytes.
const Field<UpdateManifest> kManifestFields[] = {
    {1, &UpdateManifest::format},         {2, &UpdateManifest::app},
    {3, &UpdateManifest::environment},    {4, &UpdateManifest::key_id},
    {5, &UpdateManifest::target},         {6, &UpdateManifest::channel},
    {7, &UpdateManifest::sequence},       {8, &UpdateManifest::build},
    {9, &UpdateManifest::version},        {10, &UpdateManifest::minimum_build},
    {11, &UpdateManifest::published_at},  {12, &UpdateManifest::expires_at},
    {13, &UpdateManifest::url},           {14, &UpdateManifest::package_size},
    {15, &UpdateManifest::package_blake3}, {16, &UpdateManifest::rollout},
    {17, &UpdateManifest::withdrawn},     {18, &UpdateManifest::extra_items},
    {19, &UpdateManifest::extra_digest},
};

// The manifest travels as opaque bytes, so the signature covers exactly what was encoded and
// checking it needs no second encoding.
const Field<SignedManifest> kEnvelopeFields[] = {
    {1, &SignedManifest::manifest},
    {2, &SignedManifest::signature},
};

template <class M>
std::span<const Field<M>> fields_of();
template <>
std::span<const Field<UpdateManifest>> fields_of<UpdateManifest>() { return kManifestFields; }
template <>
std::span<const Field<SignedManifest>> fields_of<SignedManifest>() { return kEnvelopeFields; }

// Wire types, as in Protocol Buffers: the low three bits of a key.
constexpr std::uint8_t kVarint = 0;
constexpr std::uint8_t kDelimited = 2;

// Counts one byte per seven bits, and one byte for 0. For 300 the loop runs once, leaving 2, so
// the size is 2. It must agree with put_varint, or the counted size would differ from the encoded
// one.
std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Appends to a buffer, or only counts when there is none.
struct Sink {
  Bytes* out = nullptr;
  std::size_t size = 0;

  void varint(std::uint64_t value) {
    size += varint_size(value);
    if (out) put_varint(*out, value);
  }
  // Widened to 64 bits first, since the product could overflow 32. Tag 15 with wire type 2 gives
  // 122, one byte; tag 16 with type 0 gives 128, two bytes.
  void key(std::uint32_t tag, std::uint8_t wire) { varint(std::uint64_t{tag} * 8 + wire); }
  void delimited(std::uint32_t tag, std::span<const std::uint8_t> bytes) {
    key(tag, kDelimited);
    varint(bytes.size());
    size += bytes.size();
    if (out) out->insert(out->end(), bytes.begin(), bytes.end());
  }
};

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fields in ascending tag order; zero, false and empty values are left out.
template <class M>
void write_message(const M& message, Sink& sink) {
  for (const auto& field : fields_of<M>()) {
    std::visit(
        [&](auto member) {
          const auto& value = message.*member;
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t> ||
                        std::is_same_v<V, bool>) {
            // A field left out keeps its default when decoded, so absent and zero cannot be told
            // apart; check_manifest refuses 0 where a value is required.
            if (value) {
              sink.key(field.tag, kVarint);
              sink.varint(static_cast<std::uint64_t>(value));
            }
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (!value.empty()) sink.delimited(field.tag, bytes_of(value));
          } else if constexpr (std::is_same_v<V, Bytes>) {
            if (!value.empty()) sink.delimited(field.tag, value);
          } else {
            // Items are written even when empty, so their number survives a round trip.
            for (const auto& item : value) sink.delimited(field.tag, item);
          }
        },
        field.member);
  }
}

template <class M>
Bytes encode(const M& message) {
  Bytes out;
  Sink sink{&out};
  write_message(message, sink);
  return out;
}

// Walks borrowed bytes once from front to back. pos_ never passes data_.size(), and the
// subtraction in delimited relies on that. A failed read does not put the position back, so the
// caller has to give up, as decode does.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool at_end() const { return pos_ == data_.size(); }

  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) return std::nullopt;
      const std::uint8_t byte = data_[pos_++];
      // Nine bytes carry 63 bits, so the tenth has room for one: a larger value would overflow 64
      // bits or announce an eleventh byte.
      if (i == 9 && byte > 1) return std::nullopt;
      // The lowest seven bits come first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
      value |= std::uint64_t{byte & 0x7fu} << (7 * i);
      if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
  }

  std::optional<std::span<const std::uint8_t>> delimited() {
    auto length = varint();
    // Compared with what remains instead of adding to pos_, since a huge length could wrap the sum
    // and pass.
    if (!length || *length > data_.size() - pos_) return std::nullopt;
    auto bytes = data_.subspan(pos_, static_cast<std::size_t>(*length));
    pos_ += bytes.size();
    return bytes;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Refuses on the first unknown tag, wrong wire type, repeated single field or broken value, and
// then returns nothing of what was read. Tags may come in any order and absent fields keep their
// defaults, so empty input decodes to a default message.
template <class M>
std::optional<M> decode(std::span<const std::uint8_t> bytes) {
  M message{};
  const auto fields = fields_of<M>();
  std::vector<bool> seen(fields.size(), false);
  Reader reader(bytes);
  while (!reader.at_end()) {
    auto key = reader.varint();
    if (!key) return std::nullopt;
    // Kept at 64 bits: cut to 32, a huge tag could match a known one. Key 122 splits into tag 15
    // and wire type 2.
    const std::uint64_t tag = *key >> 3;
    const std::uint8_t wire = static_cast<std::uint8_t>(*key & 7);
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.tag == tag; });
    if (it == fields.end()) return std::nullopt;
    const std::size_t index = static_cast<std::size_t>(it - fields.begin());
    bool ok = std::visit(
        [&](auto member) {
          auto& value = message.*member;
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::vector<Bytes>>) {
            if (wire != kDelimited) return false;
            auto item = reader.delimited();
            if (!item) return false;
            value.emplace_back(item->begin(), item->end());
            return true;
          } else {
            if (seen[index]) return false;
            seen[index] = true;
            if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, Bytes>) {
              if (wire != kDelimited) return false;
              auto item = reader.delimited();
              if (!item) return false;
              value.assign(item->begin(), item->end());
              if constexpr (std::is_same_v<V, std::string>) {
                if (!utf8::is_valid(value)) return false;
              }
              return true;
            } else {
              if (wire != kVarint) return false;
              auto number = reader.varint();
              if (!number) return false;
              if constexpr (std::is_same_v<V, bool>) {
                // Numbers the member cannot hold are refused, not cut down: 2 for a bool, or
                // 4294967296 for a 32-bit field, which a cast would turn into 0.
                if (*number > 1) return false;
                value = *number == 1;
              } else if constexpr (std::is_same_v<V, std::uint32_t>) {
                if (*number > UINT32_MAX) return false;
                value = static_cast<std::uint32_t>(*number);
              } else {
                value = *number;
              }
              return true;
            }
          }
        },
        it->member);
    if (!ok) return std::nullopt;
  }
  return message;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Plain ranges, since std::isalnum follows the locale and is undefined for negative char values.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts dotted DNS names only: at least two labels of 1 to 63 characters, none starting or
// ending with a hyphen. A trailing dot leaves an empty last label and is refused.
bool valid_host(std::string_view host) {
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  // Digits and dots alone would be a numeric IPv4 address, whose labels could pass the later
  // tests.
  if (std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    const auto label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || !is_alnum(label.front()) || !is_alnum(label.back())) {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Takes the path without its leading slash. Empty segments are refused, which rules out a doubled
// or trailing slash, and so are the dot segments that would change the directory: a/../b fails at
// its second segment.
bool valid_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment.empty() || segment.size() > 255 || segment == "." || segment == "..") return false;
    if (!std::all_of(segment.begin(), segment.end(), [](char c) {
          return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
        })) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

UpdateError refused(UpdateErrorKind kind, std::string_view rule) { return UpdateError::of(kind, rule); }

// Returns the raw key bytes, which the caller has to wipe. On a read error or an over-long file
// they are wiped here.
UpdateResult<Bytes> read_key_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(UpdateError::io_errno("open_key"));
  // Allocated once at full size, so no growth leaves a copy of key bytes in freed memory; the
  // extra byte tells an over-long file from one at the limit.
  Bytes bytes(kKeyFileLimit + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      wipe_secret(bytes);
      return fail(UpdateError::io_errno("read_key"));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kKeyFileLimit) {
    wipe_secret(bytes);
    return fail(refused(UpdateErrorKind::limit, "key file over 16384 bytes"));
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

// Writes seven bits at a time, lowest first; the top bit of a byte says that more follow. 300 is
// pushed as 0xAC, then the remaining 2 as 0x02. Bit 7 of the value, overwritten by the flag,
// returns after the shift.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t encoded_manifest_size(const UpdateManifest& manifest) {
  Sink counter;
  write_message(manifest, counter);
  return counter.size;
}

std::vector<std::uint8_t> encode_manifest(const UpdateManifest& manifest) { return encode(manifest); }
std::vector<std::uint8_t> encode_envelope(const SignedManifest& envelope) { return encode(envelope); }
std::optional<UpdateManifest> decode_manifest(std::span<const std::uint8_t> bytes) {
  return decode<UpdateManifest>(bytes);
}
std::optional<SignedManifest> decode_envelope(std::span<const std::uint8_t> bytes) {
  return decode<SignedManifest>(bytes);
}

bool is_valid_token(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
         });
}

// Accepts a narrow URL form: lower-case https, a DNS name, a slash and a non-empty path. Ports,
// user info, queries, fragments and percent escapes fail because their marks are not among the
// permitted characters.
bool validate_url(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme) || text.size() > 2048) return false;
  const auto rest = text.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  return valid_host(rest.substr(0, slash)) && valid_path(rest.substr(slash + 1));
}

std::optional<Bytes32> decode_digest_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return parse_hex32(lower);
}

// Reports the first rule broken. It looks at the manifest alone, so a pass says nothing about the
// signature or about expiry.
UpdateResult<void> check_manifest(const UpdateManifest& m) {
  using enum UpdateErrorKind;
  // Format and extra items come first, so a manifest of another format is reported as incompatible
  // before its other fields are judged by the rules of this one.
  if (m.format != 1) return fail(refused(incompatible, "format is not 1"));
  if (!m.extra_items.empty()) return fail(refused(incompatible, "extra items present"));
  if (m.app != kAppName) return fail(refused(invalid_manifest, "app"));
  if (!one_of(m.environment, {"test", "production"})) return fail(refused(invalid_manifest, "environment"));
  if (!one_of(m.target, {"macos-x64", "linux-x64", "macos-arm64", "windows-x64", "linux-arm64",
                         "android-arm64", "macos-universal"})) {
    return fail(refused(invalid_manifest, "target"));
  }
  if (!one_of(m.channel, {"beta", "stable"})) return fail(refused(invalid_manifest, "channel"));
  if (!is_valid_token(m.key_id)) return fail(refused(invalid_manifest, "key id"));
  if (!is_valid_token(m.version)) return fail(refused(invalid_manifest, "version"));
  if (m.sequence == 0) return fail(refused(invalid_manifest, "sequence is 0"));
  if (m.build == 0) return fail(refused(invalid_manifest, "build is 0"));
  if (m.minimum_build > m.build) return fail(refused(invalid_manifest, "minimum build above build"));
  if (m.rollout > 10'000) return fail(refused(invalid_manifest, "rollout above 10000"));
  if (m.package_size < 1 || m.package_size > kPackageLimit) return fail(refused(invalid_manifest, "package size"));
  if (m.package_blake3.size() != 32) return fail(refused(invalid_manifest, "package digest length"));
  if (!m.extra_digest.empty() && m.extra_digest.size() != 32) {
    return fail(refused(invalid_manifest, "extra digest length"));
  }
  if (!validate_url(m.url)) return fail(refused(invalid_manifest, "url"));
  if (encoded_manifest_size(m) > kManifestLimit) return fail(refused(limit, "manifest over 262016 bytes"));
  return {};
}

// The context in front ties a signature to this use: one made over the bare manifest bytes does
// not verify. Signer and verifier must build the message through the same steps.
std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> encoded_manifest) {
  // Sized once and filled: GCC 12 misjudges a range insert after the
  // context (-Warray-bounds, -Wstringop-overflow).
  std::vector<std::uint8_t> message(kSigningContext.size() + encoded_manifest.size());
  std::copy(kSigningContext.begin(), kSigningContext.end(), message.begin());
  std::copy(encoded_manifest.begin(), encoded_manifest.end(),
            message.begin() + static_cast<std::ptrdiff_t>(kSigningContext.size()));
  return message;
}

struct SigningKey::Key {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
};

UpdateResult<SigningKey> SigningKey::from_pkcs8(std::span<const std::uint8_t> der) {
  // OpenSSL's own PKCS#8 reader refuses version 2 documents and would take
  // version 1; the strict codec reads exactly the form a release key has.
  auto parts = decode_ed25519_pkcs8(der);
  if (!parts || !parts->public_key) return fail(refused(UpdateErrorKind::signature, "not a version 2 Ed25519 key"));
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, parts->seed.data(), parts->seed.size()));
  if (!pkey) return fail(refused(UpdateErrorKind::signature, "seed refused"));
  Bytes32 derived{};
  std::size_t length = derived.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), derived.data(), &length) != 1 || length != derived.size()) {
    return fail(refused(UpdateErrorKind::signature, "seed refused"));
  }
  // Without this, a file with mismatched halves would give signatures that fail under the public
  // key it names.
  if (derived != *parts->public_key) {
    return fail(refused(UpdateErrorKind::signature, "public key does not belong to the seed"));
  }
  SigningKey key;
  key.key_ = std::make_shared<Key>(Key{std::move(pkey)});
  key.public_key_ = derived;
  return key;
}

// Ed25519 takes the whole message in one call and hashes internally, hence the null digest and no
// update step. key_ must be set, as from_pkcs8 does.
std::array<std::uint8_t, 64> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> out{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t length = out.size();
  // Signing with a key OpenSSL has accepted fails only when memory runs out.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    std::abort();
  }
  return out;
}

// False covers a bad length, a refused key, an OpenSSL failure and a mismatch alike. For a
// manifest signature, message must be the full signed_message result, context included.
bool verify_ed25519(const Bytes32& public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a match; a negative error code would count as true if converted directly.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

UpdateResult<std::vector<std::uint8_t>> sign_manifest(const UpdateManifest& manifest, const SigningKey& key) {
  if (auto checked = check_manifest(manifest); !checked) return fail(checked.error());
  SignedManifest envelope;
  envelope.manifest = encode_manifest(manifest);
  const auto signature = key.sign(signed_message(envelope.manifest));
  envelope.signature.assign(signature.begin(), signature.end());
  return encode_envelope(envelope);
}

// The output is written last, so a failure in the options, the key, the package or the manifest
// rules leaves the output path untouched.
UpdateResult<void> run_sign(OptionMap& options) {
  auto key_path = take_text_option(options, "key");
  if (!key_path) return fail(key_path.error());
  auto key_bytes = read_key_file(*key_path);
  if (!key_bytes) return fail(key_bytes.error());
  auto key = SigningKey::from_pkcs8(*key_bytes);
  // Comes before the result is checked, so a refused key file is wiped too.
  wipe_secret(*key_bytes);
  if (!key) return fail(key.error());

  UpdateManifest m;
  m.format = 1;
  m.app = std::string(kAppName);
  // With package, size and digest come from the file. Giving package-size or package-blake3 as
  // well leaves them untaken, and require_no_options_left then refuses the run.
  if (auto package = take_option(options, "package")) {
    auto fd = open_package(*package);
    if (!fd) return fail(fd.error());
    auto digest = digest_file(std::move(*fd));
    if (!digest) return fail(digest.error());
    m.package_size = digest->size;
    m.package_blake3.assign(digest->blake3.begin(), digest->blake3.end());
  } else {
    auto size = take_u64_option(options, "package-size");
    if (!size) return fail(size.error());
    auto hex = take_text_option(options, "package-blake3");
    if (!hex) return fail(hex.error());
    auto digest = decode_digest_hex(*hex);
    if (!digest) return fail(UpdateError::invalid("package digest is not 64 hexadecimal digits"));
    m.package_size = *size;
    m.package_blake3.assign(digest->begin(), digest->end());
  }

  auto output = take_text_option(options, "output");
  if (!output) return fail(output.error());

  auto text = [&](std::string_view name, std::string& into) -> UpdateResult<void> {
    auto value = take_text_option(options, name);
    if (!value) return fail(value.error());
    into = std::move(*value);
    return {};
  };
  auto number = [&](std::string_view name, std::uint64_t& into) -> UpdateResult<void> {
    auto value = take_u64_option(options, name);
    if (!value) return fail(value.error());
    into = *value;
    return {};
  };
  std::uint64_t rollout = 0;
  std::string withdrawn;
  if (auto r = text("environment", m.environment); !r) return r;
  if (auto r = text("key-id", m.key_id); !r) return r;
  if (auto r = text("target", m.target); !r) return r;
  if (auto r = text("channel", m.channel); !r) return r;
  if (auto r = number("sequence", m.sequence); !r) return r;
  if (auto r = number("build", m.build); !r) return r;
  if (auto r = text("version", m.version); !r) return r;
  if (auto r = number("minimum-build", m.minimum_build); !r) return r;
  if (auto r = number("published-at", m.published_at); !r) return r;
  if (auto r = number("expires-at", m.expires_at); !r) return r;
  if (auto r = text("url", m.url); !r) return r;
  if (auto r = number("rollout", rollout); !r) return r;
  // Tested before narrowing, or 4294967296 would become 0 and pass. Smaller values above 10000 are
  // refused later by check_manifest.
  if (rollout > UINT32_MAX) return fail(UpdateError::invalid("rollout above 32 bits"));
  m.rollout = static_cast<std::uint32_t>(rollout);
  if (auto r = text("withdrawn", withdrawn); !r) return r;
  if (withdrawn != "true" && withdrawn != "false") return fail(UpdateError::invalid("withdrawn is not true or false"));
  m.withdrawn = withdrawn == "true";

  // Before signing, so a misspelt or superfluous option stops the run with no envelope made.
  if (auto left = require_no_options_left(options); !left) return left;
  auto envelope = sign_manifest(m, *key);
  if (!envelope) return fail(envelope.error());
  if (auto written = atomic_write_file(*output, *envelope, 0644); !written) {
    return fail(UpdateError::io(written.error()));
  }
  return {};
}

}  // namespace tarnuvo::updater
