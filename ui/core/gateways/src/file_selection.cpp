#include "tarnuvo/ui/gateways/file_selection.hpp"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <QVariant>
#include <QWindow>

#include "last_name.hpp"

namespace tarnuvo::ui {
namespace {

// Watches one dialog until the user accepts or rejects it, then hands the
// outcome on once and deletes the dialog.
class DialogWatch : public QObject {
  Q_OBJECT
 public:
  DialogWatch(QObject* dialog, std::function<void(bool accepted, QObject* dialog)> done)
      : dialog_(dialog), done_(std::move(done)) {
    connect(dialog, SIGNAL(accepted()), this, SLOT(onAccepted()));
    connect(dialog, SIGNAL(rejected()), this, SLOT(onRejected()));
  }

 public slots:
  void onAccepted() { finish(true); }
  void onRejected() { finish(false); }

 private:
  void finish(bool accepted) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(accepted, dialog_);
    dialog_->deleteLater();
    deleteLater();
  }

  QObject* dialog_;
  std::function<void(bool, QObject*)> done_;
};

// The modules Qt Quick's own dialog implementation loads when it opens. Qt
// crashes when one is missing; imported here first, a missing one makes the
// component fail to build instead.
#define TARNUVO_DIALOG_IMPL_IMPORTS "import Qt.labs.folderlistmodel\n"

// The folder an accepted dialog was in: the one that holds what was chosen.
QUrl folderOf(const QUrl& chosen) {
  if (!chosen.isLocalFile() || chosen.toLocalFile().isEmpty()) return {};
  return QUrl::fromLocalFile(QFileInfo(chosen.toLocalFile()).absolutePath());
}

// Creates and opens a Qt Quick dialog in `folder`; its failure is reported,
// never a dialog that cannot show and so never answers.
Result<QObject*, ChannelError> openDialog(QQmlEngine* engine, QWindow* parent, const char* qml, const QUrl& folder) {
  if (engine == nullptr) return fail(ChannelError::picker_failed("no QML engine"));
  QQmlComponent component(engine);
  component.setData(qml, QUrl());
  QObject* dialog = component.create();
  if (dialog == nullptr) return fail(ChannelError::picker_failed(component.errorString().toStdString()));
  dialog->setParent(engine);  // goes with the engine if it goes first
  if (parent != nullptr) dialog->setProperty("parentWindow", QVariant::fromValue(parent));
  // Qt Quick's dialogs dereference their window when they open; without one
  // they crash rather than fail.
  if (dialog->property("parentWindow").value<QWindow*>() == nullptr) {
    delete dialog;
    return fail(ChannelError::picker_failed("no window to show the dialog over"));
  }
  dialog->setProperty("currentFolder", folder);
  QMetaObject::invokeMethod(dialog, "open");
  if (!dialog->property("visible").toBool()) {
    delete dialog;
    return fail(ChannelError::picker_failed("the dialog did not open"));
  }
  // Qt Quick draws the dialog as a popup of the window that this Qt leaves
  // modeless: a press on the page behind would go through to it and close
  // the dialog unanswered, and a screen reader would find the page showing.
  // The popup is the window's once it shows.
  for (QObject* holder : {static_cast<QObject*>(dialog), dialog->property("parentWindow").value<QObject*>()}) {
    if (holder == nullptr) continue;
    for (QObject* shown : holder->findChildren<QObject*>()) {
      if (shown->inherits("QQuickFileDialogImpl") || shown->inherits("QQuickFolderDialogImpl")) {
        shown->setProperty("modal", true);
      }
    }
  }
  return dialog;
}

}  // namespace

QuickFilePicker::QuickFilePicker(QQmlEngine& engine, QWindow* parent) : engine_(&engine), parent_(parent) {}

QUrl QuickFilePicker::startFolder() const {
  if (lastFolder_->isLocalFile() && QFileInfo(lastFolder_->toLocalFile()).isDir()) return *lastFolder_;
  return QUrl::fromLocalFile(QDir::homePath());
}

