// The window's desktop services on a real X display and a private session
// bus: the tray icon under trayer (an XEmbed tray) with its menu opened by a
// right click, closing without a tray, and incoming notifications shown by a
// real dunst, watched with dunstctl and dbus-monitor.
#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QDBusAbstractAdaptor>
#include <QThread>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QElapsedTimer>
#include <QMenu>
#include <QQuickWindow>
#include <QSystemTrayIcon>

#include <signal.h>
#include <xcb/xcb.h>

#include <cstring>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <semaphore>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "host_test_env.hpp"
#include "tarnuvo/host/desktop/file_manager.hpp"
#include "tarnuvo/host/desktop/host_tray.hpp"
#include "tarnuvo/host/desktop/notifications.hpp"
#include "tarnuvo/host/handover.hpp"
#include "tarnuvo/host/host_window.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"
#include "x_test_env.hpp"

namespace tarnuvo::host::testing {
namespace {

namespace fs = std::filesystem;

template <class F>
bool pumpUntil(F done, int ms = 10'000) {
  return UiSide::pump(done, ms);
}

void pumpFor(int ms) {
  UiSide::pump([] { return false; }, ms);
}

fs::path screenshotFolder() {
  const char* configured = std::getenv("TARNUVO_SCREENSHOT_DIR");
  fs::path folder = configured != nullptr ? fs::path(configured) : fs::current_path() / "screenshots";
  fs::create_directories(folder);
  return folder;
}

// Runs a command on the session while this process keeps answering X and
// D-Bus (the command may wait for us).
tarnuvo::testing::CommandResult runServing(const std::string& command) {
  auto result = std::async(std::launch::async, [command] { return session->run(command); });
  pumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30'000);
  return result.get();
}

bool busReady() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

class DesktopTest : public ::testing::Test {
 protected:
  void make(HostLanguage language = HostLanguage::en_US) {
    tray.emplace(HostStrings(language),
                 TrayCommands{[this] { host->showMainWindow(); }, [this] { ++screenshots; },
                              [this] { host->openReceiveFolder(); }, [this] { host->quit(); }});
    // As the program does: a click brings the window forward with the token.
    notifications.emplace(QDBusConnection::sessionBus(), QStringLiteral("Tarnuvo"), [this](std::string token) {
      tokens.push_back(token);
      host->activate(token);
    });
    HostWindowHooks hooks;
    hooks.shutdownEngine = [this] { ++shutdowns; };
    hooks.addTrayIcon = [this] { return tray->add(); };
    hooks.notifier = &*notifications;
    hooks.openUrl = [this](const QUrl& url) { opened.push_back(url); };
    hooks.showItem = [](const QString& path, QObject* context, std::function<void(bool)> done) {
      showItemInFileManager(QDBusConnection::sessionBus(), path, context, std::move(done));
    };
    host.emplace(channels, std::vector<std::string>{}, std::move(hooks), VersionFacts{"0.1.0", ""});
    window.setColor(QColor(0xf4, 0xf6, 0xfa));
    host->attach(&window, QStringLiteral("Tarnuvo"));
    pumpUntil([&] { return window.isExposed(); });
  }
  bool configure() {
    return succeeded(uiSide.call("configure", ui::ValueMap{{"receiveDirectory", ui::Value("/tmp")},
                                                           {"listenerPort", ui::Value(4000)}}));
  }
  std::string windowId() const { return std::to_string(window.winId()); }

  ui::BinaryMessenger messenger;
  HostChannels channels{messenger};
  UiSide uiSide{messenger};
  QQuickWindow window;
  int shutdowns = 0;
  int screenshots = 0;
  std::vector<std::string> tokens;  // as the notifications gave them
  std::vector<QUrl> opened;
  std::optional<HostTray> tray;
  std::optional<DbusNotifications> notifications;
  std::optional<HostWindow> host;
};

// trayer, the XEmbed tray host, docked at the bottom right.
std::unique_ptr<ChildProcess> startTrayer() {
  auto trayer = std::make_unique<ChildProcess>(
      std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                               "--height", "32", "--transparent", "false", "--SetDockType", "true"},
      session->environment());
  pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); });
  return trayer;
}

// The windows inside trayer's windows (its own, and the icons it holds).
int trayerChildren() {
  const std::string ids = session->run("xdotool search --class trayer 2>/dev/null").output;
  int total = 0;
  std::istringstream lines(ids);
  for (std::string id; std::getline(lines, id);) {
    const std::string tree = session->run("xwininfo -tree -id " + id).output;
    std::string rest = tree;
    std::smatch m;
    while (std::regex_search(rest, m, std::regex("\\s(\\d+) child"))) {
      total += std::stoi(m[1]);
      rest = m.suffix();
    }
  }
  return total;
}

