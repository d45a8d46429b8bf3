#include "tarnuvo/ui/app/portal_color_scheme.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace tarnuvo::ui {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// The value inside at most two variant wrappings (Read wraps twice).
QVariant unwrapped(QVariant value) {
  for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>() &&
                      value.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth) {
    value = value.value<QDBusVariant>().variant();
  }
  if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
    // A variant the bus handed over undecoded: only a plain variant is read.
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentType() == QDBusArgument::VariantType) {
      QDBusVariant inner;
      argument >> inner;
      return unwrapped(inner.variant());
    }
  }
  return value;
}

}  // namespace

std::optional<Brightness> colorSchemeBrightness(const QVariant& raw) {
  const QVariant value = unwrapped(raw);
  // The portal sends an unsigned 32-bit number; nothing else is read.
  if (value.metaType() != QMetaType::fromType<uint>()) return std::nullopt;
  switch (value.toUInt()) {
    case 1:
      return Brightness::dark;
    case 2:
      return Brightness::light;
    default:
      return std::nullopt;
  }
}

PortalColorScheme::PortalColorScheme(QDBusConnection bus, UiClock* clock, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), clock_(clock != nullptr ? clock : &UiClock::current()) {
  if (!bus_.isConnected()) {
    settled_ = true;
    return;
  }
  // Only the portal's owner is heard (the bus filters by its unique name).
  // The slot takes the whole message: a slot with a QDBusVariant parameter
  // is refused, silently, while nothing in the process has used that type
  // yet, which at start-up is the rule.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
               SLOT(onSettingChanged(QDBusMessage)));
  read(QStringLiteral("ReadOne"));
}

PortalColorScheme::~PortalColorScheme() {
  if (bus_.isConnected()) {
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                    SLOT(onSettingChanged(QDBusMessage)));
  }
  delete waiting_;
}

void PortalColorScheme::read(const QString& method) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  call << kGroup << kKey;
  waiting_ = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(waiting_, &QDBusPendingCallWatcher::finished, this,
          [this, method](QDBusPendingCallWatcher* watcher) { answered(watcher, method); });
  limit_ = clock_->singleShot(kPortalReplyLimitMs, [this] {
    // No answer in time: the preference stays as it is; a late answer is
    // dropped with its watcher.
    limit_.reset();
    delete waiting_;
    waiting_ = nullptr;
    settle(preference_, false);
  });
}

void PortalColorScheme::answered(QDBusPendingCallWatcher* watcher, const QString& method) {
  if (watcher != waiting_) return;
  waiting_ = nullptr;
  limit_.reset();
  watcher->deleteLater();
  const QDBusMessage reply = watcher->reply();
  if (reply.type() == QDBusMessage::ErrorMessage) {
    // A portal older than ReadOne answers the same through Read.
    if (method == QLatin1String("ReadOne") && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
      read(QStringLiteral("Read"));
      return;
    }
    settle(preference_, false);
    return;
  }
  const QList<QVariant> arguments = reply.arguments();
  settle(arguments.size() == 1 ? colorSchemeBrightness(arguments.front()) : std::nullopt, true);
}

void PortalColorScheme::settle(std::optional<Brightness> preference, bool fromRead) {
  settled_ = true;
  // A change heard meanwhile is newer than what the read found.
  if (fromRead && heardChange_) return;
  if (preference == preference_) return;
  preference_ = preference;
  emit changed();
}

void PortalColorScheme::onSettingChanged(const QDBusMessage& message) {
  // (namespace, key, value): anything else is not this signal.
  const QList<QVariant> arguments = message.arguments();
  if (arguments.size() != 3 || arguments[0].metaType() != QMetaType::fromType<QString>() ||
      arguments[1].metaType() != QMetaType::fromType<QString>()) {
    return;
  }
  if (arguments[0].toString() != kGroup || arguments[1].toString() != kKey) return;
  heardChange_ = true;
  const std::optional<Brightness> preference = colorSchemeBrightness(arguments[2]);
  if (preference == preference_) return;
  preference_ = preference;
  emit changed();
}

PortalColorScheme& followPortalColorScheme(AppTheme& theme, QDBusConnection bus, UiClock* clock) {
  auto* reader = new PortalColorScheme(std::move(bus), clock, &theme);
  QObject::connect(reader, &PortalColorScheme::changed, &theme,
                   [&theme, reader] { theme.setDesktopPreference(reader->preference()); });
  theme.setDesktopPreference(reader->preference());
  return *reader;
}

}  // namespace tarnuvo::ui
