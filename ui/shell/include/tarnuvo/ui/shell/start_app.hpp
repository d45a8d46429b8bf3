#pragma once
// The program's UI: registers the QML modules, creates the engine facade,
// the language controller and the shell page over the started engine, and
// loads the root window into `engine`, hidden; the main program places and
// shows it.
class QQmlEngine;
class QQuickWindow;

namespace tarnuvo::ui {

// The root window, owned by `engine`; nullptr when it cannot be loaded, after
// its QML errors went to the standard error. Registers the modules on the
// first call only; call once per engine.
QQuickWindow* startApp(QQmlEngine& engine);

}  // namespace tarnuvo::ui
