// A receiving engine in its own process and network namespace, against peers
// scripted from the wire rules in the test's namespace: each hostile move is
// refused with its stable code, nothing appears outside the receive folder,
// and an honest peer still transfers afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/protocol/manifest_digest.hpp"
#include "tarnuvo/testing/support.hpp"
#include "wire_peer.hpp"

namespace tarnuvo::e2e {
namespace {

using namespace std::chrono_literals;
using End = VethNamespaces::End;
using tarnuvo::testing::run_command;
using tarnuvo::testing::shell_quote;

constexpr std::uint32_t kChunkBytes = 4 * 1024 * 1024;

// How long the suite waits, at most, for one thing the engine does, and how
// long the scripted peer's reads and writes may block. Generous, because the
// tests share two loaded cores with sanitizers on: every wait ends as soon as
// what it waits for is seen, so a fast run stays fast. Both stay below the
// engine's own 120 s read limit on a connection.
constexpr auto kEngineWait = 60s;
constexpr auto kPeerLimit = 60s;

// Polls `done` every 50 ms until it holds or `limit` passed; whether it held.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

struct Item {
  std::string path;
  std::string content;
  bool directory = false;
};

struct Transfer {
  std::vector<protocol::FileEntry> entries;
  std::vector<std::string> contents;  // by entry
  protocol::TransferOffer offer;
};

Transfer transfer_of(const std::vector<Item>& items) {
  Transfer t;
  std::uint8_t n = 1;
  for (const auto& item : items) {
    protocol::FileEntry e;
    e.file_id.assign(16, 0);
    e.file_id[15] = n++;
    e.relative_path = item.path;
    e.type = item.directory ? protocol::FileEntryType::directory : protocol::FileEntryType::file;
    e.size = item.directory ? 0 : item.content.size();
    if (!item.directory) {
      const auto hash = blake3(std::string_view(item.content));
      e.content_hash = protocol::Bytes(hash.begin(), hash.end());
      t.offer.total_size += item.content.size();
    }
    t.entries.push_back(std::move(e));
    t.contents.push_back(item.content);
  }
  const auto digest = protocol::compute_manifest_digest(t.entries);
  t.offer.manifest_digest.assign(digest->begin(), digest->end());
  t.offer.file_count = t.entries.size();
  const std::string& first = items.front().path;
  const auto slash = first.rfind('/');
  t.offer.primary_file_name = slash == std::string::npos ? first : first.substr(slash + 1);
  return t;
}

struct Outcome {
  std::string handshake;  // "" when authenticated
  bool accepted = false;
  std::vector<std::string> codes;  // every code the engine sent, in order
  std::vector<protocol::FileResult> results;
  std::string end;  // how the engine's side ended

