#pragma once
// The Qt Quick test kit of every UI test: one QML scene in a window on the
// offscreen platform with the software renderer (set up by the UI test
// main), found by element keys, driven by clicks and keys, waited on with a
// bound, and grabbed as PNG.
//
// Element keys are `objectName`s. Per-item keys are a prefix plus the
// item's id ("transfer-" + id). A popup is found by the key of its content
// item. Every step that can fail answers a testing::AssertionResult that
// says what was missing, so tests read `ASSERT_TRUE(kit.click("save"))`.
#include <QByteArray>
#include <QImage>
#include <QKeySequence>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSize>
#include <QString>
#include <QUrl>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace tarnuvo::ui::testing {

inline constexpr int kDefaultWaitMs = 5000;

class QuickKit {
 public:
  explicit QuickKit(QSize size = {480, 640});
  ~QuickKit();
  QuickKit(const QuickKit&) = delete;
  QuickKit& operator=(const QuickKit&) = delete;

  // The QML engine of every kit in the process (one engine, so that
  // singletons registered as instances serve every scene).
  QQmlEngine& engine();
  QQuickView& view() { return *view_; }

  // Loads a scene whose root is an Item, from QML text or a file, shows it
  // and waits until the window is exposed.
  ::testing::AssertionResult load(const QByteArray& qml);
  ::testing::AssertionResult loadFile(const QString& path);
  QQuickItem* root() const;

  // The item with that key anywhere in the window, popups included; the
  // first in tree order, or nullptr.
  QQuickItem* find(const QString& key) const;
  // Every item whose key begins with the prefix, in tree order.
  std::vector<QQuickItem*> findAll(const QString& prefix) const;
  // A property of the item with that key (an invalid value when missing).
  QVariant property(const QString& key, const char* name) const;
  // True when the item is there and shown (itself and every parent).
  bool isShown(const QString& key) const;

  // A left click at the centre of what shows of the item (inside the views
  // that clip it and the window), where it is drawn once pending layouts
  // are done: it must be there, shown, have a size and be in sight; a
  // disabled item is clicked all the same.
  ::testing::AssertionResult click(const QString& key);
  ::testing::AssertionResult click(QQuickItem* item);
  // Gives the item keyboard focus by a click that must reach it (the item
  // itself gets the press and is still in the window after it), then types.
  ::testing::AssertionResult typeInto(const QString& key, const QString& text);
  // One key press and release on the window's focused item.
  void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

  // Runs the event loop until the condition holds, at most `timeoutMs`.
  ::testing::AssertionResult waitUntil(const std::function<bool()>& condition, int timeoutMs = kDefaultWaitMs,
                                       const char* what = "the condition");
  // Lets pending events and deferred deletes run, and waits (bounded) for
  // the frame that lays out what changed, so places read after it are the
  // ones drawn.
  void settle();

  // The window as drawn now.
  QImage grab();
  // Saves the window as <dir>/<screen>-<theme>-<locale>.png, where <dir> is
  // $TARNUVO_SCREENSHOT_DIR, else "screenshots" at the top of the build tree.
  ::testing::AssertionResult screenshot(const QString& screen, const QString& theme, const QString& locale);

 private:
  ::testing::AssertionResult shown(const QString& what);

  std::unique_ptr<QQuickView> view_;
};

}  // namespace tarnuvo::ui::testing
