#pragma once
// Showing a file in the desktop's file manager
// (org.freedesktop.FileManager1.ShowItems on the session bus).
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

namespace tarnuvo::host {

inline constexpr std::int64_t kFileManagerReplyLimitMs = 2000;

// Asks the file manager to show `path` selected in its folder, without
// waiting for it: `done` runs once, later, on the UI thread, with true when
// the file manager answered and false when nothing answered (no bus, no
// file manager, an error, or no answer within 2 s on the UI clock). Nothing
// runs once `context` is gone; a late answer is dropped. UI thread only.
void showItemInFileManager(QDBusConnection connection, const QString& path, QObject* context,
                           std::function<void(bool shown)> done);

}  // namespace tarnuvo::host