  bool has_code(std::string_view code) const {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
};

std::string describe(const Outcome& o) {
  std::string text = "handshake=[" + o.handshake + "] accepted=" + (o.accepted ? "yes" : "no") + " codes=[";
  for (const auto& c : o.codes) text += c + " ";
  return text + "] end=" + o.end;
}

// `between` runs after each chunk's data frame (file entry index, chunk
// number within the file).
using Between = std::function<void(std::size_t, std::size_t)>;

// Offers, sends the manifest and every file in chunks, then reads until the
// engine ends the session.
Outcome play(WirePeer& peer, const PeerKeys& keys, const Transfer& t, const Between& between = {}) {
  Outcome o;
  o.handshake = peer.handshake(keys);
  if (!o.handshake.empty()) return o;
  if (!peer.send(protocol::Payload(t.offer))) {
    o.end = "send offer";
    return o;
  }
  auto answer = peer.read();
  if (!answer.envelope) {
    o.end = answer.end;
    return o;
  }
  if (const auto* d = std::get_if<protocol::TransferDecision>(&answer.envelope->payload)) {
    o.accepted = d->status == protocol::DecisionStatus::accepted;
  }
  if (auto code = carried_code(*answer.envelope); !code.empty()) o.codes.push_back(code);
  if (!o.accepted) {
    for (const auto& m : peer.read_to_end(&o.end)) {
      if (auto code = carried_code(m); !code.empty()) o.codes.push_back(code);
    }
    return o;
  }
  bool sending = peer.send(protocol::Payload(protocol::ManifestBegin{t.offer.manifest_digest, t.offer.file_count}));
  for (const auto& entry : t.entries) {
    sending = sending && peer.send(protocol::Payload(protocol::ManifestEntry{entry}));
  }
  sending = sending && peer.send(protocol::Payload(protocol::ManifestEnd{t.offer.manifest_digest, t.offer.file_count}));
  for (std::size_t i = 0; sending && i < t.entries.size(); ++i) {
    const auto& entry = t.entries[i];
    if (entry.type != protocol::FileEntryType::file) continue;  // an empty file still has its commit
    const std::string& content = t.contents[i];
    for (std::size_t offset = 0, n = 0; sending && offset < content.size(); offset += kChunkBytes, ++n) {
      const auto length = std::min<std::size_t>(kChunkBytes, content.size() - offset);
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()) + offset, length);
      protocol::ChunkHeader header;
      header.file_id = entry.file_id;
      header.offset = offset;
      header.length = static_cast<std::uint32_t>(length);
      const auto digest = blake3(bytes);
      header.chunk_digest.assign(digest.begin(), digest.end());
      sending = peer.send(protocol::Payload(header)) && peer.send_raw(bytes);
      if (sending && between) between(i, n);
    }
    protocol::FileCommit commit;
    commit.file_id = entry.file_id;
    commit.size = content.size();
    commit.final_digest = *entry.content_hash;
    sending = sending && peer.send(protocol::Payload(commit));
  }
  // A peer stops sending after the engine's error; the rest is read to the end.
  for (const auto& m : peer.read_to_end(&o.end)) {
    if (auto code = carried_code(m); !code.empty()) o.codes.push_back(code);
    if (const auto* r = std::get_if<protocol::FileResult>(&m.payload)) o.results.push_back(*r);
  }
  return o;
}

std::string pseudo_random(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

// Every file under `root` with its BLAKE3, by relative path, as b3sum prints it.
std::string b3sum_tree(const fs::path& root) {
  return run_command("cd " + shell_quote(root.string()) + " && find . -type f -print0 | sort -z | xargs -0 -r b3sum")
      .output;
}

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!links_.ready()) GTEST_SKIP() << links_.error();
    // A write into a connection the engine has closed must fail, not end
    // the test program.
    ::signal(SIGPIPE, SIG_IGN);
    for (const char* program : {"b3sum", "sqlite3", "find"}) {
      if (!tarnuvo::testing::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    fs::create_directories(side() / "outside");
    fs::create_directories(received());
    tarnuvo::testing::write_file(side() / "outside" / "keep.txt", "stays as it is");
  }
  void TearDown() override {
    // Whatever the test did, nothing appeared or changed outside the
    // receive folder and the engine's own support folder.
    if (engine_) {
      EXPECT_EQ(outside_listing(), listing_at_start_);
    }
    if (engine_) {
      if (HasFailure()) {
        for (const auto& line : engine_->lines()) std::cerr << "  engine: " << line << "\n";
        std::cerr << "  engine stderr: " << engine_->error_output() << "\n";
      }
      engine_->stop();
    }
  }

  // The receiving side's folders all lie in side(); the peer's sources and
  // the host's error output lie beside it.
  fs::path side() const { return root_ / "side"; }
  fs::path received() const { return side() / "Received"; }
  fs::path support() const { return side() / "receiver"; }

  void start_engine(std::string offers = {}) {
    std::string error;
    engine_ = EngineProcess::start(links_, End::b, EngineSetup{support(), received(), std::move(offers), 240, root_ / "engine.stderr"}, error);
    ASSERT_TRUE(engine_) << error;
    ASSERT_TRUE(engine_->wait_ready(kEngineWait)) << engine_->error_output();
    ASSERT_NE(engine_->port(), 0);
    listing_at_start_ = outside_listing();
  }

  std::unique_ptr<WirePeer> dial(const PeerKeys& keys, std::chrono::seconds io_limit = kPeerLimit) {
    std::string error;
    auto peer = WirePeer::connect(links_, End::a, host(), engine_->port(), keys, error, io_limit);
    EXPECT_TRUE(peer) << error;
    return peer;
  }
  static std::string host() { return VethNamespaces::addresses(End::b).ipv4; }

  // Every path on the receiving side apart from the receive folder's
  // contents and the engine's own support folder.
  std::string outside_listing() {
    return run_command("find " + shell_quote(side().string()) + " -mindepth 1 \\( -path " +
                       shell_quote((received() / "*").string()) + " -o -path " +
                       shell_quote((support() / "*").string()) + " \\) -prune -o -type f -printf 'f %p %s\\n' -o -printf '%y %p\\n' | sort")
        .output;
  }

  // The codes (`code=…`) of the engine's log lines from line `from` on,
  // waiting for the first.
  std::vector<std::string> logged_codes(std::size_t from) {
    auto collect = [&] {
      std::vector<std::string> codes;
      const auto lines = engine_->lines();
      for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string text = json_field(lines[i], "line");
        const auto at = text.find("code=");
        if (at == std::string::npos) continue;
        const auto end = text.find(' ', at);
        codes.push_back(text.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5));
      }
      return codes;
    };
    (void)poll_until([&] { return !collect().empty(); }, kEngineWait);
    return collect();
  }

  std::string stored_state(const WirePeer& peer) {
    return run_command("sqlite3 " + shell_quote((support() / "tarnuvo.sqlite3").string()) + " " +
                       shell_quote("SELECT state FROM transfers WHERE hex(session_id) = '" + peer.session_hex() + "'"))
        .output;
  }

  // A folder tree of mixed sizes from a peer that keeps to the rules: it
  // arrives intact and the engine stores the transfer as completed.
  void expect_honest_transfer(const std::string& top) {
    const std::vector<Item> items = {
        {top, "", true},
        {top + "/small.txt", "hello from an honest peer\n"},
        {top + "/empty.txt", ""},
        {top + "/nested", "", true},
        {top + "/nested/medium.bin", pseudo_random(300 * 1024, 7)},
        {top + "/nested/large.bin", pseudo_random(9 * 1024 * 1024 + 17, 11)},
    };
    const fs::path source = root_ / "source";
    fs::remove_all(source);
    for (const auto& item : items) {
      if (item.directory) fs::create_directories(source / item.path);
      else tarnuvo::testing::write_file(source / item.path, item.content);
    }
    const PeerKeys keys = PeerKeys::make();
    auto peer = dial(keys);
    ASSERT_TRUE(peer);
    const Outcome o = play(*peer, keys, transfer_of(items));
    EXPECT_TRUE(o.handshake.empty() && o.accepted && o.codes.empty()) << describe(o);
    EXPECT_EQ(b3sum_tree(received() / top), b3sum_tree(source / top));
    EXPECT_FALSE(b3sum_tree(source / top).empty());
    EXPECT_TRUE(poll_until([&] { return stored_state(*peer) == "completed\n"; }, kEngineWait))
        << "stored state: " << stored_state(*peer);
    EXPECT_TRUE(engine_->wait_for_task("completed", kEngineWait));
  }

  VethNamespaces links_;
  tarnuvo::testing::TempDir root_dir_;
  fs::path root_ = root_dir_.path();
  std::unique_ptr<EngineProcess> engine_;
  std::string listing_at_start_;
};