// The count once trayer has finished building its own windows: under load it
// is still adding them for a while after the tray's selection is taken.
int settledTrayerChildren() {
  int last = trayerChildren();
  pumpUntil([&] {
    pumpFor(300);
    const int now = trayerChildren();
    const bool still = now == last;
    last = now;
    return still;
  });
  return last;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// The window Qt made for the tray icon, once trayer holds it.
std::optional<std::string> embeddedTrayIcon() {
  for (QWindow* w : QGuiApplication::allWindows()) {
    if (!w->objectName().contains(QLatin1String("QSystemTrayIconSys")) || !w->isVisible()) continue;
    const std::string id = std::to_string(w->winId());
    const std::string tree = session->run("xwininfo -tree -id " + id).output;
    std::smatch parent;
    if (!std::regex_search(tree, parent, std::regex("Parent window id: ([^\n]*)")) ||
        parent[1].str().find("root window") != std::string::npos) {
      return std::nullopt;
    }
    return id;
  }
  return std::nullopt;
}

Rect windowRect(const std::string& id) {
  const std::string info = session->run("xwininfo -id " + id).output;
  auto number = [&](const char* label) {
    std::smatch n;
    return std::regex_search(info, n, std::regex(std::string(label) + ":\\s+(-?\\d+)")) ? std::stoi(n[1]) : -1;
  };
  return Rect{number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height")};
}

// The menu on the screen, cropped from the root window.
void screenshotMenu(QMenu* menu, const std::string& locale) {
  const QRect area = menu->geometry().adjusted(-4, -4, 4, 4);
  const fs::path shot = screenshotFolder() / ("tray-menu-light-" + locale + ".png");
  ASSERT_EQ(session->run("import -window root -crop " + std::to_string(area.width()) + "x" +
                         std::to_string(area.height()) + "+" + std::to_string(std::max(0, area.x())) + "+" +
                         std::to_string(std::max(0, area.y())) + " " + tarnuvo::testing::shell_quote(shot.string()))
                .exit_code,
            0);
}

TEST_F(DesktopTest, TheTrayIconAppearsOnceConfiguredAndItsMenuOpensOnARightClick) {
  TARNUVO_REQUIRE_X("trayer", "xdotool", "xwininfo", "import");
  auto trayer = startTrayer();
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << trayer->errors();
  const int before = settledTrayerChildren();
  make();
  pumpFor(300);
  EXPECT_EQ(trayerChildren(), before) << "an icon before configure";
  ASSERT_TRUE(configure());
  ASSERT_TRUE(host->trayIconPresent());
  std::optional<std::string> iconWindow;
  ASSERT_TRUE(pumpUntil([&] { return (iconWindow = embeddedTrayIcon()).has_value(); })) << "trayer took no icon";
  // trayer grows and moves as it takes the icon: wait until it rests.
  Rect icon = windowRect(*iconWindow);
  ASSERT_TRUE(pumpUntil([&] {
    pumpFor(300);
    const Rect now = windowRect(*iconWindow);
    const bool still = now == icon && now.w > 0;
    icon = now;
    return still;
  }));
  const int one = trayerChildren();
  EXPECT_GT(one, before);
  ASSERT_TRUE(configure());
  pumpFor(300);
  EXPECT_EQ(trayerChildren(), one) << "a second configure, a second icon";

  // A right click while the window is hidden opens the menu and leaves the
  // window hidden.
  window.close();
  ASSERT_FALSE(window.isVisible());
  // The button is let go once the menu is on the screen, as a person's
  // finger is: a release that reaches the icon before the menu holds the
  // pointer (a loaded machine maps the menu late) closes the menu again.
  // A press that trayer's last move swallowed is repeated, at most twice.
  QMenu* menu = tray->menu();
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    runServing("xdotool mousemove " + std::to_string(icon.x + icon.w / 2) + " " +
               std::to_string(icon.y + icon.h / 2) + " mousedown 3");
    opened = pumpUntil(
        [&] { return menu->isVisible() && menu->windowHandle() && menu->windowHandle()->isExposed(); }, 5'000);
    runServing("xdotool mouseup 3");
  }
  ASSERT_TRUE(opened);
  pumpFor(300);
  ASSERT_TRUE(menu->isVisible()) << "the menu closed as the button was let go";
  EXPECT_FALSE(window.isVisible());
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 5);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("Show Tarnuvo"));
  EXPECT_TRUE(actions[3]->isSeparator());
  pumpFor(300);
  screenshotMenu(menu, "en");
  // "Show" restores the window from the tray.
  const QRect entry = menu->actionGeometry(actions[0]).translated(menu->pos());
  runServing("xdotool mousemove " + std::to_string(entry.center().x()) + " " + std::to_string(entry.center().y()));
  ASSERT_TRUE(pumpUntil([&] { return menu->activeAction() == actions[0]; })) << "the pointer is not on the entry";
  runServing("xdotool click 1");
  ASSERT_TRUE(pumpUntil([&] { return window.isVisible(); }));
  EXPECT_FALSE(host->quitting());

  // The menu in German and in Arabic (right to left), opened where the
  // icon's menu opens.
  struct Case {
    HostLanguage language;
    const char* locale;
    const char* show;
  };
  const Case cases[] = {{HostLanguage::de_DE, "de", "Tarnuvo anzeigen"},
                        {HostLanguage::ar_SA, "ar", "\xd8\xa5\xd8\xb8\xd9\x87\xd8\xa7\xd8\xb1 Tarnuvo"}};
  for (const Case& c : cases) {
    HostTray other(HostStrings(c.language), TrayCommands{});
    other.menu()->popup(QPoint(icon.x, icon.y));
    ASSERT_TRUE(pumpUntil([&] { return other.menu()->isVisible(); })) << c.locale;
    EXPECT_EQ(other.menu()->actions()[0]->text().toStdString(), c.show);
    pumpFor(300);
    screenshotMenu(other.menu(), c.locale);
    other.menu()->hide();
  }
}

