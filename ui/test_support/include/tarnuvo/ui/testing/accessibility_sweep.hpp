#pragma once
// What a screen reader would miss in a window, read the way the platform's
// accessibility bridge reads it: the tree of QAccessibleInterface from the
// window down (Qt's accessibility must be active, as on the accessibility
// test main), compared with the window's items.
//
// A fault is named for each
// - button, switch, check box, field, list entry, menu entry, tab or combo
//   box without a name (a field's placeholder alone does not name it);
// - dialog without a name (its title);
// - item whose reported enabled state is not its effective one;
// - icon button whose name is not its tooltip;
// - text shown in the window that is neither in the tree nor the label of
//   a control or text in it (what a modal popup covers is left out of the
//   tree on purpose, and not counted);
// - clickable area (a pointing-hand mouse area) that is not, nor sits
//   directly in, a named control.
#include <QString>
#include <QStringList>

class QQuickWindow;

namespace tarnuvo::ui::testing {

// One line per fault: what is wrong, then where (the nearest keys, the
// item's type and text).
QStringList accessibilityFaults(QQuickWindow& window);

// The tree as indented lines of role, name and states, for a failure's
// message.
QString accessibilityTree(QQuickWindow& window);

}  // namespace tarnuvo::ui::testing
