/*
 * Plays both ends of one reception inside a single test process. script_of turns a list of paths
 * and contents into an offer, a manifest and the file bytes; start spawns run_sender with it,
 * which dials and hands the open connection to continue_sender, and what came back gathers in a
 * SenderRun. Meanwhile the test thread acts as the user: it polls the dashboard snapshot for
 * offers and conflict questions and answers them through the senders the session left in the
 * engine context. A script that needs an answer has to get it before finish is called, since
 * finish blocks the test thread.
 */
#pragma once
// An incoming session end to end: the engine's listener with the receiving
// session installed on one side, and on the other a sender written for these
// tests from the wire rules alone. It dials, authenticates, offers, and then
// sends the manifest, the payload or a cancel notice as its script says,
// recording every answer.
#include <asio/this_coro.hpp>

#include <map>
#include <string>
#include <vector>

#include "../../connections/tests/listener_support.hpp"
#include "receive_fixture.hpp"
#include "scripted_sender.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/protocol/manifest_digest.hpp"
#include "tarnuvo/receive/session.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::receive::testing {

using namespace std::chrono_literals;
using connections::testing::count_lines;
using connections::testing::eventually;
using connections::testing::ListeningEngine;
using connections::testing::TestEngine;

// For a directory only the path counts; its content is ignored and adds nothing to the total size.
struct ScriptEntry {
  std::string path;
  std::string content;
  bool directory = false;
};

// What the sender does once its offer is accepted.
enum class After : std::uint8_t {
  payload,        // manifest, then every file the plan leaves, then read to the end
  manifest_only,  // manifest, then read to the end
  cancel,         // manifest, plan, then the cancel notice
  stream,         // manifest, then data without end
  stall,          // manifest, then silence with the connection open
  half_open,      // manifest, plan, the first chunk, then silence with the connection open
  chunk_cancel,   // manifest, plan, the first chunk, then the cancel notice
};

struct Script {
  std::vector<protocol::FileEntry> entries;
  // Holds files only, keyed by the same id as their manifest entry; directories have no key here.
  std::map<FileId, std::string> contents;
  protocol::TransferOffer offer;
  After after = After::payload;
  // A chunk whose data frame loses one bit on the way, after its digest
  // was taken: the file and the chunk's offset.
  std::optional<std::pair<FileId, std::uint64_t>> corrupted;
};

// Ids are file_id(1), file_id(2) and so on in list order, directories included, so a test can name
// the first entry as file_id(1). The list must not be empty, because the offer takes its primary
// name from the first entry. A test may change the offer's total size afterwards: the manifest
// digest is computed from the entries alone and still matches them.
inline Script script_of(const std::vector<ScriptEntry>& list, After after = After::payload) {
  Script s;
  s.after = after;
  std::uint8_t n = 1;
  for (const auto& item : list) {
    protocol::FileEntry e;
    const FileId id = file_id(n++);
    e.file_id.assign(id.begin(), id.end());
    e.relative_path = item.path;
    e.type = item.directory ? protocol::FileEntryType::directory : protocol::FileEntryType::file;
    e.size = item.directory ? 0 : item.content.size();
    if (!item.directory) {
      const auto hash = blake3(std::string_view(item.content));
      e.content_hash = protocol::Bytes(hash.begin(), hash.end());
      s.contents[id] = item.content;
      s.offer.total_size += item.content.size();
    }
    s.entries.push_back(std::move(e));
  }
  const auto digest = protocol::compute_manifest_digest(s.entries);
  s.offer.manifest_digest.assign(digest->begin(), digest->end());
  // Directories count here too, as ManifestBegin and ManifestEnd announce the number of entries
  // sent.
  s.offer.file_count = s.entries.size();
  const std::string& first = list.front().path;
  // For "dir/b.txt" rfind gives 3 and the name is "b.txt". Without a slash rfind gives npos, and
  // npos + 1 wraps to 0, so the whole path is kept.
  s.offer.primary_file_name = first.substr(first.rfind('/') + 1);
  return s;
}

