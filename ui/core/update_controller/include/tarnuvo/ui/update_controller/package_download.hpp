#pragma once
// Fetches a notice's package into the update folder, resuming a part file
// left by an earlier attempt, then its signed manifest, verifies the package
// by size and SHA-256 on a worker and stages it with its "build" file.
//
// Only https addresses are fetched, and redirects are followed only to
// https. The size and digest come in the same reply as the address, so they
// prove nothing about the package's origin: the manifest (the package
// address with ".manifest" appended, kept as "package.manifest") is what the
// updater checks the release signature of before installing anything.
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "tarnuvo/ui/update_controller/update_notice.hpp"
#include "tarnuvo/ui/updates/http_client.hpp"

namespace tarnuvo::ui {

struct DownloadLimits {
  // Until the first header (with the TLS handshake) and between pieces; the
  // remaining fields of `http` add trusted CAs.
  HttpClientConfig http = [] {
    HttpClientConfig config;
    config.connectTimeoutMs = 15'000;
    config.transferTimeoutMs = 60'000;
    return config;
  }();
  std::int64_t progressIntervalMs = 200;
  // What the network may hold unread before it waits for the download: the
  // most the UI thread writes to the part file in one go.
  std::int64_t readBufferBytes = 4 << 20;
};

struct DownloadCallbacks {
  // Bytes of the package present; at most once per progress interval.
  std::function<void(std::int64_t receivedBytes)> progress;
  // The staged build, or none when the download failed.
  std::function<void(std::optional<std::int64_t> stagedBuild)> done;
};

// `done` runs once, later, never inside this call.
void downloadPackage(const UpdateNotice& notice, const std::filesystem::path& support, const DownloadLimits& limits,
                     DownloadCallbacks callbacks);

}  // namespace tarnuvo::ui