TEST_F(DesktopTest, WithoutATrayHostClosingQuits) {
  TARNUVO_REQUIRE_X();
  make();
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  ASSERT_TRUE(configure());
  EXPECT_FALSE(host->trayIconPresent());
  window.close();
  EXPECT_TRUE(host->quitting());
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(DesktopTest, TheShortcutFollowsATabUntilItIsCleared) {
  TARNUVO_REQUIRE_X();
  make();
  auto screenshotText = [&] {
    tray->refreshTexts();
    return tray->menu()->findChild<QAction*>(QStringLiteral("trayTakeScreenshot"))->text();
  };
  EXPECT_EQ(screenshotText(), QStringLiteral("Take Screenshot"));
  tray->setShortcutText(QStringLiteral("Ctrl+Shift+A"));
  EXPECT_EQ(screenshotText(), QStringLiteral("Take Screenshot\tCtrl+Shift+A"));
  tray->setShortcutText(QString());
  EXPECT_EQ(screenshotText(), QStringLiteral("Take Screenshot"));
  tray->menu()->findChild<QAction*>(QStringLiteral("trayTakeScreenshot"))->trigger();
  EXPECT_EQ(screenshots, 1);
}

// dunst on the private bus, with its own configuration.
class Dunst {
 public:
  explicit Dunst(const fs::path& config) : config_(config) { start(); }
  void start() {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"dunst", "-conf", config_.string()},
                                              session->environment());
    pumpUntil([] { return owned(); });
  }
  void kill() {
    process_->signal(SIGKILL);
    process_->wait(5000);
    pumpUntil([] { return !owned(); });
  }
  // The notifications dunst holds open (shown and waiting).
  static int open() {
    int total = 0;
    for (const char* which : {"displayed", "waiting"}) {
      const std::string out = runServing(std::string("dunstctl count ") + which).output;
      total += std::atoi(out.c_str());
    }
    return total;
  }
  static bool owned() {
    return runServing("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications")
               .output.find("boolean true") != std::string::npos;
  }
  bool running() { return process_->running(); }
  std::string errors() const { return process_->errors(); }

 private:
  fs::path config_;
  std::unique_ptr<ChildProcess> process_;
};

class NotificationTest : public DesktopTest {
 protected:
  void SetUp() override {
    // dunst answers when it does: on a loaded machine that may be after the
    // 2 s bound, which only servers of the tests' own (below) test. On a
    // clock of its own the bound never runs out here, so each show waits
    // for dunst's real answer.
    ui::UiClock::setCurrent(&clock);
    if (session == nullptr || !session->ready()) GTEST_SKIP() << "no X display";
    if (!busReady()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
    if (auto missing = missingProgram({"dunst", "dunstctl", "dbus-monitor", "dbus-send", "xprop"})) {
      GTEST_SKIP() << "no " << *missing;
    }
    tarnuvo::testing::write_file(dir / "dunstrc", "[global]\n    markup = full\n    notification_limit = 0\n    stack_duplicates = false\n"
                                                  "    idle_threshold = 0\n[urgency_normal]\n    timeout = 0\n");
    dunst.emplace(dir / "dunstrc");
    ASSERT_TRUE(Dunst::owned()) << dunst->errors();
    make();
    // Closing hides the window in the tray, as with a tray icon. It is in
    // front first: its activation, which clears the notifications, must not
    // arrive once the test has begun showing them.
    host->setTrayIconPresent(true);
    host->showMainWindow();
    ASSERT_TRUE(pumpUntil([&] { return window.isActive(); }));
    window.close();  // in the tray: not in front
    ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
  }
  // The call answers at once; the server's answer follows.
  ui::MethodReply show(const std::string& id, const std::string& title = "Offer", const std::string& body = "2 files") {
    ui::MethodReply reply = uiSide.call(
        "showIncomingNotification",
        ui::ValueMap{{"id", ui::Value(id)}, {"title", ui::Value(title)}, {"body", ui::Value(body)}});
    EXPECT_TRUE(pumpUntil([&] { return notifications->pending() == 0; }));
    return reply;
  }
  std::unique_ptr<ChildProcess> monitor() {
    auto m = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-monitor", "--session", "interface='org.freedesktop.Notifications'",
                                 "type='method_return'"});
    pumpFor(500);
    return m;
  }

  ui::ManualUiClock clock;
  tarnuvo::testing::TempDir dir;
  std::optional<Dunst> dunst;
};

TEST_F(NotificationTest, ARepeatedIdIsReplacedAndTheSixtyFifthClosesTheFirst) {
  ASSERT_TRUE(succeeded(show("first")));
  ASSERT_TRUE(succeeded(show("first", "Offer again")));
  EXPECT_EQ(Dunst::open(), 1);
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(succeeded(show("id-" + std::to_string(i))));
  EXPECT_EQ(Dunst::open(), 64);
  ASSERT_TRUE(succeeded(show("id-64")));
  EXPECT_EQ(notifications->count(), 64u);
  EXPECT_EQ(Dunst::open(), 64);
  // The first is gone; cancelling it removes nothing else.
  ASSERT_TRUE(succeeded(uiSide.call("cancelIncomingNotification", ui::ValueMap{{"id", ui::Value("first")}})));
  EXPECT_EQ(Dunst::open(), 64);
  ASSERT_TRUE(succeeded(uiSide.call("cancelIncomingNotification", ui::ValueMap{{"id", ui::Value("id-5")}})));
  EXPECT_EQ(Dunst::open(), 63);
}