// Names that would leave the receive folder or disguise themselves are
// refused before anything is written: as the offer's name the message itself
// is invalid ("transport.protocol" when it does not validate), and behind a
// harmless first entry the manifest step refuses the entry.
TEST_F(HostilePeerTest, UnsafeNamesAreRefusedAndNothingLandsOutside) {
  start_engine();
  const std::string absolute = (side() / "outside" / "absolute.txt").string();
  struct Case {
    const char* what;
    std::string name;
    const char* as_offer_name;   // the code when the name is also the offer's name
    const char* as_later_entry;  // the code when it is the second entry
  };
  const std::vector<Case> cases = {
      {"parent step", "../escape.txt", "file.unsafe_path", "file.unsafe_path"},
      {"parent step inside a folder", "up/../../escape.txt", "file.unsafe_path", "file.unsafe_path"},
      {"absolute path", absolute, "file.unsafe_path", "file.unsafe_path"},
      {"drive path", "C:\\Windows\\escape.txt", "transport.protocol", "file.unsafe_path"},
      {"drive-relative path", "C:escape.txt", "file.unsafe_path", "file.unsafe_path"},
      {"share path", "\\\\server\\share\\escape.txt", "transport.protocol", "file.unsafe_path"},
      {"right-to-left override", "invoice\u202Etxt.exe", "transport.protocol", "file.unsafe_path"},
      {"left-to-right isolate", "report\u2066.pdf", "transport.protocol", "file.unsafe_path"},
  };
  const std::string before = outside_listing();
  const PeerKeys keys = PeerKeys::make();
  for (const auto& c : cases) {
    for (const bool later : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (later ? " as a later entry" : " as the offer's name"));
      const char* code = later ? c.as_later_entry : c.as_offer_name;
      std::vector<Item> items;
      if (later) items.push_back({"harmless.txt", "fine"});
      items.push_back({c.name, "x"});
      const std::size_t failures = engine_->count_logs("session_failed");
      const std::size_t from = engine_->lines().size();
      auto peer = dial(keys);
      ASSERT_TRUE(peer);
      const Outcome o = play(*peer, keys, transfer_of(items));
      // The session's end is logged after the peer saw it: wait for it
      // before the next case starts.
      ASSERT_TRUE(engine_->wait_for_logs("session_failed", failures + 1, kEngineWait));
      const auto logged = logged_codes(from);
      EXPECT_NE(std::find(logged.begin(), logged.end(), code), logged.end()) << describe(o);
      // Once the offer was taken the peer is told the same code.
      if (o.accepted) {
        EXPECT_TRUE(o.has_code(code)) << describe(o);
      }
      EXPECT_TRUE(o.results.empty()) << describe(o);
    }
  }
  EXPECT_EQ(outside_listing(), before);
  EXPECT_TRUE(fs::is_empty(received())) << run_command("find " + shell_quote(received().string())).output;
  expect_honest_transfer("after-names");
  EXPECT_EQ(outside_listing(), before);
}

