#pragma once
// Remarks (the user's own names for other devices) and pins (devices shown
// first among send targets), kept only by the UI in
// "device-preferences.v1.json" in the support folder, keyed by a canonical
// form of each device's identity.
//
// The file is read once, from the event loop, after `initialize`. A change
// made before that load has finished waits for it and is applied on top of
// what the file held (a change never writes over entries not yet read).
// Every change writes the whole file at once (atomic replace). All on the
// UI thread.
#include <QObject>
#include <QString>
#include <QStringView>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnuvo::ui {

struct DevicePreferenceEntry {
  std::optional<QString> remark;         // trimmed, never empty
  std::optional<std::int64_t> pinnedAtMs;  // first pin time, ms since 1970
  std::int64_t updatedAtMs = 0;          // last change, ms since 1970
  bool operator==(const DevicePreferenceEntry&) const = default;
};

inline constexpr std::size_t kMaxDevicePreferences = 200;
inline constexpr const char* kDevicePreferencesFile = "device-preferences.v1.json";

class DevicePreferences : public QObject {
  Q_OBJECT

 public:
  // The store of the files in `directory` (created when first written).
  explicit DevicePreferences(std::filesystem::path directory, QObject* parent = nullptr);

  // The process's store, in the support folder.
  static DevicePreferences& instance();

  // The 32 lower-case hex characters that key a device id or identity: the
  // text trimmed and lower-cased; none when empty, beginning "fallback-", or
  // not at least 32 characters of 0-9 and a-f.
  static std::optional<QString> canonicalKeyFromId(QStringView id);
  // The key of the identity, else the key of the id.
  static std::optional<QString> canonicalKeyForDevice(QStringView identity, QStringView id);
  // Whether a text may be stored as a remark: no control characters or
  // bidirectional controls anywhere; trimmed, at most 32 user-perceived
  // characters and 128 UTF-8 bytes (an empty result clears the remark).
  Q_INVOKABLE static bool isValidRemarkInput(const QString& text);

  // Starts the one load of the file; later calls do nothing.
  void initialize();
  bool isLoaded() const { return state_ == State::loaded; }

  std::optional<QString> remarkForId(QStringView id) const;
  Q_INVOKABLE QString resolveName(const QString& id, const QString& fallback) const;
  std::optional<QString> remarkForDevice(QStringView identity, QStringView id) const;
  bool isPinned(QStringView identity, QStringView id) const;

  // Pins (keeping a first pin time) or unpins; nothing for a device without
  // a key. Written to the file before it returns, or after the load when
  // the load has not finished.
  void setPinned(QStringView identity, QStringView id, bool pinned);
  // Stores the trimmed text as the remark (blank clears it). False when the
  // device has no key or the text is refused; true otherwise, also when
  // nothing changed.
  bool setRemark(QStringView identity, QStringView id, const QString& text);

  // The display order of devices given as (identity, id): the positions of
  // `devices` in order, pinned devices first (latest pin first, then by
  // position), the others in their positions.
  std::vector<std::size_t> displayOrder(const std::vector<std::pair<QString, QString>>& devices) const;

  template <class Device>
  std::vector<Device> sortDevices(const std::vector<Device>& devices) const {
    std::vector<std::pair<QString, QString>> keys;
    keys.reserve(devices.size());
    for (const auto& device : devices) keys.emplace_back(QString(device.identity), QString(device.id));
    std::vector<Device> out;
    out.reserve(devices.size());
    for (std::size_t index : displayOrder(keys)) out.push_back(devices[index]);
    return out;
  }

  // Entries in insertion order (for tests and diagnostics).
  const std::vector<std::pair<QString, DevicePreferenceEntry>>& entries() const { return entries_; }
  std::filesystem::path filePath() const { return directory_ / kDevicePreferencesFile; }
  // The file's text for the current entries.
  std::string encode() const;

 signals:
  void changed();
  void loaded();

 private:
  enum class State { idle, loading, loaded };

  void loadFromDisk();
  void whenLoaded(std::function<void()> change);
  const DevicePreferenceEntry* find(const QString& key) const;
  void upsert(const QString& key, std::optional<std::int64_t> pinnedAtMs, std::optional<QString> remark,
              std::int64_t updatedAtMs);
  void save();

  std::filesystem::path directory_;
  std::vector<std::pair<QString, DevicePreferenceEntry>> entries_;
  State state_ = State::idle;
  std::vector<std::function<void()>> deferred_;
};

}  // namespace tarnuvo::ui
