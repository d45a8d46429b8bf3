// The sealed payload: the cipher and MAC against published vectors, padding
// lengths, fresh IVs, and the local service opening what the client sealed
// (and refusing it after any one byte changed).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>

#include "service_server.hpp"
#include "tarnuvo/ui/updates/http_client.hpp"
#include "tarnuvo/ui/updates/sealed_payload.hpp"
#include "tarnuvo/ui/updates/update_service.hpp"

namespace tarnuvo::ui {
namespace {

std::vector<std::uint8_t> hex(const char* text) {
  const QByteArray raw = QByteArray::fromHex(text);
  return {raw.begin(), raw.end()};
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> unbase64(const std::string& text) {
  const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(text));
  return {raw.begin(), raw.end()};
}

// The receiving side's opening, written here with OpenSSL's decrypt: the
// plaintext, or none when the tag or padding is wrong.
std::optional<std::string> open(const std::vector<std::uint8_t>& sealed, const SealingKeys& keys) {
  if (sealed.size() < 64) return std::nullopt;
  const std::span<const std::uint8_t> body(sealed.data(), sealed.size() - 32);
  const auto tag = sealing::hmacSha256(keys.integrity, body);
  if (!std::equal(tag.begin(), tag.end(), sealed.end() - 32)) return std::nullopt;
  std::string out(sealed.size(), '\0');
  int n = 0, last = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const bool ok = EVP_DecryptInit_ex2(context, EVP_aes_256_cbc(), keys.encryption.data(), sealed.data(), nullptr) &&
                  EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &n, sealed.data() + 16,
                                    static_cast<int>(sealed.size() - 48)) &&
                  EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + n, &last);
  EVP_CIPHER_CTX_free(context);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

const SealingKeys& testKeys() {
  static const SealingKeys keys = SealingKeys::derive(testing::kTestEncryptionPhrase, testing::kTestIntegrityPhrase);
  return keys;
}

TEST(SealedPayloadTest, CipherAndMacMatchPublishedVectors) {
  // NIST SP 800-38A F.2.5, CBC-AES256.Encrypt: four blocks; our padding
  // adds a fifth block after them.
  const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710");
  const auto expected = hex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461"
      "b2eb05e2c39be9fcda6c19078c6a9d1b");
  const auto cipher = sealing::aes256CbcEncrypt(std::span<const std::uint8_t, 32>(key.data(), 32),
                                                std::span<const std::uint8_t, 16>(iv.data(), 16), plain);
  ASSERT_EQ(cipher.size(), 80u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), cipher.begin()));

  // RFC 4231 test cases 1 and 2.
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    const char* tag;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : cases) {
    const auto tag = sealing::hmacSha256(c.key, c.data);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(tag.data()), 32).toHex(), QByteArray(c.tag));
  }

  // The keys are the SHA-256 of the phrases.
  const auto abc = SealingKeys::derive("abc", "");
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(abc.encryption.data()), 32).toHex(),
            QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(SealedPayloadTest, PaddingAndLayout) {
  const std::array<std::uint8_t, 16> iv{};
  // 15 bytes gain 1 byte of padding, 16 bytes a whole block.
  for (auto [length, ciphertext] : {std::pair{15u, 16u}, {16u, 32u}, {0u, 16u}, {17u, 32u}}) {
    const auto sealed = sealing::seal(testKeys(), iv, std::vector<std::uint8_t>(length, 'a'));
    EXPECT_EQ(sealed.size(), 16 + ciphertext + 32) << length;
    EXPECT_EQ(open(sealed, testKeys()), std::string(length, 'a'));
  }
  // "{}" is one block: 16 + 16 + 32 bytes.
  const std::string payload = encryptJsonPayload(json::Value::makeObject({}), testKeys());
  EXPECT_EQ(unbase64(payload).size(), 64u);
  EXPECT_EQ(payload.size(), 88u);  // base64 with its padding
  EXPECT_EQ(payload.back(), '=');
}

TEST(SealedPayloadTest, SameObjectSealsDifferentlyToOnePlaintext) {
  const auto object = json::Value::makeObject({{"Zeta", json::Value::makeInteger(1)},
                                               {"Alpha", json::Value::makeString("grüße")}});
  const std::string first = encryptJsonPayload(object, testKeys());
  const std::string second = encryptJsonPayload(object, testKeys());
  EXPECT_NE(first, second);
  const auto a = unbase64(first), b = unbase64(second);
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 16, b.begin()));
  EXPECT_EQ(open(a, testKeys()), std::string(R"({"Zeta":1,"Alpha":"grüße"})"));
  EXPECT_EQ(open(b, testKeys()), open(a, testKeys()));
}

std::optional<FetchReply> post(const QUrl& url, const QByteArray& body, const HttpClientConfig& config) {
  std::optional<FetchReply> result;
  httpFetch(url, body, config, [&](FetchReply reply) { result = std::move(reply); });
  testing::spinUntil([&] { return result.has_value(); });
  return result;
}

TEST(SealedPayloadTest, ServiceOpensTheEnvelopeAndRefusesAnyChangedByte) {
  auto& server = testing::ServiceServer::shared();
  ASSERT_TRUE(server.running());
  UpdateServiceClient client(server.service("ok"), server.client());
  const auto request = json::Value::makeObject({{"Channel", json::Value::makeString("LinWeb")},
                                                {"Did", json::Value::makeString("A1b2C3d4E5f6")},
                                                {"VerCode", json::Value::makeInteger(7)},
                                                {"Acts", json::Value::makeObject({})}});
  const QByteArray envelope = client.envelope(request);
  ASSERT_TRUE(envelope.startsWith(R"({"Ver":1,"Data":")"));

  std::size_t seen = server.records().size();
  auto reply = post(server.service("ok").endpoint(kNoticePath), envelope, server.client());
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, QByteArray(R"({"Channel":"LinWeb","Did":"A1b2C3d4E5f6","VerCode":7,"Acts":{}})"));
  ASSERT_TRUE(server.waitForRecords(seen + 1));
  const QJsonObject record = server.records()[seen];
  EXPECT_EQ(record.value("sealed").toString(), QStringLiteral("opened"));
  EXPECT_EQ(record.value("members").toArray(), QJsonArray({"Channel", "Did", "VerCode", "Acts"}));

  // Sealed again: another payload, the same plaintext at the service.
  const QByteArray again = client.envelope(request);
  EXPECT_NE(again, envelope);
  auto secondReply = post(server.service("ok").endpoint(kNoticePath), again, server.client());
  ASSERT_TRUE(secondReply && *secondReply);
  EXPECT_EQ(**secondReply, **reply);

  // One flipped byte in the IV, the ciphertext or the tag.
  const QJsonObject parsed = QJsonDocument::fromJson(envelope).object();
  const QByteArray raw = QByteArray::fromBase64(parsed.value("Data").toString().toLatin1());
  for (qsizetype at : {qsizetype(0), qsizetype(15), qsizetype(16), raw.size() - 33, raw.size() - 32, raw.size() - 1}) {
    SCOPED_TRACE(at);
    QByteArray changed = raw;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    const QByteArray tampered = QByteArrayLiteral(R"({"Ver":1,"Data":")") + changed.toBase64() + "\"}";
    seen = server.records().size();
    auto refused = post(server.service("ok").endpoint(kNoticePath), tampered, server.client());
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->has_value());
    ASSERT_TRUE(server.waitForRecords(seen + 1));
    EXPECT_EQ(server.records()[seen].value("sealed").toString(), QStringLiteral("refused"));
  }
}

}  // namespace
}  // namespace tarnuvo::ui