TEST_F(NotificationTest, ActivationRaisesTheWindowAndClearsAllButOnlyFromTheServer) {
  auto watch = monitor();
  ASSERT_TRUE(succeeded(show("a")));
  ASSERT_TRUE(succeeded(show("b")));
  ASSERT_EQ(Dunst::open(), 2);
  // The same signal from another connection is not the server's.
  std::smatch id;
  const std::string log = watch->output();
  ASSERT_TRUE(std::regex_search(log, id, std::regex("method return[^\\n]*\\n\\s+uint32 (\\d+)"))) << log;
  runServing("dbus-send --session --type=signal /org/freedesktop/Notifications "
             "org.freedesktop.Notifications.ActionInvoked uint32:" +
             id[1].str() + " string:default");
  pumpFor(500);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(Dunst::open(), 2);

  ASSERT_EQ(runServing("dunstctl action 0").exit_code, 0);
  ASSERT_TRUE(pumpUntil([&] { return window.isVisible(); }));
  ASSERT_TRUE(pumpUntil([] { return Dunst::open() == 0; }));
  EXPECT_EQ(notifications->count(), 0u);
  const std::string calls = watch->output();
  EXPECT_NE(calls.find("string \"desktop-entry\"\n         variant             string \"tarnuvo\""), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("string \"default\""), std::string::npos);
}

TEST_F(NotificationTest, MarkupInTheBodyArrivesEscaped) {
  auto watch = monitor();
  ASSERT_TRUE(succeeded(show("m", "From <i>Ana</i>", "<b>x</b> & y")));
  pumpFor(300);
  const std::string calls = watch->output();
  EXPECT_NE(calls.find("string \"&lt;b&gt;x&lt;/b&gt; &amp; y\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("string \"From <i>Ana</i>\""), std::string::npos) << calls;
}

TEST_F(NotificationTest, NothingWhileInFrontAndAttentionOnlyWhenMinimised) {
  host->showMainWindow();
  ASSERT_TRUE(pumpUntil([&] { return window.isActive(); }));
  ASSERT_TRUE(succeeded(show("front")));
  EXPECT_EQ(Dunst::open(), 0);
  auto attention = [&] {
    const std::string state = runServing("xprop -id " + windowId() + " _NET_WM_STATE WM_HINTS").output;
    return state.find("_NET_WM_STATE_DEMANDS_ATTENTION") != std::string::npos ||
           state.find("urgency") != std::string::npos || state.find("Urgent") != std::string::npos;
  };
  EXPECT_FALSE(attention());

  window.showMinimized();
  ASSERT_TRUE(pumpUntil([&] { return !window.isActive(); }));
  pumpFor(300);
  ASSERT_TRUE(succeeded(show("minimised")));
  EXPECT_EQ(Dunst::open(), 1);
  EXPECT_TRUE(pumpUntil([&] { return attention(); }, 5000));

  // Hidden in the tray: shown, but the hidden window asks for nothing.
  host->showMainWindow();
  ASSERT_TRUE(pumpUntil([&] { return window.isActive(); }));
  ASSERT_TRUE(pumpUntil([&] { return !attention(); }, 5000));
  window.close();
  ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
  ASSERT_TRUE(succeeded(show("hidden")));
  EXPECT_EQ(Dunst::open(), 1);
  pumpFor(300);
  EXPECT_FALSE(attention());
}

TEST_F(NotificationTest, AServerThatGoesAwayIsNotAFailureAndAFreshOneShowsTheNext) {
  ASSERT_TRUE(succeeded(show("before")));
  dunst->kill();
  ASSERT_TRUE(succeeded(show("while-gone")));
  ASSERT_TRUE(succeeded(uiSide.call("cancelIncomingNotification", ui::ValueMap{{"id", ui::Value("before")}})));
  dunst->start();
  ASSERT_TRUE(Dunst::owned());
  ASSERT_TRUE(succeeded(show("after")));
  EXPECT_EQ(Dunst::open(), 1);
}

// A StatusNotifierWatcher with a host registered, served on a connection
// and thread of its own, that records the items registering with it.
class FakeWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 public slots:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
    std::lock_guard lock(mutex_);
    // An item names its path or its service; the sender is its connection.
    items_.push_back(service.startsWith(QLatin1Char('/')) ? message.service() : service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  mutable std::mutex mutex_;
  QStringList items_;
};

// A notification server that reads no markup, served on a thread of its own;
// it records the bodies it is given.
class PlainServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QStringList bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 public slots:
  QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("actions")}; }
  uint Notify(const QString&, uint, const QString&, const QString&, const QString& body, const QStringList&,
              const QVariantMap&, int) {
    std::lock_guard lock(mutex_);
    bodies_.push_back(body);
    return static_cast<uint>(bodies_.size());
  }
  void CloseNotification(uint) {}

 private:
  mutable std::mutex mutex_;
  QStringList bodies_;
};

