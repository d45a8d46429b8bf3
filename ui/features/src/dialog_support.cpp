/*
 * Finds a catalogue's message for a code, and runs a timed notice in which show starts a countdown
 * that ends in the same state as hide.
 */
#include "tarnuvo/ui/features/dialog_support.hpp"

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/l10n/message_codes.hpp"

namespace tarnuvo::ui {

QString MessageTexts::text(const QString& code, QObject* catalogue) const {
  const auto* texts = qobject_cast<const l10n::CatalogueTexts*>(catalogue);
  // A wrong kind of object or an empty code gives an empty string, as does a code without a
  // message below.
  if (!texts || code.isEmpty()) return {};
  const std::string key = code.toStdString();
  const std::optional<std::string> message = l10n::localizedMessage(texts->texts(), key);
  return message ? QString::fromStdString(*message) : QString();
}

void SnackBarState::show(const QString& text) {
  text_ = text;
  shown_ = true;
  // The fired timer stays until the next notice or hide replaces it.
  hide_ = UiClock::current().singleShot(kSnackBarMs, [this] {
    shown_ = false;
    emit changed();
  });
  emit changed();
}

void SnackBarState::hide() {
  hide_.reset();
  if (!shown_) return;
  shown_ = false;
  emit changed();
}

}  // namespace tarnuvo::ui
