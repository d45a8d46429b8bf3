#pragma once
// What a finished transfer record offers beyond its card: the record menu
// (details, Show in Folder, Delete), opening a received file, the text of
// a text transfer and the diagnostic text of a failed one, with the two
// dialogs' models.
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/engine/models.hpp"

namespace tarnuvo::ui {

class PageSeams;

// The platform words of desktop platforms ("windows", "macos", "linux").
bool isDesktopPlatformWord(const std::string& platform);

// ---- the record menu

enum class RecordMenuEntry { details, reveal, remove };

// The entries of a finished record's menu, in order. Details only for a
// file transfer that completed while this run watched it
// (`hasSessionDetails`); Show in Folder on desktop platforms for a file
// transfer that was sent or completed; Delete always.
std::vector<RecordMenuEntry> recordMenuEntries(const TransferTask& task, bool hasSessionDetails, bool desktopPlatform);

// ---- opening a received file

// A peer chose a received file's name and content, so only a plain regular
// file goes to the default application; anything the opener might run or
// follow is shown in its folder instead.
enum class ReceivedFileOpening {
  open,     // a regular file without an execute bit, not a launcher
  reveal,   // a link, a folder, a FIFO or other special file, an executable, a .desktop launcher
  missing,  // nothing there (or it cannot be looked at)
};
// Looks at the path itself, not what a link names (through `fs`).
ReceivedFileOpening receivedFileOpening(const std::filesystem::path& path, FileSystem& fs = file_system());

// ---- the text of a text transfer

inline constexpr std::size_t kTextPreviewLimit = 1024 * 1024;
// The file's text when it is a regular file (not a link) of 1 byte to
// 1 MiB, exactly `totalBytes` long and strict UTF-8; else nothing.
std::optional<std::string> loadTextPreview(const std::filesystem::path& path, std::int64_t totalBytes);

// ---- the diagnostic text of a failed transfer

// Ten lines: id, direction, peer (its remark when one is stored), status,
// progress, error code and failure stage ("unknown" when missing), an
// empty line, the detail title and the detail (or "no detail").
QString taskDiagnostic(const TransferTask& task, const l10n::AppLocalizations& texts, const DevicePreferences* devices);
// The status and direction names the diagnostic uses in every language.
const char* taskStatusName(TransferTaskStatus status);
const char* taskDirectionName(TransferDirection direction);

// ---- the two dialogs' models

// The text dialog of one opening: the task as it was when opened, the text
// read once (`state` "loading", then "ready" or "unavailable"), Copy, and
// the close 800 ms after a copy on the UI clock.
class TextContentModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(tarnuvo::ui::PageSeams* seams READ seams WRITE setSeams NOTIFY changed)
  Q_PROPERTY(QString taskId READ taskId WRITE setTaskId NOTIFY changed)
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool clipboard READ clipboard NOTIFY changed)
  Q_PROPERTY(bool copied READ copied NOTIFY changed)

 public:
  static constexpr std::int64_t kCloseAfterCopyMs = 800;

  explicit TextContentModel(QObject* parent = nullptr);
  ~TextContentModel() override;

  PageSeams* seams() const { return seams_; }
  void setSeams(PageSeams* seams);
  QString taskId() const { return taskId_; }
  void setTaskId(const QString& id);
  QString state() const { return state_; }
  QString text() const { return text_; }
  bool clipboard() const { return clipboard_; }
  bool copied() const { return copied_; }

  // Starts reading once both the seams and the id are set; later calls do
  // nothing.
  Q_INVOKABLE void load();
  // Puts the text on the clipboard; once it is there, shows Copied and
  // asks to close 800 ms later. False when there is no text; a write that
  // fails shows nothing of it and signals `copyFailed`.
  Q_INVOKABLE bool copy();

 signals:
  void changed();
  void closeRequested();
  void copyFailed(const QString& code);

 private:
  void showCopied();

  QPointer<PageSeams> seams_;
  QString taskId_;
  QString state_ = QStringLiteral("loading");
  QString text_;
  bool clipboard_ = false;
  bool copied_ = false;
  bool started_ = false;
  std::unique_ptr<UiTimer> close_;
  std::unique_ptr<UiTimer> copiedReset_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The error dialog's text: the task as it was when the id was set.
class ErrorDetailsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(tarnuvo::ui::PageSeams* seams READ seams WRITE setSeams NOTIFY changed)
  Q_PROPERTY(QObject* catalogue READ catalogue WRITE setCatalogue NOTIFY changed)
  Q_PROPERTY(QString taskId READ taskId WRITE setTaskId NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)

 public:
  using QObject::QObject;
  PageSeams* seams() const { return seams_; }
  void setSeams(PageSeams* seams);
  QObject* catalogue() const { return catalogue_; }
  void setCatalogue(QObject* catalogue);
  QString taskId() const { return taskId_; }
  void setTaskId(const QString& id);
  QString text() const { return text_; }

 signals:
  void changed();

 private:
  void take();
  QPointer<PageSeams> seams_;
  QPointer<QObject> catalogue_;
  QString taskId_;
  QString text_;
  std::optional<TransferTask> task_;
};

void registerRecordTypes(const char* uri);

}  // namespace tarnuvo::ui
