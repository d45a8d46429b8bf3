// The stored side of sending: a new outgoing transfer, the retirement of the
// sessions a task left behind, and the state changes sessions store.
#include "send_session_fixture.hpp"

namespace tarnuvo::send::testing {
namespace {

class SendRecords : public SendFixture {
 protected:
  static storage::SessionId session(std::uint8_t n) {
    storage::SessionId id{};
    id.fill(0x30);
    id[15] = n;
    return id;
  }

  // A stored outgoing transfer of one 10-byte file under session `n`.
  void store(std::uint8_t n) {
    ManifestRecord file;
    file.relative_path = "a.bin";
    file.source = (dir_ / "a.bin").string();
    file.size = 10;
    file.file_id = manifest_file_id(1);
    file.content_hash = storage::Digest{};
    Bytes32 peer{};
    peer.fill(0x41);
    const OfferSummary summary{std::nullopt, 10, false, false, 2};
    auto stored = persist_outgoing_transfer(*context_, peer, peer, "Peer", session(n), storage::Digest{}, summary, {file});
    ASSERT_TRUE(stored) << stored.error().code();
  }

  std::string state_of(std::uint8_t n) {
    return sender_sql("SELECT state, ifnull(error_code, '-'), verified_bytes FROM transfers WHERE lower(hex(transfer_id))='" +
                      to_hex(session(n)) + "'");
  }

  std::map<storage::SessionId, std::string> registry() {
    return context_->session_task_ids.with([](const auto& ids) { return ids; });
  }
};

TEST_F(SendRecords, NewTransferStartsPreparingUnderItsSessionId) {
  store(1);
  EXPECT_EQ(sender_sql("SELECT state, direction, lower(hex(session_id)) = lower(hex(transfer_id)), total_bytes, send_type "
                       "FROM transfers"),
            "preparing|send|1|10|2\n");
  EXPECT_EQ(sender_sql("SELECT relative_path, size FROM transfer_files"), "a.bin|10\n");
}

TEST_F(SendRecords, LaterSessionsRetireEarlierOnesOfTheSameTask) {
  for (std::uint8_t n = 1; n <= 4; ++n) store(n);
  supersede_earlier_sessions(*context_, "task", session(1));
  supersede_earlier_sessions(*context_, "other", session(2));
  EXPECT_EQ(count_lines("SEND superseded_sessions"), 0u);

  // A finished earlier session goes with its row.
  ASSERT_TRUE(persist_transfer_transition(*context_, session(1), storage::TransferState::failed, "transport.io"));
  supersede_earlier_sessions(*context_, "task", session(3));
  EXPECT_EQ(count_lines("SEND superseded_sessions transfer_id=task count=1 records_removed=1"), 1u);
  EXPECT_EQ(state_of(1), "");
  EXPECT_EQ((registry()), (std::map<storage::SessionId, std::string>{{session(2), "other"}, {session(3), "task"}}));

  // One still waiting for its peer leaves the registry but keeps its row.
  ASSERT_TRUE(persist_transfer_transition(*context_, session(3), storage::TransferState::waiting_for_peer,
                                          "transport.closed"));
  supersede_earlier_sessions(*context_, "task", session(4));
  EXPECT_EQ(count_lines("SEND superseded_sessions transfer_id=task count=1 records_removed=0"), 1u);
  EXPECT_EQ(state_of(3), "waiting_for_peer|transport.closed|0\n");
  EXPECT_EQ((registry()), (std::map<storage::SessionId, std::string>{{session(2), "other"}, {session(4), "task"}}));
}

TEST_F(SendRecords, StoredTransitionsKeepTheRulesOfTheStoredState) {
  store(1);
  supersede_earlier_sessions(*context_, "task", session(1));
  add_send_task("task");
  state::set_transfer_task_total("task", 10);
  state::update_transfer_progress("task", 6, 6);

  // The task's counters travel with the change.
  ASSERT_TRUE(persist_transfer_transition(*context_, session(1), storage::TransferState::transferring, std::nullopt));
  EXPECT_EQ(state_of(1), "transferring|-|6\n");

  // A code the storage refuses changes nothing and is a persistence error.
  const auto refused = persist_transfer_transition(*context_, session(1), storage::TransferState::failed,
                                                   std::string(257, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage(), "persistence");
  EXPECT_EQ(refused.error().code(), "storage.invalid_input");
  EXPECT_EQ(state_of(1), "transferring|-|6\n");

  // The task's failure lands on its latest session; a cancelled one stays.
  persist_send_failure(*context_, "task", "transport.timeout");
  EXPECT_EQ(state_of(1), "failed|transport.timeout|6\n");
  persist_send_failure(*context_, "unknown", "transport.io");
  ASSERT_TRUE(persist_transfer_transition(*context_, session(1), storage::TransferState::cancelled, std::nullopt));
  persist_send_failure(*context_, "task", "transport.io");
  EXPECT_EQ(state_of(1), "cancelled|-|6\n");

  // No stored row: the storage's refusal comes back.
  const auto missing = persist_transfer_transition(*context_, session(9), storage::TransferState::completed, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage(), "persistence");
}

}  // namespace
}  // namespace tarnuvo::send::testing
