/*
 * Limits a device name to a number of user-perceived characters while it is edited, and saves it
 * through a callback held by the seams. `reset` begins each opening; `save` then allows one
 * request at a time, and its answer either emits `saved` or leaves an error code to show. An
 * answer that belongs to an earlier opening or a dismissed dialog is ignored.
 */
#include "tarnuvo/ui/features/device_name_model.hpp"

#include "tarnuvo/common/grapheme.hpp"
#include "tarnuvo/ui/core/device_name.hpp"

namespace tarnuvo::ui {
namespace {

// A view into the string's own buffer, valid only while `text` lives unchanged; the size counts
// UTF-16 units, not characters.
std::u16string_view utf16(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

}  // namespace

int graphemeCount(const QString& text) { return static_cast<int>(grapheme::count(utf16(text))); }

// For clusters of 1, 2 and 1 units `starts` is 0, 1, 3, 4: limit 2 cuts at unit 3, so no cluster
// is split, and limit 3 returns the whole text. So does a negative limit.
QString graphemePrefix(const QString& text, int limit) {
  const std::vector<std::size_t> starts = grapheme::boundaries(utf16(text));
  // starts holds each cluster's start, then the length.
  if (limit < 0 || static_cast<std::size_t>(limit) + 1 >= starts.size()) return text;
  return text.left(static_cast<qsizetype>(starts[static_cast<std::size_t>(limit)]));
}

QString limitedEdit(const QString& before, const QString& after, int limit) {
  if (graphemeCount(after) <= limit) return after;
  // A full field refuses the edit as a whole, since cutting would push out its last characters: at
  // limit 3, "abc" edited to "abxc" stays "abc", while "ab" edited to "abcdef" becomes "abc".
  if (graphemeCount(before) >= limit) return before;
  return graphemePrefix(after, limit);
}

DeviceNameModel::DeviceNameModel(QObject* parent) : QObject(parent) {}

void DeviceNameModel::setSeams(ShellDialogSeams* seams) {
  if (seams_ == seams) return;
  seams_ = seams;
  emit seamsChanged();
}

void DeviceNameModel::reset() {
  ++opening_;
  dismissed_ = false;
  saving_ = false;
  errorCode_.clear();
  emit changed();
}

void DeviceNameModel::save(const QString& name) {
  if (saving_ || dismissed_) return;
  saving_ = true;
  errorCode_.clear();
  emit changed();
  auto done = [self = QPointer<DeviceNameModel>(this), opening = opening_](bool succeeded) {
    if (!self || self->dismissed_ || opening != self->opening_) return;
    if (succeeded) {
      // `saving_` stays set, so `save` does nothing more until `reset`.
      emit self->saved();
      return;
    }
    ShellDialogSeams* seams = self->seams_;
    const std::optional<std::string> code =
        seams && seams->deviceName.messageCode ? seams->deviceName.messageCode() : std::nullopt;
    self->saving_ = false;
    self->errorCode_ = code ? QString::fromStdString(*code) : QString();
    emit self->changed();
  };
  if (!seams_ || !seams_->deviceName.updateLocalDeviceName) {
    done(false);
    return;
  }
  seams_->deviceName.updateLocalDeviceName(name.toStdString(), done);
}

// Only returns a proposal; nothing is saved. An error about the earlier name is cleared first.
QString DeviceNameModel::regenerate(const QString& localeName) {
  if (!errorCode_.isEmpty()) {
    errorCode_.clear();
    emit changed();
  }
  return QString::fromStdString(generateDeviceName(localeName.toStdString()));
}

}  // namespace tarnuvo::ui
