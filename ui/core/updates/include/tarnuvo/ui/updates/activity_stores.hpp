#pragma once
// Per-day activity of this installation for the update service:
// `ActionCounter` ("updates/acts") counts finished and failed transfers,
// `ActionDetailStore` ("updates/act_details") keeps a few numbers of each
// finished transfer and the code, stage and masked diagnostics lines of each
// failed one. An entry leaves its store when the service has answered for it
// (`acknowledge`), when it is older than a week, or when the bounds push it
// out.
//
// Each store loads its file at its first operation and afterwards keeps the
// map in memory; every change rewrites the whole file atomically (write
// failures are ignored, the next change writes again). Operations run on
// the UI thread one after another, each to its end, so a record never falls
// between the load and the save of another operation.
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/ui/core/ordered_json.hpp"

namespace tarnuvo::ui {

inline constexpr std::size_t kActsFileLimit = 16384;
inline constexpr std::size_t kActDetailsFileLimit = 131072;
inline constexpr std::size_t kActDetailsWrittenLimit = 65536;
inline constexpr std::size_t kMaxFailureDetails = 5;
inline constexpr std::size_t kMaxSuccessDetails = 200;
inline constexpr std::size_t kMaxFailureLines = 200;

// The local date of a moment (ms since 1970) as "YYYYMMDD".
std::string dayKey(std::int64_t wallMs);

class ActionCounter {
 public:
  explicit ActionCounter(std::filesystem::path supportDirectory);

  // Adds one to today's count of the word ("send", "recv", "sendFail",
  // "recvFail").
  void record(const std::string& word);
  // Removes days older than a week and gives a copy of every count:
  // {day: {word: count}}.
  json::Value pending();
  // Subtracts counts that were sent; a count recorded after the copy was
  // taken survives.
  void acknowledge(const json::Value& sent);

  std::filesystem::path filePath() const;

 private:
  void load();
  void save();

  std::filesystem::path support_;
  bool loaded_ = false;
  json::Value map_ = json::Value::makeObject({});
};

class ActionDetailStore {
 public:
  explicit ActionDetailStore(std::filesystem::path supportDirectory);

  // Appends [contentType, itemCount, totalBytes, elapsedMs] to today's "send"
  // or "recv".
  void recordSuccess(std::int64_t elapsedMs, std::int64_t itemCount, bool isSend, std::int64_t contentType,
                     std::int64_t totalBytes);
  // Appends {"code", "stage", "logs"} (code and stage only when not empty; the
  // last 200 lines, addresses masked) to today's "sendFail" or "recvFail".
  void recordFailure(std::optional<std::string> code, std::optional<std::string> stage,
                     const std::vector<std::string>& lines, bool isSend);
  // Enforces the bounds and gives a copy of the failure buckets, or of the
  // success buckets: {day: {bucket: [entries]}}, days without any left out.
  json::Value pending(bool failures = false);
  // Removes what was sent: per day and bucket the longest run of stored
  // entries at the front that equals the end of the sent list.
  void acknowledge(const json::Value& sent);

  // The line with IPv4 and IPv6 addresses masked.
  static std::string redactAddresses(const std::string& line);
  static QString redactAddresses(const QString& line);
  // The lines of the engine's current run (after the last "PREVIOUS_RUN
  // end" marker), at most the last 200.
  static std::vector<std::string> extractCurrentLaunchLogs(const std::vector<std::string>& lines);

  std::filesystem::path filePath() const;
  // The map as it is now (tests).
  const json::Value& map() const { return map_; }

 private:
  void load();
  void save();
  bool trimToBounds();
  bool dropOldest(bool failures);
  void append(const char* bucket, json::Value entry);

  std::filesystem::path support_;
  bool loaded_ = false;
  json::Value map_ = json::Value::makeObject({});
};

}  // namespace tarnuvo::ui
