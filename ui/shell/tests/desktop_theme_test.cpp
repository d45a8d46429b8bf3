// The program's pages as the desktop asks for them: dark or light as the
// settings portal's colour scheme says (a portal of the test's own on a
// private session bus, which then changes its mind), and as the GTK
// platform theme says (Adwaita:dark, Adwaita), on an X server, in the
// controls' style the program runs with. Every page and the language box
// closed and open: the window is as dark or as light as asked, and the
// language box and its list draw the theme's surfaces with texts that stand
// out from them. Each desktop runs in a process of its own (a platform
// theme is chosen once per process), started by this program with the
// desktop's environment; the screens are saved for review.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QImage>
#include <QLibraryInfo>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <utility>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../app/tests/portal_stub.hpp"
#include "send_test_env.hpp"
#include "tarnuvo/ui/app/app_theme.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"
#include "tarnuvo/ui/testing/x_session.hpp"

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;
using Status = TransferTaskStatus;

// The variable that makes this program the process of one desktop.
constexpr char kDesktopVariable[] = "TARNUVO_DESKTOP_THEME_CASE";

struct Desktop {
  const char* name;
  // The screens' names begin with it.
  const char* source;
  // QT_QPA_PLATFORMTHEME, GTK_THEME; empty: unset.
  const char* platformTheme;
  const char* gtkTheme;
  // The portal's colour scheme in turn (a change after the first); empty:
  // no portal.
  std::vector<Brightness> portalSays;
  // The theme every page shows, in turn.
  std::vector<Brightness> shows;
};

const std::vector<Desktop>& desktops() {
  static const std::vector<Desktop> all = {
      {"portal", "portal", "", "", {Brightness::dark, Brightness::light}, {Brightness::dark, Brightness::light}},
      {"gtk_dark", "gtk", "gtk3", "Adwaita:dark", {}, {Brightness::dark}},
      {"gtk_light", "gtk", "gtk3", "Adwaita", {}, {Brightness::light}},
  };
  return all;
}

void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.name; }

const char* nameOf(Brightness brightness) { return brightness == Brightness::dark ? "dark" : "light"; }

// The portal's number for a preference.
QVariant colorScheme(Brightness brightness) { return QVariant::fromValue(uint(brightness == Brightness::dark ? 1 : 2)); }

// The program's window content: the shell behind the store update gate.
const QByteArray kScene = R"(
  import QtQuick
  import Tarnuvo.App
  import "qrc:/tarnuvo/shell"
  Rectangle {
    color: Theme.background
    StoreUpdateGate {
      anchors.fill: parent
      shell: shellUnderTest
      ShellView { anchors.fill: parent; shell: shellUnderTest }
    }
  }
)";