// Frames beyond the size limits end the session with the transport's code;
// the engine reads no further and stays up.
TEST_F(HostilePeerTest, OversizeFramesEndTheSession) {
  start_engine();
  const PeerKeys keys = PeerKeys::make();
  {
    // A control frame announcing 2 MiB in place of the Hello.
    auto peer = dial(keys);
    ASSERT_TRUE(peer);
    const std::vector<std::uint8_t> prefix = {0x00, 0x20, 0x00, 0x00, 0x0a, 0x00};
    ASSERT_TRUE(peer->send_raw(prefix));
    std::string end;
    EXPECT_TRUE(peer->read_to_end(&end).empty());
    EXPECT_EQ(end, "closed");
  }
  ASSERT_TRUE(engine_->wait_for_log("session_failed code=transport.protocol", kEngineWait));
  {
    // The same after authentication, where the offer is expected.
    auto peer = dial(keys);
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->handshake(keys), "");
    std::vector<std::uint8_t> frame = {0x00, 0x10, 0x00, 0x01};
    frame.resize(frame.size() + 64 * 1024, 0x08);
    (void)peer->send_raw(frame);
    std::string end;
    (void)peer->read_to_end(&end);
    EXPECT_EQ(end, "closed");
  }
  EXPECT_TRUE(engine_->wait_for_logs("session_failed code=transport.protocol", 2, kEngineWait));
  {
    // A chunk header announcing more than a data frame may carry.
    auto peer = dial(keys);
    ASSERT_TRUE(peer);
    Transfer t = transfer_of({{"big.bin", pseudo_random(1024, 3)}});
    Outcome o;
    o.handshake = peer->handshake(keys);
    ASSERT_EQ(o.handshake, "");
    ASSERT_TRUE(peer->send(protocol::Payload(t.offer)));
    auto answer = peer->read();
    ASSERT_TRUE(answer.envelope);
    ASSERT_TRUE(peer->send(protocol::Payload(protocol::ManifestBegin{t.offer.manifest_digest, 1})));
    ASSERT_TRUE(peer->send(protocol::Payload(protocol::ManifestEntry{t.entries[0]})));
    ASSERT_TRUE(peer->send(protocol::Payload(protocol::ManifestEnd{t.offer.manifest_digest, 1})));
    protocol::ChunkHeader header;
    header.file_id = t.entries[0].file_id;
    header.length = 64u * 1024 * 1024;
    header.chunk_digest.assign(32, 1);
    ASSERT_TRUE(peer->send(protocol::Payload(header)));
    for (const auto& m : peer->read_to_end(&o.end)) {
      if (auto code = carried_code(m); !code.empty()) o.codes.push_back(code);
    }
    // The header itself does not validate; the engine says so and ends.
    EXPECT_TRUE(o.has_code("transport.protocol")) << describe(o);
    EXPECT_TRUE(engine_->wait_for_logs("session_failed code=transport.protocol", 3, kEngineWait));
  }
  expect_honest_transfer("after-frames");
}

