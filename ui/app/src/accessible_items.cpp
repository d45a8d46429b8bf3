#include "tarnuvo/ui/app/accessible_items.hpp"

#include <QAccessible>
#include <QQuickItem>
#include <QFileInfo>
#include <QQmlEngine>
#include <QUrl>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickaccessibleattached_p.h>
#include <QtQuick/private/qquickitem_p.h>
#include <QtQuickTemplates2/private/qquickoverlay_p.h>
#include <QtQuickTemplates2/private/qquickoverlay_p_p.h>
#include <QtQuickTemplates2/private/qquickpopup_p.h>

#include <utility>

namespace tarnuvo::ui {
namespace {

// Where an item of the window's overlay stands: its z, then its place
// among the overlay's children.
std::pair<qreal, qsizetype> stacking(const QQuickOverlay& overlay, const QQuickItem* item) {
  return {item->z(), overlay.childItems().indexOf(const_cast<QQuickItem*>(item))};
}

// Whether a modal popup (a dialog, a prompt, a sheet) lies over `item`:
// the page under a modal popup, and a popup under a later modal one, are
// hidden from assistive technology while it shows, as they are from the
// pointer.
bool underModalPopup(const QQuickItem* item) {
  QQuickWindow* window = item->window();
  if (window == nullptr) return false;
  auto* overlay = qobject_cast<QQuickOverlay*>(window->property("_q_QQuickOverlay").value<QObject*>());
  if (overlay == nullptr) return false;
  // The modal popup on top.
  const QQuickItem* top = nullptr;
  for (QQuickPopup* popup : QQuickOverlayPrivate::get(overlay)->allPopups) {
    if (!popup->isVisible() || !popup->isModal() || popup->popupItem() == nullptr) continue;
    if (top == nullptr || stacking(*overlay, top) < stacking(*overlay, popup->popupItem())) top = popup->popupItem();
  }
  if (top == nullptr) return false;
  // The overlay's child that holds the item, if one does.
  const QQuickItem* holder = item;
  while (holder != nullptr && holder->parentItem() != overlay) holder = holder->parentItem();
  if (holder == nullptr) return true;
  return holder != top && stacking(*overlay, holder) < stacking(*overlay, top);
}

// Qt Quick's item interface, with the item's effective enabled state: a
// disabled item is disabled and cannot take the focus. What a modal popup
// covers is neither showing nor enabled. A popup (menus,
// lists, notices) is otherwise always a dialog without a name, since the
// Accessible properties cannot be set on it; it takes the role, name and
// description its content item is given instead.
class EnabledAwareItem final : public QAccessibleQuickItem {
 public:
  explicit EnabledAwareItem(QQuickItem* item) : QAccessibleQuickItem(item) {
    // Disabling an item also disables its children, each of which emits.
    QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
      if (!QAccessible::isActive()) return;
      QAccessible::State changed;
      changed.disabled = true;
      QAccessibleStateChangeEvent event(item, changed);
      QAccessible::updateAccessibility(&event);
    });
  }

