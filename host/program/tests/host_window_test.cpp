#include "tarnuvo/host/host_window.hpp"

#include <QMimeData>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "host_test_env.hpp"

namespace tarnuvo::host {
namespace {

using testing::UiSide;

struct HostWindowTest : ::testing::Test {
  void SetUp() override { ui::UiClock::setCurrent(&clock); }
  void TearDown() override { ui::UiClock::setCurrent(nullptr); }

  ui::ManualUiClock clock;
  ui::BinaryMessenger messenger;
  HostChannels channels{messenger};
  UiSide uiSide{messenger};
};

TEST(HostWindowGeometryTest, CentresOnTheWorkArea) {
  struct Case {
    QRect area;
    QRect window;
    QPoint expected;
  };
  const Case cases[] = {
      {{0, 0, 1280, 800}, {10, 10, 960, 600}, {160, 100}},
      {{0, 24, 1280, 776}, {10, 10, 960, 600}, {160, 112}},
      {{100, 0, 1001, 601}, {10, 10, 960, 600}, {120, 0}},    // halves round toward zero
      {{0, 0, 800, 500}, {10, 10, 960, 600}, {0, 0}},         // larger than the area: its edge
      {{-1920, 0, 1920, 1080}, {10, 10, 960, 600}, {-1440, 240}},
  };
  for (const auto& c : cases) {
    const QRect placed = centredIn(c.area, c.window);
    EXPECT_EQ(placed.topLeft(), c.expected) << c.area.x() << "," << c.area.y();
    EXPECT_EQ(placed.size(), c.window.size());
  }
}

TEST(HostWindowGeometryTest, TakesOneToAThousandDroppedLocalFiles) {
  auto urls = [](int count) {
    QList<QUrl> list;
    for (int i = 0; i < count; ++i) list.push_back(QUrl::fromLocalFile(QStringLiteral("/tmp/f%1").arg(i)));
    return list;
  };
  EXPECT_TRUE(droppedPaths({}).empty());
  EXPECT_EQ(droppedPaths(urls(1000)).size(), 1000u);
  EXPECT_TRUE(droppedPaths(urls(1001)).empty());
  EXPECT_EQ(droppedPaths({QUrl("https://example.org/a"), QUrl::fromLocalFile("/tmp/\xC3\xA9")}),
            std::vector<std::string>{"/tmp/\xC3\xA9"});
}

TEST_F(HostWindowTest, AnswersTheDesktopMethodsItOwns) {
  int shutdowns = 0;
  HostWindow host(channels, {"/a", "", "/b"}, {[&] { ++shutdowns; }, nullptr, nullptr}, {"0.1.0", ""});
  QQuickWindow window;
  host.attach(&window, "Tarnuvo");

  auto first = uiSide.call("consumeOpenPaths");
  ASSERT_TRUE(testing::succeeded(first));
  EXPECT_EQ(std::get<ui::ReplySuccess>(first).value, ui::Value(ui::ValueList{ui::Value("/a"), ui::Value("/b")}));
  EXPECT_EQ(std::get<ui::ReplySuccess>(uiSide.call("consumeOpenPaths")).value, ui::Value(ui::ValueList{}));

  struct TitleCase {
    std::string title;
    bool ok;
  };
  std::string astral;
  for (int i = 0; i < 64; ++i) astral += "\xF0\x9F\x93\x81";
  const TitleCase titles[] = {
      {std::string(64, 't'), true}, {std::string(65, 't'), false}, {"", false}, {astral, false}, {"\xC3\xA9t\xC3\xA9", true}};
  for (const auto& c : titles) {
    auto reply = uiSide.call("setWindowTitle", ui::ValueMap{{"title", ui::Value(c.title)}});
    EXPECT_EQ(testing::succeeded(reply), c.ok) << c.title.size();
    if (c.ok) {
      EXPECT_EQ(window.title().toStdString(), c.title);
    } else {
      EXPECT_EQ(testing::errorCode(reply), "invalid_title");
    }
  }
  EXPECT_EQ(testing::errorCode(uiSide.call("setWindowTitle")), "invalid_title");

  struct ConfigureCase {
    ui::Value arguments;
    bool ok;
  };
  const ConfigureCase configures[] = {
      {ui::ValueMap{{"receiveDirectory", ui::Value("/r")}}, false},
      {ui::ValueMap{{"receiveDirectory", ui::Value("/r")}, {"listenerPort", ui::Value(0)}}, false},
      {ui::ValueMap{{"receiveDirectory", ui::Value("/r")}, {"listenerPort", ui::Value(65536)}}, false},
      {ui::ValueMap{{"receiveDirectory", ui::Value("")}, {"listenerPort", ui::Value(4000)}}, false},
      {ui::ValueMap{{"receiveDirectory", ui::Value("/r")}, {"listenerPort", ui::Value("4000")}}, false},
      {ui::ValueMap{{"receiveDirectory", ui::Value("/r")}, {"listenerPort", ui::Value::int64(65535)}}, true},
  };
  for (const auto& c : configures) {
    auto reply = uiSide.call("configure", c.arguments);
    EXPECT_EQ(testing::succeeded(reply), c.ok);
    if (!c.ok) {
      EXPECT_EQ(testing::errorCode(reply), "invalid_directory");
    }
  }

  auto version = uiSide.call("applicationVersion");
  ASSERT_TRUE(testing::succeeded(version));
  const ui::ValueMap* facts = std::get<ui::ReplySuccess>(version).value.as_map();
  ASSERT_NE(facts, nullptr);
  for (const char* key : {"version", "build", "osVersion", "model", "arch"}) {
    ASSERT_NE(facts->find(key), nullptr) << key;
    EXPECT_NE(facts->find(key)->as_text(), nullptr) << key;
  }
  EXPECT_EQ(*facts->find("version")->as_text(), "0.1.0");
  EXPECT_EQ(*facts->find("build")->as_text(), "");

  // Methods of the channel's later parts are not implemented yet.
  EXPECT_TRUE(std::holds_alternative<ui::ReplyNotImplemented>(uiSide.call("revealPath")));
  EXPECT_EQ(shutdowns, 0);
}

TEST_F(HostWindowTest, ApplyUpdateAnswersBeforeQuittingAndOnlyWhenTheUpdaterRuns) {
  int shutdowns = 0;
  bool available = false;
  HostWindow host(channels, {}, {[&] { ++shutdowns; }, [&] { return available; }, nullptr}, {"0.1.0", "7"});
  EXPECT_EQ(testing::errorCode(uiSide.call("applyUpdate")), "unavailable");
  EXPECT_FALSE(host.quitting());

  available = true;
  auto reply = uiSide.call("applyUpdate");
  EXPECT_TRUE(testing::succeeded(reply));
  UiSide::settle();
  EXPECT_TRUE(host.quitting());
  EXPECT_EQ(shutdowns, 1);
  // A second call before the window is gone answers success; the engine
  // stays shut down once.
  EXPECT_TRUE(testing::succeeded(uiSide.call("applyUpdate")));
  UiSide::settle();
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(HostWindowTest, CoalescesHandOversWithinThreeHundredMilliseconds) {
  HostWindow host(channels, {}, {}, {"0.1.0", ""});
  host.queueOpenPaths({"/one"});
  clock.advance(200);
  host.queueOpenPaths({"/two"});
  clock.advance(299);
  UiSide::settle();
  EXPECT_TRUE(uiSide.events.empty());
  clock.advance(1);
  ASSERT_TRUE(UiSide::pump([&] { return !uiSide.events.empty(); }));
  UiSide::settle();
  EXPECT_EQ(uiSide.types(), std::vector<std::string>{"openPathsReady"});
  EXPECT_EQ(std::get<ui::ReplySuccess>(uiSide.call("consumeOpenPaths")).value,
            ui::Value(ui::ValueList{ui::Value("/one"), ui::Value("/two")}));

  // An empty queue sends nothing when the timer fires.
  host.queueOpenPaths({});
  clock.advance(300);
  UiSide::settle();
  EXPECT_EQ(uiSide.events.size(), 1u);
}

TEST_F(HostWindowTest, AFullQueueTakesNothingButStillAnnounces) {
  std::vector<std::string> initial;
  for (int i = 0; i < 1000; ++i) initial.push_back("/p" + std::to_string(i));
  HostWindow host(channels, initial, {}, {"0.1.0", ""});
  host.queueOpenPaths({"/late"});
  EXPECT_EQ(host.openPaths().size(), 1000u);
  EXPECT_EQ(host.openPaths().back(), "/p999");
  clock.advance(300);
  ASSERT_TRUE(UiSide::pump([&] { return uiSide.events.size() == 1; }));
  EXPECT_EQ(uiSide.types(), std::vector<std::string>{"openPathsReady"});
}

TEST_F(HostWindowTest, QuittingIgnoresLaterHandOversAndShutsTheEngineOnce) {
  int shutdowns = 0;
  int screenshotStops = 0;
  HostWindow host(channels, {}, {[&] { ++shutdowns; }, nullptr, [&] { ++screenshotStops; }}, {"0.1.0", ""});
  QQuickWindow window;
  host.attach(&window, "Tarnuvo");
  host.endSession();
  host.quit();
  host.queueOpenPaths({"/after"});
  window.close();
  EXPECT_TRUE(host.openPaths().empty());
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(shutdowns, 1);
  // The screenshot feature is stopped on every quit path.
  EXPECT_EQ(screenshotStops, 2);
}

TEST_F(HostWindowTest, ClosingHidesOnceTheTrayIconExists) {
  int shutdowns = 0;
  HostWindow host(channels, {}, {[&] { ++shutdowns; }, nullptr, nullptr}, {"0.1.0", ""});
  QQuickWindow window;
  host.attach(&window, "Tarnuvo");
  host.setTrayIconPresent(true);
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(host.quitting());
  EXPECT_EQ(shutdowns, 0);
  host.activate();
  EXPECT_TRUE(window.isVisible());
  host.setTrayIconPresent(false);
  window.close();
  EXPECT_TRUE(host.quitting());
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(HostWindowTest, DropsOfOneToAThousandFilesBecomeOneEvent) {
  HostWindow host(channels, {}, {}, {"0.1.0", ""});
  QQuickWindow window;
  host.attach(&window, "Tarnuvo");
  for (int count : {1001, 1000}) {
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i) urls.push_back(QUrl::fromLocalFile(QStringLiteral("/tmp/d%1").arg(i)));
    QMimeData data;
    data.setUrls(urls);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    EXPECT_TRUE(drop.isAccepted());
  }
  ASSERT_TRUE(UiSide::pump([&] { return !uiSide.events.empty(); }));
  UiSide::settle();
  ASSERT_EQ(uiSide.types(), std::vector<std::string>{"filesDropped"});
  const ui::ValueList* paths = uiSide.events[0].as_map()->find("paths")->as_list();
  ASSERT_EQ(paths->size(), 1000u);
  EXPECT_EQ(paths->front(), ui::Value("/tmp/d0"));
}

}  // namespace
}  // namespace tarnuvo::host
