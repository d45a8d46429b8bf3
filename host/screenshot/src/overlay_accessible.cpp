/*
 * Presents the overlay's painted toolbar to assistive tools, which could not find its buttons
 * otherwise because they are not widgets. A factory given to Qt creates one interface per overlay
 * window, and that interface creates one for each button when first asked. Button interfaces hold
 * only an index and look the button up on each call, so they follow the toolbar's current state. A
 * press goes back to the overlay as mouse input, and NotifyToolbarShown tells tools to read the
 * children again.
 */
#include "overlay_accessible.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>

#include <cmath>
#include <vector>

#include "tarnuvo/screenshot/overlay_window.hpp"
#include "tarnuvo/screenshot/screenshot_overlay.hpp"

namespace tarnuvo::screenshot {
namespace {

// Named ahead because the two classes refer to each other; the button methods that need the
// window's members are defined after it.
class OverlayWindowAccessible;

// One toolbar button as a screen reader finds it: a push button named by
// its label, where it is drawn; the six tools are checkable and the chosen
// one checked; Undo is disabled while there is nothing to undo. Pressing it
// is a press and release at its centre, as a click.
class ToolbarButtonAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  ToolbarButtonAccessible(OverlayWindowAccessible& parent, std::size_t index) : parent_(&parent), index_(index) {}

  bool isValid() const override;
  // There is no QObject behind a button, so Qt cannot tie the interface's life to one; the
  // window's interface registers and deletes it.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override;
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override;
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text kind) const override;
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override;
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override;
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast matters: with two bases the action part lies at its own address, and the caller
    // gets only a void pointer.
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override;
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  // Null when the window is gone or the toolbar no longer has this index; callers check before
  // use.
  const ToolbarButton* button() const;

  // Not owned. It stays valid because the window's interface deletes its buttons in its own
  // destructor.
  OverlayWindowAccessible* parent_;
  std::size_t index_;
};

// The overlay's window: named by its hint, its widgets (the text editor)
// as Qt gives them, then the toolbar's buttons while the toolbar shows.
class OverlayWindowAccessible final : public QAccessibleWidget {
 public:
  explicit OverlayWindowAccessible(OverlayWindow& window)
      : QAccessibleWidget(&window, QAccessible::Window), overlayWindow_(&window) {}
  ~OverlayWindowAccessible() override {
    // Registered interfaces remain in Qt's cache until deleted, and these would be left with a
    // dangling parent.
    for (QAccessible::Id id : buttonIds_) QAccessible::deleteAccessibleInterface(id);
  }

  OverlayWindow* overlayWindow() const { return overlayWindow_.data(); }
  const OverlayToolbar* toolbar() const {
    // Null once the window is destroyed, which the QPointer notices even if this interface is
    // still around.
    return overlayWindow_ ? &overlayWindow_->Overlay().Toolbar() : nullptr;
  }
  int buttonCount() const {
    const OverlayToolbar* bar = toolbar();
    // A hidden toolbar counts as having no buttons, which takes them out of the child list without
    // deleting their interfaces.
    return bar != nullptr && bar->Visible() ? static_cast<int>(bar->Buttons().size()) : 0;
  }

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name && overlayWindow_) return overlayWindow_->Overlay().HintText();
    return QAccessibleWidget::text(kind);
  }
  int childCount() const override { return QAccessibleWidget::childCount() + buttonCount(); }
  // Widgets come first and buttons follow. With one widget, child 0 is that widget and child 1 is
  // the toolbar's button 0. indexOfChild must keep the same order.
  QAccessibleInterface* child(int index) const override {
    const int widgets = QAccessibleWidget::childCount();
    if (index < widgets) return QAccessibleWidget::child(index);
    if (index - widgets >= buttonCount()) return nullptr;
    return button(static_cast<std::size_t>(index - widgets));
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (std::size_t i = 0; i < buttonIds_.size(); ++i) {
      if (QAccessible::accessibleInterface(buttonIds_[i]) == child) {
        // A button already handed out is no child while the toolbar is hidden, so it gets -1 to
        // agree with childCount.
        return static_cast<int>(i) < buttonCount() ? QAccessibleWidget::childCount() + static_cast<int>(i) : -1;
      }
    }
    return QAccessibleWidget::indexOfChild(child);
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    // Buttons are tried before the widgets, so a button wins where the two overlap.
    for (int i = 0; i < buttonCount(); ++i) {
      QAccessibleInterface* one = button(static_cast<std::size_t>(i));
      if (one->rect().contains(x, y)) return one;
    }
    return QAccessibleWidget::childAt(x, y);
  }

  // A rectangle in the overlay's device-independent units, on the screen.
  QRect screenRect(const DipRect& r) const {
    if (!overlayWindow_) return {};
    // Overlay units become pixels through the capture's scale, and pixels become Qt's units
    // through the window's ratio. With scale 1.5 and ratio 2 the factor is 0.75, so 100 maps to
    // 75.
    const double scale = overlayWindow_->Overlay().Capture().EffectiveScale() / overlayWindow_->devicePixelRatioF();
    const QPoint topLeft(static_cast<int>(std::lround(r.left * scale)), static_cast<int>(std::lround(r.top * scale)));
    const QPoint bottomRight(static_cast<int>(std::lround(r.right * scale)),
                             static_cast<int>(std::lround(r.bottom * scale)));
    // QRect built from two points includes the second one, hence the step back by one.
    return QRect(overlayWindow_->mapToGlobal(topLeft), overlayWindow_->mapToGlobal(bottomRight) - QPoint(1, 1));
  }

 private:
  QAccessibleInterface* button(std::size_t index) const {
    // Fills every slot up to the index, so that a position in buttonIds_ equals the button's index
    // in the toolbar.
    while (buttonIds_.size() <= index) {
      auto* made = new ToolbarButtonAccessible(*const_cast<OverlayWindowAccessible*>(this), buttonIds_.size());
      buttonIds_.push_back(QAccessible::registerAccessibleInterface(made));
    }
    return QAccessible::accessibleInterface(buttonIds_[index]);
  }

  QPointer<OverlayWindow> overlayWindow_;
  // Mutable because Qt asks for children through const methods, and the interfaces are made at
  // that moment.
  mutable std::vector<QAccessible::Id> buttonIds_;
};

