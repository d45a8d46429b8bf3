// libFuzzer target over the activity stores' files in the support folder
// ("updates/acts" and "updates/act_details"), which anything running as the
// user may have changed.
//
// Input layout: the first byte's low bit picks the file (0: acts, 1:
// act_details); the rest is the file's content.
// Properties (a failure aborts): what loads is well formed (counts are
// positive integers; only the four buckets, failures apart from successes,
// each within its bound); acknowledging everything pending leaves nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tarnuvo/ui/updates/activity_stores.hpp"

namespace {

using namespace tarnuvo::ui;
using Type = json::Value::Type;

void require(bool property) {
  if (!property) std::abort();
}

// One support folder for the whole run.
const std::filesystem::path& support() {
  static const std::filesystem::path folder = [] {
    std::string name = (std::filesystem::temp_directory_path() / "tarnuvo-stores-fuzz-XXXXXX").string();
    require(::mkdtemp(name.data()) != nullptr);
    std::filesystem::create_directories(std::filesystem::path(name) / "updates");
    return std::filesystem::path(name);
  }();
  return folder;
}

void write(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void counts(std::string_view content) {
  ActionCounter counter(support());
  write(counter.filePath(), content);
  const json::Value pending = counter.pending();
  require(pending.type == Type::object);
  for (const auto& day : pending.object) {
    require(day.value.type == Type::object && !day.value.object.empty());
    for (const auto& word : day.value.object) require(word.value.integer && *word.value.integer > 0);
  }
  counter.acknowledge(pending);
  require(counter.pending().object.empty());
}

void details(std::string_view content) {
  ActionDetailStore store(support());
  write(store.filePath(), content);
  for (const bool failures : {false, true}) {
    const json::Value pending = store.pending(failures);
    require(pending.type == Type::object);
    for (const auto& day : pending.object) {
      for (const auto& bucket : day.value.object) {
        const bool failureBucket = bucket.name == "sendFail" || bucket.name == "recvFail";
        require(failureBucket == failures);
        require(failures || bucket.name == "send" || bucket.name == "recv");
        require(bucket.value.type == Type::array && !bucket.value.array.empty());
        require(bucket.value.array.size() <= (failures ? kMaxFailureDetails : kMaxSuccessDetails));
      }
    }
    store.acknowledge(pending);
    require(store.pending(failures).object.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    counts(content);
  } else {
    details(content);
  }
  return 0;
}
