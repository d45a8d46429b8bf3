// The receiving side of a resume: the verified length of a stored file, and
// the answers to a ResumeQuery for transfers this engine cannot continue.
#include "session_fixture.hpp"

#include "tarnuvo/common/random.hpp"
#include "tarnuvo/receive/resume.hpp"

namespace tarnuvo::receive::testing {
namespace {

TEST(ResumeCheckpoint, VerifiedLengthComesFromOneRangeFromTheStart) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::uint64_t size;
    std::vector<storage::VerifiedRangeRecord> ranges;
    std::variant<std::uint64_t, const char*> expected;
  };
  const Case cases[] = {
      {"no range", 20 * MiB, {}, std::uint64_t{0}},
      {"on a 4 MiB boundary", 20 * MiB, {{0, 8 * MiB, 2}}, 8 * MiB},
      {"at the size", 5'000'000, {{0, 5'000'000, 2}}, std::uint64_t{5'000'000}},
      {"between boundaries", 20 * MiB, {{0, 5'000'000, 2}}, "resume.invalid_checkpoint_boundary"},
      {"two ranges", 20 * MiB, {{0, 4 * MiB, 1}, {8 * MiB, 12 * MiB, 3}}, "resume.non_contiguous_map"},
      {"not from the start", 20 * MiB, {{1, 4 * MiB, 1}}, "resume.non_contiguous_map"},
      {"past the size", 4 * MiB, {{0, 8 * MiB, 2}}, "resume.non_contiguous_map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check_resume_checkpoint(c.size, c.ranges);
    if (const auto* length = std::get_if<std::uint64_t>(&c.expected)) {
      ASSERT_TRUE(got) << got.error().code();
      EXPECT_EQ(*got, *length);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), std::get<const char*>(c.expected));
    }
  }
}

// What came back for a ResumeQuery: the first answer, or how reading ended.
struct ResumeAnswer {
  std::optional<protocol::Payload> answer;
  std::string end_code;  // of the read after the answer (or instead of it)
  std::string failure;
};

asio::awaitable<ResumeAnswer> ask_resume(std::shared_ptr<TestEngine> client, std::uint16_t port,
                                         connections::SessionId session_id, protocol::ResumeQuery query) {
  ResumeAnswer out;
  auto dial = connections::testing::tls_from("127.0.0.1", port, client->connector());
  auto connection = co_await std::move(dial);
  if (!connection) {
    out.failure = std::string(connection.error().code());
    co_return out;
  }
  auto handshake = connections::client_handshake(client->context(), *connection, connections::ExpectedPeer::none(),
                                                 session_id, false);
  auto outcome = co_await std::move(handshake);
  if (!outcome) {
    out.failure = std::string(outcome.error().code());
    co_return out;
  }
  auto envelope = connections::build_envelope(outcome->session.sequence, protocol::Payload(std::move(query)),
                                              static_cast<std::uint32_t>(protocol::MessageType::resume_query));
  auto sent = co_await transport::write_control(*connection, envelope);
  if (!sent) {
    out.failure = std::string(sent.error().code());
    co_return out;
  }
  auto first = co_await transport::read_control(*connection, Duration{60, 0});
  if (!first) {
    out.end_code = std::string(first.error().code());
    co_return out;
  }
  out.answer = std::move(first->payload);
  auto next = co_await transport::read_control(*connection, Duration{60, 0});
  out.end_code = next ? "more" : std::string(next.error().code());
  co_return out;
}

class IncomingResume : public SessionFixture {
 protected:
  // The query for `script`'s transfer under `session_id`, from this sender
  // to the receiving engine.
  protocol::ResumeQuery query_for(const Script& script, const connections::SessionId& session_id) const {
    protocol::ResumeQuery query;
    query.transfer_session_id.assign(session_id.begin(), session_id.end());
    query.manifest_digest = script.offer.manifest_digest;
    const Bytes32& sender = client_->identity.device_id();
    const Bytes32& receiver = server_->engine.identity.device_id();
    query.sender_device_id.assign(sender.begin(), sender.end());
    query.receiver_device_id.assign(receiver.begin(), receiver.end());
    for (const auto& entry : script.entries) {
      if (entry.type != protocol::FileEntryType::file) continue;
      query.files.push_back(protocol::ResumeFile{entry.file_id, entry.size, entry.modified_time_ms, entry.content_hash});
    }
    return query;
  }