// One object served under a well-known name on a connection and thread of
// its own, so this process's blocking calls reach it.
template <class Served>
class ServiceThread : public QThread {
 public:
  ServiceThread(QString service, QString path) : service_(std::move(service)), path_(std::move(path)) {}
  ~ServiceThread() override {
    quit();
    wait();
  }
  void run() override {
    Served served;
    {
      QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, service_);
      bus.registerObject(path_, &served,
                         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                             QDBusConnection::ExportAllSignals);
      ready_ = bus.registerService(service_);
      served_ = &served;
      started_.release();
      exec();
      served_ = nullptr;
      bus.unregisterObject(path_);
    }
    QDBusConnection::disconnectFromBus(service_);
  }
  bool waitReady() {
    started_.acquire();
    return ready_;
  }
  Served* served() const { return served_; }

 private:
  QString service_;
  QString path_;
  std::binary_semaphore started_{0};
  std::atomic<bool> ready_{false};
  std::atomic<Served*> served_{nullptr};
};

int g_hostLines = 0;

TEST_F(DesktopTest, ABodyGoesRawToAServerWithoutMarkupAndNoServerLogsOneLine) {
  TARNUVO_REQUIRE_X();
  if (!busReady()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  make();
  window.close();
  ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
  auto show = [&](const std::string& id) {
    return succeeded(uiSide.call("showIncomingNotification", ui::ValueMap{{"id", ui::Value(id)},
                                                                          {"title", ui::Value("Offer")},
                                                                          {"body", ui::Value("<b>x</b> & y")}}));
  };
  // No server: nothing shown, one line of the host's log.
  g_hostLines = 0;
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString&) {
        if (context.category != nullptr && std::string_view(context.category) == "tarnuvo.host") ++g_hostLines;
      });
  EXPECT_TRUE(show("none"));
  EXPECT_TRUE(pumpUntil([&] { return notifications->pending() == 0; }));
  qInstallMessageHandler(previous);
  EXPECT_EQ(g_hostLines, 1);
  EXPECT_EQ(notifications->count(), 0u);

  ServiceThread<PlainServer> server(QStringLiteral("org.freedesktop.Notifications"),
                                    QStringLiteral("/org/freedesktop/Notifications"));
  server.start();
  ASSERT_TRUE(server.waitReady());
  EXPECT_TRUE(show("raw"));
  EXPECT_TRUE(pumpUntil([&] { return notifications->pending() == 0; }));
  EXPECT_EQ(server.served()->bodies(), QStringList{QStringLiteral("<b>x</b> & y")});
  EXPECT_EQ(notifications->count(), 1u);
  host.reset();
  notifications.reset();
}

TEST_F(NotificationTest, AtQuitOursAreClosedEvenOneStillUnanswered) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(succeeded(show(id)));
  ASSERT_EQ(Dunst::open(), 3);
  // One more goes out; the program quits before its answer is back (no event
  // is handled in between: a call through the channel would wait for its
  // reply, and the server's answers could come in that wait).
  notifications->show("d", QStringLiteral("Offer"), QStringLiteral("2 files"));
  ASSERT_EQ(notifications->pending(), 1u);
  host->quit();
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(notifications->count(), 0u);
  EXPECT_EQ(notifications->pending(), 0u);
  EXPECT_TRUE(pumpUntil([] { return Dunst::open() == 0; }, 3000)) << Dunst::open();
}

// A notification server that takes every call and never answers.
class SilentServer : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  int calls() const { return calls_.load(); }

 public slots:
  QStringList GetCapabilities() {
    ++calls_;
    setDelayedReply(true);
    return {};
  }
  uint Notify(const QString&, uint, const QString&, const QString&, const QString&, const QStringList&,
              const QVariantMap&, int) {
    ++calls_;
    setDelayedReply(true);
    return 0;
  }
  void CloseNotification(uint) {}

 private:
  std::atomic<int> calls_{0};
};

TEST_F(DesktopTest, AServerThatNeverAnswersLeavesTheWindowPainting) {
  TARNUVO_REQUIRE_X();
  if (!busReady()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  ServiceThread<SilentServer> server(QStringLiteral("org.freedesktop.Notifications"),
                                     QStringLiteral("/org/freedesktop/Notifications"));
  server.start();
  ASSERT_TRUE(server.waitReady());
  ui::ManualUiClock clock;
  ui::UiClock::setCurrent(&clock);
  make();
  std::vector<qint64> frames;
  QElapsedTimer since;
  since.start();
  QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] { frames.push_back(since.elapsed()); },
                   Qt::DirectConnection);
  notifications->show("slow", QStringLiteral("Offer"), QStringLiteral("2 files"));
  ASSERT_EQ(notifications->pending(), 1u);
  ASSERT_TRUE(pumpUntil([&] { return server.served() != nullptr && server.served()->calls() == 1; }));
  // The server holds the call; the window goes on drawing frames.
  const std::size_t before = frames.size();
  EXPECT_TRUE(pumpUntil([&] {
    window.update();
    return frames.size() >= before + 5;
  }));
  EXPECT_EQ(notifications->pending(), 1u);
  qint64 longest = 0;
  for (std::size_t i = before + 1; i < frames.size(); ++i) longest = std::max(longest, frames[i] - frames[i - 1]);
  RecordProperty("longest_frame_gap_ms", static_cast<int>(longest));
  // Two seconds on the UI clock end the wait: nothing shown, nothing left.
  clock.advance(kNotificationCallTimeoutMs);
  EXPECT_EQ(notifications->pending(), 0u);
  EXPECT_EQ(notifications->count(), 0u);
  host.reset();
  notifications.reset();
  ui::UiClock::setCurrent(nullptr);
}

