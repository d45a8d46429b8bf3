/*
 * Walks the window twice and compares the two views. `collect` follows the accessibility
 * interfaces from the window down into a map keyed by object, then `accessibilityFaults` checks
 * those entries one by one. After that it lists the visual items through `childItems` and looks
 * them up in the same map, to find text and click areas the tree gives no account of. `shown`,
 * `ignored` and `covered` drop items before that lookup, so the map must be filled first.
 * `accessibilityTree` makes its own walk under the same pruning rules and shares no state with the
 * check.
 */
#include "tarnuvo/ui/testing/accessibility_sweep.hpp"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuick/private/qquickitem_p.h>

#include <functional>
#include <map>
#include <set>

namespace tarnuvo::ui::testing {
namespace {

// What an interface answered during the walk, copied so that the later checks compare against one
// snapshot.
struct Node {
  QAccessible::Role role = QAccessible::NoRole;
  QString name;
  QAccessible::State state;
};

using Tree = std::map<const QObject*, Node>;

// Roles that must carry a name. The same list decides which named parents excuse a text or a click
// area inside them, so adding a role demands more names but also hides more faults. Dialog is
// tested separately by the caller: listed here, a dialog's title would pass for the label of texts
// up to six levels below it.
bool actionable(QAccessible::Role role) {
  switch (role) {
    case QAccessible::Button:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::ListItem:
    case QAccessible::MenuItem:
    case QAccessible::PageTab:
    case QAccessible::Link:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
      return true;
    default:
      return false;
  }
}

QString roleName(QAccessible::Role role) {
  switch (role) {
    case QAccessible::Button: return QStringLiteral("button");
    case QAccessible::CheckBox: return QStringLiteral("check box");
    case QAccessible::RadioButton: return QStringLiteral("radio button");
    case QAccessible::ComboBox: return QStringLiteral("combo box");
    case QAccessible::EditableText: return QStringLiteral("field");
    case QAccessible::ListItem: return QStringLiteral("list entry");
    case QAccessible::MenuItem: return QStringLiteral("menu entry");
    case QAccessible::PageTab: return QStringLiteral("tab");
    case QAccessible::Link: return QStringLiteral("link");
    case QAccessible::Dialog: return QStringLiteral("dialog");
    case QAccessible::StaticText: return QStringLiteral("text");
    case QAccessible::Heading: return QStringLiteral("heading");
    default: return QStringLiteral("role %1").arg(int(role));
  }
}

// Where an item is: the nearest keys up the tree, its type and its text.
QString where(const QObject* object) {
  // At most three keys, nearest first. Items climb by visual parent, other objects by QObject
  // parent.
  QStringList keys;
  for (const QObject* at = object; at != nullptr && keys.size() < 3;) {
    if (!at->objectName().isEmpty()) keys << at->objectName();
    const auto* item = qobject_cast<const QQuickItem*>(at);
    at = item != nullptr ? static_cast<const QObject*>(item->parentItem()) : at->parent();
  }
  if (keys.isEmpty()) {
    // A popup's item: the key of what it holds.
    if (const auto* item = qobject_cast<const QQuickItem*>(object)) {
      // Depth first, down to five levels below the item: a key deep inside an earlier child wins
      // over the key of a later child.
      std::function<QString(const QQuickItem*, int)> down = [&down](const QQuickItem* at, int depth) -> QString {
        if (depth > 4) return {};
        for (const QQuickItem* child : at->childItems()) {
          if (!child->objectName().isEmpty()) return child->objectName();
          if (QString found = down(child, depth + 1); !found.isEmpty()) return found;
        }
        return {};
      };
      if (QString found = down(item, 0); !found.isEmpty()) keys << QStringLiteral("holds ") + found;
    }
  }
  QString text = object->property("text").toString();
  // A text of 41 characters becomes 39 plus the ellipsis, so 40 is the longest shown.
  if (text.size() > 40) text = text.left(39) + QChar(0x2026);
  return QStringLiteral("%1 [%2]%3")
      .arg(QString::fromLatin1(object->metaObject()->className()), keys.join(QStringLiteral(" < ")),
           text.isEmpty() ? QString() : QStringLiteral(" \"") + text + QChar('"'));
}

// An invisible interface ends its branch, so nothing below it enters the map. `seen` stops a
// repeated interface from being walked again, and the depth limit bounds the recursion. An
// interface without an object gets no entry, but its children are still visited.
void collect(QAccessibleInterface* iface, Tree& tree, std::set<QAccessibleInterface*>& seen, int depth) {
  if (iface == nullptr || !iface->isValid() || depth > 200 || !seen.insert(iface).second) return;
  const QAccessible::State state = iface->state();
  if (state.invisible) return;
  if (const QObject* object = iface->object()) {
    tree[object] = Node{iface->role(), iface->text(QAccessible::Name), state};
  }
  for (int i = 0; i < iface->childCount(); ++i) collect(iface->child(i), tree, seen, depth + 1);
}

// Left out on purpose (Accessible.ignored): it takes part in accessibility
// but is not in the tree.
bool ignored(const QQuickItem* item, const Tree& tree) {
  return QQuickItemPrivate::get(const_cast<QQuickItem*>(item))->isAccessible && !tree.contains(item);
}

// Shown: visible, not transparent, and at least partly in the window.
bool shown(const QQuickItem* item, const QQuickWindow& window) {
  for (const QQuickItem* at = item; at != nullptr; at = at->parentItem()) {
    // `isVisible` already reflects the parents, but `opacity` is the item's own value, so a
    // transparent parent is found only by climbing.
    if (!at->isVisible() || at->opacity() <= 0.0) return false;
  }
  const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return box.width() > 0 && box.height() > 0 && box.intersects(QRectF(0, 0, window.width(), window.height()));
}

// Under a modal popup: the nearest item in accessibility reports itself
// neither showing nor enabled though it is, as what a modal popup covers
// does.
bool covered(const QQuickItem* item) {
  for (const QQuickItem* at = item; at != nullptr; at = at->parentItem()) {
    if (!QQuickItemPrivate::get(const_cast<QQuickItem*>(at))->isAccessible) continue;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(const_cast<QQuickItem*>(at));
    if (iface == nullptr) continue;
    const QAccessible::State state = iface->state();
    // The nearest accessible item with an interface decides. Asking the item itself as well tells
    // a covered control from one that is really hidden or disabled.
    return state.invisible && state.disabled && at->isEnabled() && at->isVisible();
  }
  return false;
}

void items(QQuickItem* item, std::vector<QQuickItem*>& out) {
  out.push_back(item);
  for (QQuickItem* child : item->childItems()) items(child, out);
}

}  // namespace

QStringList accessibilityFaults(QQuickWindow& window) {
  QStringList faults;
  // Reported as a fault, since an empty list would read as a pass.
  if (!QAccessible::isActive()) return {QStringLiteral("accessibility is not active")};
  Tree tree;
  std::set<QAccessibleInterface*> seen;
  collect(QAccessible::queryAccessibleInterface(&window), tree, seen, 0);

  // The map is ordered by address, so the order of these faults can differ between runs.
  for (const auto& [object, node] : tree) {
    const auto* item = qobject_cast<const QQuickItem*>(object);
    if (item == nullptr) continue;
    const QString name = node.name.trimmed();
    if (actionable(node.role) || node.role == QAccessible::Dialog) {
      if (name.isEmpty()) faults << QStringLiteral("unnamed %1: %2").arg(roleName(node.role), where(object));
    }
    // An empty name was reported just above, so a field gets one naming fault, not two.
    if (node.role == QAccessible::EditableText && !name.isEmpty()) {
      const QString hint = object->property("placeholderText").toString().trimmed();
      if (name == hint) faults << QStringLiteral("field named only by its hint: %1").arg(where(object));
    }
    // `isEnabled` includes the parents, so a control inside a disabled container must be reported
    // disabled too.
    if (node.state.disabled != !item->isEnabled()) {
      faults << QStringLiteral("%1 reported %2: %3")
                    .arg(roleName(node.role), node.state.disabled ? QStringLiteral("disabled") : QStringLiteral("enabled"),
                         where(object));
    }
    const QVariant tip = object->property("tip");
    // An icon button is recognised by having both properties, whatever its type. The comparison is
    // exact, without trimming.
    if (tip.isValid() && object->property("iconName").isValid() && node.name != tip.toString()) {
      faults << QStringLiteral("icon button not named by its tooltip: %1").arg(where(object));
    }
  }

  std::vector<QQuickItem*> all;
  items(window.contentItem(), all);
  // `levels` counts the parents climbed, including those absent from the tree. With 6, a text two
  // levels inside a button named "Save" is covered by that name.
  auto labelled = [&tree](const QQuickItem* item, int levels) {
    for (const QQuickItem* at = item->parentItem(); at != nullptr && levels-- > 0; at = at->parentItem()) {
      auto found = tree.find(at);
      if (found == tree.end()) continue;
      const Node& node = found->second;
      if (!node.name.trimmed().isEmpty() &&
          (actionable(node.role) || node.role == QAccessible::StaticText || node.role == QAccessible::Heading ||
           node.role == QAccessible::ToolTip)) {
        return true;
      }
    }
    return false;
  };
  for (const QQuickItem* item : all) {
    if (!shown(item, window) || ignored(item, tree) || covered(item)) continue;
    const QString type = QString::fromLatin1(item->metaObject()->className());
    // A type extended in QML gets a suffix after an underscore. Matching that or the exact name
    // keeps `QQuickTextInput` and `QQuickTextEdit` out.
    if (type.startsWith(QLatin1String("QQuickText_")) || type == QLatin1String("QQuickText")) {
      if (item->property("text").toString().trimmed().isEmpty()) continue;
      auto found = tree.find(item);
      const bool read = found != tree.end() && !found->second.name.trimmed().isEmpty();
      if (!read && !labelled(item, 6)) faults << QStringLiteral("text not readable: %1").arg(where(item));
    } else if (type.startsWith(QLatin1String("QQuickMouseArea"))) {
      if (!item->isEnabled() || item->cursor().shape() != Qt::PointingHandCursor) continue;
      auto named = [&tree](const QQuickItem* at) {
        auto found = tree.find(at);
        return found != tree.end() && actionable(found->second.role) && !found->second.name.trimmed().isEmpty();
      };
      // Only the direct parent counts: an area filling a named button passes, one nested an item
      // deeper does not.
      if (!named(item) && !(item->parentItem() != nullptr && named(item->parentItem()))) {
        faults << QStringLiteral("clickable area not a named control: %1").arg(where(item));
      }
    }
  }
  return faults;
}

QString accessibilityTree(QQuickWindow& window) {
  QString out;
  std::set<QAccessibleInterface*> seen;
  // Prunes as `collect` does, so a failure's message shows the tree that was checked. A disabled
  // button one level down prints as two spaces, then `button "Save" disabled`.
  std::function<void(QAccessibleInterface*, int)> print = [&](QAccessibleInterface* iface, int depth) {
    if (iface == nullptr || !iface->isValid() || depth > 200 || !seen.insert(iface).second) return;
    const QAccessible::State state = iface->state();
    if (state.invisible) return;
    out += QString(depth * 2, QChar(' ')) + roleName(iface->role()) + QStringLiteral(" \"") + iface->text(QAccessible::Name) +
           QChar('"') + (state.disabled ? QStringLiteral(" disabled") : QString()) + QChar('\n');
    for (int i = 0; i < iface->childCount(); ++i) print(iface->child(i), depth + 1);
  };
  print(QAccessible::queryAccessibleInterface(&window), 0);
  return out;
}

}  // namespace tarnuvo::ui::testing