DashboardSnapshot shownSnapshot() {
  TransferTask running = testing::receiveTask("run", Status::transferring);
  running.peerName = "Studio desktop";
  running.itemPath = "/home/studio/Pictures/Holiday photos";
  running.itemCount = 24;
  running.totalBytes = 512 * 1048576LL;
  running.transferredBytes = 200 * 1048576LL;
  running.verifiedBytes = 192 * 1048576LL;
  running.bytesPerSecond = 24 * 1048576LL;
  running.elapsedMs = 8000;
  TransferTask done = testing::receiveTask("done", Status::completed);
  done.peerName = "Kitchen tablet";
  done.itemPath = "/home/a/Downloads/Tarnuvo/report.pdf";
  done.itemCount = 1;
  done.totalBytes = done.transferredBytes = done.verifiedBytes = 3 * 1048576LL;
  done.elapsedMs = 1500;
  done.averageBytesPerSecond = 2 * 1048576LL;
  TransferTask failed = testing::receiveTask("failed", Status::failed);
  failed.peerName = "Ada's laptop";
  failed.itemPath = "/home/a/Downloads/Tarnuvo/notes";
  failed.errorCode = "net.connection_lost";
  failed.totalBytes = 8 * 1048576LL;
  failed.verifiedBytes = 1048576LL;
  TransferTask sent = testing::sendTask("sent", Status::completed);
  sent.peerName = "Kitchen tablet";
  sent.itemPath = "/home/a/Videos/clip.mp4";
  sent.itemCount = 1;
  sent.totalBytes = sent.transferredBytes = sent.verifiedBytes = 40 * 1048576LL;
  sent.elapsedMs = 4000;
  sent.averageBytesPerSecond = 10 * 1048576LL;
  DashboardSnapshot made = testing::snapshot(1, {running, done, failed, sent});
  made.localDeviceName = "Kitchen laptop";
  made.localDeviceId = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  made.autoReceiveRules = {AutoReceiveRule{"c0ffee00c0ffee00c0ffee00c0ffee00", "Ada's laptop", true},
                           AutoReceiveRule{"d00dd00dd00dd00dd00dd00dd00dd00d", "Kitchen tablet", false}};
  made.blockedDevices = {BlockedDevice{"feedfacefeedfacefeedfacefeedface", "Unknown phone"}};
  made.receiveDirectory = "/home/a/Downloads/Tarnuvo";
  made.listenerPort = 53317;
  made.discoveryStatus = DiscoveryStatus::ready;
  return made;
}

// The running transfer's queue: a folder on its way, a file done, two
// waiting.
TransferDetailSnapshot queueOfTheRun() {
  TransferDetailSnapshot made;
  made.peerPlatform = "linux";
  made.peerCode = "7F3A";
  made.peerAddress = "192.168.1.24:53317";
  made.peakBytesPerSecond = 24 * 1048576LL;
  made.itemCount = made.fileCount = 4;
  made.completedItemCount = 1;
  made.transferringItemCount = 1;
  made.waitingItemCount = 2;
  const struct {
    const char* name;
    TransferDetailItemStatus status;
    std::int64_t total;
    std::int64_t done;
  } items[] = {{"Holiday photos", TransferDetailItemStatus::transferring, 400 * 1048576LL, 120 * 1048576LL},
               {"itinerary.pdf", TransferDetailItemStatus::completed, 2 * 1048576LL, 2 * 1048576LL},
               {"beach.mov", TransferDetailItemStatus::waiting, 90 * 1048576LL, 0},
               {"notes.txt", TransferDetailItemStatus::waiting, 4096, 0}};
  for (const auto& shown : items) {
    TransferDetailItem item;
    item.name = shown.name;
    item.status = shown.status;
    item.totalBytes = shown.total;
    item.transferredBytes = shown.done;
    made.items.push_back(item);
  }
  made.items.front().isDirectory = true;
  made.items.front().fileCount = 21;
  made.items.front().bytesPerSecond = 24 * 1048576LL;
  return made;
}

// WCAG's contrast ratio of two colours, 1 to 21.
double contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool near(const QColor& a, const QColor& b, int by = 6) {
  return std::abs(a.red() - b.red()) <= by && std::abs(a.green() - b.green()) <= by &&
         std::abs(a.blue() - b.blue()) <= by;
}

// What an area of the window is drawn on (its most frequent colour) and its
// text (the colour that stands out most from that).
struct Ink {
  QColor ground;
  QColor text;
  double ratio = 1;
};

Ink inkIn(const QImage& image, const QRect& area) {
  std::map<QRgb, int> counts;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000];
  }
  Ink ink;
  if (counts.empty()) return ink;
  ink.ground = QColor::fromRgb(
      std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
  ink.text = ink.ground;
  for (const auto& [rgb, count] : counts) {
    const double ratio = contrast(QColor::fromRgb(rgb), ink.ground);
    if (ratio > ink.ratio) {
      ink.ratio = ratio;
      ink.text = QColor::fromRgb(rgb);
    }
  }
  return ink;
}

