/*
 * Lets QML reach the catalogue by key name and loosely typed values. CatalogueTexts resolves a
 * name to a MessageKey, converts the QVariant arguments to the kinds that key declares and returns
 * the UTF-8 result as a QString. LocalizationScope keeps one such object per locale, so a locale
 * change is a pointer swap and a signal.
 */
#include "tarnuvo/l10n/localization_scope.hpp"

#include <QQmlEngine>
#include <QUrl>
#include <string>
#include <vector>

namespace tarnuvo::l10n {

namespace {

QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::optional<MessageKey> keyNamed(const QString& name) {
  QByteArray utf8 = name.toUtf8();
  return messageKeyFromName(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

}  // namespace

CatalogueTexts::CatalogueTexts(AppLocalizations texts, QObject* parent) : QObject(parent), texts_(texts) {}

QString CatalogueTexts::localeName() const { return fromUtf8(texts_.localeName()); }

QString CatalogueTexts::text(const QString& key) const {
  auto found = keyNamed(key);
  if (!found) return {};
  return fromUtf8(texts_.text(*found));
}

QString CatalogueTexts::format(const QString& key, const QVariantList& arguments) const {
  auto found = keyNamed(key);
  if (!found) return {};
  auto parameters = messageParameters(*found);
  // Sized once and not grown afterwards, since values holds views into these strings and a
  // reallocation could move short ones away from under them.
  std::vector<std::string> texts(parameters.size());  // keeps the UTF-8 alive
  std::vector<MessageArgument> values;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    // A missing argument becomes an invalid QVariant, read below as 0 or empty text; surplus
    // arguments are ignored.
    QVariant argument = i < static_cast<std::size_t>(arguments.size()) ? arguments[static_cast<qsizetype>(i)] : QVariant();
    if (parameters[i].kind == ParameterKind::integer) {
      values.emplace_back(static_cast<std::int64_t>(argument.toLongLong()));
    } else {
      texts[i] = argument.toString().toStdString();
      values.emplace_back(std::string_view(texts[i]));
    }
  }
  return QString::fromStdString(texts_.format(*found, values));
}

LocalizationScope::LocalizationScope(AppLocalizations initial, QObject* parent) : QObject(parent) {
  current_ = textsFor(initial);
}

CatalogueTexts* LocalizationScope::textsFor(AppLocalizations texts) {
  auto& slot = loaded_[texts.catalogue()];
  // operator[] leaves a null slot for a locale seen for the first time, so each locale is built
  // once and switching back returns the same object.
  if (slot == nullptr) slot = new CatalogueTexts(texts, this);
  return slot;
}

void LocalizationScope::setCatalogue(AppLocalizations texts) {
  if (texts == current_->texts()) return;
  // Must come before the signal, because bindings read current again when it is emitted.
  current_ = textsFor(texts);
  emit currentChanged();
}

void registerLocalizationModule(LocalizationScope* scope) {
  // Keeps a QML engine from deleting the scope, which the C++ side owns.
  QQmlEngine::setObjectOwnership(scope, QQmlEngine::CppOwnership);
  qmlRegisterSingletonInstance("Tarnuvo.L10n.Scope", 1, 0, "LocalizationScope", scope);
  qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/tarnuvo/l10n/Texts.qml")), "Tarnuvo.L10n", 1, 0, "Texts");
}

}  // namespace tarnuvo::l10n