  ResumeAnswer ask(const connections::SessionId& session_id, protocol::ResumeQuery query) {
    auto task = server_->rt.spawn(ask_resume(client_, server_->port(), session_id, std::move(query)), "resume");
    auto done = task.wait(60s);
    if (!done) {
      ADD_FAILURE() << done.error().describe();
      return {};
    }
    return std::move(*done);
  }

  // The session id of the one stored transfer.
  connections::SessionId stored_session_id() {
    const std::string text = sqlite3("SELECT lower(hex(session_id)) FROM transfers");
    connections::SessionId id{};
    const auto bytes = from_hex(text.substr(0, 32));
    if (bytes && bytes->size() == 16) std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
  }

  // A transfer run to its stored end, `after` deciding how.
  Script received(After after, const char* stored) {
    Script script = script_of({{"r.txt", "resumable"}}, after);
    auto sender = start(script);
    const auto offer_id = shown_offer();
    EXPECT_TRUE(offer_id);
    if (offer_id) {
      EXPECT_TRUE(accept(*offer_id));
    }
    (void)finish(sender);
    EXPECT_TRUE(eventually([&] { return sqlite3("SELECT state FROM transfers").starts_with(stored); }))
        << sqlite3("SELECT state, error_code FROM transfers");
    return script;
  }

  static std::string error_key(const ResumeAnswer& answer) {
    if (!answer.answer) return "no answer: " + answer.failure + answer.end_code;
    const auto* detail = std::get_if<protocol::ErrorDetail>(&*answer.answer);
    return detail ? detail->message_key : "another message";
  }
};

TEST_F(IncomingResume, UnknownSessionIsAnsweredWithItsCode) {
  const Script script = script_of({{"r.txt", "resumable"}});
  const auto session_id = secure_random_array<16>();
  const ResumeAnswer answer = ask(session_id, query_for(script, session_id));
  EXPECT_EQ(error_key(answer), "resume.session_unknown");
  const auto* detail = answer.answer ? std::get_if<protocol::ErrorDetail>(&*answer.answer) : nullptr;
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->code, protocol::ErrorCode::session_error);
  EXPECT_FALSE(detail->retryable);
}

TEST_F(IncomingResume, CompletedTransferIsAnsweredAndClosed) {
  const Script script = received(After::payload, "completed");
  const auto session_id = stored_session_id();
  const ResumeAnswer answer = ask(session_id, query_for(script, session_id));
  EXPECT_EQ(error_key(answer), "resume.already_completed");
  EXPECT_NE(answer.end_code, "more");
  EXPECT_EQ(sqlite3("SELECT state FROM transfers"), "completed\n");
}

// A transfer that ended here (the sender's cancel notice fails it) is not
// taken up again, and a query naming another receiver gets no answer.
TEST_F(IncomingResume, EndedTransferAndForeignQueryAreRefused) {
  const Script script = received(After::cancel, "failed");
  const auto session_id = stored_session_id();
  const ResumeAnswer refused = ask(session_id, query_for(script, session_id));
  EXPECT_EQ(error_key(refused), "recovery.previously_failed");

  protocol::ResumeQuery foreign = query_for(script, session_id);
  foreign.receiver_device_id[0] ^= 1;
  const ResumeAnswer silent = ask(session_id, std::move(foreign));
  EXPECT_FALSE(silent.answer.has_value());
  EXPECT_TRUE(silent.failure.empty()) << silent.failure;
  EXPECT_EQ(sqlite3("SELECT state, error_code FROM transfers"), "failed|transfer.peer_cancelled\n");
}

