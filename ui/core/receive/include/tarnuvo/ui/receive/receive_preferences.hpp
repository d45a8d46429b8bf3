#pragma once
// The receiving side's preferences: the receive folder, the conflict policy,
// the album flag and the default folder's name, each a small UTF-8 file (no
// line end) directly in the support folder, and the receive diagnostics
// reported before the engine runs.
//
// Files are read size-capped, without following a link and only when
// regular (a pipe fails at once instead of blocking), and written through
// the atomic write, so a failed write leaves the stored value as it was.
// Changes never fail to their caller: the outcome is `errorCode`, which the
// status row shows. All on the UI thread.
#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/core/core_error.hpp"

namespace tarnuvo::ui {

class FilePicker;
class MethodChannel;
class UiTimer;

enum class ConflictPolicy { ask, rename, overwrite, skip };

// The file form: the value's name.
std::string_view conflictPolicyName(ConflictPolicy policy);
// "rename", "overwrite" and "skip" exactly; anything else is ask.
ConflictPolicy conflictPolicyFromFile(std::string_view content);
// A name the screens pass; none for anything but the four names.
std::optional<ConflictPolicy> conflictPolicyFromName(std::string_view name);

inline constexpr const char* kReceiveDirectoryFile = "receive-directory";
inline constexpr const char* kReceiveAlbumFile = "receive-album";
inline constexpr const char* kReceiveConflictPolicyFile = "receive-conflict-policy";
inline constexpr const char* kReceiveFolderNameFile = "receive-folder-name";
inline constexpr std::size_t kReceivePreferenceFileLimit = 64 * 1024;
inline constexpr std::size_t kMaxPendingDiagnostics = 16;

using DiagnosticSink = std::function<void(std::string)>;
using LocaleProvider = std::function<std::optional<icu::Locale>()>;

// Hands receive diagnostics to the engine; `done` runs once the engine has
// taken the text or refused it.
class ReceiveDiagnosticsSink {
 public:
  virtual ~ReceiveDiagnosticsSink() = default;
  virtual void recordReceiveDiagnostic(std::string text, std::function<void()> done) = 0;
};

namespace ReceiveFolderName {
// 1 to 64 UTF-16 code units, not starting with ".", not ending with "." or
// " ", none of / \ : * ? " < > | and no control character (U+0000 to
// U+001F, U+007F).
bool isSafe(const QString& name);
// The catalogue's app name for the locale the UI would use; "Tarnuvo" when
// it is not a safe name.
std::string forLocale(const std::optional<icu::Locale>& locale);
// The stored name when safe; otherwise the locale's name, stored. Failures
// go to `report` ("folder_unsafe_saved", "folder_read_failed errno=N",
// "folder_persist_failed errno=N") and never stop it.
std::string load(const std::filesystem::path& supportDir, const LocaleProvider& localeProvider,
                 const DiagnosticSink& report);
}  // namespace ReceiveFolderName

class ReceivePreferences : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString directory READ directoryText NOTIFY changed)
  Q_PROPERTY(QString folderName READ folderNameText NOTIFY changed)
  Q_PROPERTY(bool saveMedia READ saveMedia NOTIFY changed)
  Q_PROPERTY(QString conflictPolicy READ conflictPolicyText NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString errorCode READ errorCodeText NOTIFY changed)

 public:
  // The main program's answer to the folder it is told is awaited this long.
  static constexpr std::int64_t kConfigureTimeoutMs = 10'000;
  // Each diagnostic handed to the engine is awaited this long.
  static constexpr std::int64_t kDiagnosticTimeoutMs = 5'000;

  // `desktop` is the UI's end of the desktop channel (none: the main program
  // is not told); `picker` chooses folders (none: choosing fails).
  explicit ReceivePreferences(const MethodChannel* desktop = nullptr, FilePicker* picker = nullptr,
                              QObject* parent = nullptr);
  ~ReceivePreferences() override;

  // The process's store, on the process's desktop channel, created on first use.
  static ReceivePreferences& instance();

  void setPicker(FilePicker* picker) { picker_ = picker; }
  void setDiagnosticsSink(ReceiveDiagnosticsSink* sink) { sink_ = sink; }
  // The listener port of the latest engine snapshot (0: none yet); a new
  // folder is told to the main program with it.
  void setListenerPort(std::int64_t port) { listenerPort_ = port; }
  // The locale the platform runs in (the default asks Qt).
  void setPlatformLocale(LocaleProvider provider) { platformLocale_ = std::move(provider); }

  const std::string& directory() const { return directory_; }
  const std::string& folderName() const { return folderName_; }
  bool saveMedia() const { return saveMedia_; }
  ConflictPolicy conflictPolicy() const { return conflictPolicy_; }
  bool busy() const { return busy_; }
  // "settings" or "conflict_settings"; none when the last change succeeded.
  const std::optional<std::string>& errorCode() const { return errorCode_; }

  // The Downloads path and the name joined by one "/".
  static std::string defaultDirectory(std::string_view downloads, std::string_view folderName);

  // Settles the folders before the engine starts and answers the receive
  // folder. Fails only when one of receive-directory, receive-album or
  // receive-conflict-policy exists but cannot be read as a regular file.
  Result<std::string, CoreError> initialize(const std::filesystem::path& supportDir, std::string_view downloads);

  // Records a diagnostic: to the engine once it is ready, else into a buffer
  // of at most 16 (later ones are lost).
  void reportDiagnostic(std::string text);
  // From now on diagnostics go to the engine; the buffered ones are sent in
  // order, one at a time. `done` runs when all have been handed over.
  void flushDiagnostics(std::function<void()> done = nullptr);
  std::size_t pendingDiagnostics() const { return pending_.size(); }

  // Lets the user choose a new receive folder. Refused while busy.
  Q_INVOKABLE void change() { change(nullptr); }
  void change(std::function<void()> done);
  // Stores the album flag. Refused while busy.
  void changeSaveMedia(bool saveMedia, std::function<void()> done = nullptr);
  // Stores the conflict policy; nothing when busy or already set.
  void changeConflictPolicy(ConflictPolicy policy, std::function<void()> done = nullptr);
  Q_INVOKABLE void changeConflictPolicy(const QString& name);

 signals:
  void changed();

 private:
  QString directoryText() const { return QString::fromStdString(directory_); }
  QString folderNameText() const { return QString::fromStdString(folderName_); }
  QString conflictPolicyText() const { return QString::fromUtf8(conflictPolicyName(conflictPolicy_).data()); }
  QString errorCodeText() const { return errorCode_ ? QString::fromStdString(*errorCode_) : QString(); }

  Result<void, IoError> write(const char* file, std::string_view content) const;
  void announceFolder(std::string folder, std::function<void(bool)> done);
  void finish(std::optional<std::string> errorCode, bool keepError, std::function<void()> done);
  void sendNext(std::shared_ptr<std::vector<std::string>> queue, std::size_t index, std::function<void()> done);

  const MethodChannel* desktop_;
  FilePicker* picker_;
  ReceiveDiagnosticsSink* sink_ = nullptr;
  LocaleProvider platformLocale_;
  std::int64_t listenerPort_ = 0;

  std::string directory_;
  std::string folderName_ = "Tarnuvo";
  bool saveMedia_ = true;
  ConflictPolicy conflictPolicy_ = ConflictPolicy::ask;
  bool busy_ = false;
  std::optional<std::string> errorCode_;
  std::optional<std::filesystem::path> support_;
  std::vector<std::string> pending_;
  bool engineReady_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnuvo::ui