// A notification server that holds each Notify until told to answer it,
// and records the notifications it is asked to close.
class LateServer : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  std::vector<uint> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Answers the oldest Notify held with `serverId`, on the server's thread.
  void answer(uint serverId) {
    QMetaObject::invokeMethod(
        this,
        [this, serverId] {
          std::lock_guard lock(mutex_);
          auto [call, bus] = std::move(held_.front());
          held_.erase(held_.begin());
          bus.send(call.createReply(QVariant::fromValue(serverId)));
        },
        Qt::QueuedConnection);
  }

 public slots:
  QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("actions")}; }
  uint Notify(const QString&, uint, const QString&, const QString&, const QString&, const QStringList&,
              const QVariantMap&, int) {
    setDelayedReply(true);
    std::lock_guard lock(mutex_);
    held_.emplace_back(message(), connection());
    return 0;
  }
  void CloseNotification(uint serverId) {
    std::lock_guard lock(mutex_);
    closed_.push_back(serverId);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<QDBusMessage, QDBusConnection>> held_;
  std::vector<uint> closed_;
};

// The server answers a Notify only after the 2 s bound: the show has failed
// and the next one may start, but the notification is on the desktop, so
// it is recorded all the same: the program's quit closes it, and one
// removed before its answer is closed as the answer comes.
TEST_F(DesktopTest, ANotificationAnsweredAfterTheBoundIsStillOursToClose) {
  TARNUVO_REQUIRE_X();
  if (!busReady()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  ServiceThread<LateServer> server(QStringLiteral("org.freedesktop.Notifications"),
                                   QStringLiteral("/org/freedesktop/Notifications"));
  server.start();
  ASSERT_TRUE(server.waitReady());
  ui::ManualUiClock clock;
  ui::UiClock::setCurrent(&clock);
  make();
  // Hidden: the window coming to the front would clear the notifications.
  window.close();
  ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
  struct Case {
    const char* name;
    bool removedBeforeTheAnswer;
    uint serverId;
  };
  for (const Case& c : {Case{"removed before its answer", true, 7}, Case{"kept until the quit", false, 8}}) {
    SCOPED_TRACE(c.name);
    notifications->show("late", QStringLiteral("Offer"), QStringLiteral("2 files"));
    ASSERT_TRUE(pumpUntil([&] { return server.served()->held() == 1; })) << "the Notify never reached the server";
    clock.advance(kNotificationCallTimeoutMs);
    ASSERT_EQ(notifications->pending(), 0u);
    ASSERT_EQ(notifications->count(), 0u);
    if (c.removedBeforeTheAnswer) notifications->remove("late");
    server.served()->answer(c.serverId);
    if (c.removedBeforeTheAnswer) {
      EXPECT_TRUE(pumpUntil([&] { return server.served()->closed() == std::vector<uint>{c.serverId}; }))
          << ::testing::PrintToString(server.served()->closed());
      EXPECT_EQ(notifications->count(), 0u);
    } else {
      ASSERT_TRUE(pumpUntil([&] { return notifications->count() == 1; }));
      host->quit();
      EXPECT_EQ(notifications->count(), 0u);
      EXPECT_TRUE(pumpUntil([&] { return server.served()->closed().size() == 2; }))
          << ::testing::PrintToString(server.served()->closed());
      EXPECT_EQ(server.served()->closed().back(), c.serverId);
    }
  }
  host.reset();
  notifications.reset();
  ui::UiClock::setCurrent(nullptr);
}

TEST_F(DesktopTest, AStatusNotifierHostReadsTheMenuOverDbusmenu) {
  TARNUVO_REQUIRE_X("dbus-send");
  if (!busReady()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  ServiceThread<FakeWatcher> watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                     QStringLiteral("/StatusNotifierWatcher"));
  watcher.start();
  ASSERT_TRUE(watcher.waitReady());
  make();
  tray->setShortcutText(QStringLiteral("Ctrl+Shift+A"));
  ASSERT_TRUE(configure());
  ASSERT_TRUE(host->trayIconPresent());
  QString item;
  ASSERT_TRUE(pumpUntil([&] {
    const QStringList items = watcher.served()->items();
    if (!items.isEmpty()) item = items.front();
    return !item.isEmpty();
  }));
  const std::string dest = item.section(QLatin1Char('/'), 0, 0).toStdString();
  const std::string menuPath = runServing("dbus-send --session --print-reply --dest=" + dest +
                                          " /StatusNotifierItem org.freedesktop.DBus.Properties.Get "
                                          "string:org.kde.StatusNotifierItem string:Menu")
                                   .output;
  std::smatch path;
  ASSERT_TRUE(std::regex_search(menuPath, path, std::regex("object path \"([^\"]+)\""))) << menuPath;
  // A host opens the menu (AboutToShow, GetLayout) and clicks by id.
  const std::string menu = path[1].str();
  using Entries = std::vector<std::pair<int, std::string>>;
  auto open = [&] {
    const auto out = runServing(std::string("/usr/bin/python3 ") + TARNUVO_DBUSMENU_HOST + " open " + dest + " " + menu);
    EXPECT_EQ(out.exit_code, 0) << out.output;
    Entries entries;
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      entries.emplace_back(std::stoi(line.substr(0, tab)), line.substr(tab + 1));
    }
    return entries;
  };
  auto click = [&](int id) {
    const auto out = runServing(std::string("/usr/bin/python3 ") + TARNUVO_DBUSMENU_HOST + " click " + dest + " " +
                                menu + " " + std::to_string(id));
    EXPECT_EQ(out.exit_code, 0) << out.output;
  };
  const Entries first = open();
  ASSERT_EQ(first.size(), 5u);  // four entries and the separator
  std::vector<std::string> labels;
  for (const auto& [id, label] : first) {
    if (!label.empty()) labels.push_back(label);
  }
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels[0], "Show Tarnuvo");
  // The menu's shortcut column is not part of a dbusmenu label.
  EXPECT_EQ(labels[1].substr(0, 15), "Take Screenshot");
  EXPECT_EQ(labels[2], "Open Receive Folder");
  EXPECT_EQ(labels[3], "Quit Tarnuvo");

  // The shortcut goes away between two openings: the texts follow, the ids
  // the host holds stay the same.
  tray->setShortcutText(QString());
  const Entries second = open();
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(second[i].first, first[i].first) << i;
  EXPECT_EQ(second[1].second, "Take Screenshot");

  window.close();
  ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
  click(second[0].first);  // "Show Tarnuvo"
  EXPECT_TRUE(pumpUntil([&] { return window.isVisible(); }));
  EXPECT_FALSE(host->quitting());
  click(second[4].first);  // "Quit Tarnuvo"
  EXPECT_TRUE(pumpUntil([&] { return host->quitting(); }));
  EXPECT_EQ(shutdowns, 1);
  host.reset();
  tray.reset();
}

