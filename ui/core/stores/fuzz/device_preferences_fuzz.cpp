// libFuzzer target over the device preferences file
// (device-preferences.v1.json in the support folder), which anything
// running as the user may have changed.
//
// Input layout: the whole input is the file.
// Properties (a failure aborts): at most the bounded number of entries
// loads, each under a canonical key with a remark or a pin; a remark loaded
// is one the user could have typed; what the store writes loads back equal.
#include <QCoreApplication>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tarnuvo/ui/core/device_preferences.hpp"

namespace {

using namespace tarnuvo::ui;

void require(bool property) {
  if (!property) std::abort();
}

const std::filesystem::path& support() {
  static const std::filesystem::path folder = [] {
    std::string name = (std::filesystem::temp_directory_path() / "tarnuvo-preferences-fuzz-XXXXXX").string();
    require(::mkdtemp(name.data()) != nullptr);
    return std::filesystem::path(name);
  }();
  return folder;
}

void write(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The store as the file makes it, once its queued load has run.
std::unique_ptr<DevicePreferences> load(std::string_view content) {
  auto store = std::make_unique<DevicePreferences>(support());
  write(store->filePath(), content);
  store->initialize();
  QCoreApplication::sendPostedEvents(store.get());
  require(store->isLoaded());
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int argc = 1;
  static char name[] = "device_preferences_fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);

  auto store = load(std::string_view(reinterpret_cast<const char*>(data), size));
  require(store->entries().size() <= kMaxDevicePreferences);
  for (const auto& [key, entry] : store->entries()) {
    require(DevicePreferences::canonicalKeyFromId(key) == key);
    require(entry.remark.has_value() || entry.pinnedAtMs.has_value());
    if (entry.remark) require(DevicePreferences::isValidRemarkInput(*entry.remark));
    if (entry.pinnedAtMs) require(*entry.pinnedAtMs >= 0);
  }
  const std::string written = store->encode();
  auto again = load(written);
  require(again->entries() == store->entries());
  return 0;
}
