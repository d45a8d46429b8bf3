/*
 * Checks the TLS identity a peer makes for itself, the client and server configurations built from
 * it, and the rule for server names. The generated certificate and key are written to a temporary
 * directory and read back by the openssl program, so an independent implementation judges the
 * encoding. The remaining tests stay in the process and compare digests, error codes and verifier
 * descriptions.
 */
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::transport {
namespace {

using tarnuvo::testing::run_command;
using tarnuvo::testing::shell_quote;

TEST(TlsCredential, CertificateHoldsWhatPeersExpect) {
  if (!tarnuvo::testing::have_program("openssl")) GTEST_SKIP() << "openssl not installed";
  auto credential = generate_tls_certificate();
  ASSERT_TRUE(credential.has_value());
  tarnuvo::testing::TempDir dir;
  // DER is binary and may hold zero bytes, so the string is built from an iterator range, which
  // keeps them.
  tarnuvo::testing::write_file(dir / "cert.der", std::string(credential->certificate_der.begin(),
                                                             credential->certificate_der.end()));
  tarnuvo::testing::write_file(dir / "key.der", std::string(credential->private_key_pkcs8.begin(),
                                                            credential->private_key_pkcs8.end()));
  auto text = run_command("openssl x509 -inform DER -noout -text -in " +
                          shell_quote((dir / "cert.der").string()));
  ASSERT_EQ(text.exit_code, 0);
  // These are pieces of openssl's printed text, spacing included: it pads the day to two columns,
  // hence the double space in "Jan  1".
  for (const char* expected : {
           "Version: 3 (0x2)",
           "Signature Algorithm: ED25519",
           "Public Key Algorithm: ED25519",
           "Not Before: Jan  1 00:00:00 1975 GMT",
           "Not After : Jan  1 00:00:00 4096 GMT",
           "X509v3 Subject Alternative Name:",
           "DNS:tarnuvo.local",
           "CA:FALSE",
       }) {
    EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
  }
  // The substring also matches "Extended Key Usage", so neither extension may be present.
  EXPECT_EQ(text.output.find("Key Usage"), std::string::npos) << text.output;
  // Self-signed: issuer equals subject, and the signature checks with its own key.
  auto issuer = run_command("openssl x509 -inform DER -noout -issuer -in " +
                            shell_quote((dir / "cert.der").string()));
  auto subject = run_command("openssl x509 -inform DER -noout -subject -in " +
                             shell_quote((dir / "cert.der").string()));
  // Cutting at the first '=' drops the differing "issuer" and "subject" labels and leaves just the
  // names to compare.
  EXPECT_EQ(issuer.output.substr(issuer.output.find('=')), subject.output.substr(subject.output.find('=')));
  // The DER is rewritten as PEM, and that one file serves as both the trusted certificate and the
  // one under test. The certificate is marked CA:FALSE, and -partial_chain lets a chain end at a
  // trusted certificate that is not a root CA.
  auto verify = run_command("openssl x509 -inform DER -in " + shell_quote((dir / "cert.der").string()) +
                            " -out " + shell_quote((dir / "cert.pem").string()) +
                            " && openssl verify -CAfile " + shell_quote((dir / "cert.pem").string()) +
                            " -partial_chain " + shell_quote((dir / "cert.pem").string()));
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  // The key is a PKCS#8 Ed25519 document that belongs to the certificate.
  auto key = run_command("openssl pkey -inform DER -in " + shell_quote((dir / "key.der").string()) +
                         " -pubout && openssl x509 -inform DER -noout -pubkey -in " +
                         shell_quote((dir / "cert.der").string()));
  ASSERT_EQ(key.exit_code, 0);
  // Both commands print a public key in the same PEM form, one after the other. An Ed25519 key
  // takes 113 bytes that way, so 226 bytes split at 113, and equal halves mean equal keys.
  const auto half = key.output.size() / 2;
  EXPECT_EQ(key.output.substr(0, half), key.output.substr(half));
}

TEST(TlsCredential, EveryStartMakesANewKeyAndDigest) {
  auto a = generate_tls_certificate();
  auto b = generate_tls_certificate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(certificate_digest(*a), certificate_digest(*b));
  EXPECT_NE(a->private_key_pkcs8, b->private_key_pkcs8);
  // The digest covers the whole DER certificate, not just the key, so any change to the encoding
  // changes the digest peers see.
  EXPECT_EQ(certificate_digest(*a), blake3(a->certificate_der));
}

TEST(TlsConfig, BuildsBothSidesAndRefusesAMismatchedKey) {
  auto a = generate_tls_certificate();
  auto b = generate_tls_certificate();
  ASSERT_TRUE(a && b);
  auto client = build_client_tls_config(*a);
  auto server = build_server_tls_config(*a);
  ASSERT_TRUE(client && server);
  EXPECT_EQ((*client)->side(), TlsSide::client);
  // The whole text is compared, so the order of the algorithms counts as well as their presence.
  EXPECT_EQ((*client)->describe_verifier(),
            "FirstContactServerVerifier { algorithms: [ecdsa_secp384r1_sha384, "
            "ecdsa_secp256r1_sha256, ed25519, rsa_pss_rsae_sha512, rsa_pss_rsae_sha384, "
            "rsa_pss_rsae_sha256, rsa_pkcs1_sha512, rsa_pkcs1_sha384, rsa_pkcs1_sha256] }");
  // A result of 0 from rfind with start 0 means the text begins with this prefix; what follows is
  // not compared.
  EXPECT_EQ((*server)->describe_verifier().rfind("FirstContactClientVerifier { root_hints: [], ", 0), 0u);

  // The private key comes first in the braces. Both halves are well formed here and merely belong
  // to different pairs, while the server case below uses three bytes that are no PKCS#8 document
  // at all.
  TlsCredential mixed{b->private_key_pkcs8, a->certificate_der};
  auto bad_client = build_client_tls_config(mixed);
  ASSERT_FALSE(bad_client.has_value());
  EXPECT_EQ(bad_client.error().code(), "identity.tls");
  EXPECT_EQ(bad_client.error().operation, "configure_client_identity");
  auto bad_server = build_server_tls_config(TlsCredential{{1, 2, 3}, a->certificate_der});
  ASSERT_FALSE(bad_server.has_value());
  EXPECT_EQ(bad_server.error().operation, "configure_server_identity");
}

TEST(TlsServerName, DnsNamesAndAddressesOnly) {
  const std::string longest_label(63, 'a');
  // Three labels of 63, one of 61 and three dots make 253 characters, the longest name accepted.
  // Adding "c" below gives 254 with a last label of 62, so only the total length can refuse it.
  const std::string long_name = longest_label + "." + longest_label + "." + longest_label + "." + std::string(61, 'b');
  struct Case {
    std::string name;
    bool valid;
  };
  // One trailing dot is allowed, but "." alone has no label. Addresses stand bare, without
  // brackets or port, and non-ASCII names pass only in their xn-- form. The "\xbc" literal is
  // split because the following "c" would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"tarnuvo.local", true},     {"tarnuvo.local.", true},    {"a", true},
      {"xn--bcher-kva.example", true}, {"192.168.1.20", true},  {"::1", true},
      {"fe80::1", true},           {longest_label + ".x", true}, {long_name, true},
      {"", false},                 {".", false},                {"a..b", false},
      {"-a.b", false},             {"a-.b", false},             {std::string(64, 'a') + ".x", false},
      {long_name + "c", false},    {"under_score.local", false}, {"space name", false},
      {"b\xc3\xbc" "cher.example", false}, {"[::1]", false},        {"1.2.3.4:5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_server_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace tarnuvo::transport