// A notification server that shows everything and, told by the test, sends
// the signals of a click (served on a thread of its own).
class ClickableServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  uint last() const { return last_.load(); }

 public slots:
  QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("actions")}; }
  uint Notify(const QString&, uint, const QString&, const QString&, const QString&, const QStringList&,
              const QVariantMap&, int) {
    return ++last_;
  }
  void CloseNotification(uint) {}

 private:
  std::atomic<uint> last_{0};
};

// Sends a notification server's signal from `from`.
void sendServerSignal(QDBusConnection from, const QString& member, const QList<QVariant>& arguments) {
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                   QStringLiteral("org.freedesktop.Notifications"), member);
  signal.setArguments(arguments);
  ASSERT_TRUE(from.send(signal));
}

// The startup notification messages sent to the root window, as this
// process's X connection receives them (Qt listens to the root window's
// property changes, the mask they are sent with).
class StartupMessages final : public QAbstractNativeEventFilter {
 public:
  StartupMessages() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection != nullptr) {
      begin_ = atom(connection, "_NET_STARTUP_INFO_BEGIN");
      more_ = atom(connection, "_NET_STARTUP_INFO");
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~StartupMessages() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || begin_ == XCB_ATOM_NONE) return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    auto* client = reinterpret_cast<xcb_client_message_event_t*>(event);
    if (client->format != 8 || (client->type != begin_ && client->type != more_)) return false;
    if (client->type == begin_) partial_.clear();
    const char* data = reinterpret_cast<const char*>(client->data.data8);
    const std::size_t length = ::strnlen(data, 20);
    partial_.append(data, length);
    if (length < 20) {
      messages.push_back(partial_);
      partial_.clear();
    }
    return false;
  }

  std::vector<std::string> messages;

 private:
  static xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  xcb_atom_t begin_ = XCB_ATOM_NONE;
  xcb_atom_t more_ = XCB_ATOM_NONE;
  std::string partial_;
};

