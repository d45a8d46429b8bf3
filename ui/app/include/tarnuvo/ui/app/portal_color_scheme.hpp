#pragma once
// The desktop's colour-scheme preference from the freedesktop settings
// portal: org.freedesktop.portal.Settings on the session bus, namespace
// "org.freedesktop.appearance", key "color-scheme" (1 prefer dark, 2 prefer
// light, 0 or anything else no preference). Read once, asynchronously
// (ReadOne, else the older Read), each answer awaited at most 2 s on UiClock;
// followed through SettingChanged from the portal's owner. Without a portal
// or an answer the preference stays unknown.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include "tarnuvo/ui/app/app_colors.hpp"
#include "tarnuvo/ui/app/app_theme.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

class QDBusPendingCallWatcher;

namespace tarnuvo::ui {

inline constexpr std::int64_t kPortalReplyLimitMs = 2000;

// The brightness a "color-scheme" value asks for: none for "no preference"
// and for anything that is not one of the two known numbers.
std::optional<Brightness> colorSchemeBrightness(const QVariant& value);

class PortalColorScheme : public QObject {
  Q_OBJECT
 public:
  // Starts the read at once; `clock` bounds each answer (null: the current).
  explicit PortalColorScheme(QDBusConnection bus, UiClock* clock = nullptr, QObject* parent = nullptr);
  ~PortalColorScheme() override;

  std::optional<Brightness> preference() const { return preference_; }
  // True once the read ended: answered, refused or given up.
  bool settled() const { return settled_; }

 signals:
  // The preference changed.
  void changed();

 private slots:
  void onSettingChanged(const QDBusMessage& message);

 private:
  void read(const QString& method);
  void answered(QDBusPendingCallWatcher* watcher, const QString& method);
  void settle(std::optional<Brightness> preference, bool fromRead);

  QDBusConnection bus_;
  UiClock* clock_;
  std::unique_ptr<UiTimer> limit_;
  QDBusPendingCallWatcher* waiting_ = nullptr;
  std::optional<Brightness> preference_;
  bool settled_ = false;
  bool heardChange_ = false;  // a change arrived before the read's answer
};

// The theme following the portal's preference from now on: a reader made
// on `bus`, owned by `theme`, whose answer and every change go to
// `theme.setDesktopPreference`.
PortalColorScheme& followPortalColorScheme(AppTheme& theme, QDBusConnection bus, UiClock* clock = nullptr);

}  // namespace tarnuvo::ui
