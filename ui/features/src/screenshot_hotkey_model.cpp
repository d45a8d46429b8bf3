/*
 * Keeps a draft screenshot hotkey while it is being edited and hands it to a callback on save.
 * setup supplies the starting binding, that callback and the modifier reader; key presses, reset
 * and disable then replace the draft and drop the last registration result. save locks editing
 * until the callback answers, and the answer either asks for the dialog to close or becomes the
 * error that errorKey turns into a text key.
 */
#include "tarnuvo/ui/features/screenshot_hotkey_model.hpp"

#include <QKeyEvent>

namespace tarnuvo::ui {

ScreenshotHotkeyModel::ScreenshotHotkeyModel(QObject* parent) : QObject(parent) {}

ScreenshotHotkeyModel::~ScreenshotHotkeyModel() { *alive_ = false; }

void ScreenshotHotkeyModel::setup(std::optional<HotkeyBinding> initial, Apply apply, KeyboardModifierReader keyboard) {
  draft_ = std::move(initial);
  apply_ = std::move(apply);
  keyboard_ = std::move(keyboard);
  invalid_ = false;
  status_.reset();
  emit changed();
}

QString ScreenshotHotkeyModel::label() const {
  return draft_ ? QString::fromStdString(draft_->formatLabel(false)) : QString();
}

QString ScreenshotHotkeyModel::errorKey() const {
  // A bad key press outranks the last registration result, since it is the newer event.
  if (invalid_) return QStringLiteral("screenshotHotkeyInvalid");
  if (!status_) return {};
  switch (*status_) {
    case HotkeyRegistrationStatus::registered:
      return {};
    case HotkeyRegistrationStatus::conflict:
      return QStringLiteral("screenshotHotkeyConflict");
    case HotkeyRegistrationStatus::invalid:
      return QStringLiteral("screenshotHotkeyInvalid");
    case HotkeyRegistrationStatus::unsupported:
    case HotkeyRegistrationStatus::failed:
      return QStringLiteral("screenshotHotkeyFailed");
  }
  return {};
}

bool ScreenshotHotkeyModel::handleKey(int key, int modifiers, bool autoRepeat, bool press) {
  if (saving_ || !press || autoRepeat) return false;
  if (key == Qt::Key_Escape) {
    emit closeRequested(false);
    return true;
  }
  const auto held = Qt::KeyboardModifiers::fromInt(modifiers);
  const QKeyEvent event(QEvent::KeyPress, key, held);
  // Without a supplied reader, the modifiers carried by this event stand in for the keyboard
  // state.
  const KeyboardModifierReader keyboard = keyboard_ ? keyboard_ : KeyboardModifierReader([held] { return held; });
  std::optional<HotkeyBinding> binding = HotkeyBinding::fromKeyEvent(event, keyboard);
  if (!binding) return false;
  if (binding->isValid()) {
    draft_ = std::move(binding);
    invalid_ = false;
  } else {
    // The draft is left alone here, so label still shows the previous binding next to the error.
    invalid_ = true;
  }
  status_.reset();
  emit changed();
  return true;
}

void ScreenshotHotkeyModel::reset() {
  if (saving_) return;
  draft_ = HotkeyBinding::defaultForCurrentPlatform();
  invalid_ = false;
  status_.reset();
  emit changed();
}

void ScreenshotHotkeyModel::disable() {
  if (saving_) return;
  draft_.reset();
  invalid_ = false;
  status_.reset();
  emit changed();
}

void ScreenshotHotkeyModel::save() {
  if (saving_ || !apply_) return;
  saving_ = true;
  status_.reset();
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  apply_(draft_, [this, alive](HotkeyRegistrationStatus status) {
    // The answer may come after the model is destroyed, so this check has to precede the use of
    // other members.
    if (alive.expired() || gone_) return;
    if (status == HotkeyRegistrationStatus::registered) {
      emit closeRequested(true);
      return;
    }
    saving_ = false;
    status_ = status;
    emit changed();
  });
}

}  // namespace tarnuvo::ui