void QuickFilePicker::pickFiles(FilesDone done) {
  auto dialog = openDialog(engine_.data(), parent_.data(),
                           "import QtQuick\nimport QtQuick.Dialogs\n" TARNUVO_DIALOG_IMPL_IMPORTS
                           "FileDialog { fileMode: FileDialog.OpenFiles }\n",
                           startFolder());
  if (!dialog) {
    QMetaObject::invokeMethod(
        engine_.data() != nullptr ? static_cast<QObject*>(engine_.data()) : QCoreApplication::instance(),
        [done = std::move(done), error = dialog.error()] { done(fail(error)); }, Qt::QueuedConnection);
    return;
  }
  new DialogWatch(*dialog, [done = std::move(done), last = lastFolder_](bool accepted, QObject* d) {
    std::vector<std::string> paths;
    if (accepted) {
      const QList<QUrl> chosen = d->property("selectedFiles").value<QList<QUrl>>();
      for (const QUrl& url : chosen) paths.push_back(url.toLocalFile().toStdString());
      if (QUrl folder = folderOf(chosen.isEmpty() ? QUrl() : chosen.front()); !folder.isEmpty()) *last = folder;
    }
    done(std::move(paths));
  });
}

void QuickFilePicker::pickDirectory(FolderDone done) {
  auto dialog = openDialog(engine_.data(), parent_.data(),
                           "import QtQuick\nimport QtQuick.Dialogs\n" TARNUVO_DIALOG_IMPL_IMPORTS "FolderDialog {}\n",
                           startFolder());
  if (!dialog) {
    QMetaObject::invokeMethod(
        engine_.data() != nullptr ? static_cast<QObject*>(engine_.data()) : QCoreApplication::instance(),
        [done = std::move(done), error = dialog.error()] { done(fail(error)); }, Qt::QueuedConnection);
    return;
  }
  new DialogWatch(*dialog, [done = std::move(done), last = lastFolder_](bool accepted, QObject* d) {
    if (!accepted) {
      done(std::optional<std::string>());
      return;
    }
    const QUrl chosen = d->property("selectedFolder").toUrl();
    if (QUrl folder = folderOf(chosen); !folder.isEmpty()) *last = folder;
    done(std::optional<std::string>(chosen.toLocalFile().toStdString()));
  });
}

void NativeFileSelectionGateway::selectFiles(SelectionDone done) {
  picker_->pickFiles([done = std::move(done)](Result<std::vector<std::string>, ChannelError> picked) {
    if (!picked) {
      done(fail(std::move(picked.error())));
      return;
    }
    std::vector<SelectedFileMetadata> items;
    for (const std::string& path : *picked) {
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) {
        done(fail(ChannelError::io(last_io_error("stat"))));
        return;
      }
      auto name = last_path_name(path);
      items.push_back(SelectedFileMetadata{path, std::string(name ? *name : std::string_view(path)),
                                           static_cast<std::int64_t>(st.st_size), false, false, false,
                                           std::nullopt});
    }
    done(std::move(items));
  });
}

void NativeFileSelectionGateway::selectDirectory(FolderSelectionDone done) {
  picker_->pickDirectory([done = std::move(done)](Result<std::optional<std::string>, ChannelError> picked) {
    if (!picked) {
      done(fail(std::move(picked.error())));
      return;
    }
    if (!*picked) {
      done(std::optional<std::vector<SelectedFileMetadata>>());
      return;
    }
    const std::string& path = **picked;
    auto name = last_path_name(path);
    if (!name) {
      done(std::optional<std::vector<SelectedFileMetadata>>());
      return;
    }
    done(std::optional<std::vector<SelectedFileMetadata>>(std::vector<SelectedFileMetadata>{
        SelectedFileMetadata{path, std::string(*name), 0, true, false, false, std::nullopt}}));
  });
}

}  // namespace tarnuvo::ui

#include "file_selection.moc"