// An empty optional means that message never arrived, which tests use to tell silence from a
// refusal. end_code stays empty on the paths that stop without a failed read.
struct SenderRun {
  std::optional<protocol::TransferDecision> decision;
  std::optional<protocol::ReceivePlan> plan;
  std::vector<protocol::FileResult> results;
  std::vector<protocol::ErrorDetail> errors;
  std::uint64_t streamed = 0;  // data bytes written in the stream mode
  std::string failure;         // the step that failed, when one did
  std::string end_code;        // how the last read ended
};

// As any sender does after the receiver's error: it stops sending and
// closes its side, which ends the receiver's drain.
inline asio::awaitable<void> stop_after_error(transport::TlsConnection& connection, SenderRun& run,
                                              protocol::ErrorDetail error) {
  // Recorded before the close, so the error is kept however the close turns out; its result is
  // ignored.
  run.errors.push_back(std::move(error));
  auto closing = transport::close(connection);
  (void)co_await std::move(closing);
}

// Ends only when a read fails, be it by a close, an error or the time limit, which starts anew for
// each read. After an ErrorDetail it closes this side and keeps reading, so end_code tells how the
// connection ended after that. Acknowledgements are read and dropped.
inline asio::awaitable<void> read_to_end(transport::TlsConnection& connection, SenderRun& run) {
  for (;;) {
    auto read = co_await transport::read_control(connection, Duration{60, 0});
    if (!read) {
      run.end_code = std::string(read.error().code());
      co_return;
    }
    if (auto* r = std::get_if<protocol::FileResult>(&read->payload)) run.results.push_back(*r);
    if (auto* p = std::get_if<protocol::ReceivePlan>(&read->payload)) run.plan = *p;
    if (auto* e = std::get_if<protocol::ErrorDetail>(&read->payload)) {
      auto stopping = stop_after_error(connection, run, *e);
      co_await std::move(stopping);
    }
  }
}

inline asio::awaitable<bool> write(transport::TlsConnection& connection, connections::MessageSequence& sequence,
                                   protocol::Payload payload) {
  // Taken before the payload is moved: as arguments of one call the two could be evaluated in
  // either order, and the type might be read from a moved-from payload.
  const auto type = protocol::payload_type(payload);
  auto envelope = connections::build_envelope(sequence, std::move(payload), type);
  auto wrote = co_await transport::write_control(connection, envelope);
  co_return wrote.has_value();
}

// The cancel notice of a sender whose user cancelled, then what the
// receiver answers until it closes.
inline asio::awaitable<void> send_cancel_notice(transport::TlsConnection& connection,
                                                connections::MessageSequence& sequence, SenderRun& run) {
  protocol::ErrorDetail notice;
  // The code is a general one, so it is the message key that marks this as a cancellation.
  notice.code = protocol::ErrorCode::other_error;
  notice.message_key = "transfer.cancelled";
  auto writing = write(connection, sequence, protocol::Payload(notice));
  if (!co_await std::move(writing)) co_return;
  auto reading = read_to_end(connection, run);
  co_await std::move(reading);
}