// The item's place in the grabbed window, in pixels.
QRect pixelsOf(QuickKit& kit, QQuickItem* item, qreal inset = 0) {
  const QRectF scene = item->mapRectToScene(QRectF(inset, inset, item->width() - 2 * inset, item->height() - 2 * inset));
  const qreal ratio = kit.view().devicePixelRatio();
  return QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect();
}

// The window is as dark or as light as the theme: nine in ten of its
// pixels (on a grid) on that side of the middle grey, and what most of it
// is drawn on the theme's background or its cards' surface.
::testing::AssertionResult windowIs(const QImage& image, Brightness brightness, const AppTheme& theme) {
  int total = 0;
  int onSide = 0;
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) {
      const int lightness = image.pixelColor(x, y).lightness();
      ++total;
      onSide += brightness == Brightness::dark ? lightness < 110 : lightness > 145;
    }
  }
  const Ink ink = inkIn(image, image.rect());
  // Cards are the surface a little see-through over the background.
  const QColor card = lerpColor(theme.background(), theme.surface(), theme.property("cardOpacity").toDouble());
  if (onSide * 10 < total * 9 || !(near(ink.ground, theme.background(), 2) || near(ink.ground, card, 2))) {
    return ::testing::AssertionFailure() << onSide << " of " << total << " pixels are " << nameOf(brightness)
                                         << "; the most frequent colour is " << ink.ground.name().toStdString()
                                         << ", the theme's background " << theme.background().name().toStdString()
                                         << " and its cards " << card.name().toStdString();
  }
  return ::testing::AssertionSuccess();
}

// An area drawn on `ground` whose text stands out from it (4.5 to 1 at
// least, WCAG's bound for body text).
::testing::AssertionResult readableOn(const QImage& image, const QRect& area, const QColor& ground) {
  const Ink ink = inkIn(image, area);
  if (!near(ink.ground, ground) || ink.ratio < 4.5) {
    return ::testing::AssertionFailure() << "drawn on " << ink.ground.name().toStdString() << " (the theme's "
                                         << ground.name().toStdString() << ") with text "
                                         << ink.text.name().toStdString() << ", contrast " << ink.ratio;
  }
  return ::testing::AssertionSuccess();
}

// One desktop's pages, in a process started for it.
class DesktopPages : public ::testing::Test {
 public:
  explicit DesktopPages(const Desktop& desktop) : desktop_(desktop) {}

  void TestBody() override {
    if (!testing::xSkipReason().empty()) GTEST_SKIP() << testing::xSkipReason();
    // The controls' style the program runs with: none chosen, so the
    // platform's default.
    qunsetenv("QT_QUICK_CONTROLS_STYLE");

    // The portal answers on the session bus this process was given, before
    // the theme first asks.
    testing::FakeSettings settings;
    std::optional<QDBusConnection> portal;
    if (!desktop_.portalSays.empty()) {
      portal.emplace(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                                   QStringLiteral("portal")));
      ASSERT_TRUE(portal->isConnected());
      settings.value = colorScheme(desktop_.portalSays.front());
      ASSERT_TRUE(portal->registerObject(testing::kPortalPath, &settings, QDBusConnection::ExportAllSlots));
      ASSERT_TRUE(portal->registerService(testing::kPortalService));
    } else {
      // The platform theme's palette is what speaks here.
      const QPalette platform = QGuiApplication::palette();
      ASSERT_EQ(platform.color(QPalette::Window).lightness() < platform.color(QPalette::WindowText).lightness(),
                desktop_.shows.front() == Brightness::dark)
          << "the platform theme gives a window of " << platform.color(QPalette::Window).name().toStdString()
          << " under text of " << platform.color(QPalette::WindowText).name().toStdString();
    }