// Offers that nobody answers are bounded: a peer with an offer waiting is
// refused a second one at once, and a flood of peers is held to the engine's
// 8 session permits (the rest wait unseen for one). Once the flooding peers
// leave, the engine serves again.
TEST_F(HostilePeerTest, OfferFloodIsBounded) {
  start_engine();
  ASSERT_TRUE(engine_->send_line("default ignore"));
  const Transfer t = transfer_of({{"flood.txt", "x"}});
  const PeerKeys first = PeerKeys::make();
  std::vector<std::unique_ptr<WirePeer>> waiting;
  auto offer_and_wait = [&](const PeerKeys& keys) {
    auto peer = dial(keys);
    if (!peer) return false;
    if (!peer->handshake(keys).empty() || !peer->send(protocol::Payload(t.offer))) return false;
    waiting.push_back(std::move(peer));
    return true;
  };
  ASSERT_TRUE(offer_and_wait(first));
  ASSERT_TRUE(engine_->wait_for([](const std::string& l) { return json_field(l, "answer") == "ignore"; }, kEngineWait));
  {
    SCOPED_TRACE("a second offer from a peer whose offer waits");
    auto again = dial(first);
    ASSERT_TRUE(again);
    const Outcome o = play(*again, first, t);
    EXPECT_FALSE(o.accepted);
    EXPECT_TRUE(o.has_code("lifecycle.receive_unavailable")) << describe(o);
  }
  std::vector<PeerKeys> flood;
  for (int i = 0; i < 20; ++i) flood.push_back(PeerKeys::make());
  for (const auto& keys : flood) ASSERT_TRUE(offer_and_wait(keys));
  auto shown = [this] {
    std::size_t count = 0;
    for (const auto& l : engine_->lines()) count += json_field(l, "event") == "offer";
    return count;
  };
  ASSERT_TRUE(engine_->wait_until(
      [](const std::vector<std::string>& lines) {
        std::size_t count = 0;
        for (const auto& l : lines) count += json_field(l, "event") == "offer";
        return count >= 8;
      },
      kEngineWait));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(shown(), 8u) << "offers shown at once are bounded by the session permits";
  // The flooding peers leave; their waiting offers are withdrawn, and the
  // offers that waited for a permit end as they reach one.
  waiting.clear();
  ASSERT_TRUE(engine_->send_line("default accept"));
  expect_honest_transfer("after-flood");
}

