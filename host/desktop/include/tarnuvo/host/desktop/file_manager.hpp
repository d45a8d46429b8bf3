#pragma once
// Showing a file in the desktop's file manager
// (org.freedesktop.FileManager1.ShowItems on the session bus).
#include <QDBusConnection>
#include <QString>

namespace tarnuvo::host {

// Asks the file manager to show `path` selected in its folder; false when
// no file manager answered within 2 s.
bool showItemInFileManager(QDBusConnection connection, const QString& path);

}  // namespace tarnuvo::host
