// Sends between two engines on loopback: the sending task against the
// receiving session of a second engine, each with its own database.
#include "send_session_fixture.hpp"

namespace tarnuvo::send::testing {
namespace {

constexpr std::uint64_t kFourMiB = 4ull * 1024 * 1024;

class SendSession : public SendFixture {};

TEST_F(SendSession, FolderTreeArrivesWholeInTwoReaderBatches) {
  const fs::path tree = dir_ / "outbox" / "tree";
  write_bytes(tree / "empty.bin", 0, 1);
  write_bytes(tree / "exact.bin", kFourMiB, 2);
  write_bytes(tree / "over.bin", kFourMiB + 1, 3);
  write_bytes(tree / "docs" / "a.txt", 1000, 4);
  write_bytes(tree / "docs" / "deeper" / "b.txt", 70000, 5);
  fs::create_directories(tree / "hollow");

  auto task = start("send-tree", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  finish(task);

  const auto done = task_of("send-tree");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
  EXPECT_EQ(done->total_bytes, 2 * kFourMiB + 1 + 1000 + 70000);
  EXPECT_EQ(b3sum_tree(received_ / "tree"), b3sum_tree(tree));
  EXPECT_TRUE(fs::is_directory(received_ / "tree" / "hollow"));
  EXPECT_EQ(sender_sql("SELECT state, direction, error_code IS NULL FROM transfers"), "completed|send|1\n");
  EXPECT_TRUE(eventually([&] { return receiver_sql("SELECT state FROM transfers") == "completed\n"; }))
      << receiver_sql("SELECT state, error_code FROM transfers");
  EXPECT_EQ(sender_sql("SELECT count(*) FROM transfer_files"), "5\n");
  // The session is registered under its task, and its row is keyed by it.
  const auto sessions = context_->session_task_ids.with([](const auto& ids) { return ids; });
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.begin()->second, "send-tree");
  EXPECT_EQ(count_lines("SEND timing transfer_id=send-tree"), 1u);
  EXPECT_EQ(count_lines("SEND superseded_sessions"), 0u);
}

TEST_F(SendSession, RejectedOfferFailsTheTaskAndTheStoredSession) {
  const fs::path tree = dir_ / "outbox" / "one";
  write_bytes(tree / "a.bin", 10, 1);
  auto task = start("send-rejected", folder_command(tree, target()));
  auto offer = shown_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(decide(*offer, false));
  finish(task);

  const auto done = task_of("send-rejected");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::failed);
  EXPECT_EQ(done->error_code, "transfer.offer_rejected");
  EXPECT_EQ(sender_sql("SELECT state, error_code FROM transfers"), "failed|transfer.offer_rejected\n");
  EXPECT_EQ(count_lines("SEND offer_response transfer_id=send-rejected status=Rejected"), 1u);
}

}  // namespace
}  // namespace tarnuvo::send::testing