// Connections that never speak, 16 from each of four addresses (each
// source's share of the listener), hold all 64 handshake permits until the
// first byte's time limit; an honest peer from a fifth address waits for a
// permit and gets through.
TEST_F(HostilePeerTest, SilentConnectionsTimeOut) {
  start_engine();
  std::vector<std::string> sources;
  for (int host_part = 21; host_part <= 24; ++host_part) {
    const std::string source = "10.77.0." + std::to_string(host_part);
    const auto added = links_.run_in(End::a, "ip addr add " + source + "/24 dev veth-a");
    ASSERT_EQ(added.exit_code, 0) << added.output;
    sources.push_back(source);
  }
  std::vector<int> silent;
  for (const auto& source : sources) {
    for (int i = 0; i < 16; ++i) {
      const int fd = WirePeer::connect_plain(links_, End::a, host(), engine_->port(), source);
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
    }
  }
  const auto started = std::chrono::steady_clock::now();
  expect_honest_transfer("after-silence");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s) << "the honest peer did not wait for a permit";
  EXPECT_TRUE(engine_->wait_for_log("RECV accept_closed_before_tls", kEngineWait));
  EXPECT_EQ(engine_->count_logs("accept_source_limit"), 0u);
  for (const int fd : silent) ::close(fd);
}

// A peer whose Hello names another device's id, and one behind a
// TLS-terminating proxy (its proof names a certificate other than the one on
// this connection), are refused before any offer.
TEST_F(HostilePeerTest, ChangedKeysAndProxiesAreRefused) {
  start_engine();
  const PeerKeys known = PeerKeys::make();
  const PeerKeys other = PeerKeys::make();
  struct Case {
    const char* what;
    Twist twist;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"changed key", Twist{known.device.device_id(), std::nullopt}, "identity.key_changed"},
      // The proof signs the certificate the client showed the proxy; the
      // engine sees the proxy's own.
      {"terminating proxy", Twist{std::nullopt, transport::certificate_digest(known.tls)}, "identity.invalid_proof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = dial(other);
    ASSERT_TRUE(peer);
    EXPECT_NE(peer->handshake(other, c.twist), "");
    EXPECT_TRUE(engine_->wait_for_log(std::string("session_failed code=") + c.code, kEngineWait));
  }
  EXPECT_EQ(engine_->count_logs("offer_received"), 0u);
  expect_honest_transfer("after-keys");
}

// The destination folder of a running transfer is swapped for a link to a
// folder outside the receive folder between two chunks: the engine refuses
// to finish the file there ("file.unsafe_path") and writes nothing through
// the link.
TEST_F(HostilePeerTest, FolderSwappedForLinkDuringTransfer) {
  start_engine();
  const std::string before = outside_listing();
  const PeerKeys keys = PeerKeys::make();
  auto peer = dial(keys);
  ASSERT_TRUE(peer);
  const std::vector<Item> items = {
      {"swap", "", true},
      {"swap/inner", "", true},
      {"swap/inner/first.bin", pseudo_random(3 * kChunkBytes, 5)},
      {"swap/inner/second.bin", pseudo_random(1024, 6)},
  };
  bool tried = false;
  std::string swapped;  // what the swap saw go wrong; "" once it happened
  const Outcome o = play(*peer, keys, transfer_of(items), [&](std::size_t, std::size_t chunk) {
    if (tried || chunk != 0) return;
    tried = true;
    // The engine has the folder and has begun the first file in it (its
    // part file is there) once it took the first chunk: swap the folder then.
    const fs::path folder = received() / "swap" / "inner";
    const bool writing = poll_until(
        [&] {
          std::error_code ec;
          return fs::is_directory(fs::symlink_status(folder, ec)) && !fs::is_empty(folder, ec) && !ec;
        },
        kEngineWait);
    if (!writing) {
      swapped = "the engine never began the first file: " +
                run_command("find " + shell_quote(received().string())).output;
      return;
    }
    std::error_code ec;
    fs::rename(folder, received() / "swap" / "moved-away", ec);
    if (!ec) fs::create_directory_symlink(side() / "outside", folder, ec);
    swapped = ec ? "swap: " + ec.message() : "";
  });
  ASSERT_TRUE(tried) << describe(o);
  ASSERT_EQ(swapped, "") << describe(o);
  EXPECT_TRUE(o.has_code("file.unsafe_path")) << describe(o);
  EXPECT_TRUE(engine_->wait_for_log("session_failed code=file.unsafe_path", kEngineWait));
  EXPECT_EQ(outside_listing(), before) << describe(o);
  fs::remove(received() / "swap" / "inner");
  expect_honest_transfer("after-swap");
}

