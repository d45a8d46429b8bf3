/*
 * Checks how a later start hands its paths and activation token to the instance already running.
 * The record tests call the encoder, the parser and the token check directly, with bytes built by
 * hand. The server tests listen on a socket in a temporary folder and run the client on another
 * thread, while this thread pumps the Qt event loop the server depends on. A client's result is
 * therefore fetched only after pumping, since waiting for it first would stall the server it waits
 * for.
 */
#include "tarnuvo/host/handover.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::host {
namespace {

// Writes each UTF-16 unit as two bytes, low byte first: "a" (0x0061) becomes 61 00. A character
// outside the basic plane is two units, so U+1F4C1 becomes 3D D8 C1 DC.
std::string units(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

TEST(PathsRecordTest, ReadsOnlyWellFormedRecords) {
  struct Case {
    const char* name;
    std::uint64_t tag;
    std::string payload;
    std::vector<std::string> paths;
  };
  std::string odd = units(u"a") + std::string(1, '\0');
  // The explicit lengths keep the NULs inside the texts, as a plain literal would end at the first
  // one. The oversize payload is two bytes over, not one, so its length stays even and only the
  // size can be the reason to refuse it. The tag with an upper bit set would pass if the
  // comparison dropped to 32 bits. An unpaired surrogate costs only its own path, not the whole
  // record.
  const Case cases[] = {
      {"a NUL NUL b NUL", kPathsRecordTag, units(std::u16string(u"a\0\0b\0", 5)), {"a", "b"}},
      {"odd length", kPathsRecordTag, units(std::u16string(u"a\0", 2)) + std::string(1, 'x'), {}},
      {"last unit not NUL", kPathsRecordTag, units(u"ab"), {}},
      {"wrong tag", 0x544E5032, units(std::u16string(u"a\0", 2)), {}},
      {"tag in the upper half", (std::uint64_t{1} << 32) | kPathsRecordTag, units(std::u16string(u"a\0", 2)), {}},
      {"empty", kPathsRecordTag, "", {}},
      {"over 4 MiB", kPathsRecordTag, std::string(kMaxRecordBytes + 2, '\0'), {}},
      {"exactly 4 MiB of NULs", kPathsRecordTag, std::string(kMaxRecordBytes, '\0'), {}},
      {"surrogate pair", kPathsRecordTag, units(std::u16string(u"\U0001F4C1x\0", 4)), {"\xF0\x9F\x93\x81x"}},
      {"unpaired surrogate left out", kPathsRecordTag, units(std::u16string(u"\xD800z\0ok\0", 6)), {"ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePathsRecord(c.tag, c.payload), c.paths) << c.name;
}

TEST(PathsRecordTest, RoundTripsAndBoundsTheWriter) {
  // The samples hold characters of two, three and four UTF-8 bytes; the last needs a surrogate
  // pair in the record, so both directions of the conversion are covered.
  const std::vector<std::string> paths{"/home/ana/r\xC3\xA9sum\xC3\xA9.pdf", "\xE6\x96\x87\xE4\xBB\xB6", "\xF0\x9F\x93\x81"};
  auto record = encodePathsRecord(paths);
  ASSERT_TRUE(record);
  EXPECT_EQ(parsePathsRecord(kPathsRecordTag, *record), paths);

  // No paths means no record. The byte FF cannot occur in UTF-8, so that path is refused rather
  // than written in an altered form.
  EXPECT_FALSE(encodePathsRecord({}));
  EXPECT_FALSE(encodePathsRecord({std::string("bad\xFF")}));
  // 2,097,151 units of text plus the NUL fit; one more unit does not.
  EXPECT_TRUE(encodePathsRecord({std::string(kMaxRecordBytes / 2 - 1, 'a')}));
  EXPECT_FALSE(encodePathsRecord({std::string(kMaxRecordBytes / 2, 'a')}));
}

TEST(PathsRecordTest, ActivationTokensArePrintableWithoutQuotingNeeds) {
  struct Case {
    std::string token;
    bool kept;
  };
  // Each refused token breaks one rule: too long by one byte, empty, or holding a space, quote,
  // backslash, control character or non-ASCII byte. The length limit itself is still allowed.
  const Case cases[] = {
      {"launcher-42_TIME1234", true},
      {"gnome-shell/Tarnuvo/1234-0-host_TIME98765", true},
      {std::string(kMaxActivationTokenBytes, 'a'), true},
      {std::string(kMaxActivationTokenBytes + 1, 'a'), false},
      {"", false},
      {"with space", false},
      {"quote\"d", false},
      {"back\\slash", false},
      {"line\nfeed", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkedActivationToken(c.token).has_value(), c.kept) << c.token;
  }
}

TEST(PathsRecordTest, StopsAtAThousandPaths) {
  std::vector<std::string> many;
  // The surplus does not make the encoder fail. After writing and reading back, the first 1000
  // paths remain in order, f0 to f999, and the other 200 are gone.
  for (int i = 0; i < 1200; ++i) many.push_back("f" + std::to_string(i));
  auto record = encodePathsRecord(many);
  ASSERT_TRUE(record);
  auto parsed = parsePathsRecord(kPathsRecordTag, *record);
  ASSERT_EQ(parsed.size(), 1000u);
  EXPECT_EQ(parsed.back(), "f999");
}

// Runs the event loop until `ready` holds, at most `ms`.
template <class F>
bool pump(F ready, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!ready()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

TEST(HandoverServerTest, DeliversPathsThenActivationAndDropsOversizeFrames) {
  tarnuvo::testing::TempDir folder;
  const auto socket = folder / "instance";
  std::vector<std::vector<std::string>> received;
  std::vector<std::string> tokens;
  int activations = 0;
  // Each delivery adds one list to `received`, so its size counts hand-overs that brought paths
  // and not the paths themselves.
  HandoverServer server({[&](std::vector<std::string> paths) { received.push_back(std::move(paths)); },
                         [&](std::string token) {
                           ++activations;
                           tokens.push_back(std::move(token));
                         }});
  // The server must listen before the first client starts, because a client that finds nobody
  // reports `no_server`.
  ASSERT_TRUE(server.listen(socket));

  // The later start's startup id travels with its activation.
  auto sent = std::async(std::launch::async,
                         [&] { return handOver(socket, {"a b", "c"}, 5000, "launcher-42_TIME1234"); });
  // Waiting for the activation is enough for both: it comes after the paths, so they must be there
  // once it has been counted.
  ASSERT_TRUE(pump([&] { return activations == 1; }));
  EXPECT_EQ(sent.get(), HandoverOutcome::delivered);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(tokens, std::vector<std::string>{"launcher-42_TIME1234"});

  // Without paths only the activation goes; nobody listening is "no server".
  auto bare = std::async(std::launch::async, [&] { return handOver(socket, {}, 5000); });
  ASSERT_TRUE(pump([&] { return activations == 2; }));
  EXPECT_EQ(bare.get(), HandoverOutcome::delivered);
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(tokens.back(), "");

  // A token the server would not use is refused at its end too: a client
  // that sends one anyway still activates, without it.
  auto raw = std::async(std::launch::async, [&] {
    // The script writes the frame itself: an 8-byte tag and a 4-byte length, both little-endian,
    // then the payload. It prints how many bytes came back, so 1 is an answer and 0 a closed
    // connection.
    return tarnuvo::testing::run_command(std::string(tarnuvo::testing::kSystemPython) + " -c " + tarnuvo::testing::shell_quote(
        "import socket,struct,sys\n"
        "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
        "t=b'id with space'\n"
        "s.sendall(struct.pack('<QI', 0x544E5041, len(t))+t)\n"
        "s.settimeout(5); print(len(s.recv(1)))\n") + " " + tarnuvo::testing::shell_quote(socket.string()));
  });
  ASSERT_TRUE(pump([&] { return raw.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(raw.get().output, "1\n");
  EXPECT_EQ(activations, 3);
  EXPECT_EQ(tokens.back(), "");
  // This call can run on the test's own thread, since no server has to be pumped for it.
  EXPECT_EQ(handOver(folder / "nobody", {"x"}, 200), HandoverOutcome::no_server);

  // A header announcing more than 4 MiB ends the connection unread.
  auto oversize = std::async(std::launch::async, [&] {
    // The announced length of 4194306 is two bytes over the limit and no payload follows, so the
    // server has to decide from the header alone.
    return tarnuvo::testing::run_command(std::string(tarnuvo::testing::kSystemPython) + " -c " + tarnuvo::testing::shell_quote(
        "import socket,struct,sys\n"
        "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
        "s.sendall(struct.pack('<QI', 0x544E5031, 4194306))\n"
        "s.settimeout(5); print(len(s.recv(1)))\n") + " " + tarnuvo::testing::shell_quote(socket.string()));
  });
  ASSERT_TRUE(pump([&] { return oversize.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(oversize.get().output, "0\n");
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(activations, 3);
}

TEST(HandoverServerTest, ReplacesTheSocketADeadInstanceLeft) {
  tarnuvo::testing::TempDir folder;
  const auto socket = folder / "instance";
  // An ordinary file at the socket's path is enough to make a bind fail with "address in use", so
  // listening works only if the server removes it first.
  tarnuvo::testing::write_file(socket, "left over");
  int activations = 0;
  // The paths callback is empty, which is fine here because the hand-over below carries no paths.
  HandoverServer server({nullptr, [&](std::string) { ++activations; }});
  ASSERT_TRUE(server.listen(socket));
  auto sent = std::async(std::launch::async, [&] { return handOver(socket, {}, 5000); });
  ASSERT_TRUE(pump([&] { return activations == 1; }));
  EXPECT_EQ(sent.get(), HandoverOutcome::delivered);
}

}  // namespace
}  // namespace tarnuvo::host