// The sender's part after its offer went out on an authenticated
// connection, however that connection was reached.
inline asio::awaitable<SenderRun> continue_sender(transport::TlsConnection& connection,
                                                  connections::MessageSequence& sequence, Script script) {
  SenderRun run;
  // The receiver answers only once its user has decided, hence a far longer limit than for the
  // later reads.
  auto answer = co_await transport::read_control(connection, Duration{600, 0});
  if (!answer) {
    run.end_code = std::string(answer.error().code());
    co_return run;
  }
  if (auto* d = std::get_if<protocol::TransferDecision>(&answer->payload)) run.decision = *d;
  // A refusal, or a message that is no decision at all, ends the sending here; reading on records
  // what follows and how the session closes.
  if (!run.decision || run.decision->status != protocol::DecisionStatus::accepted) {
    co_await read_to_end(connection, run);
    co_return run;
  }
  // Begin and end both repeat the offer's digest and count, so a test that alters these in the
  // offer alters them here as well.
  protocol::ManifestBegin begin{script.offer.manifest_digest, script.offer.file_count};
  auto pending1 = write(connection, sequence, protocol::Payload(begin));
    if (!co_await std::move(pending1)) co_return run;
  for (const auto& entry : script.entries) {
    auto pending2 = write(connection, sequence, protocol::Payload(protocol::ManifestEntry{entry}));
    if (!co_await std::move(pending2)) co_return run;
  }
  protocol::ManifestEnd end{script.offer.manifest_digest, script.offer.file_count};
  auto pending3 = write(connection, sequence, protocol::Payload(end));
    if (!co_await std::move(pending3)) co_return run;

  if (script.after == After::manifest_only) {
    co_await read_to_end(connection, run);
    co_return run;
  }
  // Both modes wait for the receiver's answer to the manifest first and, unlike read_to_end, do
  // not close after an error. The connection stays open, so the receiver has something to drain:
  // data in one mode, silence in the other.
  if (script.after == After::stream || script.after == After::stall) {
    auto error = co_await transport::read_control(connection, Duration{60, 0});
    if (error) {
      if (auto* e = std::get_if<protocol::ErrorDetail>(&error->payload)) run.errors.push_back(*e);
    }
    if (script.after == After::stall) {
      co_await read_to_end(connection, run);
      co_return run;
    }
    const std::vector<std::uint8_t> block(1024 * 1024, 0x42);
    NoSendProgress sink;
    // At most 200 MiB, so a receiver that never stopped reading would still let the loop end, with
    // a count far above its limit. Only blocks whose write succeeded are counted. No chunk header
    // goes before them.
    for (int i = 0; i < 200; ++i) {
      auto wrote = co_await transport::write_data(connection, std::span<const std::uint8_t>(block), sink, FileId{});
      if (!wrote) break;
      run.streamed += block.size();
    }
    co_return run;
  }
  // Planning may have to wait for the user's answers to name conflicts, so this read gets the long
  // limit too.
  auto plan = co_await transport::read_control(connection, Duration{600, 0});
  if (!plan) {
    run.end_code = std::string(plan.error().code());
    co_return run;
  }
  if (auto* p = std::get_if<protocol::ReceivePlan>(&plan->payload)) run.plan = *p;
  // An error in place of the plan means planning failed; no chunk is sent after it.
  if (auto* e = std::get_if<protocol::ErrorDetail>(&plan->payload)) {
    auto stopping = stop_after_error(connection, run, *e);
    co_await std::move(stopping);
    co_await read_to_end(connection, run);
    co_return run;
  }
  if (script.after == After::cancel) {
    auto cancelling = send_cancel_notice(connection, sequence, run);
    co_await std::move(cancelling);
    co_return run;
  }
  NoSendProgress sink;
  for (std::size_t i = 0; i < script.entries.size(); ++i) {
    // Only the first entry is tried in this mode, so it should be a file with content that the
    // plan keeps; otherwise no chunk goes out.
    if (script.after == After::half_open && i > 0) break;
    const auto& entry = script.entries[i];
    // Directories and empty files get neither a chunk nor a commit; their manifest entry is all
    // that is sent.
    if (entry.type != protocol::FileEntryType::file || entry.size == 0) continue;
    // One bit per manifest entry, lowest bit first, directories included in the numbering. With
    // three entries and the second skipped the byte is 0x02: for i = 1, 0x02 >> 1 is 1 and the
    // file is left out. Entry 9 would be bit 1 of byte 1.
    if (run.plan && (run.plan->skipped_entries[i / 8] >> (i % 8)) & 1) continue;
    FileId id{};
    std::copy_n(entry.file_id.begin(), 16, id.begin());
    const std::string& content = script.contents[id];
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    // A file of 4 MiB + 3000 bytes goes out as two chunks: offset 0 with 4194304 bytes, then
    // offset 4194304 with 3000.
    for (std::uint64_t offset = 0; offset < bytes.size(); offset += kChunk) {
      const auto piece = bytes.subspan(offset, std::min<std::uint64_t>(kChunk, bytes.size() - offset));
      protocol::ChunkHeader header;
      header.file_id = entry.file_id;
      header.offset = offset;
      header.length = static_cast<std::uint32_t>(piece.size());
      const auto digest = blake3(piece);
      header.chunk_digest.assign(digest.begin(), digest.end());
      auto pending5 = write(connection, sequence, protocol::Payload(header));
      if (!co_await std::move(pending5)) co_return run;
      // A copy, so that a flipped bit stays out of the content from which the whole file's digest
      // is taken later.
      std::vector<std::uint8_t> frame(piece.begin(), piece.end());
      // The offset is compared with the start of a chunk, so it has to be a multiple of kChunk to
      // have an effect.
      if (script.corrupted && script.corrupted->first == id && script.corrupted->second == offset) {
        // Flips one bit of the middle byte, index 1500 in a frame of 3000. The header with the
        // true digest has already gone out.
        frame[frame.size() / 2] ^= 0x10;
      }
      const std::span<const std::uint8_t> sent(frame);
      auto sending = transport::write_data(connection, sent, sink, id);
      // A failed write ends the run without another read, so an error the receiver sent before
      // closing may be missing from run.errors.
      if (!co_await std::move(sending)) co_return run;
      if (script.after == After::chunk_cancel) {
        auto cancelling = send_cancel_notice(connection, sequence, run);
        co_await std::move(cancelling);
        co_return run;
      }
      if (script.after == After::half_open) break;
    }
    // The break above leaves only the chunk loop; this one leaves the file loop before the commit,
    // so the receiver is left with an unfinished file.
    if (script.after == After::half_open) break;
    const auto whole = blake3(bytes);
    protocol::FileCommit commit;
    commit.file_id = entry.file_id;
    commit.size = content.size();
    commit.final_digest.assign(whole.begin(), whole.end());
    auto pending6 = write(connection, sequence, protocol::Payload(commit));
    if (!co_await std::move(pending6)) co_return run;
  }
  // Nothing is read while chunks are being sent; the file results are collected here, after the
  // last commit.
  co_await read_to_end(connection, run);
  co_return run;
}