const ToolbarButton* ToolbarButtonAccessible::button() const {
  const OverlayToolbar* bar = parent_->toolbar();
  if (bar == nullptr || index_ >= bar->Buttons().size()) return nullptr;
  // Points into the toolbar's own list, so it is fetched anew for each call and not stored.
  return &bar->Buttons()[index_];
}

bool ToolbarButtonAccessible::isValid() const { return parent_->isValid() && button() != nullptr; }

QWindow* ToolbarButtonAccessible::window() const { return parent_->window(); }

QAccessibleInterface* ToolbarButtonAccessible::parent() const { return parent_; }

QString ToolbarButtonAccessible::text(QAccessible::Text kind) const {
  const ToolbarButton* shown = button();
  return kind == QAccessible::Name && shown != nullptr ? shown->label : QString();
}

QRect ToolbarButtonAccessible::rect() const {
  const ToolbarButton* shown = button();
  return shown != nullptr ? parent_->screenRect(shown->rect) : QRect();
}

QAccessible::State ToolbarButtonAccessible::state() const {
  QAccessible::State state;
  const ToolbarButton* shown = button();
  const OverlayToolbar* bar = parent_->toolbar();
  // Covers interfaces a tool still holds after the toolbar has gone; they report themselves
  // invisible and nothing else.
  if (shown == nullptr || bar == nullptr || !bar->Visible()) {
    state.invisible = true;
    return state;
  }
  // Types below the tool count are the tools' own enumeration values, which is why the cast below
  // holds; other buttons are plain actions.
  if (shown->type < kAnnotationToolCount) {
    state.checkable = true;
    state.checked = bar->ChosenTool() == static_cast<AnnotationTool>(shown->type);
  }
  if (shown->type == kButtonUndo && !bar->UndoEnabled()) state.disabled = true;
  return state;
}

void ToolbarButtonAccessible::doAction(const QString& name) {
  const ToolbarButton* shown = button();
  OverlayWindow* window = parent_->overlayWindow();
  // Without the visibility test the press would reach the overlay at a spot where no button is
  // shown. The toolbar pointer is not null here, since the window has just been checked.
  if (name != pressAction() || shown == nullptr || window == nullptr || !parent_->toolbar()->Visible()) return;
  // Worked out before any input is sent, so nothing reads the button after the handlers have run
  // and perhaps changed the toolbar.
  const DipPoint centre{(shown->rect.left + shown->rect.right) / 2, (shown->rect.top + shown->rect.bottom) / 2};
  ScreenshotOverlay& overlay = window->Overlay();
  overlay.OnMouseDown(centre, false);
  overlay.OnMouseUp(centre);
}

// Asked for every widget; answers only for the overlay's window.
QAccessibleInterface* overlayAccessible(const QString&, QObject* object) {
  auto* window = dynamic_cast<OverlayWindow*>(object);
  // Qt takes over the new interface. Null means this factory has no answer, and Qt goes on to look
  // elsewhere.
  return window != nullptr ? new OverlayWindowAccessible(*window) : nullptr;
}

}  // namespace

void InstallOverlayAccessibility() {
  // The static initialiser runs once, so repeated calls do not install the factory again.
  static const bool installed = [] {
    QAccessible::installFactory(&overlayAccessible);
    return true;
  }();
  (void)installed;
}

void NotifyToolbarShown(OverlayWindow& window) {
  // With no assistive tool listening there is nobody to tell, so the event is not built.
  if (!QAccessible::isActive()) return;
  // A reorder event on the window makes listeners query childCount and child again.
  QAccessibleEvent changed(&window, QAccessible::ObjectReorder);
  QAccessible::updateAccessibility(&changed);
}

}  // namespace tarnuvo::screenshot