    testing::HeldShellPage shell;
    shell.startWith(shownSnapshot());
    if (::testing::Test::HasFatalFailure()) return;
    QuickKit kit({960, 600});
    kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), shell.page.get());
    ASSERT_TRUE(kit.load(kScene));
    auto* theme = kit.engine().singletonInstance<AppTheme*>(qmlTypeId("Tarnuvo.App", 1, 0, "Theme"));
    ASSERT_NE(theme, nullptr);

    for (std::size_t turn = 0; turn < desktop_.shows.size(); ++turn) {
      const Brightness brightness = desktop_.shows[turn];
      SCOPED_TRACE(nameOf(brightness));
      if (turn > 0) {
        ASSERT_TRUE(portal.has_value());
        ASSERT_TRUE(testing::emitSettingChanged(*portal, colorScheme(desktop_.portalSays[turn])));
      }
      ASSERT_TRUE(kit.waitUntil([&] { return theme->dark() == (brightness == Brightness::dark) && !theme->changing(); },
                                kThemeWaitMs, "the theme asked for"));
      if (portal) {
        EXPECT_GT(settings.calls, 0) << "the program never asked the portal";
      }
      shots(kit, shell, *theme, brightness);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  static constexpr int kThemeWaitMs = 10'000;

  void shots(QuickKit& kit, testing::HeldShellPage& shell, const AppTheme& theme, Brightness brightness) {
    const QString themeName = QString::fromLatin1(nameOf(brightness));
    auto save = [&](const char* screen) {
      kit.settle();
      const QImage image = kit.grab();
      EXPECT_TRUE(windowIs(image, brightness, theme)) << screen;
      EXPECT_TRUE(kit.screenshot(QString::fromLatin1(desktop_.source) + "-" + QString::fromLatin1(screen), themeName,
                                 QStringLiteral("en")));
      return image;
    };
    for (const char* tab : {"send", "receive", "settings"}) {
      ASSERT_TRUE(kit.click(QStringLiteral("nav-") + QString::fromLatin1(tab)));
      ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown(QStringLiteral("page-") + QString::fromLatin1(tab)); }));
      save(tab);
    }

    // The language box closed, then open: the field and the list on the
    // theme's surfaces, their texts readable.
    QQuickItem* box = kit.find(QStringLiteral("settings-language-menu"));
    ASSERT_NE(box, nullptr);
    {
      const QImage image = kit.grab();
      EXPECT_TRUE(readableOn(image, pixelsOf(kit, box, 2), theme.surfaceMuted())) << "the language box";
    }
    ASSERT_TRUE(kit.click(box));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("language-option-3"); }));
    const QImage open = save("settings-language-open");
    for (const char* option : {"language-option-1", "language-option-2", "language-option-3"}) {
      QQuickItem* row = kit.find(QString::fromLatin1(option));
      ASSERT_NE(row, nullptr);
      const QColor ground = row->property("highlighted").toBool() ? theme.surfaceMuted() : theme.surface();
      EXPECT_TRUE(readableOn(open, pixelsOf(kit, row, 1), ground)) << option;
    }
    kit.key(Qt::Key_Escape);
    ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("language-option-3"); }));

    // The rest of the settings page, down to its end, with its lists
    // unfolded.
    QQuickItem* scroller = kit.find(QStringLiteral("settings-scroller"));
    ASSERT_NE(scroller, nullptr);
    for (const char* tap : {"settings-blocked-devices-tap", "settings-auto-receive-allowlist-tap"}) {
      QQuickItem* row = kit.find(QString::fromLatin1(tap));
      ASSERT_NE(row, nullptr) << tap;
      auto* content = scroller->property("contentItem").value<QQuickItem*>();
      ASSERT_NE(content, nullptr);
      scroller->setProperty("contentY", std::max(0.0, row->mapToItem(content, QPointF(0, 0)).y() - 100));
      kit.settle();
      ASSERT_TRUE(kit.click(row)) << tap;
    }
    ASSERT_TRUE(
        kit.waitUntil([&] { return kit.isShown("settings-auto-receive-switch-c0ffee00c0ffee00c0ffee00c0ffee00"); }));
    const double end = scroller->property("contentHeight").toDouble() - scroller->height();
    for (const auto& [screen, share] : {std::pair{"settings-middle", 0.5}, std::pair{"settings-end", 1.0}}) {
      scroller->setProperty("contentY", end * share);
      save(screen);
    }
    scroller->setProperty("contentY", 0);

    // The details page of the running transfer, with its queue.
    ASSERT_TRUE(shell.page->openTransferDetails(QStringLiteral("run")));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("transfer-details-collapse"); }));
    ASSERT_FALSE(shell.engine.detailStreams.empty());
    shell.engine.detailStreams.back().add(std::make_shared<const TransferDetailSnapshot>(queueOfTheRun()));
    save("details");
    ASSERT_TRUE(kit.click("transfer-details-collapse"));
    ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("transfer-details-page"); }));
  }

  const Desktop& desktop_;
};