// The client is held by value, so the engine lives as long as the coroutine, even if the test lets
// go of it.
inline asio::awaitable<SenderRun> run_sender(std::shared_ptr<TestEngine> client, std::uint16_t port, Script script) {
  protocol::Payload offer(script.offer);
  auto dialing = connections::testing::dial_and_greet(client, "127.0.0.1", port, std::move(offer));
  auto dialed = co_await std::move(dialing);
  if (!dialed.connection || !dialed.failure.empty()) {
    SenderRun run;
    run.failure = "dial " + dialed.failure;
    co_return run;
  }
  // The sequence continues from the greeting, so message numbers go on in the same session. Both
  // references point into dialed, which stays in this frame until the awaited sender is done.
  auto continuing = continue_sender(*dialed.connection, dialed.outcome->session.sequence, std::move(script));
  co_return co_await std::move(continuing);
}

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    connections::testing::shared_test_clock()->advance(std::chrono::minutes(2));
    server_ = std::make_unique<ListeningEngine>(dir_ / "receiver");
    install_receive_services(server_->listener_services());
    server_->context->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(server_->rt));
    received_ = dir_ / "Received";
    fs::create_directories(received_);
    write_file(server_->engine.dir / "receive-directory", received_.string());
    client_ = std::make_shared<TestEngine>(TestEngine::open(dir_ / "sender"));
    {
      // This state is shared by the whole process. An offer, question or log line left by an
      // earlier test could otherwise satisfy a wait of this one. The inner block releases the lock
      // before the test starts.
      auto locked = state::lock_engine_state();
      locked->incoming_offers.clear();
      locked->conflict_requests.clear();
      locked->diagnostic_lines.clear();
    }
  }
  // Stops the listener while the client and the directory still exist; by member order alone the
  // client would be destroyed first.
  void TearDown() override { server_.reset(); }

  async::Task<SenderRun> start(Script script) {
    return server_->rt.spawn(run_sender(client_, server_->port(), std::move(script)), "sender");
  }
  // Moves the result out, so it is called once per task. On a timeout it records a failure and
  // returns an empty run, whose missing decision stops tests that assert on it.
  static SenderRun finish(async::Task<SenderRun>& task) {
    auto done = task.wait(60s);
    if (!done) {
      ADD_FAILURE() << "sender: " << done.error().describe();
      return {};
    }
    return std::move(*done);
  }

  std::string client_id() const { return to_hex(client_->identity.device_id()); }

  // The offer of this test's peer once it is shown, by id.
  std::optional<std::string> shown_offer() {
    // Matches on the peer's device id, so offers from other engines are passed over. Empty when
    // nothing was shown in time.
    std::optional<std::string> id;
    eventually([&] {
      for (const auto& offer : state::dashboard_snapshot().incoming_offers) {
        if (offer.peer_device_id == client_id()) id = offer.offer_id;
      }
      return id.has_value();
    });
    return id;
  }

  // What the engine command does with the user's answer to an offer.
  bool decide_offer(const std::string& offer_id, state::OfferDecision decision) {
    // The offer leaves the dashboard and its task is published before the waiting session is
    // woken, so the session does not run ahead of the state it works on.
    for (const auto& offer : state::dashboard_snapshot().incoming_offers) {
      if (offer.offer_id != offer_id) continue;
      state::remove_incoming_offer(offer_id);
      if (decision.accepted) state::publish_task_from_offer(offer, decision.policy);
    }
    // Extracting the waiter makes an answer possible only once: a second answer, or one to an
    // offer already withdrawn, finds no node and returns false.
    auto waiter = server_->context->pending_offer_decisions.with([&](auto& pending) {
      auto node = pending.extract(offer_id);
      return node.empty() ? nullptr : node.mapped();
    });
    if (!waiter) return false;
    if (decision.accepted) {
      // Set before the answer is sent, so the transfer already counts as running when the session
      // resumes.
      server_->context->transfer_controls.with(
          [&](auto& controls) { controls[offer_id] = state::TransferControlState::running; });
    }
    return waiter->sender.send(std::move(decision)).has_value();
  }
  bool accept(const std::string& offer_id, state::DashboardConflictPolicy policy = state::DashboardConflictPolicy::ask) {
    return decide_offer(offer_id, state::OfferDecision{std::nullopt, policy, true});
  }

  // The next conflict question shown, answered as the user would.
  std::optional<state::ConflictRequest> answer_conflict(state::DashboardConflictDecision decision) {
    std::optional<state::ConflictRequest> shown;
    eventually([&] {
      auto requests = state::dashboard_snapshot().conflict_requests;
      if (!requests.empty()) shown = requests.front();
      return shown.has_value();
    });
    if (!shown) return shown;
    // Removed before the answer goes out, so that a following call waits for the next question and
    // does not pick up this one again.
    state::remove_conflict_request(shown->request_id);
    auto waiter = server_->context->pending_conflict_decisions.with([&](auto& pending) {
      auto node = pending.extract(shown->request_id);
      return node.empty() ? nullptr : node.mapped();
    });
    // An answer that could not be delivered gives the same empty result as a question that never
    // appeared.
    if (!waiter || !waiter->sender.send(decision)) return std::nullopt;
    return shown;
  }

  // A question (an offer, a name conflict) is shown before its time limit
  // starts: true once a wait ending `left` from now is in place, so that
  // moving the clock reaches it.
  bool limit_runs(std::chrono::nanoseconds left) {
    // Counted from the clock as it stands now, so call this before advancing it; otherwise the
    // computed end lies later than the one the session waits for.
    const auto at = server_->timers->clock().steady_now() + left;
    return eventually([&] { return server_->timers->waiting_until(at) > 0; });
  }
  bool question_waits(std::chrono::nanoseconds left) {
    // The question must be visible first; only then is the clock read for the end of its limit.
    return eventually([] { return !state::dashboard_snapshot().conflict_requests.empty(); }) && limit_runs(left);
  }

  // Runs the command line tool on the engine's database file. Rows come back with columns split by
  // "|" and a newline after each, as in "completed|1\n". The exit code is not looked at, so a
  // failed query shows up as unexpected output.
  std::string sqlite3(const std::string& sql) {
    auto r = tarnuvo::testing::run_command("sqlite3 " +
                                           tarnuvo::testing::shell_quote((server_->engine.dir / storage::kDatabaseFileName).string()) +
                                           " " + tarnuvo::testing::shell_quote(sql));
    return r.output;
  }

  // Declared first and therefore destroyed last, after the engines whose files lie in it.
  TempDir dir_;
  fs::path received_;
  std::unique_ptr<ListeningEngine> server_;
  std::shared_ptr<TestEngine> client_;
};

}  // namespace tarnuvo::receive::testing