// Two engine processes, one in each namespace: a second process on the same
// support folder is refused while the first runs, and one with its own
// folders serves peers from the other end as the first does.
TEST_F(HostilePeerTest, EngineProcessesInBothEnds) {
  start_engine();
  std::string error;
  auto same_folder = EngineProcess::start(
      links_, End::a, EngineSetup{support(), root_ / "other-received", "", 60, root_ / "same.stderr"}, error);
  ASSERT_TRUE(same_folder) << error;
  auto refused = same_folder->wait_for(
      [](const std::string& l) { return json_field(l, "event") == "start_failed"; }, kEngineWait);
  ASSERT_TRUE(refused) << same_folder->error_output();
  EXPECT_EQ(json_field(*refused, "code"), "dashboard.support_directory_in_use");
  same_folder->stop();

  auto second = EngineProcess::start(
      links_, End::a,
      EngineSetup{root_ / "second-support", root_ / "second-received", "", 120, root_ / "second.stderr"}, error);
  ASSERT_TRUE(second) << error;
  ASSERT_TRUE(second->wait_ready(kEngineWait)) << second->error_output();
  EXPECT_NE(second->device_id(), engine_->device_id());
  const PeerKeys keys = PeerKeys::make();
  std::string dial_error;
  auto peer = WirePeer::connect(links_, End::b, VethNamespaces::addresses(End::a).ipv4, second->port(), keys,
                                dial_error, kPeerLimit);
  ASSERT_TRUE(peer) << dial_error;
  const Outcome o = play(*peer, keys, transfer_of({{"to-a.txt", "across the link\n"}}));
  EXPECT_TRUE(o.accepted && o.codes.empty()) << describe(o);
  EXPECT_EQ(tarnuvo::testing::read_file(root_ / "second-received" / "to-a.txt"), "across the link\n");
  EXPECT_TRUE(second->wait_for_task("completed", kEngineWait));
  second->stop();
  expect_honest_transfer("to-b");
}