// In a process started for one desktop, its pages are the only test.
[[maybe_unused]] const bool kDesktopRegistered = [] {
  const QByteArray wanted = qgetenv(kDesktopVariable);
  if (wanted.isEmpty()) return false;
  for (const Desktop& desktop : desktops()) {
    if (wanted != desktop.name) continue;
    ::testing::RegisterTest("DesktopPages", desktop.name, nullptr, nullptr, __FILE__, __LINE__,
                            [&desktop]() -> ::testing::Test* { return new DesktopPages(desktop); });
    return true;
  }
  return false;
}();

class DesktopThemeTest : public ::testing::TestWithParam<Desktop> {};

// Runs this program again as the desktop's process: on an X server of its
// own, with the desktop's platform theme, and with a private session bus on
// which only what that process registers answers.
TEST_P(DesktopThemeTest, EveryPageAsTheDesktopAsks) {
  const Desktop& desktop = GetParam();
  if (!testing::xSkipReason().empty()) GTEST_SKIP() << testing::xSkipReason();
  if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  if (std::string_view(desktop.platformTheme) == "gtk3" &&
      !QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platformthemes/libqgtk3.so")) {
    GTEST_SKIP() << "no GTK platform theme for Qt (qt6-gtk-platformtheme)";
  }
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty());

  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Nothing of the desktop this test runs on, and no report file of this
  // program's to write over.
  for (const char* name : {"QT_QPA_PLATFORMTHEME", "GTK_THEME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                           "QT_STYLE_OVERRIDE", "GTK2_RC_FILES", "DISPLAY", "WAYLAND_DISPLAY", "GTEST_OUTPUT"}) {
    environment.remove(QString::fromLatin1(name));
  }
  if (*desktop.platformTheme != '\0') environment.insert("QT_QPA_PLATFORMTHEME", desktop.platformTheme);
  if (*desktop.gtkTheme != '\0') environment.insert("GTK_THEME", desktop.gtkTheme);
  environment.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // GTK's accessibility bridge would look for an accessibility bus there.
  environment.insert("NO_AT_BRIDGE", "1");
  environment.insert(kDesktopVariable, desktop.name);

  QProcess process;
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=DesktopPages.") + QString::fromLatin1(desktop.name)});
  ASSERT_TRUE(process.waitForStarted(10'000));
  const bool ended = process.waitForFinished(240'000);
  if (!ended) {
    process.kill();
    process.waitForFinished(10'000);
  }
  const std::string output = process.readAll().toStdString();
  ASSERT_TRUE(ended) << "the desktop's process did not end in 240 s\n" << output;
  if (output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << output;
  // It ran its one test, which passed, and ended well.
  EXPECT_TRUE(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
              output.find("[  PASSED  ] 1 test") != std::string::npos)
      << "the desktop's process ended with " << process.exitCode() << ":\n"
      << output;
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopThemeTest, ::testing::ValuesIn(desktops()),
                         [](const ::testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnuvo::ui
