#include "tarnuvo/ui/app/accessible_items.hpp"

#include <QAccessible>
#include <QQuickItem>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickaccessibleattached_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace tarnuvo::ui {
namespace {

// Qt Quick's item interface, with the item's effective enabled state: a
// disabled item is disabled and cannot take the focus. A popup (menus,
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
    return QAccessibleQuickItem::text(kind);
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleQuickItem::state();
    if (!item()->isEnabled()) {
      state.disabled = true;
      state.focusable = false;
    }
    return state;
  }

 private:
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
