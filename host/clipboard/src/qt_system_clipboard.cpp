#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QStringDecoder>
#include <qpa/qplatformnativeinterface.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tarnuvo/host/clipboard/system_clipboard.hpp"
#include "tarnuvo/host/clipboard/x_server_time.hpp"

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

xcb_connection_t* qt_x_connection() {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}

// Qt claims a selection with the time of the last event it saw, and the
// server ignores a claim older than the selection's last change: a program
// that took the clipboard after that event would keep it. So Qt's time is
// moved to the server's time now first (Qt only ever moves it forward).
void bring_qt_time_to_server_time() {
  const std::optional<std::uint32_t> now = x_server_time();
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!now || native == nullptr || screen == nullptr) return;
  using SetScreenTime = void (*)(QScreen*, xcb_timestamp_t);
  using AnyFunction = void (*)();
  // Handed out under a generic type; its real one is known by name.
  if (auto set = reinterpret_cast<SetScreenTime>(
          reinterpret_cast<AnyFunction>(native->nativeResourceFunctionForScreen("setapptime")))) {
    set(screen, *now);
  }
}

// Whether a window of connection `c` holds CLIPBOARD: a window's id carries
// the resource base of the client that made it.
bool connection_holds_clipboard(xcb_connection_t* c) {
  static constexpr char kName[] = "CLIPBOARD";
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(kName), kName), nullptr), &std::free);
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr), &std::free);
  const xcb_setup_t* setup = xcb_get_setup(c);
  return owner && owner->owner != XCB_NONE && setup != nullptr &&
         (owner->owner & ~setup->resource_id_mask) == setup->resource_id_base;
}

bool replace(QMimeData* data) {
  QClipboard* clipboard = application_clipboard();
  if (clipboard == nullptr) {
    delete data;
    return false;
  }
  xcb_connection_t* x = qt_x_connection();
  if (x != nullptr) bring_qt_time_to_server_time();
  clipboard->setMimeData(data, QClipboard::Clipboard);
  if (!clipboard->ownsClipboard()) return false;
  // On X, Qt counts the claim as made even when the server ignored it.
  return x == nullptr || connection_holds_clipboard(x);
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