// A resume that goes on to the end: the map, then every byte past each
// file's verified length and its commit, then the answers until the close.
struct ResumeRun {
  std::optional<protocol::ResumeMap> map;
  std::string refusal;  // the first answer's message key when it was no map
  std::vector<protocol::FileResult> results;
  std::string failure;
};

asio::awaitable<ResumeRun> resume_to_end(std::shared_ptr<TestEngine> client, std::uint16_t port,
                                         connections::SessionId session_id, protocol::ResumeQuery query,
                                         std::map<FileId, std::string> contents) {
  ResumeRun out;
  auto dial = connections::testing::tls_from("127.0.0.1", port, client->connector());
  auto connection = co_await std::move(dial);
  if (!connection) {
    out.failure = "dial " + std::string(connection.error().code());
    co_return out;
  }
  auto handshake = connections::client_handshake(client->context(), *connection, connections::ExpectedPeer::none(),
                                                 session_id, false);
  auto outcome = co_await std::move(handshake);
  if (!outcome) {
    out.failure = "handshake " + std::string(outcome.error().code());
    co_return out;
  }
  connections::MessageSequence& sequence = outcome->session.sequence;
  auto asking = write(*connection, sequence, protocol::Payload(std::move(query)));
  if (!co_await std::move(asking)) {
    out.failure = "query";
    co_return out;
  }
  auto answer = co_await transport::read_control(*connection, Duration{60, 0});
  if (!answer) {
    out.failure = "answer " + std::string(answer.error().code());
    co_return out;
  }
  auto* map = std::get_if<protocol::ResumeMap>(&answer->payload);
  if (!map) {
    const auto* error = std::get_if<protocol::ErrorDetail>(&answer->payload);
    out.refusal = error ? error->message_key : "another message";
    co_return out;
  }
  out.map = *map;
  NoSendProgress sink;
  for (const protocol::ResumeFileMap& file : out.map->files) {
    FileId id{};
    std::copy_n(file.file_id.begin(), 16, id.begin());
    const std::string& content = contents[id];
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    const std::uint64_t verified = file.verified_ranges.empty() ? 0 : file.verified_ranges.front().end_offset;
    for (std::uint64_t offset = verified; offset < bytes.size(); offset += kChunk) {
      const auto piece = bytes.subspan(offset, std::min<std::uint64_t>(kChunk, bytes.size() - offset));
      protocol::ChunkHeader header;
      header.file_id = file.file_id;
      header.offset = offset;
      header.length = static_cast<std::uint32_t>(piece.size());
      const auto digest = blake3(piece);
      header.chunk_digest.assign(digest.begin(), digest.end());
      auto heading = write(*connection, sequence, protocol::Payload(header));
      if (!co_await std::move(heading)) co_return out;
      auto sending = transport::write_data(*connection, piece, sink, id);
      if (!co_await std::move(sending)) co_return out;
    }
    const auto whole = blake3(bytes);
    protocol::FileCommit commit;
    commit.file_id = file.file_id;
    commit.size = content.size();
    commit.final_digest.assign(whole.begin(), whole.end());
    auto committing = write(*connection, sequence, protocol::Payload(commit));
    if (!co_await std::move(committing)) co_return out;
  }
  for (;;) {
    auto read = co_await transport::read_control(*connection, Duration{60, 0});
    if (!read) break;
    if (auto* result = std::get_if<protocol::FileResult>(&read->payload)) out.results.push_back(*result);
    if (out.results.size() == out.map->files.size()) break;
  }
  co_return out;
}

