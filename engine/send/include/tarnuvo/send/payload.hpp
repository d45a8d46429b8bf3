#pragma once
// The payload loop of a send: the files of the send list taken in order by up
// to four reader jobs at once (each reading several small files or one large
// one, an ended job's place taken by the next), their chunks written behind a `ChunkHeader` each
// within the window of `ChunkAckTracker`, every file committed as its reader ends; the
// next files go out while earlier commits await their results, in commit
// order, up to the bound of `AwaitedResults`.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/send/acks.hpp"
#include "tarnuvo/send/error.hpp"
#include "tarnuvo/send/sources.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/transport/connection.hpp"
#include "tarnuvo/transport/progress.hpp"

namespace tarnuvo::send {

inline constexpr std::uint64_t kMaxChunkHeaderLength = 0xffffffffull;
// The wait for a file's result after its commit: the connection's I/O limit
// plus one second per this many bytes of the file, so that a receiver that
// verifies a large file on a slow disk is not taken for a lost one.
inline constexpr std::uint64_t kResultWaitBytesPerSecond = 16ull * 1024 * 1024;

// The session's connection as the loop borrows it: it is the only reader and
// writer while it runs.
struct PayloadLink {
  transport::TlsConnection* connection = nullptr;
  protocol::SessionState* state = nullptr;
  connections::MessageSequence* sequence = nullptr;
};

struct PayloadInput {
  std::shared_ptr<state::EngineContext> context;
  async::RuntimeHandle runtime;  // the reader pool
  std::string transfer_id;
  PayloadLink link;
  std::vector<ManifestRecord> entries;  // files only, in manifest order
  std::shared_ptr<KeptSources> kept;    // the sources left open by the preparation, if any
  transport::SendProgressContext* progress = nullptr;
  std::shared_ptr<const Clock> clock = Clock::system();
};

// The limit of the wait for the result of a file of `size` bytes.
Duration file_result_wait(Duration io_timeout, std::uint64_t size);

// Sends every entry; the first failure ends the loop with its code. Writes
// the "SEND timing" line unless it succeeded without payload bytes.
asio::awaitable<Result<void, SendError>> send_payload_loop(PayloadInput input);

// One file of a resumed transfer and the byte ranges it still has to send.
struct ResumePlanItem {
  ManifestRecord entry;
  std::vector<PendingRange> ranges;
};

struct ResumePayloadInput {
  std::shared_ptr<state::EngineContext> context;
  async::RuntimeHandle runtime;  // the reader pool
  std::string transfer_id;
  PayloadLink link;
  std::vector<ResumePlanItem> plan;  // every file of the transfer, in order
  transport::SendProgressContext* progress = nullptr;
  SendTiming* timing = nullptr;  // the caller's; filled by the loop
  std::shared_ptr<const Clock> clock = Clock::system();
};

// The payload of a resumed transfer: one file after another, each read by
// one reader (`read_pending_ranges_job`) that sends only its ranges, then
// committed and answered, also a file that had nothing left to send. Writes
// no timing line.
asio::awaitable<Result<void, SendError>> resume_payload_loop(ResumePayloadInput input);

}  // namespace tarnuvo::send