// A real TLS-terminating proxy between two engines: socat in end a ends the
// sending engine's TLS with a certificate of its own and opens its own TLS
// to the receiving engine. Each engine finds the proxy's certificate where
// the other's proof names its own, so the connection is refused before any
// offer, nothing is written, and the same sender then reaches the engine
// directly.
TEST_F(HostilePeerTest, TlsTerminatingProxyBetweenEnginesIsRefused) {
  for (const char* program : {"socat", "openssl", "ss", "timeout"}) {
    if (!tarnuvo::testing::have_program(program)) GTEST_SKIP() << program << " is not installed";
  }
  start_engine();
  const fs::path proxy = root_ / "proxy";
  fs::create_directories(proxy);
  const std::string key = (proxy / "proxy.key").string();
  const std::string cert = (proxy / "proxy.crt").string();
  const auto made = run_command("openssl req -x509 -newkey ed25519 -nodes -days 2 -subj /CN=proxy -keyout " +
                                shell_quote(key) + " -out " + shell_quote(cert) + " 2>&1");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  // The proxy lives at most as long as the test may; its log tells whether
  // it carried connections.
  constexpr int kProxyPort = 47100;
  const std::string tls_options = ",cert=" + cert + ",key=" + key + ",verify=0";
  const auto started = links_.run_in(
      End::a, "timeout 300 socat -d -d OPENSSL-LISTEN:" + std::to_string(kProxyPort) +
                  ",bind=127.0.0.1,reuseaddr,fork" + tls_options + " OPENSSL:" + host() + ":" +
                  std::to_string(engine_->port()) + tls_options + " >" + shell_quote((proxy / "socat.log").string()) +
                  " 2>&1 </dev/null & echo $!");
  ASSERT_EQ(started.exit_code, 0) << started.output;
  const pid_t proxy_pid = static_cast<pid_t>(std::stol(started.output));
  struct Ender {
    pid_t pid;
    ~Ender() { ::kill(pid, SIGTERM); }
  } ender{proxy_pid};
  ASSERT_TRUE(poll_until(
      [&] { return !links_.run_in(End::a, "ss -Hltn 'sport = :" + std::to_string(kProxyPort) + "'").output.empty(); },
      kEngineWait))
      << tarnuvo::testing::read_file(proxy / "socat.log");

  std::string error;
  auto sender = EngineProcess::start(
      links_, End::a, EngineSetup{root_ / "sender", root_ / "sender-received", "", 240, root_ / "sender.stderr"}, error);
  ASSERT_TRUE(sender) << error;
  ASSERT_TRUE(sender->wait_ready(kEngineWait)) << sender->error_output();
  const fs::path outbox = root_ / "outbox";
  fs::create_directories(outbox);
  const std::string content = pseudo_random(1024 * 1024 + 5, 21);
  tarnuvo::testing::write_file(outbox / "through.bin", content);
  auto send = [&](const std::string& id, const std::string& address) {
    EXPECT_TRUE(sender->send_line("send\t" + id + "\tfiles\t" + engine_->device_id() + "\t" + address + "\t" +
                                  (outbox / "through.bin").string()));
    const auto ended = sender->wait_for(
        [&](const std::string& l) {
          if (json_field(l, "event") == "send_refused") return true;
          if (json_field(l, "event") != "task" || json_field(l, "transfer_id") != id) return false;
          const std::string status = json_field(l, "status");
          return status == "completed" || status == "failed" || status == "cancelled";
        },
        2 * kEngineWait);
    return ended.value_or("no end");
  };

  const std::string through = send("via-proxy", "127.0.0.1:" + std::to_string(kProxyPort));
  EXPECT_EQ(json_field(through, "status"), "failed") << through;
  EXPECT_EQ(json_field(through, "code"), "identity.invalid_proof") << through;
  // The proxy did reach the engine, which saw its certificate.
  EXPECT_TRUE(engine_->wait_for_log("session_failed code=identity.invalid_proof", kEngineWait))
      << tarnuvo::testing::read_file(proxy / "socat.log");
  EXPECT_EQ(engine_->count_logs("offer_received"), 0u);
  EXPECT_TRUE(fs::is_empty(received())) << run_command("find " + shell_quote(received().string())).output;

  const std::string direct = send("direct", host() + ":" + std::to_string(engine_->port()));
  EXPECT_EQ(json_field(direct, "status"), "completed") << direct;
  EXPECT_EQ(tarnuvo::testing::read_file(received() / "through.bin"), content);
  if (HasFailure()) {
    for (const auto& line : sender->lines()) std::cerr << "  sender: " << line << "\n";
    std::cerr << "  proxy: " << tarnuvo::testing::read_file(proxy / "socat.log") << "\n";
  }
  sender->stop();
  expect_honest_transfer("after-proxy");
}

}  // namespace
}  // namespace tarnuvo::e2e
