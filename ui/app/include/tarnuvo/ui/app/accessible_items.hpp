#pragma once
// What every Qt Quick item tells assistive technology. Qt Quick reports an
// item's role, name and actions, but this Qt reports every item as enabled:
// a control drawn disabled would be read out, and pressed, as if it
// worked. Installed once, the items' accessibility interfaces report the
// item's effective enabled state and announce its changes, and what a
// modal popup covers is reported neither showing nor enabled.
namespace tarnuvo::ui {

// Once per process, before the first window; later calls do nothing.
void installAccessibleItems();

}  // namespace tarnuvo::ui
