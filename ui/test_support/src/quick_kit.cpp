#include "tarnuvo/ui/testing/quick_kit.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QQmlComponent>
#include <QTest>
#include <QThread>
#include <QtQuickTest/quicktest.h>

namespace tarnuvo::ui::testing {
namespace {

void collect(QQuickItem* item, const std::function<bool(QQuickItem*)>& visit) {
  if (!item) return;
  if (!visit(item)) return;
  for (QQuickItem* child : item->childItems()) collect(child, visit);
}

bool shownInTree(const QQuickItem* item) { return item && item->isVisible() && item->opacity() > 0; }

// One engine for every scene of the process: singletons registered as
// instances may only ever be read from one engine. It goes with the
// application object.
QQmlEngine& sharedEngine() {
  static QQmlEngine* engine = new QQmlEngine(QCoreApplication::instance());
  return *engine;
}

QString describe(const QQuickItem* item) {
  return item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : item->objectName();
}

// What can be seen of the item, in scene coordinates: its rectangle cut by
// every parent that clips (a scroll view's viewport) and by the window.
QRectF shownPart(const QQuickItem* item, const QQuickWindow& window) {
  QRectF part = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  for (const QQuickItem* parent = item->parentItem(); parent; parent = parent->parentItem()) {
    if (parent->clip()) part &= parent->mapRectToScene(parent->clipRect());
  }
  return part & QRectF(QPointF(0, 0), window.size());
}

// Counts the mouse presses delivered to the items it filters.
class PressCounter : public QObject {
 public:
  int presses = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) ++presses;
    return false;
  }
};

// A layout can ask for another while it is done, and an item that animates
// its size asks in every frame; settle waits for this many frames at most.
constexpr int kSettleFrames = 3;

}  // namespace

QuickKit::QuickKit(QSize size) : view_(std::make_unique<QQuickView>(&sharedEngine(), nullptr)) {
  // Components no scene uses any more are dropped, so files are read again.
  sharedEngine().trimComponentCache();
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  view_->resize(size);
}

