// Committed files handed to the host's adapter, and the names commits give.
#include "tarnuvo/receive/payload.hpp"

#include <future>
#include <set>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/receive_facts.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/receive_events.hpp"

namespace tarnuvo::receive {
namespace fs = std::filesystem;

namespace {

// The one publication permit of the process.
const std::shared_ptr<async::Semaphore>& publication_permit() {
  // Created on first use and shared from then on. With a count of 1, a second publication waits in
  // acquire until the first has given its permit back.
  static const auto permit = async::Semaphore::create(1);
  return permit;
}

}  // namespace

// Takes the folder from the plan and the name from the disk: planned "photos/a.jpg" committed as
// "a (1).jpg" gives "photos/a (1).jpg". Nothing is returned when the name is empty or not valid
// UTF-8, or when the joined path fails validation.
std::optional<std::string> relative_path_after_commit(std::string_view planned, const fs::path& final_path) {
  const std::string name = final_path.filename().string();
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  const auto slash = planned.rfind('/');
  std::string candidate = slash == std::string_view::npos ? name : std::string(planned.substr(0, slash)) + "/" + name;
  if (!files::validate_relative_path(candidate)) return std::nullopt;
  return candidate;
}

// The answer tells the caller whether the received copy is to be removed; without an adapter it is
// false, so the copy stays.
asio::awaitable<bool> publish_received_file(async::RuntimeHandle runtime, fs::path support_folder,
                                            fs::path final_path) {
  auto adapter = files::current_album_adapter();
  // An adapter that holds no callable is treated like none at all, leaving one null test below.
  if (adapter && !*adapter) adapter.reset();
  auto permit_pending = publication_permit()->acquire();
  // Held until the coroutine returns, so it covers the adapter's whole reply.
  auto permit = co_await std::move(permit_pending);
  auto album_pending = state::album_adapter_available(runtime, support_folder);
  const bool album = co_await std::move(album_pending);
  if (!adapter) {
    state::log_engine_event_throttled("RECV publish no_adapter", "RECV publish result=no_adapter");
    co_return false;
  }
  std::string path_text = destination_root_text(final_path);
  auto job = [adapter, path_text, album]() -> std::string {
    auto reply = (*adapter)(path_text, album, false);
    // A reply without a future, or one that is not ready within the limit, becomes an empty word.
    if (!reply.valid() || reply.wait_for(kPublicationLimit) != std::future_status::ready) return {};
    return reply.get();
  };
  auto word_pending = runtime.run_blocking(std::move(job), "publish_received_file");
  auto word = co_await std::move(word_pending);
  // A pool error is labelled like that empty word.
  const auto label = files::receive_result_label(word ? *word : std::string());
  // Ordinary outcomes stay out of the log; other labels are logged, throttled per label.
  static const std::set<std::string, std::less<>> quiet = {"saved", "retained", "in_place", "in_place:album_rename",
                                                            "in_place:album_update"};
  if (!quiet.contains(label.label)) {
    state::log_engine_event_throttled_owned("RECV publish " + label.label, "RECV publish result=" + label.label +
                                                                              " album=" + (album ? "true" : "false"));
  }
  co_return label.remove_received_copy;
}

}  // namespace tarnuvo::receive
