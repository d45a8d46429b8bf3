/*
 * Checks the PKCS#8 encoders and the decoder for Ed25519 keys in both directions. Made-up keys go
 * through encode and decode, and a key made by the openssl program shows that the version 1 form
 * agrees with an outside implementation. The second test then bends valid documents one property
 * at a time and expects the decoder to return nothing.
 */
#include <gtest/gtest.h>

#include "tarnuvo/common/ed25519_pkcs8.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo {
namespace {

using tarnuvo::testing::TempDir;

// Counts up from the first value: filled(1) is 1 to 32 and filled(100) is 100 to 131. The two
// share no byte, so a swapped seed and public key would show.
std::array<std::uint8_t, 32> filled(std::uint8_t first) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Ed25519Pkcs8, BothVersionsRoundTripAndOpensslReadsThem) {
  const auto seed = filled(1);
  const auto public_key = filled(100);
  const auto v2 = encode_ed25519_pkcs8_v2(seed, public_key);
  const auto v1 = encode_ed25519_pkcs8_v1(seed);
  ASSERT_EQ(v2.size(), kEd25519Pkcs8V2Size);
  ASSERT_EQ(v1.size(), kEd25519Pkcs8V1Size);

  auto decoded_v2 = decode_ed25519_pkcs8(v2);
  ASSERT_TRUE(decoded_v2);
  EXPECT_EQ(decoded_v2->seed, seed);
  EXPECT_EQ(decoded_v2->public_key, public_key);
  auto decoded_v1 = decode_ed25519_pkcs8(v1);
  ASSERT_TRUE(decoded_v1);
  EXPECT_EQ(decoded_v1->seed, seed);
  // Version 1 has no field for the public key, and the decoder leaves it unset instead of deriving
  // it from the seed.
  EXPECT_FALSE(decoded_v1->public_key);

  // An independent key generator's version 1 document carries the seed that
  // it prints itself.
  TempDir dir;
  const auto der = dir / "key.der";
  ASSERT_EQ(tarnuvo::testing::run_command("openssl genpkey -algorithm ed25519 -outform DER -out " +
                                          tarnuvo::testing::shell_quote(der.string()))
                .exit_code,
            0);
  const auto document = bytes_of(tarnuvo::testing::read_file(der));
  auto parts = decode_ed25519_pkcs8(document);
  ASSERT_TRUE(parts);
  // Sed keeps the lines from "priv:" to "pub:", and tr drops spaces, colons and newlines, which
  // leaves "priv", 64 hex digits and "pub" as one string.
  auto text = tarnuvo::testing::run_command("openssl pkey -inform DER -noout -text -in " +
                                            tarnuvo::testing::shell_quote(der.string()) +
                                            " | sed -n '/^priv:/,/^pub:/p' | tr -d ' :\\n'");
  ASSERT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.output, "priv" + to_hex(parts->seed) + "pub");
  EXPECT_EQ(encode_ed25519_pkcs8_v1(parts->seed), document);
}

TEST(Ed25519Pkcs8, RefusesEverythingButTheTwoStrictForms) {
  const auto seed = filled(1);
  const auto v2 = encode_ed25519_pkcs8_v2(seed, filled(100));
  const auto v1 = encode_ed25519_pkcs8_v1(seed);
  // The document is taken by value, so each change works on a copy and v1 and v2 stay valid for
  // the later cases.
  auto edit = [](std::vector<std::uint8_t> doc, auto change) {
    change(doc);
    return doc;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> document;
  } cases[] = {
      {"empty", {}},
      {"v2 with a trailing byte", edit(v2, [](auto& d) { d.push_back(0); })},
      {"v1 with a trailing byte", edit(v1, [](auto& d) { d.push_back(0); })},
      {"truncated", edit(v2, [](auto& d) { d.pop_back(); })},
      {"v2 without its public key", edit(std::vector(v2.begin(), v2.begin() + 48), [](auto& d) { d[1] = 0x2e; })},
      {"v1 carrying a public key", edit(v2, [](auto& d) { d[4] = 0x00; })},
      {"version 2 number", edit(v2, [](auto& d) { d[4] = 0x02; })},
      {"another curve", edit(v2, [](auto& d) { d[11] = 0x6e; })},
      {"non-minimal length", edit(v2, [](auto& d) { d.insert(d.begin() + 1, 0x81); })},
      {"attributes", edit(v2, [](auto& d) {
         d.insert(d.begin() + 48, {0xa0, 0x00});
         d[1] = 0x53;
       })},
      {"short seed", edit(v1, [](auto& d) {
         d.pop_back();
         // Lengths follow the lost byte, so the seed's size is the only thing wrong: 47 bytes
         // remain, giving 47 - 2 = 45 (0x2d) outside, 47 - 14 = 33 (0x21) for the outer octet
         // string and 47 - 16 = 31 (0x1f) for the seed.
         d[1] = 0x2d;
         d[13] = 0x21;
         d[15] = 0x1f;
       })},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_ed25519_pkcs8(c.document)) << c.name;
  }
}

}  // namespace
}  // namespace tarnuvo
