#pragma once
// The main program's window: the root's QQuickWindow with the host's duties
// around it. Placement (960x600 at (10,10), then centred on the work area of
// its screen), title, file drops, the open-paths queue fed by later starts,
// the desktop methods the host answers itself, and the quit paths (close,
// signals, the session's end, applyUpdate).
//
// Everything runs on the UI thread; other threads post queued calls.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/host/desktop/firewall.hpp"
#include "tarnuvo/host/desktop/notifications.hpp"
#include "tarnuvo/host/host_channels.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

#include <QQuickWindow>

namespace tarnuvo::host {

inline constexpr int kWindowWidth = 960;
inline constexpr int kWindowHeight = 600;
inline constexpr int kWindowOrigin = 10;
inline constexpr std::size_t kMaxOpenPaths = 1000;
inline constexpr std::size_t kMaxDroppedFiles = 1000;
inline constexpr std::int64_t kOpenPathsDelayMs = 300;
inline constexpr int kMaxTitleUnits = 64;
inline constexpr std::size_t kMaxNotificationIdBytes = 128;

// `window` centred on `area`: each edge at the area's edge plus half of the
// difference (rounded toward zero), never before the area's edge.
QRect centredIn(const QRect& area, const QRect& window);

// The dropped URLs as paths: nothing unless there are 1 to 1000 of them;
// URLs that are not local files are left out.
std::vector<std::string> droppedPaths(const QList<QUrl>& urls);

struct HostWindowHooks {
  // Stops the engine; called at most once per process.
  std::function<void()> shutdownEngine;
  // Starts a waiting update; true when the updater runs.
  std::function<bool()> startPendingUpdate;
  // Stops the screenshot feature; called at every quit path.
  std::function<void()> stopScreenshots;
  // Adds the tray icon unless it is present; true when it is present.
  std::function<bool()> addTrayIcon;
  // Opens a folder (QDesktopServices when empty).
  std::function<void(const QUrl&)> openUrl;
  // Asks the file manager to show a file selected; `done` runs once on the
  // UI thread, at once or later (never once `context` is gone), with false
  // when no file manager answered. The UI thread never waits for it.
  std::function<void(const QString& path, QObject* context, std::function<void(bool shown)> done)> showItem;
  // Starts watching the network: a handle that stops it when released, or
  // nothing when it cannot start. `onChange` may run on any thread.
  std::function<std::shared_ptr<void>(std::function<void()> onChange)> startNetworkWatch;
  // The usable local addresses as one text; nothing when unreadable.
  std::function<std::optional<std::string>()> snapshotAdapters;
  // The firewall (this system's: undetermined when null) and the program's
  // path as its rules name it (the running executable when empty).
  FirewallPolicy* firewall = nullptr;
  std::string executable;
  // Incoming notifications (none shown when null); all of ours are closed
  // when quitting starts.
  IncomingNotifier* notifier = nullptr;
  // The folder checks' file system.
  FileSystem* fs = nullptr;
};

// The device facts of "applicationVersion".
struct VersionFacts {
  std::string version;
  std::string build;  // empty when the build has no number
};

class HostWindow : public QObject {
  Q_OBJECT
 public:
  HostWindow(HostChannels& channels, std::vector<std::string> initialPaths, HostWindowHooks hooks,
             VersionFacts version, QObject* parent = nullptr);
  ~HostWindow() override;

  // Takes the root's window: title, size and place, drops; shows it.
  void attach(QQuickWindow* window, const QString& title);
  QQuickWindow* window() const { return window_; }

  // Appends paths while the queue holds fewer than 1000, then (re)starts the
  // 300 ms timer after which "openPathsReady" goes out. Ignored once quitting.
  void queueOpenPaths(const std::vector<std::string>& paths);
  const std::vector<std::string>& openPaths() const { return openPaths_; }

  // Shows the window restored and asks for it to be active; ignored once
  // quitting. `activationToken` is the startup id or activation token that
  // came with the request (a later start's, a notification click's), which
  // lets the desktop bring the window forward: on X11 the startup id goes on
  // the window, its launch time becomes the activation's time, and the
  // launch's feedback ends. Empty, or one `checkedActivationToken` refuses:
  // none.
  void activate(const std::string& activationToken = {});
  void showMainWindow(const std::string& activationToken = {});

  // The quit command, the one way the program ends (Qt's quit on the last
  // window closed is off): quitting, screenshots stopped, engine shut down,
  // notifications closed, window closed, event loop ended with 0.
  void quit();
  // The user's session ends: screenshots stopped and the engine shut down.
  void endSession();
  bool quitting() const { return quitting_; }

  // Once the tray icon exists, closing the window only hides it.
  void setTrayIconPresent(bool present) { trayIconPresent_ = present; }
  bool trayIconPresent() const { return trayIconPresent_; }

  // The tray's "Open Receive Folder": nothing while no folder is known.
  void openReceiveFolder();
  const std::string& receiveDirectory() const { return receiveDirectory_; }
  std::uint16_t listenerPort() const { return listenerPort_; }

  // Shows an incoming offer's notification unless the window is in front,
  // and asks for attention when the window is visible (also minimised).
  void showIncomingNotification(const std::string& id, const QString& title, const QString& body);

  // Asks the UI thread for a firewall check (at most one pending).
  void requestFirewallCheck();
  int firewallChecks() const { return firewallChecks_; }
  bool networkWatchStarted() const { return networkWatch_ != nullptr; }
  // Safe from any thread: the network changed; the UI thread compares the
  // addresses (at most one request pending).
  void postNetworkChanged();

  void sendUiEvent(ui::ValueMap event);
  void dropFiles(const QList<QUrl>& urls);

  // Safe from any thread: asks the UI thread to quit (signals) or to send
  // "resumed"; a request already on its way is not posted twice.
  void postQuit();
  void postResumed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void shutdownEngine();
  // Quitting set, notifications closed, screenshots and engine stopped;
  // the window and the loop are left to the caller.
  void beginQuit();
  void registerDesktopMethods();
  void checkFirewall();
  void onNetworkChanged();
  void startNetworkWatch();
  void openUrl(const QUrl& url);
  bool isDirectory(const std::string& path);

  HostChannels* channels_;
  HostWindowHooks hooks_;
  VersionFacts version_;
  QPointer<QQuickWindow> window_;
  // The window whose events pass the filter; compared only, never used, so
  // events sent while it is being destroyed are told apart safely.
  const QObject* filtered_ = nullptr;
  std::vector<std::string> openPaths_;
  std::unique_ptr<ui::UiTimer> openPathsTimer_;
  std::string receiveDirectory_;
  std::uint16_t listenerPort_ = 0;
  bool trayIconPresent_ = false;
  UndeterminedFirewallPolicy undetermined_;
  std::optional<bool> lastFirewallStatus_;
  int firewallChecks_ = 0;
  std::atomic<bool> firewallCheckPending_{false};
  std::shared_ptr<void> networkWatch_;
  std::optional<std::string> lastSnapshot_;
  std::atomic<bool> networkChangePending_{false};
  bool quitting_ = false;
  bool engineShutDown_ = false;
  std::atomic<bool> quitPending_{false};
  std::atomic<bool> resumedPending_{false};
};

}  // namespace tarnuvo::host
