#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QStringDecoder>

#include "tarnuvo/host/clipboard/system_clipboard.hpp"

namespace tarnuvo::host {
namespace {

QClipboard* application_clipboard() { return qGuiApp != nullptr ? QGuiApplication::clipboard() : nullptr; }

std::optional<ClipboardBytes> offered(const QMimeData& data, const QString& format) {
  if (!data.hasFormat(format)) return std::nullopt;
  const QByteArray bytes = data.data(format);
  return ClipboardBytes(bytes.constBegin(), bytes.constEnd());
}

QByteArray to_qt(const ClipboardBytes& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

bool replace(QMimeData* data) {
  QClipboard* clipboard = application_clipboard();
  if (clipboard == nullptr) {
    delete data;
    return false;
  }
  clipboard->setMimeData(data, QClipboard::Clipboard);
  return clipboard->ownsClipboard();
}

}  // namespace

ClipboardSnapshot QtSystemClipboard::read() {
  ClipboardSnapshot snapshot;
  QClipboard* clipboard = application_clipboard();
  const QMimeData* data = clipboard != nullptr ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
  if (data == nullptr) return snapshot;
  snapshot.uri_list = offered(*data, QStringLiteral("text/uri-list"));
  snapshot.png = offered(*data, QStringLiteral("image/png"));
  snapshot.bmp = offered(*data, QStringLiteral("image/bmp"));
  return snapshot;
}

bool QtSystemClipboard::write_text(const ClipboardBytes& utf8) {
  auto* data = new QMimeData;
  // A leading byte-order mark stays the character U+FEFF.
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
  data->setText(decoder(to_qt(utf8)));
  return replace(data);
}

bool QtSystemClipboard::write_image(const ClipboardBytes& png, const ClipboardBytes& bmp) {
  auto* data = new QMimeData;
  data->setData(QStringLiteral("image/png"), to_qt(png));
  data->setData(QStringLiteral("image/bmp"), to_qt(bmp));
  return replace(data);
}

}  // namespace tarnuvo::host