TEST_F(DesktopTest, AClickBringsTheWindowForwardWithTheServersActivationToken) {
  TARNUVO_REQUIRE_X();
  if (!busReady()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  const QString service = QStringLiteral("org.freedesktop.Notifications");
  ServiceThread<ClickableServer> server(service, QStringLiteral("/org/freedesktop/Notifications"));
  server.start();
  ASSERT_TRUE(server.waitReady());
  // The server thread's connection, by its name; and one that is not the
  // server's.
  const QDBusConnection fromServer(service);
  const QDBusConnection stranger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stranger"));
  ASSERT_TRUE(stranger.isConnected());
  make();
  host->setTrayIconPresent(true);  // closing hides the window
  // Once in front (which clears the notifications), then in the tray.
  host->showMainWindow();
  ASSERT_TRUE(pumpUntil([&] { return window.isActive(); }));
  StartupMessages startup;

  enum class From { server, stranger, nobody };
  struct Case {
    const char* name;
    From from;
    bool forTheOther;  // the token names the other notification
    std::string token;
    std::string used;  // what the window comes forward with; empty: none
  };
  const Case cases[] = {
      {"the server's token", From::server, false, "click-1_TIME4242", "click-1_TIME4242"},
      {"no token", From::nobody, false, "", ""},
      {"a token for the other notification", From::server, true, "click-2", ""},
      {"a token from another connection", From::stranger, false, "click-3", ""},
      {"a token with a space", From::server, false, "click 4", ""},
      {"an overlong token", From::server, false, std::string(kMaxActivationTokenBytes + 1, 't'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.close();
    ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
    tokens.clear();
    startup.messages.clear();
    notifications->show("first", QStringLiteral("Offer"), QStringLiteral("2 files"));
    notifications->show("other", QStringLiteral("Offer"), QStringLiteral("1 file"));
    ASSERT_TRUE(pumpUntil([&] { return notifications->pending() == 0; }));
    ASSERT_EQ(notifications->count(), 2u);
    const uint other = server.served()->last();
    const uint clicked = other - 1;
    // As a server does: the token first, then the action.
    if (c.from != From::nobody) {
      sendServerSignal(c.from == From::server ? fromServer : stranger, QStringLiteral("ActivationToken"),
                       {QVariant::fromValue(c.forTheOther ? other : clicked), QString::fromStdString(c.token)});
    }
    // The stranger's signal is on the bus before the server's click.
    if (c.from == From::stranger) pumpFor(200);
    sendServerSignal(fromServer, QStringLiteral("ActionInvoked"),
                     {QVariant::fromValue(clicked), QStringLiteral("default")});
    ASSERT_TRUE(pumpUntil([&] { return window.isVisible(); }));
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0], c.from == From::server && !c.forTheOther ? c.token : std::string());
    EXPECT_EQ(notifications->count(), 0u);
    const std::string ended = "remove: ID=" + c.used;
    if (c.used.empty()) {
      pumpFor(300);
      EXPECT_TRUE(std::none_of(startup.messages.begin(), startup.messages.end(),
                               [](const std::string& m) { return m.starts_with("remove:"); }))
          << startup.messages.front();
    } else {
      EXPECT_TRUE(pumpUntil([&] {
        return std::find(startup.messages.begin(), startup.messages.end(), ended) != startup.messages.end();
      })) << "the launch with the token did not end";
    }
  }
  host.reset();
  notifications.reset();
}

// A file manager that takes ShowItems and answers at once or, told so,
// never.
class FakeFileManager : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  std::atomic<bool> silent{false};
  QStringList shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 public slots:
  void ShowItems(const QStringList& uris, const QString&) {
    {
      std::lock_guard lock(mutex_);
      shown_ += uris;
    }
    if (silent) setDelayedReply(true);
  }

 private:
  mutable std::mutex mutex_;
  QStringList shown_;
};

TEST_F(DesktopTest, RevealingAFileNeverWaitsForTheFileManager) {
  TARNUVO_REQUIRE_X();
  if (!busReady()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  tarnuvo::testing::TempDir dir;
  tarnuvo::testing::write_file(dir / "report one.pdf", "x");
  const std::string file = (dir / "report one.pdf").string();
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
  const QString fileUri = QUrl::fromLocalFile(QString::fromStdString(file)).toString(QUrl::FullyEncoded);
  ui::ManualUiClock clock;
  ui::UiClock::setCurrent(&clock);
  make();
  auto reveal = [&] { return uiSide.start("revealPath", ui::ValueMap{{"path", ui::Value(file)}}); };

  // Nobody shows items: the folder opens.
  auto answer = reveal();
  ASSERT_TRUE(pumpUntil([&] { return answer->has_value(); }));
  EXPECT_TRUE(succeeded(**answer));
  EXPECT_EQ(opened, std::vector<QUrl>{folder});

  ServiceThread<FakeFileManager> manager(QStringLiteral("org.freedesktop.FileManager1"),
                                         QStringLiteral("/org/freedesktop/FileManager1"));
  manager.start();
  ASSERT_TRUE(manager.waitReady());
  answer = reveal();
  ASSERT_TRUE(pumpUntil([&] { return answer->has_value(); }));
  EXPECT_TRUE(succeeded(**answer));
  EXPECT_EQ(manager.served()->shown(), QStringList{fileUri});
  EXPECT_EQ(opened.size(), 1u) << "the folder opened beside the file manager";

  // A file manager that never answers: the window goes on drawing frames
  // and the answer waits for the UI clock's limit, then the folder opens.
  manager.served()->silent = true;
  std::vector<qint64> frames;
  QElapsedTimer since;
  since.start();
  QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] { frames.push_back(since.elapsed()); },
                   Qt::DirectConnection);
  answer = reveal();
  ASSERT_TRUE(pumpUntil([&] { return manager.served()->shown().size() == 2; }));
  const std::size_t before = frames.size();
  EXPECT_TRUE(pumpUntil([&] {
    window.update();
    return frames.size() >= before + 5;
  }));
  qint64 longest = 0;
  for (std::size_t i = before + 1; i < frames.size(); ++i) longest = std::max(longest, frames[i] - frames[i - 1]);
  RecordProperty("longest_frame_gap_ms", static_cast<int>(longest));
  EXPECT_FALSE(answer->has_value());
  clock.advance(kFileManagerReplyLimitMs - 1);
  UiSide::settle();
  EXPECT_FALSE(answer->has_value());
  EXPECT_EQ(opened.size(), 1u);
  clock.advance(1);
  ASSERT_TRUE(pumpUntil([&] { return answer->has_value(); }));
  EXPECT_TRUE(succeeded(**answer));
  EXPECT_EQ(opened, (std::vector<QUrl>{folder, folder}));

  // A request still waiting when the window goes ends with it.
  answer = reveal();
  ASSERT_TRUE(pumpUntil([&] { return manager.served()->shown().size() == 3; }));
  host.reset();
  clock.advance(kFileManagerReplyLimitMs);
  UiSide::settle();
  EXPECT_EQ(opened.size(), 2u);
  notifications.reset();
  ui::UiClock::setCurrent(nullptr);
}

}  // namespace
}  // namespace tarnuvo::host::testing

#include "desktop_x_test.moc"
