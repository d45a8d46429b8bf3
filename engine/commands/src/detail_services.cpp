/*
 * Connects the engine's transfer-details service to the tracker that keeps a transfer's per-item
 * progress. The installed factory turns the source files into tracker entries, publishes a first
 * snapshot and returns a session that owns the tracker. The session forwards progress calls to it
 * and adds publications where the peer becomes known or a file completes. The peer header starts
 * empty and is filled in by `set_peer`.
 */
#include "tarnuvo/commands/detail_services.hpp"

#include <cctype>

#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/engine_state.hpp"

namespace tarnuvo::commands {

namespace {

// Adapts the runtime's session interface to one tracker. It takes no lock, as the tracker takes
// none either, so its calls belong to the task that runs the transfer.
class TrackerSession final : public runtime::TransferDetailsSession {
 public:
  // The tracker must not be null; the methods dereference it unchecked.
  explicit TrackerSession(std::unique_ptr<TransferDetailTracker> tracker) : tracker_(std::move(tracker)) {}

  void add_detail_file_progress(const FileId& file_id, std::uint64_t bytes, Time now) override {
    tracker_->add_detail_file_progress(file_id, bytes, now);
  }
  void apply_detail_progress_event(const transport::SendProgressEvent& event, Time now) override {
    tracker_->apply_detail_progress_event(event, now);
  }
  std::optional<Time> last_detail_publication() const override { return tracker_->last_detail_publication(); }
  void update_transfer_details_progress(Time now) override { tracker_->update_transfer_details_progress(now); }

  void set_peer(std::string_view platform_label, const Bytes32& device_id, const identity::SocketAddress& remote,
                Time now) override {
    tracker_->set_transfer_details_header(transfer_detail_header(platform_label, device_id, remote));
    // Published at once, without the interval check, so the peer replaces the empty header without
    // waiting for progress.
    tracker_->update_transfer_details_progress(now);
  }
  void skip_files(const std::vector<transport::FileId>& file_ids, Time now) override {
    tracker_->skip_detail_files(file_ids, now);
  }
  state::CompletionHook final_publication(Time now) override { return final_detail_publication(*tracker_, now); }
  void complete_file(const FileId& file_id, bool skip, Time now) override {
    tracker_->complete_detail_file(file_id, skip, now);
    // Completion is followed by a throttled publication, so a run of many small files does not
    // build a snapshot for each one.
    publish_if_due(now);
  }
  void rename_file(const FileId& file_id, std::string_view relative_path) override {
    tracker_->rename_detail_file(file_id, relative_path);
  }
  void restore_progress(const std::vector<runtime::DetailRestoreFile>& files) override {
    std::vector<DetailRestore> restored;
    restored.reserve(files.size());
    for (const auto& file : files) restored.push_back(DetailRestore{file.file_id, file.done, file.finished});
    tracker_->restore_detail_progress(restored);
  }
  const transport::DetailWatcherCount& detail_watchers() const override { return tracker_->registry(); }

 private:
  // Publishes while somebody watches, at most once per interval.
  void publish_if_due(Time now) {
    // The count covers watchers of all transfers in the registry, so somebody watching another
    // transfer also lets this one publish.
    if (tracker_->registry().total_detail_watchers() == 0) return;
    const auto last = tracker_->last_detail_publication();
    // Before any publication `last` is empty and the interval does not apply.
    if (last && now - *last < transport::kDetailProgressInterval) return;
    tracker_->update_transfer_details_progress(now);
  }

  std::unique_ptr<TransferDetailTracker> tracker_;
};

}  // namespace

// The peer code is the first two id bytes in uppercase hex: an id starting with bytes 0xA3, 0x0F
// gives "A30F".
DetailHeader transfer_detail_header(std::string_view platform_label, const Bytes32& device_id,
                                    const identity::SocketAddress& remote) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string code;
  code.push_back(kUpperHex[device_id[0] >> 4]);
  code.push_back(kUpperHex[device_id[0] & 0xF]);
  code.push_back(kUpperHex[device_id[1] >> 4]);
  code.push_back(kUpperHex[device_id[1] & 0xF]);
  // The address text without its port (and without the brackets of IPv6).
  std::string address = remote.to_string();
  if (!address.empty() && address.front() == '[') {
    address = address.substr(1, address.find(']') - 1);
  } else if (const auto colon = address.rfind(':'); colon != std::string::npos) {
    address.resize(colon);
  }
  return DetailHeader{std::string(platform_label), std::move(code), std::move(address)};
}

std::unique_ptr<runtime::TransferDetailsSession> make_transfer_details_session(
    std::string transfer_id, std::vector<runtime::DetailSourceFile> files, bool unmeasured, DetailTime now,
    TransferDetailsRegistry& registry) {
  std::vector<DetailEntry> entries;
  entries.reserve(files.size());
  for (auto& file : files) {
    DetailEntry entry;
    entry.path = std::move(file.relative_path);
    entry.size = file.size;
    entry.done = file.done;
    // Folders get no file id, so progress reported by id can only refer to files.
    if (!file.is_directory) entry.file_id = file.file_id;
    entry.is_directory = file.is_directory;
    entry.finished = file.finished;
    // One flag for the whole transfer, copied to each entry.
    entry.unmeasured = unmeasured;
    entries.push_back(std::move(entry));
  }
  auto tracker = build_transfer_detail_items(std::move(transfer_id), DetailHeader{}, entries, registry);
  // Runs before the session is handed out and without asking for watchers, so the first snapshot
  // still has an empty peer header.
  tracker->update_transfer_details_progress(now);
  return std::make_unique<TrackerSession>(std::move(tracker));
}

void install_detail_services(runtime::EngineServices& services) {
  // The lambda captures nothing and takes the steady time from the context it is called with, so
  // it does not depend on the lifetime of anything in this function.
  services.make_transfer_details = [](const state::EngineContext& context, std::string transfer_id,
                                      std::vector<runtime::DetailSourceFile> files, bool unmeasured) {
    return make_transfer_details_session(std::move(transfer_id), std::move(files), unmeasured,
                                         state::clock_of(context)->steady_now());
  };
}

}  // namespace tarnuvo::commands
