#pragma once
// Progress reporting of data frames. The transport layer reports each piece it
// moves; the engine state, the send loop and the transfer-details registry
// implement the small interfaces below.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/common/clock.hpp"

namespace tarnuvo::transport {

using FileId = std::array<std::uint8_t, 16>;

// Dashboard publication at most this often per transfer, detail publication
// at most this often while someone watches.
inline constexpr std::chrono::milliseconds kDashboardProgressInterval{125};
inline constexpr std::chrono::milliseconds kDetailProgressInterval{250};

enum SendProgressKind : std::uint8_t {
  kBytesSent = 0,
  kBytesCommitted = 1,
  kFileFinished = 2,
  kResetUnfinished = 3,
  // Nothing moved: given while a transfer runs, so that its details are
  // published again (their rates fall while no byte moves).
  kTick = 4,
};

struct SendProgressEvent {
  std::uint8_t kind = kBytesSent;
  std::uint64_t bytes = 0;
  FileId file_id{};
};

// Receives one event per piece that `write_data` sends.
class SendProgressSink {
 public:
  virtual ~SendProgressSink() = default;
  virtual void on_send_progress(const SendProgressEvent& event) = 0;
};

// The engine state's progress update for one transfer task.
class TransferProgressPublisher {
 public:
  virtual ~TransferProgressPublisher() = default;
  virtual void update_transfer_progress(std::string_view transfer_id, std::uint64_t committed,
                                        std::uint64_t transferred) = 0;
};

// One transfer's detail tracker.
class DetailProgressTracker {
 public:
  using Time = Clock::SteadyTime;
  virtual ~DetailProgressTracker() = default;
  virtual void add_detail_file_progress(const FileId& file_id, std::uint64_t bytes, Time now) = 0;
  virtual void apply_detail_progress_event(const SendProgressEvent& event, Time now) = 0;
  // When the details were last published, if ever.
  virtual std::optional<Time> last_detail_publication() const = 0;
  virtual void update_transfer_details_progress(Time now) = 0;
};

// The process-wide count of detail watchers over all transfers.
class DetailWatcherCount {
 public:
  virtual ~DetailWatcherCount() = default;
  virtual std::size_t total_detail_watchers() const = 0;
};

// The send loop's progress context.
struct SendProgressContext final : SendProgressSink {
  std::uint64_t total = 0;
  std::uint64_t committed = 0;
  std::uint64_t sent = 0;
  std::optional<Clock::SteadyTime> last_publication;
  std::string transfer_id;
  DetailProgressTracker* detail_tracker = nullptr;  // optional
  TransferProgressPublisher* publisher = nullptr;
  std::shared_ptr<const Clock> clock = Clock::system();

  void on_send_progress(const SendProgressEvent& event) override;
};

// Counts the event and publishes to the dashboard when committed reached the
// total, on the first event, or when the interval passed; then hands the
// event to the detail tracker.
void publish_send_progress(SendProgressContext& context, const SendProgressEvent& event);

// The receiving session's progress context, lent to `read_data`.
struct ReceiveProgressContext {
  std::uint64_t received = 0;  // saturating
  std::optional<Clock::SteadyTime> last_publication;
  std::string transfer_id;
  const std::uint64_t* committed = nullptr;  // the transfer's committed-bytes counter
  DetailProgressTracker* detail_tracker = nullptr;   // optional
  FileId file_id{};
  TransferProgressPublisher* publisher = nullptr;
  const DetailWatcherCount* detail_watchers = nullptr;
  std::shared_ptr<const Clock> clock = Clock::system();
};

// Records one received piece and publishes as `read_data` does.
void record_received_piece(ReceiveProgressContext& context, std::uint64_t bytes);

}  // namespace tarnuvo::transport
