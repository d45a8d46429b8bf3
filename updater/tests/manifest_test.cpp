/*
 * Tests the release tool's signing command and the manifest code beneath it, checking its output
 * against protoc and openssl as independent judges. Arguments start in sign_args(), are altered
 * one at a time by replaced(), and go to the real program through run_program() or to
 * updater_main() through run_in_process(). The output file is then read back as an envelope
 * holding manifest bytes and a signature. Failures are recognised by the exact error line on
 * standard error. Tests work in their own temporary directory where they write files, and share
 * the key from test_key().
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/updater/manifest.hpp"
#include "tarnuvo/updater/program.hpp"

namespace tarnuvo::updater {
namespace {

using namespace testing;
using tarnuvo::testing::shell_quote;
using tarnuvo::testing::TempDir;

// Passed to protoc as its import root, so update_manifest.proto can be named without a directory.
const std::string kProtoDir = TARNUVO_TEST_DATA_DIR;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// protoc's text form of a bytes value.
std::string escaped(std::span<const std::uint8_t> bytes) {
  // Three octal digits are the longest octal escape the text format reads, so a digit that follows
  // in the value cannot be absorbed. 0x0a becomes \012 and 0xff becomes \377. The four characters
  // and the terminating null fit in the buffer.
  std::string out;
  char buffer[8];
  for (auto b : bytes) {
    std::snprintf(buffer, sizeof buffer, "\\%03o", b);
    out += buffer;
  }
  return out;
}

// Runs protoc with the given mode ("encode" turns text into wire bytes), with files as its input
// and output. The exit code is checked with EXPECT because ASSERT cannot be used in a function
// that returns a value. After a failure the caller still gets whatever the output file holds.
std::string protoc(const std::string& mode, const std::string& message, const fs::path& in, const fs::path& out) {
  auto run = tarnuvo::testing::run_command("protoc --proto_path=" + shell_quote(kProtoDir) + " --" + mode + "=" +
                                           message + " update_manifest.proto < " + shell_quote(in.string()) + " > " +
                                           shell_quote(out.string()));
  EXPECT_EQ(run.exit_code, 0) << mode;
  return read_text(out);
}

// Sign options for a package of `size` bytes with digest `digest`.
std::vector<std::string> sign_args(const fs::path& key, const fs::path& output) {
  // Element 0 is the program and element 1 the command; after them, names and values alternate.
  // replaced() and the loop that drops the package facts depend on this pairing. The values form a
  // valid baseline, so a case that changes one option tests that option alone.
  return {TARNUVO_TEST_UPDATER, "sign",
          "--key", key.string(),
          "--package-size", "1234",
          "--package-blake3", std::string(64, 'a'),
          "--output", output.string(),
          "--environment", "production",
          "--key-id", "release-1",
          "--target", "linux-x64",
          "--channel", "stable",
          "--sequence", "3",
          "--build", "42",
          "--version", "1.4.0",
          "--minimum-build", "40",
          "--published-at", "1700000000",
          "--expires-at", "0",
          "--url", "https://updates.example.com/tarnuvo/Tarnuvo-setup",
          "--rollout", "10000",
          "--withdrawn", "false"};
}

// Works on its own copy, so the caller's base list can be reused between cases. The value after
// the first match is overwritten; a name that is not found is appended with its value, which is
// how the "--verbose" and "--package" cases add an option to the baseline.
std::vector<std::string> replaced(std::vector<std::string> args, const std::string& name, const std::string& value) {
  // Stopping one short keeps args[i + 1] in range, and writing it as i + 1 < size avoids the
  // unsigned wrap that size - 1 would give for an empty list.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      args[i + 1] = value;
      return args;
    }
  }
  args.push_back(name);
  args.push_back(value);
  return args;
}

// The same frame as the program, without starting one per case.
Run run_in_process(const std::vector<std::string>& argv) {
  // updater_main() takes the arguments without the program name, so element 0 is dropped. argv
  // must therefore hold at least one element.
  auto outcome = updater_main(std::vector<std::string>(argv.begin() + 1, argv.end()), UpdaterSetup{});
  return Run{outcome.exit_code, outcome.standard_output, outcome.standard_error};
}

TEST(Sign, WritesAnEnvelopeThatIndependentToolsReadAndVerify) {
  TempDir dir;
  const auto output = dir / "release.manifest";
  const auto args = sign_args(test_key().v2_der, output);
  auto run = run_program(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "signed\n");
  // Kept in memory because the second run writes to the same path.
  const auto envelope_bytes = read_text(output);

  // Ed25519 is deterministic: the same input gives the same file.
  ASSERT_EQ(run_program(args).exit_code, 0);
  EXPECT_EQ(read_text(output), envelope_bytes);

  // protoc shows the fields as the manifest's numbers and values.
  auto envelope = decode_envelope(bytes_of(envelope_bytes));
  // ASSERT stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(envelope);
  ASSERT_EQ(envelope->signature.size(), 64u);
  // Only the inner manifest is handed to protoc, so the field numbers it prints are the manifest's
  // and not the envelope's.
  write_text(dir / "manifest.bin", text_of(envelope->manifest));
  auto decoded_raw = tarnuvo::testing::run_command("protoc --decode_raw < " +
                                                    shell_quote((dir / "manifest.bin").string()));
  ASSERT_EQ(decoded_raw.exit_code, 0);
  const auto& raw = decoded_raw.output;
  // --decode_raw has no schema and prints bare field numbers, so this pins the numbering itself.
  // The newline at the end of an entry pins the end of the value: "8: 42\n" does not match 420.
  for (const char* field : {"1: 1\n", "2: \"tarnuvo\"\n", "3: \"production\"\n", "4: \"release-1\"\n",
                            "5: \"linux-x64\"\n", "6: \"stable\"\n", "7: 3\n", "8: 42\n", "9: \"1.4.0\"\n",
                            "10: 40\n", "11: 1700000000\n", "14: 1234\n", "16: 10000\n"}) {
    EXPECT_NE(raw.find(field), std::string::npos) << field << raw;
  }
  // Zero and false values are left out.
  EXPECT_EQ(raw.find("12:"), std::string::npos);
  EXPECT_EQ(raw.find("17:"), std::string::npos);

  // openssl verifies the signature over the context and the manifest.
  write_text(dir / "message.bin", std::string(kSigningContext) + text_of(envelope->manifest));
  write_text(dir / "signature.bin", text_of(envelope->signature));
  // The public key is first extracted from the PEM private key, and && skips the verification if
  // that fails. -rawin hands openssl the message itself, as Ed25519 does its own hashing and takes
  // no precomputed digest.
  auto verify = tarnuvo::testing::run_command(
      "openssl pkey -in " + shell_quote(test_key().pem.string()) + " -pubout -out " +
      shell_quote((dir / "public.pem").string()) + " && openssl pkeyutl -verify -rawin -pubin -inkey " +
      shell_quote((dir / "public.pem").string()) + " -sigfile " + shell_quote((dir / "signature.bin").string()) +
      " -in " + shell_quote((dir / "message.bin").string()));
  EXPECT_EQ(verify.exit_code, 0);
  EXPECT_NE(verify.output.find("Signature Verified Successfully"), std::string::npos) << verify.output;
}

// Fills the fields with non-default values so that they appear on the wire, then compares the
// bytes with what protoc makes from the same values in text form. The struct and the text below
// must be changed together.
TEST(Sign, OurEncodingIsProtocsEncoding) {
  TempDir dir;
  UpdateManifest m;
  m.format = 1;
  m.app = "tarnuvo";
  m.environment = "test";
  m.key_id = "k";
  m.target = "linux-arm64";
  m.channel = "beta";
  // The largest value needs the longest varint, ten bytes.
  m.sequence = UINT64_MAX;
  m.build = 300;
  m.version = "v";
  // 127 is the largest varint that fits in one byte (7f) and 128, on the next line, the smallest
  // that needs two (80 01). An error at the seven-bit boundary shows up here.
  m.minimum_build = 127;
  m.published_at = 128;
  m.expires_at = 1;
  m.url = "https://a.b/c";
  m.package_size = 1;
  m.package_blake3 = std::vector<std::uint8_t>(32, 0x0a);
  m.rollout = 10'000;
  m.withdrawn = true;
  // The empty item in the middle must survive. Unlike a singular field, an empty element of a
  // repeated field is still written, as a key and a zero length.
  m.extra_items = {{1, 2}, {}, {3}};
  m.extra_digest = std::vector<std::uint8_t>(32, 0xff);
  std::string text = "format: 1 app: \"tarnuvo\" environment: \"test\" key_id: \"k\" target: \"linux-arm64\" "
                     "channel: \"beta\" sequence: 18446744073709551615 build: 300 version: \"v\" minimum_build: 127 "
                     "published_at: 128 expires_at: 1 url: \"https://a.b/c\" package_size: 1 package_blake3: \"" +
                     escaped(m.package_blake3) + "\" rollout: 10000 withdrawn: true extra_items: \"\\001\\002\" "
                     "extra_items: \"\" extra_items: \"\\003\" extra_digest: \"" + escaped(m.extra_digest) + "\"\n";
  write_text(dir / "manifest.txt", text);
  const auto theirs = protoc("encode", "UpdateManifest", dir / "manifest.txt", dir / "manifest.bin");
  const auto ours = encode_manifest(m);
  // Compared as hex so that a mismatch prints readably.
  EXPECT_EQ(to_hex(ours), to_hex(bytes_of(theirs)));
  // The size is computed by a separate function, so it has to agree with the bytes really written.
  EXPECT_EQ(encoded_manifest_size(m), ours.size());
  auto decoded = decode_manifest(ours);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, m);
  // Two-byte keys of tags 16 to 19.
  for (const char* key : {"8001", "8801", "9201", "9a01"}) {
    EXPECT_NE(to_hex(ours).find(key), std::string::npos) << key;
  }
}

TEST(Sign, DecodersRefuseWhatTheEncoderNeverWrites) {
  const auto good = encode_manifest(release_manifest(std::string(TARNUVO_TEST_DATA_DIR) + "/update_manifest.proto", 5));
  // Applies one change to a fresh copy of the good encoding, so the cases do not affect each
  // other.
  auto edit = [&](auto change) {
    auto bytes = good;
    change(bytes);
    return bytes;
  };
  // In the raw bytes, a0 01 is the key of field 20 as a varint, 08 is field 1 as a varint and 0a
  // is field 1 as bytes. In the 32-bit case the last byte, 0x10, is shifted left by 28 and gives
  // 2^32, one more than the field can hold. The last case has ten continuation bytes before the
  // final 01, while a 64-bit varint ends within ten bytes.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"unknown field 20", edit([](auto& b) { b.insert(b.end(), {0xa0, 0x01, 0x01}); })},
      {"format twice", edit([](auto& b) { b.insert(b.end(), {0x08, 0x01}); })},
      {"format as bytes", edit([](auto& b) { b.insert(b.begin(), {0x0a, 0x00}); })},
      {"withdrawn 2", edit([](auto& b) { b.insert(b.end(), {0x88, 0x01, 0x02}); })},
      {"format above 32 bits", {0x08, 0x80, 0x80, 0x80, 0x80, 0x10}},
      {"cut short", edit([](auto& b) { b.pop_back(); })},
      {"text not UTF-8", {0x12, 0x01, 0xff}},
      {"eleven-byte varint", {0x38, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_manifest(c.bytes)) << c.name;
  // The unedited bytes must decode, otherwise the refusals of the edited copies would prove
  // nothing.
  EXPECT_TRUE(decode_manifest(good));
  // 1a 00 is field 3 with an empty payload, which the envelope decoder must refuse.
  EXPECT_FALSE(decode_envelope(std::vector<std::uint8_t>{0x1a, 0x00}));
}

TEST(Sign, KeysOfEitherVersionAndTheirFaults) {
  TempDir dir;
  const auto output = dir / "out";
  ASSERT_EQ(tarnuvo::testing::run_command("openssl genpkey -algorithm ed25519 -outform DER -out " +
                                          shell_quote((dir / "v1.der").string()))
                .exit_code,
            0);
  // The version 2 file ends with the public key, so flipping the lowest bit of its last byte
  // leaves the seed intact but makes the two halves disagree.
  auto v2 = read_text(test_key().v2_der);
  auto wrong_public = v2;
  wrong_public.back() ^= 1;
  write_text(dir / "wrong-public.der", wrong_public);
  // A pair around the size limit. The file of exactly kKeyFileLimit bytes is accepted for reading
  // and then fails as a key (update.signature); one byte more is refused for its size
  // (update.limit).
  write_text(dir / "big.der", std::string(kKeyFileLimit + 1, '0'));
  write_text(dir / "limit.der", std::string(kKeyFileLimit, '0'));
  const struct {
    const char* name;
    fs::path key;
    const char* result;
  } cases[] = {
      {"version 2", test_key().v2_der, ""},
      {"version 1 from openssl", dir / "v1.der", "update.signature\n"},
      {"public key of another seed", dir / "wrong-public.der", "update.signature\n"},
      {"PEM text", test_key().pem, "update.signature\n"},
      {"16,384 bytes", dir / "limit.der", "update.signature\n"},
      {"16,385 bytes", dir / "big.der", "update.limit\n"},
      {"missing", dir / "missing.der", "update.io\n"},
  };
  for (const auto& c : cases) {
    auto run = run_in_process(sign_args(c.key, output));
    EXPECT_EQ(run.err, c.result) << c.name;
  }
}

// Runs the command once per row, with a single option changed from the baseline. Many rows come in
// pairs around a limit, so both the last accepted and the first refused value are pinned.
TEST(Sign, FieldRulesAndAFailedRunLeavesTheOldOutput) {
  TempDir dir;
  const auto output = dir / "release.manifest";
  write_text(output, "previous");
  const auto base = sign_args(test_key().v2_der, output);
  write_text(dir / "empty", "");
  const std::string host63(63, 'h');
  // Builds a valid URL of exactly 2,048 bytes. The prefix has 28 bytes and ten segments of 201
  // bring it to 2,038; the last ten bytes are filled with 'q'. That filler also keeps the URL from
  // ending in a slash, which is refused for a different reason.
  const std::string long_url = [] {
    std::string url = "https://updates.example.com/";
    while (url.size() + 201 <= 2048) url += std::string(200, 'p') + "/";
    return url + std::string(2048 - url.size(), 'q');
  }();
  // The baseline build is 42, so minimum builds 42 and 43 lie on either side of the rule. The
  // rollout 4,294,967,296 is 2^32 and would turn into 0 if it were cut to 32 bits before the range
  // check. 1,073,741,825 is 1 GiB plus one byte.
  const struct {
    const char* name;
    std::string option;
    std::string value;
    const char* result;  // "" for success
  } cases[] = {
      {"minimum build equal to build", "--minimum-build", "42", ""},
      {"minimum build above build", "--minimum-build", "43", "update.invalid_manifest\n"},
      {"rollout 10,000", "--rollout", "10000", ""},
      {"rollout 10,001", "--rollout", "10001", "update.invalid_manifest\n"},
      {"rollout 4,294,967,296", "--rollout", "4294967296", "update.invalid_manifest\n"},
      {"sequence 0", "--sequence", "0", "update.invalid_manifest\n"},
      {"build 0", "--build", "0", "update.invalid_manifest\n"},
      {"published-at 0", "--published-at", "0", ""},
      {"withdrawn TRUE", "--withdrawn", "TRUE", "update.invalid_manifest\n"},
      {"withdrawn true", "--withdrawn", "true", ""},
      {"environment Production", "--environment", "Production", "update.invalid_manifest\n"},
      {"target windows-arm64", "--target", "windows-arm64", "update.invalid_manifest\n"},
      {"channel nightly", "--channel", "nightly", "update.invalid_manifest\n"},
      {"key id of 64", "--key-id", std::string(64, 'k'), ""},
      {"key id of 65", "--key-id", std::string(65, 'k'), "update.invalid_manifest\n"},
      {"empty version", "--version", "", "update.invalid_manifest\n"},
      {"version with a space", "--version", "1 2", "update.invalid_manifest\n"},
      {"version with a slash", "--version", "1/2", "update.invalid_manifest\n"},
      {"version token characters", "--version", "1.2+b_3-x", ""},
      {"digest of 63", "--package-blake3", std::string(63, 'a'), "update.invalid_manifest\n"},
      {"digest of 65", "--package-blake3", std::string(65, 'a'), "update.invalid_manifest\n"},
      {"digest with g", "--package-blake3", std::string(63, 'a') + "g", "update.invalid_manifest\n"},
      {"digest in upper case", "--package-blake3", std::string(64, 'A'), ""},
      {"package size 0", "--package-size", "0", "update.invalid_manifest\n"},
      {"package size over 1 GiB", "--package-size", "1073741825", "update.invalid_manifest\n"},
      {"empty package", "--package", (dir / "empty").string(), "update.invalid_manifest\n"},
      {"unknown option", "--verbose", "1", "update.invalid_manifest\n"},
      {"URL of 2,048 bytes", "--url", long_url, ""},
      {"URL of 2,049 bytes", "--url", long_url + "q", "update.invalid_manifest\n"},
      {"label of 63", "--url", "https://" + host63 + ".example.com/x", ""},
      {"label of 64", "--url", "https://" + host63 + "h.example.com/x", "update.invalid_manifest\n"},
      {"http", "--url", "http://updates.example.com/x", "update.invalid_manifest\n"},
      {"HTTPS", "--url", "HTTPS://updates.example.com/x", "update.invalid_manifest\n"},
      {"host without dot", "--url", "https://localhost/x", "update.invalid_manifest\n"},
      {"no path", "--url", "https://updates.example.com", "update.invalid_manifest\n"},
      {"empty path", "--url", "https://updates.example.com/", "update.invalid_manifest\n"},
      {"trailing slash", "--url", "https://updates.example.com/x/", "update.invalid_manifest\n"},
      {"double slash", "--url", "https://updates.example.com/a//b", "update.invalid_manifest\n"},
      {"port", "--url", "https://updates.example.com:443/x", "update.invalid_manifest\n"},
      {"user", "--url", "https://u@updates.example.com/x", "update.invalid_manifest\n"},
      {"query", "--url", "https://updates.example.com/x?y=1", "update.invalid_manifest\n"},
      {"fragment", "--url", "https://updates.example.com/x#y", "update.invalid_manifest\n"},
      {"percent escape", "--url", "https://updates.example.com/a%20b", "update.invalid_manifest\n"},
      {"dotted number", "--url", "https://192.168.1.10/x", "update.invalid_manifest\n"},
      {"bracketed address", "--url", "https://[::1]/x", "update.invalid_manifest\n"},
      {"label starting with a hyphen", "--url", "https://-a.example.com/x", "update.invalid_manifest\n"},
      {"label ending with a hyphen", "--url", "https://a-.example.com/x", "update.invalid_manifest\n"},
      {"trailing dot", "--url", "https://updates.example.com./x", "update.invalid_manifest\n"},
      {"dot-dot segment", "--url", "https://updates.example.com/a/../b", "update.invalid_manifest\n"},
      {"non-ASCII", "--url", "https://updates.example.com/\xc3\xa9", "update.invalid_manifest\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored before each run, because a successful case replaces the file and the next failing
    // case expects the old text.
    write_text(output, "previous");
    auto run = run_in_process(replaced(base, c.option, c.value));
    EXPECT_EQ(run.err, c.result);
    // A non-empty result marks a case that must fail: the output file stays untouched and nothing
    // goes to standard output.
    if (*c.result) {
      EXPECT_EQ(read_text(output), "previous");
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_EQ(run.out, "signed\n");
    }
  }
  // Upper- and lower-case digests give the same bytes.
  ASSERT_EQ(run_in_process(replaced(base, "--package-blake3", std::string(64, 'A'))).exit_code, 0);
  const auto upper = read_text(output);
  ASSERT_EQ(run_in_process(replaced(base, "--package-blake3", std::string(64, 'a'))).exit_code, 0);
  EXPECT_EQ(read_text(output), upper);
  // --package with --package-size is one option too many.
  auto both = replaced(base, "--package", (dir / "release.manifest").string());
  EXPECT_EQ(run_in_process(both).err, "update.invalid_manifest\n");
  // No temporary file is left behind by any of the runs.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST(Sign, PackageFactsComeFromThePackageAndOutputMayBeRelative) {
  TempDir dir;
  write_text(dir / "Tarnuvo-setup", "installer bytes");
  // The output path is relative here, so it resolves against the working directory of the process
  // that runs the command.
  auto args = sign_args(test_key().v2_der, "release.manifest");
  // Drop the two given facts and name the package instead.
  std::vector<std::string> with_package;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--package-size" || args[i] == "--package-blake3") {
      // Steps over the option's value; the loop's own increment then moves to the next name.
      ++i;
      continue;
    }
    with_package.push_back(args[i]);
  }
  with_package.push_back("--package");
  with_package.push_back((dir / "Tarnuvo-setup").string());
  // Started as a real process because it needs its own working directory. Finding release.manifest
  // in dir afterwards shows that the relative path was resolved there.
  auto run = run_program(with_package, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto envelope = decode_envelope(bytes_of(read_text(dir / "release.manifest")));
  ASSERT_TRUE(envelope);
  auto manifest = decode_manifest(envelope->manifest);
  ASSERT_TRUE(manifest);
  // "installer bytes" is 15 characters long, so size and digest must both come from the file's
  // contents.
  EXPECT_EQ(manifest->package_size, 15u);
  EXPECT_EQ(to_hex(manifest->package_blake3), blake3_hex("installer bytes"));
}

TEST(Sign, ManifestRulesOutsideTheCommand) {
  auto m = release_manifest(std::string(TARNUVO_TEST_DATA_DIR) + "/update_manifest.proto", 5);
  // Gives nullopt when signing succeeds and the error kind otherwise, so both outcomes can be
  // checked with one comparison.
  auto kind_of = [](const UpdateManifest& manifest) {
    auto signed_bytes = sign_manifest(manifest, test_signing_key());
    return signed_bytes ? std::optional<UpdateErrorKind>() : std::optional(signed_bytes.error().kind);
  };
  EXPECT_EQ(kind_of(m), std::nullopt);
  auto other = m;
  // Another format number and non-empty extra_items are reported as incompatible, a different kind
  // from the invalid_manifest of a malformed value. sign_args() passes no option for these fields,
  // so sign_manifest() is called directly.
  other.format = 2;
  EXPECT_EQ(kind_of(other), UpdateErrorKind::incompatible);
  other = m;
  other.extra_items = {{1}};
  EXPECT_EQ(kind_of(other), UpdateErrorKind::incompatible);
  other = m;
  other.extra_digest = std::vector<std::uint8_t>(31, 0);
  EXPECT_EQ(kind_of(other), UpdateErrorKind::invalid_manifest);
  // The digest is judged by its length: 31 bytes are refused, while 32 zero bytes pass.
  other.extra_digest = std::vector<std::uint8_t>(32, 0);
  EXPECT_EQ(kind_of(other), std::nullopt);
}

}  // namespace
}  // namespace tarnuvo::updater
