/*
 * Checks what a StageError gives out: its message, code, stage, optional cause and describe()
 * line, and which codes is_connection_loss() accepts. Errors are built through the helper
 * functions or the constructor and compared with full literal texts, so a change of wording or
 * punctuation fails here. Stage and code go into both texts, while the cause shows up in
 * describe() alone. The tests share no state.
 */
#include "tarnuvo/common/stage_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>

namespace tarnuvo {
namespace {

TEST(StageError, MessageIsBuiltFromStageAndCode) {
  struct Case {
    StageError error;
    std::string_view message;
  };
  const Case cases[] = {
      {stage_error("offer_send", "transfer.offer_rejected"),
       "Operation failed during offer_send. Stable engine code: transfer.offer_rejected."},
      {stage_error("manifest_receive", "protocol.invalid_state"),
       "Operation failed during manifest_receive. Stable engine code: protocol.invalid_state."},
      // A peer's code is carried as it came, in the code and in the message.
      {stage_error_with_code("payload_receive", std::string("Peer.Odd Key!")),
       "Operation failed during payload_receive. Stable engine code: Peer.Odd Key!."},
      // An empty code is carried unchanged.
      {stage_error("control", ""), "Operation failed during control. Stable engine code: ."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_FALSE(c.error.cause().has_value());
  }
  EXPECT_EQ(cases[2].error.code(), "Peer.Odd Key!");
  EXPECT_EQ(cases[2].error.stage(), "payload_receive");
}

TEST(StageError, StageWordsAreFixedTexts) {
  // A stage is made only from constant text; a run-time string does not convert.
  static_assert(std::is_constructible_v<StageWord, const char (&)[8]>);
  static_assert(!std::is_convertible_v<std::string, StageWord>);
  // A constexpr string_view counts as constant text too, so a named constant works as well as a
  // literal.
  constexpr std::string_view kStage = "persistence";
  EXPECT_EQ(stage_error(kStage, "storage.query_failed").stage(), "persistence");
}

TEST(StageError, CauseReachesTheDiagnosticsFields) {
  const StageError plain = stage_error("connection", "connection.peer_unreachable");
  EXPECT_EQ(plain.describe(), "stage=connection code=connection.peer_unreachable");

  // Only the errno is given here; the kind StorageFull expected below is derived from ENOSPC,
  // which is 28 on Linux.
  const StageError caused("persistence", "file.disk_full", IoError{"write_part_chunk", ENOSPC});
  ASSERT_TRUE(caused.cause().has_value());
  EXPECT_EQ(caused.cause()->os_error, ENOSPC);
  EXPECT_EQ(caused.describe(),
            "stage=persistence code=file.disk_full operation=write_part_chunk kind=StorageFull errno=28");
  // The cause is not part of the message.
  EXPECT_EQ(caused.message(), "Operation failed during persistence. Stable engine code: file.disk_full.");
  // Stage and code are equal on both sides, so the cause alone makes them differ: equality covers
  // it.
  EXPECT_NE(caused, StageError("persistence", "file.disk_full"));
  // A cause without an errno (an early end of input) keeps its category.
  const StageError early("payload_receive", "transport.io", IoError::of_kind("read_data", IoErrorKind::UnexpectedEof));
  EXPECT_EQ(early.describe(), "stage=payload_receive code=transport.io operation=read_data kind=UnexpectedEof errno=0");
}

TEST(StageError, ConnectionLossIsExactlyFourCodes) {
  struct Case {
    std::string_view code;
    bool loss;
  };
  // The match is on the whole code, case included: a capital T, a trailing space or another
  // transport code gives false.
  for (const Case& c : {Case{"transport.io", true}, Case{"transport.closed", true}, Case{"transport.timeout", true},
                        Case{"connection.peer_unreachable", true}, Case{"Transport.closed", false},
                        Case{"transport.closed ", false}, Case{"transport.tls_handshake", false},
                        Case{"transport.protocol", false}, Case{"transfer.cancelled", false}, Case{"", false}}) {
    // The quotes make an empty code or a trailing space visible in the failure text.
    EXPECT_EQ(is_connection_loss(c.code), c.loss) << '"' << c.code << '"';
  }
}

}  // namespace
}  // namespace tarnuvo
