/*
 * Keeps the state behind a text field: whether it is empty or over the limit, its character count
 * and the outcome of a paste. update() recomputes all of it and clears both paste flags. paste()
 * only returns the proposed text and caret, so the counter stays as it was until update() runs on
 * the new text.
 */
#include "tarnuvo/ui/features/text_entry_model.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <string_view>

#include "tarnuvo/common/grapheme.hpp"

namespace tarnuvo::ui {
namespace {

std::size_t charactersOf(const QString& text) {
  return grapheme::count(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                             static_cast<std::size_t>(text.size())));
}

}  // namespace

bool textEntryOverLimit(const QString& text) {
  if (text.isEmpty()) return false;
  // Each UTF-16 unit is at most 3 bytes of UTF-8, each character at least
  // one unit: the cheap bounds first.
  if (static_cast<std::size_t>(text.size()) > kTextEntryByteLimit) return true;
  if (static_cast<std::size_t>(text.toUtf8().size()) > kTextEntryByteLimit) return true;
  return charactersOf(text) > kTextEntryCharacterLimit;
}

QString TextEntryModel::counterText() const {
  return QStringLiteral("%1/%2").arg(characters_).arg(kTextEntryCharacterLimit);
}

void TextEntryModel::update(const QString& text) {
  empty_ = text.isEmpty();
  exceedsLimit_ = textEntryOverLimit(text);
  characters_ = empty_ ? 0 : charactersOf(text);
  pasteTooLarge_ = false;
  pasteFailed_ = false;
  emit changed();
}

QVariantMap TextEntryModel::paste(const QString& text, int start, int end) {
  const QClipboard* board = QGuiApplication::clipboard();
  const QMimeData* data = board != nullptr ? board->mimeData() : nullptr;
  if (data == nullptr) {
    pasteFailed_ = true;
    emit changed();
    return {};
  }
  // A clipboard without text is passed over silently; neither flag changes.
  if (!data->hasText()) return {};
  const QString pasted = data->text();
  if (pasted.isEmpty()) return {};
  const int length = static_cast<int>(text.size());
  // A negative start or end places the paste at the end of the text.
  if (start < 0 || end < 0) start = end = length;
  // The two ends may come in either order or lie outside the text: with length 5, start 9 and end
  // 2 replace positions 2 to 5.
  const int from = std::clamp(std::min(start, end), 0, length);
  const int to = std::clamp(std::max(start, end), 0, length);
  const QString next = text.left(from) + pasted + text.mid(to);
  if (textEntryOverLimit(next)) {
    pasteTooLarge_ = true;
    emit changed();
    return {};
  }
  return QVariantMap{{"text", next}, {"caret", from + static_cast<int>(pasted.size())}};
}

}  // namespace tarnuvo::ui