// The earlier session of the transfer still runs: its sender went silent
// after the first chunk without closing (the receiver never learns it is
// gone). The resume breaks that session's connection, waits for it to end,
// and then serves the map and the rest of the payload; the earlier session
// leaves the status to the new one.
TEST_F(IncomingResume, ResumeReplacesTheHalfOpenEarlierSession) {
  std::string content(10 * kMiB + 12345, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 167) ^ (i >> 11));
  const Script script = script_of({{"half-open.bin", content}}, After::half_open);
  auto earlier = start(script);
  const auto offer_id = shown_offer();
  ASSERT_TRUE(offer_id);
  ASSERT_TRUE(accept(*offer_id));
  // The earlier session has written the first chunk and waits for more.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(received_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && it->file_size(ec) >= kChunk) return true;
    }
    return false;
  }));
  const auto session_id = stored_session_id();

  auto resuming = server_->rt.spawn(
      resume_to_end(client_, server_->port(), session_id, query_for(script, session_id), script.contents), "resume");
  auto resumed = resuming.wait(60s);
  ASSERT_TRUE(resumed) << resumed.error().describe();
  ASSERT_TRUE(resumed->map) << resumed->failure << resumed->refusal;
  ASSERT_EQ(resumed->results.size(), 1u) << resumed->failure;
  EXPECT_EQ(resumed->results.front().status, protocol::FileResultStatus::committed);

  // The earlier sender saw its connection end, without an error reply.
  const SenderRun old = finish(earlier);
  EXPECT_FALSE(old.end_code.empty());
  EXPECT_TRUE(old.errors.empty());

  EXPECT_TRUE(eventually([&] { return sqlite3("SELECT state FROM transfers") == "completed\n"; }))
      << sqlite3("SELECT state, error_code FROM transfers");
  EXPECT_EQ(read_file(received_ / "half-open.bin"), content);
  EXPECT_EQ(count_lines("RECV resume_replaced_session transfer_id=" + *offer_id), 1u);
  EXPECT_TRUE(eventually([&] { return server_->context->active_sessions.with([](const auto& held) { return held.empty(); }); }));
}

// Files become durable in groups: a file's commit may have put it under its
// name when the engine stopped, before the group's records were stored. Its
// resume finds no part file and the expected content under the name: the
// file counts as received (stored completed, answered as skipped), rather
// than its name being refused as occupied or a second copy written.
TEST_F(IncomingResume, FileCommittedBeforeItsRecordCountsAsReceived) {
  const std::string content = "moved onto its name before its record was stored";
  const Script script = script_of({{"early.txt", content}}, After::half_open);
  auto earlier = start(script);
  const auto offer_id = shown_offer();
  ASSERT_TRUE(offer_id);
  ASSERT_TRUE(accept(*offer_id));
  const fs::path part = received_ / ".early.txt.part";
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(part, ec) == content.size() && !ec;
  }));
  // What the commit's move leaves behind.
  fs::rename(part, received_ / "early.txt");
  const auto session_id = stored_session_id();

  auto resuming = server_->rt.spawn(
      resume_to_end(client_, server_->port(), session_id, query_for(script, session_id), script.contents), "resume");
  auto resumed = resuming.wait(60s);
  ASSERT_TRUE(resumed) << resumed.error().describe();
  ASSERT_TRUE(resumed->map) << resumed->failure << resumed->refusal;
  ASSERT_EQ(resumed->map->files.size(), 1u);
  ASSERT_EQ(resumed->map->files.front().verified_ranges.size(), 1u);
  EXPECT_EQ(resumed->map->files.front().verified_ranges.front().end_offset, content.size());
  ASSERT_EQ(resumed->results.size(), 1u) << resumed->failure;
  EXPECT_EQ(resumed->results.front().status, protocol::FileResultStatus::skipped);
  (void)finish(earlier);

  EXPECT_TRUE(eventually([&] { return sqlite3("SELECT state FROM transfers") == "completed\n"; }))
      << sqlite3("SELECT state, error_code FROM transfers");
  EXPECT_EQ(sqlite3("SELECT state FROM transfer_files"), "completed\n");
  EXPECT_EQ(read_file(received_ / "early.txt"), content);
  EXPECT_FALSE(fs::exists(received_ / "early (1).txt"));
  EXPECT_EQ(count_lines("RECV resume_adopted_committed_file"), 1u);
}

}  // namespace
}  // namespace tarnuvo::receive::testing