  QAccessible::Role role() const override {
    if (const QQuickAccessibleAttached* content = popupContent(); content != nullptr &&
                                                                  content->role() != QAccessible::NoRole) {
      return content->role();
    }
    return QAccessibleQuickItem::role();
  }

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name || kind == QAccessible::Description) {
      if (const QQuickAccessibleAttached* content = popupContent()) {
        QString given = kind == QAccessible::Name ? content->name() : content->description();
        if (!given.isEmpty()) return given;
      }
    }
    QString text = QAccessibleQuickItem::text(kind);
    if (kind == QAccessible::Name && text.isEmpty()) text = pickerName();
    return text;
  }

  // This Qt serves the value of sliders and scroll bars but not of a
  // progress bar: a reader could not tell how far it has come.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface && role() == QAccessible::ProgressBar) {
      return static_cast<QAccessibleValueInterface*>(this);
    }
    return QAccessibleQuickItem::interface_cast(type);
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleQuickItem::state();
    if (!item()->isEnabled()) {
      state.disabled = true;
      state.focusable = false;
    }
    // Behind a modal popup: neither shown nor usable.
    if (underModalPopup(item())) {
      state.invisible = true;
      state.offscreen = true;
      state.disabled = true;
      state.focusable = false;
      state.focused = false;
    }
    return state;
  }

 private:
  // What Qt Quick's file and folder dialogs leave unnamed, named from
  // what they show or from the program's own texts.
  QString pickerName() const {
    QQuickItem* at = item();
    // A row draws its file's name but carries no text of its own.
    if (at->inherits("QQuickFileDialogDelegate")) return at->property("file").toUrl().fileName();
    // The dialog itself, untitled: named as the send page's button that
    // opens it.
    if (const QObject* popup = at->parent(); popup != nullptr && at->inherits("QQuickPopupItem")) {
      const bool files = popup->inherits("QQuickFileDialogImpl");
      if (!files && !popup->inherits("QQuickFolderDialogImpl")) return {};
      if (QString title = popup->property("title").toString(); !title.isEmpty()) return title;
      return programText(popup, files ? "files" : "folder");
    }
    QQuickItem* parent = at->parentItem();
    if (parent == nullptr) return {};
    // The name filter's field, inside its combo box: the filter it shows.
    if (parent->inherits("QQuickComboBox")) return parent->property("displayText").toString();
    // The button up a folder: named by the folder it goes to, as the
    // breadcrumb that goes there is.
    for (QQuickItem* bar = parent; bar != nullptr; bar = bar->parentItem()) {
      if (!bar->inherits("QQuickFolderBreadcrumbBar")) continue;
      if (bar->property("upButton").value<QObject*>() != at) return {};
      const auto* dialog = bar->property("dialog").value<QObject*>();
      const QUrl folder = dialog != nullptr ? dialog->property("currentFolder").toUrl() : QUrl();
      const QString up = QFileInfo(folder.adjusted(QUrl::StripTrailingSlash).toLocalFile()).path();
      return up == QLatin1String("/") ? up : QFileInfo(up).fileName();
    }
    return {};
  }

  // A text of the program's catalogue (Tarnuvo.L10n's Texts), as the
  // item's engine has it now.
  static QString programText(const QObject* object, const char* key) {
    QQmlEngine* engine = qmlEngine(object);
    if (engine == nullptr) return {};
    const int type = qmlTypeId("Tarnuvo.L10n", 1, 0, "Texts");
    if (type < 0) return {};
    const QObject* texts = engine->singletonInstance<QObject*>(type);
    return texts != nullptr ? texts->property(key).toString() : QString();
  }
  const QQuickAccessibleAttached* popupContent() const {
    if (qstrcmp(item()->metaObject()->className(), "QQuickPopupItem") != 0) return nullptr;
    const auto* content = item()->property("contentItem").value<QQuickItem*>();
    return content != nullptr ? QQuickAccessibleAttached::attachedProperties(content) : nullptr;
  }
};

// Asked before Qt Quick's own factory (the last installed is asked first),
// for the same items: those that take part in accessibility. A popup's
// item is taken by its own class name, which is asked before the page
// class that Qt Quick Controls' factory (installed when the controls load)
// answers; its children keep their order, since no popup here has a
// header or footer.
QAccessibleInterface* accessibleItem(const QString& className, QObject* object) {
  if (className != QLatin1String("QQuickItem") && className != QLatin1String("QQuickPopupItem")) return nullptr;
  auto* item = qobject_cast<QQuickItem*>(object);
  if (item == nullptr || !QQuickItemPrivate::get(item)->isAccessible) return nullptr;
  return new EnabledAwareItem(item);
}

}  // namespace

void installAccessibleItems() {
  static const bool installed = [] {
    QAccessible::installFactory(&accessibleItem);
    return true;
  }();
  (void)installed;
}

}  // namespace tarnuvo::ui
