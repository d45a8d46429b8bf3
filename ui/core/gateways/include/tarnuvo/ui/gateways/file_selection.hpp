#pragma once
// File and folder selection for sending, over a picker seam: Qt Quick's file
// and folder dialogs in the program, a scripted picker in tests.
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/channel/error.hpp"
#include "tarnuvo/ui/gateways/selected_file.hpp"

class QQmlEngine;
class QWindow;

namespace tarnuvo::ui {

// The platform's pickers. Each completes once, later; cancelling gives an
// empty list or nothing.
class FilePicker {
 public:
  using FilesDone = std::function<void(Result<std::vector<std::string>, ChannelError>)>;
  using FolderDone = std::function<void(Result<std::optional<std::string>, ChannelError>)>;

  virtual ~FilePicker() = default;
  // Several files, no type filter, no preset folder; local paths in the
  // picker's order.
  virtual void pickFiles(FilesDone done) = 0;
  // One folder, no preset folder.
  virtual void pickDirectory(FolderDone done) = 0;
};

// The pickers of Qt Quick Dialogs, shown over `parent` when given. Each
// opens in the folder that held what the last accepted one chose, else
// (at first, or when that folder is gone) in the home folder, as desktop
// pickers do; never in the process's working folder.
class QuickFilePicker final : public FilePicker {
 public:
  QuickFilePicker(QQmlEngine& engine, QWindow* parent = nullptr);
  void pickFiles(FilesDone done) override;
  void pickDirectory(FolderDone done) override;

  // Where the next dialog opens.
  QUrl startFolder() const;

 private:
  QPointer<QQmlEngine> engine_;
  QPointer<QWindow> parent_;
  // The folder of the last accepted choice (shared with the dialogs still
  // open, which may answer after this picker went).
  std::shared_ptr<QUrl> lastFolder_ = std::make_shared<QUrl>();
};

using SelectionDone = std::function<void(Result<std::vector<SelectedFileMetadata>, ChannelError>)>;
using FolderSelectionDone =
    std::function<void(Result<std::optional<std::vector<SelectedFileMetadata>>, ChannelError>)>;

class FileSelectionGateway {
 public:
  virtual ~FileSelectionGateway() = default;
  virtual void selectFiles(SelectionDone done) = 0;
  virtual void selectDirectory(FolderSelectionDone done) = 0;
  virtual std::vector<SelectedFileMetadata> selectMedia() = 0;
  virtual std::vector<SelectedFileMetadata> prepareForSend(std::vector<SelectedFileMetadata> items) = 0;
};

class NativeFileSelectionGateway final : public FileSelectionGateway {
 public:
  explicit NativeFileSelectionGateway(FilePicker& picker) : picker_(&picker) {}

  // The chosen files with their current lengths, in the picker's order;
  // empty when cancelled; a picker failure or a length that cannot be read
  // fails the whole call.
  void selectFiles(SelectionDone done) override;
  // One folder item named after the folder's last piece; nothing when
  // cancelled or when the path has no piece.
  void selectDirectory(FolderSelectionDone done) override;
  // No photo and video picker on this platform.
  std::vector<SelectedFileMetadata> selectMedia() override { return {}; }
  std::vector<SelectedFileMetadata> prepareForSend(std::vector<SelectedFileMetadata> items) override {
    return items;
  }

 private:
  FilePicker* picker_;
};

}  // namespace tarnuvo::ui
