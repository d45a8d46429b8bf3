#pragma once
// The screenshot shortcut dialog's state: the draft combination from the
// keys pressed (or disabled, or the default), why the last key or save was
// refused, and the save through the opener's apply function, which
// registers and stores the draft and answers the registration status.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "tarnuvo/ui/gateways/hotkey_binding.hpp"
#include "tarnuvo/ui/gateways/screenshot_gateway.hpp"

namespace tarnuvo::ui {

class ScreenshotHotkeyModel : public QObject {
  Q_OBJECT
  // The draft's label ("Ctrl+Shift+A"); empty when the draft is disabled.
  Q_PROPERTY(QString label READ label NOTIFY changed)
  Q_PROPERTY(bool disabled READ disabled NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  // The catalogue key of the error line, empty for none.
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY changed)

 public:
  // Registers the draft (none: turns the shortcut off) and answers later.
  using Apply = std::function<void(std::optional<HotkeyBinding>, std::function<void(HotkeyRegistrationStatus)>)>;

  explicit ScreenshotHotkeyModel(QObject* parent = nullptr);
  ~ScreenshotHotkeyModel() override;

  // The shortcut in force, the apply function and the modifiers held now
  // (none: the key event's own modifiers).
  void setup(std::optional<HotkeyBinding> initial, Apply apply, KeyboardModifierReader keyboard = {});

  const std::optional<HotkeyBinding>& draft() const { return draft_; }
  bool invalid() const { return invalid_; }
  const std::optional<HotkeyRegistrationStatus>& status() const { return status_; }
  QString label() const;
  bool disabled() const { return !draft_.has_value(); }
  bool saving() const { return saving_; }
  QString errorKey() const;

  // One key event; true when the dialog takes it. Escape asks to close
  // with false.
  Q_INVOKABLE bool handleKey(int key, int modifiers, bool autoRepeat, bool press = true);
  Q_INVOKABLE void reset();
  Q_INVOKABLE void disable();
  Q_INVOKABLE void save();
  // The dialog is gone: a save that answers later changes nothing.
  Q_INVOKABLE void dismiss() { gone_ = true; }

 signals:
  void changed();
  // The dialog closes with `saved` (false: cancelled).
  void closeRequested(bool saved);

 private:
  std::optional<HotkeyBinding> draft_;
  bool invalid_ = false;
  std::optional<HotkeyRegistrationStatus> status_;
  bool saving_ = false;
  bool gone_ = false;
  Apply apply_;
  KeyboardModifierReader keyboard_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnuvo::ui
