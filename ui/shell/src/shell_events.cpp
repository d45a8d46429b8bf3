// What reaches the shell from outside its controls: the paste shortcut, the
// global screenshot shortcut and the main program's desktop and screenshot
// events.
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include "tarnuvo/ui/features/screenshot_hotkey_model.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"

namespace tarnuvo::ui {

// --- the paste shortcut

void ShellPage::attachWindow(QQuickWindow* window) {
  // Moves the key filter from the old window to the new one, so a single window feeds eventFilter.
  // Null just detaches, and after dispose no filter is installed.
  if (window_ == window) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (window_ && !disposed_) window_->installEventFilter(this);
}

bool ShellPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::KeyPress) {
    if (handleHardwareKey(static_cast<const QKeyEvent&>(*event))) {
      // Returning true ends the event here, so the window does not handle the same key a second
      // time.
      event->accept();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// True when a modal popup (a dialog) is open over the shell's screen. The
// popups of Qt Quick Controls draw their items in the window's overlay; a
// popup item's object parent is its popup.
bool ShellPage::dialogAbove() const {
  if (!window_) return false;
  for (QQuickItem* layer : window_->contentItem()->childItems()) {
    if (!layer->inherits("QQuickOverlay")) continue;
    for (QQuickItem* shown : layer->childItems()) {
      if (!shown->isVisible()) continue;
      for (QObject* owner = shown->parent(); owner != nullptr; owner = owner->parent()) {
        if (owner->inherits("QQuickPopup")) {
          // The nearest popup above the item decides. One that is not modal ends the climb for
          // this item only, and the search goes on with the next visible one.
          if (owner->property("modal").toBool()) return true;
          break;
        }
      }
    }
  }
  return false;
}

bool ShellPage::editableFocused() const {
  if (!window_) return false;
  // The walk starts at the focused item and goes up, so focus on a child inside a text field
  // counts as editing too.
  for (QQuickItem* item = window_->activeFocusItem(); item != nullptr; item = item->parentItem()) {
    if (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")) return true;
  }
  return false;
}

// Ctrl+V reads the clipboard only when nothing else has a claim on the key. False leaves the event
// to its normal handling, so pasting into a text field still works there.
bool ShellPage::handleHardwareKey(const QKeyEvent& event) {
  if (!mounted() || event.type() != QEvent::KeyPress || event.isAutoRepeat()) return false;
  if (event.key() != Qt::Key_V) return false;
  const Qt::KeyboardModifiers held = event.modifiers();
  // The desktop rule of this platform: Control held, the Super key not.
  if (!held.testFlag(Qt::ControlModifier) || held.testFlag(Qt::MetaModifier)) return false;
  if (held.testFlag(Qt::AltModifier) || held.testFlag(Qt::ShiftModifier)) return false;
  if (selectedTab_ != DashboardTab::send) return false;
  // Tested here although chooseClipboard refuses some of these states itself: the key must not be
  // consumed when no read will start.
  if (controller_->initializing() || !controller_->hasSnapshot() || controller_->busy() || clipboardLoading_) {
    return false;
  }
  if (!details_.empty() || pendingText_ || capturePermissionDialogOpen_ || dialogAbove()) return false;
  if (editableFocused()) return false;
  chooseClipboard();
  return true;
}

// --- the global screenshot shortcut

QString ShellPage::screenshotHotkeyLabel() const {
  return screenshotHotkey_ ? QString::fromStdString(screenshotHotkey_->formatLabel(false)) : QString();
}

// Shows the stored binding whatever the registration answers, since the status is ignored. The
// done callback runs even when the page is no longer mounted, so a caller waiting on it goes on.
void ShellPage::restoreScreenshotHotkey(std::function<void()> done) {
  std::optional<HotkeyBinding> stored = hotkeyStore_->load();
  if (mounted()) {
    screenshotHotkey_ = stored;
    emit changed();
    if (stored && stored->isValid() && with_.screenshot != nullptr) {
      with_.screenshot->registerHotkey(*stored, [](HotkeyRegistrationStatus) {});
    }
  }
  if (done) done();
}

// An empty binding clears the shortcut, and any other is registered first and stored only on
// success. A refused binding therefore leaves the stored and the displayed one as they were.
void ShellPage::applyScreenshotHotkey(std::optional<HotkeyBinding> binding,
                                      std::function<void(HotkeyRegistrationStatus)> done) {
  if (with_.screenshot == nullptr) {
    if (done) done(HotkeyRegistrationStatus::unsupported);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  if (!binding) {
    with_.screenshot->unregisterHotkey([] {});
    (void)hotkeyStore_->save(std::nullopt);
    if (mounted()) {
      screenshotHotkey_.reset();
      emit changed();
    }
    // Clearing reports registered as its success answer and does not wait for the reply to
    // unregisterHotkey.
    if (done) done(HotkeyRegistrationStatus::registered);
    return;
  }
  HotkeyBinding wanted = *binding;
  with_.screenshot->registerHotkey(wanted, [this, alive, wanted, done](HotkeyRegistrationStatus status) {
    if (!alive.expired() && status == HotkeyRegistrationStatus::registered) {
      (void)hotkeyStore_->save(wanted);
      if (mounted()) {
        screenshotHotkey_ = wanted;
        emit changed();
      }
    }
    // The caller gets the status in every case, even when the page has gone and nothing was
    // stored.
    if (done) done(status);
  });
}

// Leaves screenshotHotkey_ alone, so that resumeScreenshotHotkey can register the same binding
// again.
void ShellPage::pauseScreenshotHotkey() {
  if (with_.screenshot != nullptr) with_.screenshot->unregisterHotkey([] {});
}

void ShellPage::resumeScreenshotHotkey() {
  if (with_.screenshot == nullptr) return;
  if (screenshotHotkey_ && screenshotHotkey_->isValid()) {
    with_.screenshot->registerHotkey(*screenshotHotkey_, [](HotkeyRegistrationStatus) {});
  } else {
    // With no valid binding to go back to, whatever was registered in the meantime is removed.
    with_.screenshot->unregisterHotkey([] {});
  }
}

QObject* ShellPage::newScreenshotHotkeyModel() {
  // Created without a parent, so the page does not delete it and the model may outlive the page.
  // That is why its callback tests alive first and then still answers, with failed.
  auto* model = new ScreenshotHotkeyModel();
  std::weak_ptr<bool> alive = alive_;
  model->setup(
      screenshotHotkey_,
      [this, alive](std::optional<HotkeyBinding> binding, std::function<void(HotkeyRegistrationStatus)> done) {
        if (alive.expired()) return done(HotkeyRegistrationStatus::failed);
        applyScreenshotHotkey(std::move(binding), std::move(done));
      },
      with_.keyboardModifiers);
  return model;
}

// --- the main program's events

void ShellPage::handleDesktopEvent(const DesktopEvent& event) {
  if (!mounted()) return;
  switch (event.type) {
    case DesktopEventType::firewallAllowed:
      notices_.queue(ShellNotice{"firewallAllowed", {}});
      return;
    case DesktopEventType::firewallStatusChanged:
      // An event without a value says nothing about the firewall and leaves the discovery status
      // as it is. True gives denied, false gives ready.
      if (event.restricted) {
        controller_->handleDiscoveryStatus(*event.restricted ? DiscoveryStatus::denied : DiscoveryStatus::ready);
      }
      return;
    case DesktopEventType::openPathsReady:
      consumeDesktopOpenPaths();
      return;
    case DesktopEventType::networkChanged:
    case DesktopEventType::resumed:
      controller_->handleNetworkChanged();
      return;
    case DesktopEventType::filesDropped: {
      auto loader =
          with_.loadPaths ? with_.loadPaths : ClipboardSelectionLoader::LoadFileMetadata(loadDesktopDropMetadata);
      auto items = loader(event.paths);
      // Paths that cannot be loaded and a selection that refuses the items both end in the notice
      // below. The later mounted tests are repeated because appending emits changed, and a
      // receiver may close the page.
      if (items && mounted() && appendSendSelection(std::move(*items))) {
        if (mounted()) selectTab(QStringLiteral("send"));
        return;
      }
      if (mounted()) notices_.queue(ShellNotice{"droppedItemsFailed", {}});
      return;
    }
  }
}

// The content of the event is not read: each one asks for the permission dialog, which opens only
// if it is not open yet.
void ShellPage::handleScreenshotEvent(const ScreenshotEvent&) { showCapturePermissionDialog(); }

}  // namespace tarnuvo::ui
