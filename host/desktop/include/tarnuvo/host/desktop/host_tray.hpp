#pragma once
// The program's icon in the desktop's tray (StatusNotifierItem, else the
// XEmbed tray) and its menu: "Show Tarnuvo", "Take Screenshot" (with the
// screenshot shortcut after a tab when one is registered), "Open Receive
// Folder", a separator, "Quit Tarnuvo". The texts come from the program's
// string table, read anew each time the menu opens; the entries themselves
// are made once, so their ids stay the same across openings. A click on the icon
// shows the window. Needs a QApplication; UI thread only.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "tarnuvo/host/host_strings.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tarnuvo::host {

struct TrayCommands {
  std::function<void()> show;
  std::function<void()> takeScreenshot;
  std::function<void()> openReceiveFolder;
  std::function<void()> quit;
};

class HostTray : public QObject {
  Q_OBJECT
 public:
  HostTray(HostStrings strings, TrayCommands commands, QObject* parent = nullptr);
  ~HostTray() override;

  // Adds the icon unless it is present, and only while the desktop has a
  // tray; true when the icon is present afterwards.
  bool add();
  bool present() const { return icon_ != nullptr; }

  // The shortcut's display text; empty when none is registered.
  void setShortcutText(QString text) { shortcut_ = std::move(text); }

  // The menu (tests read it); its texts are refreshed as it opens.
  QMenu* menu() const { return menu_.get(); }
  void refreshTexts();

 private:
  void buildMenu();

  HostStrings strings_;
  TrayCommands commands_;
  QString shortcut_;
  std::unique_ptr<QMenu> menu_;
  QAction* show_ = nullptr;
  QAction* screenshot_ = nullptr;
  QAction* receiveFolder_ = nullptr;
  QAction* quit_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace tarnuvo::host
