#pragma once
// The program's UI: registers the QML modules and loads the root window into
// `engine`, hidden; the main program places and shows it.
//
// The root loaded here is the interim one (a plain application window over
// the theme) until the shell page and app root take its place.
class QQmlEngine;
class QQuickWindow;

namespace tarnuvo::ui {

// The root window, owned by `engine`; nullptr when it cannot be loaded, after
// its QML errors went to the standard error. Registers the modules on the
// first call only.
QQuickWindow* startApp(QQmlEngine& engine);

}  // namespace tarnuvo::ui
