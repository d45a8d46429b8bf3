/*
 * Adds up the bytes of a transfer and passes the running totals to a dashboard publisher and a
 * detail tracker. Send events and received pieces each update a context first, then publish if
 * enough time has passed since the last publication. Publisher and tracker may be absent, but the
 * clock is used unchecked.
 */
#include "tarnuvo/transport/progress.hpp"

namespace tarnuvo::transport {

namespace {

// Subtracting first keeps the test itself from wrapping: with b = 3 and a = UINT64_MAX - 1, the
// result stays at UINT64_MAX.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool interval_passed(const std::optional<Clock::SteadyTime>& last, Clock::SteadyTime now,
                     std::chrono::milliseconds interval) {
  return !last || now - *last >= interval;
}

}  // namespace

void SendProgressContext::on_send_progress(const SendProgressEvent& event) {
  publish_send_progress(*this, event);
}

void publish_send_progress(SendProgressContext& c, const SendProgressEvent& event) {
  if (event.kind == kBytesSent) c.sent = add_saturating(c.sent, event.bytes);
  if (event.kind == kBytesCommitted) c.committed = add_saturating(c.committed, event.bytes);
  // Committed bytes count as sent too: 80 sent and 100 committed gives 100 sent.
  c.sent = std::max(c.sent, c.committed);
  const auto now = c.clock->steady_now();
  // Reaching the total skips the interval, so the final state isn't held back.
  if (c.committed == c.total || interval_passed(c.last_publication, now, kDashboardProgressInterval)) {
    if (c.publisher) c.publisher->update_transfer_progress(c.transfer_id, c.committed, c.sent);
    c.last_publication = now;
  }
  if (c.detail_tracker) c.detail_tracker->apply_detail_progress_event(event, now);
}

void record_received_piece(ReceiveProgressContext& c, std::uint64_t bytes) {
  c.received = add_saturating(c.received, bytes);
  const auto now = c.clock->steady_now();
  if (interval_passed(c.last_publication, now, kDashboardProgressInterval)) {
    if (c.publisher) {
      c.publisher->update_transfer_progress(c.transfer_id, c.committed ? *c.committed : 0,
                                            c.received);
    }
    c.last_publication = now;
  }
  if (c.detail_tracker) {
    c.detail_tracker->add_detail_file_progress(c.file_id, bytes, now);
    // The tracker has already counted the piece; watchers decide just whether details are
    // published.
    const bool watched = c.detail_watchers && c.detail_watchers->total_detail_watchers() > 0;
    if (watched && interval_passed(c.detail_tracker->last_detail_publication(), now,
                                   kDetailProgressInterval)) {
      c.detail_tracker->update_transfer_details_progress(now);
    }
  }
}

}  // namespace tarnuvo::transport