QuickKit::~QuickKit() {
  view_.reset();
  // Objects deleted later (popups, delegates) go with this scene.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QQmlEngine& QuickKit::engine() { return *view_->engine(); }

::testing::AssertionResult QuickKit::shown(const QString& what) {
  if (view_->status() == QQuickView::Error || !view_->rootObject()) {
    QStringList errors;
    for (const auto& e : view_->errors()) errors << e.toString();
    return ::testing::AssertionFailure() << "could not load " << what.toStdString() << ": "
                                        << errors.join(QStringLiteral("; ")).toStdString();
  }
  view_->show();
  if (!QTest::qWaitForWindowExposed(view_.get(), kDefaultWaitMs)) {
    return ::testing::AssertionFailure() << "the window was not exposed within " << kDefaultWaitMs << " ms";
  }
  settle();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult QuickKit::load(const QByteArray& qml) {
  QQmlComponent component(view_->engine());
  component.setData(qml, QUrl(QStringLiteral("qrc:/tarnuvo/test/scene.qml")));
  if (!component.isReady()) {
    return ::testing::AssertionFailure() << "QML does not compile: " << component.errorString().toStdString();
  }
  QObject* created = component.create();
  auto* item = qobject_cast<QQuickItem*>(created);
  if (!item) {
    delete created;
    return ::testing::AssertionFailure() << "the scene's root is not an Item: " << component.errorString().toStdString();
  }
  view_->setContent(component.url(), nullptr, item);
  return shown(QStringLiteral("the scene"));
}

::testing::AssertionResult QuickKit::loadFile(const QString& path) {
  view_->setSource(QUrl::fromLocalFile(path));
  return shown(path);
}

QQuickItem* QuickKit::root() const { return view_->rootObject(); }

QQuickItem* QuickKit::find(const QString& key) const {
  QQuickItem* found = nullptr;
  collect(view_->contentItem(), [&](QQuickItem* item) {
    if (found) return false;
    if (item->objectName() == key) found = item;
    return !found;
  });
  return found;
}

std::vector<QQuickItem*> QuickKit::findAll(const QString& prefix) const {
  std::vector<QQuickItem*> out;
  collect(view_->contentItem(), [&](QQuickItem* item) {
    if (!item->objectName().isEmpty() && item->objectName().startsWith(prefix)) out.push_back(item);
    return true;
  });
  return out;
}

QVariant QuickKit::property(const QString& key, const char* name) const {
  QQuickItem* item = find(key);
  return item ? item->property(name) : QVariant();
}

bool QuickKit::isShown(const QString& key) const {
  for (QQuickItem* item = find(key); item; item = item->parentItem()) {
    if (!shownInTree(item)) return false;
    if (item == view_->contentItem()) return true;
  }
  return false;
}

::testing::AssertionResult QuickKit::click(const QString& key) {
  settle();
  QQuickItem* item = find(key);
  if (!item) return ::testing::AssertionFailure() << "no item with the key \"" << key.toStdString() << "\"";
  return click(item);
}

::testing::AssertionResult QuickKit::click(QQuickItem* item) {
  if (!item) return ::testing::AssertionFailure() << "no item to click";
  // Where it is drawn now: what a change just before moved is laid out first.
  QPointer<QQuickItem> target(item);
  settle();
  if (!target) return ::testing::AssertionFailure() << "the item to click was deleted before the click";
  if (!target->isVisible()) return ::testing::AssertionFailure() << describe(target).toStdString() << " is not shown";
  if (target->width() <= 0 || target->height() <= 0) {
    return ::testing::AssertionFailure() << describe(target).toStdString() << " has no size";
  }
  const QRectF part = shownPart(target, *view_);
  if (part.width() < 1 || part.height() < 1) {
    return ::testing::AssertionFailure() << describe(target).toStdString()
                                         << " is out of sight (scrolled away or outside the window)";
  }
  QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, part.center().toPoint());
  settle();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult QuickKit::typeInto(const QString& key, const QString& text) {
  settle();
  QPointer<QQuickItem> item = find(key);
  if (!item) return ::testing::AssertionFailure() << "no item with the key \"" << key.toStdString() << "\"";
  // The focus must come from this click: a field that had it already would
  // take the keys even when the click landed elsewhere.
  PressCounter counter;
  item->installEventFilter(&counter);
  auto clicked = click(item);
  if (item) item->removeEventFilter(&counter);
  if (!clicked) return clicked;
  if (!item) return ::testing::AssertionFailure() << key.toStdString() << " was deleted by the click";
  if (item->window() != view_.get()) {
    return ::testing::AssertionFailure() << key.toStdString() << " left the window when clicked";
  }
  if (counter.presses == 0) {
    return ::testing::AssertionFailure() << "the click at " << key.toStdString() << " reached another item";
  }
  if (!item->hasActiveFocus()) {
    return ::testing::AssertionFailure() << key.toStdString() << " took no keyboard focus";
  }
  // One press and release per character, the character as the event's text.
  for (QChar c : text) {
    const QChar upper = c.toUpper();
    const auto code = upper.unicode() < 0x80 ? static_cast<Qt::Key>(upper.unicode()) : Qt::Key_unknown;
    QTest::sendKeyEvent(QTest::Click, view_.get(), code, QString(c), Qt::NoModifier);
  }
  settle();
  return ::testing::AssertionSuccess();
}

void QuickKit::key(int key, Qt::KeyboardModifiers modifiers) {
  QTest::keyClick(view_.get(), static_cast<Qt::Key>(key), modifiers);
  settle();
}

::testing::AssertionResult QuickKit::waitUntil(const std::function<bool()>& condition, int timeoutMs,
                                               const char* what) {
  QElapsedTimer waited;
  waited.start();
  while (!condition()) {
    if (waited.elapsed() >= timeoutMs) {
      return ::testing::AssertionFailure() << what << " did not hold within " << timeoutMs << " ms";
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return ::testing::AssertionSuccess();
}

void QuickKit::settle() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Positioners and popups lay themselves out in the window's next frame,
  // which the platform draws a few milliseconds after a change; until then
  // items are where they were. Wait for that frame rather than for time.
  for (int frame = 0; frame < kSettleFrames && QQuickTest::qIsPolishScheduled(view_.get()); ++frame) {
    int frames = 0;
    const auto counted = QObject::connect(view_.get(), &QQuickWindow::afterAnimating, [&frames] { ++frames; });
    auto drawn = waitUntil([&frames] { return frames > 0; }, kDefaultWaitMs, "the window's next frame");
    QObject::disconnect(counted);
    if (!drawn) {
      ADD_FAILURE() << drawn.message() << " (a layout is pending)";
      break;
    }
  }
  QCoreApplication::processEvents();
}

QImage QuickKit::grab() {
  settle();
  return view_->grabWindow();
}

::testing::AssertionResult QuickKit::screenshot(const QString& screen, const QString& theme, const QString& locale) {
  QString dir = qEnvironmentVariable("TARNUVO_SCREENSHOT_DIR");
  // The build tree's folder, wherever the program runs from; the reviewed
  // screens go to docs/screenshots only when asked (`make screenshots`).
  if (dir.isEmpty()) dir = QString::fromUtf8(TARNUVO_SCREENSHOT_DEFAULT_DIR);
  if (!QDir().mkpath(dir)) return ::testing::AssertionFailure() << "cannot make " << dir.toStdString();
  const QString file = QStringLiteral("%1/%2-%3-%4.png").arg(dir, screen, theme, locale);
  QImage image = grab();
  if (image.isNull()) return ::testing::AssertionFailure() << "the window gave no image";
  if (!image.save(file, "PNG")) return ::testing::AssertionFailure() << "cannot write " << file.toStdString();
  return ::testing::AssertionSuccess();
}

}  // namespace tarnuvo::ui::testing
