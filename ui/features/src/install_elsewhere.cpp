#include "tarnuvo/ui/features/install_elsewhere.hpp"

#include <qrencode.h>

#include <QPainter>
#include <QtGlobal>
#include <exception>
#include <memory>

#include "tarnuvo/ui/update_controller/update_controller.hpp"
#include "tarnuvo/ui/update_controller/web_pages.hpp"

namespace tarnuvo::ui {

std::optional<QrMatrix> encodeQr(const QByteArray& data) {
  if (data.isEmpty()) {
    return std::nullopt;
  }
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.constData()), 0,
                        QR_ECLEVEL_L),
      &QRcode_free);
  if (!code || code->width <= 0) {
    return std::nullopt;
  }
  QrMatrix matrix;
  matrix.size = code->width;
  matrix.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  for (std::size_t i = 0; i < matrix.dark.size(); ++i) {
    matrix.dark[i] = (code->data[i] & 1) != 0;
  }
  return matrix;
}

DistributionChannel distributionChannelOfThisBuild() {
#if defined(Q_OS_IOS)
  return DistributionChannel::appStore;
#elif defined(Q_OS_MACOS)
  return UpdateController::instance().channel() == UpdateChannel::macAppStore ? DistributionChannel::appStore
                                                                              : DistributionChannel::website;
#elif defined(Q_OS_ANDROID)
  return DistributionChannel::googlePlay;
#else
  return DistributionChannel::website;
#endif
}

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(false);
  setFillColor(Qt::white);
}

void QrCodeItem::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  matrix_ = encodeQr(text_.toUtf8());
  emit textChanged();
  update();
}

void QrCodeItem::setBorder(int border) {
  if (border == border_ || border < 0) return;
  border_ = border;
  emit borderChanged();
  update();
}

void QrCodeItem::paint(QPainter* painter) {
  const int side = static_cast<int>(std::min(width(), height()));
  painter->fillRect(QRect(0, 0, side, side), Qt::white);
  const int area = side - 2 * border_;
  if (!matrix_ || area < matrix_->size) {
    return;
  }
  painter->setRenderHint(QPainter::Antialiasing, false);
  const int n = matrix_->size;
  // Module edges on whole pixels, so no module is blurred into its neighbour.
  auto edge = [&](int i) { return border_ + i * area / n; };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (matrix_->at(x, y)) {
        painter->fillRect(QRect(QPoint(edge(x), edge(y)), QPoint(edge(x + 1) - 1, edge(y + 1) - 1)), Qt::black);
      }
    }
  }
}

InstallElsewhere::InstallElsewhere(QObject* parent) : QObject(parent) {}

QString InstallElsewhere::address() const { return installLandingUri().toString(QUrl::FullyEncoded); }

QString InstallElsewhere::shownAddress() const {
  const QUrl url = installLandingUri();
  return url.host() + url.path();
}

bool InstallElsewhere::handheld() const {
#if defined(Q_OS_IOS) || defined(Q_OS_ANDROID)
  return true;
#else
  return false;
#endif
}

QVariantList InstallElsewhere::optionsFor(DistributionChannel channel) {
  QVariantList list;
  for (const InstallOption& option : installOptionsFor(channel)) {
    QVariantMap entry;
    switch (option.platform) {
      case InstallPlatform::windows:
        entry[QStringLiteral("platform")] = QStringLiteral("windows");
        entry[QStringLiteral("titleKey")] = QStringLiteral("installPlatformWindows");
        break;
      case InstallPlatform::mac:
        entry[QStringLiteral("platform")] = QStringLiteral("mac");
        entry[QStringLiteral("title")] = QStringLiteral("Mac");
        break;
      case InstallPlatform::linux:
        entry[QStringLiteral("platform")] = QStringLiteral("linux");
        entry[QStringLiteral("titleKey")] = QStringLiteral("installPlatformLinux");
        break;
      case InstallPlatform::iPhoneOrIPad:
        entry[QStringLiteral("platform")] = QStringLiteral("iPhoneOrIPad");
        entry[QStringLiteral("title")] = QStringLiteral("iPhone / iPad");
        break;
      case InstallPlatform::android:
        entry[QStringLiteral("platform")] = QStringLiteral("android");
        entry[QStringLiteral("titleKey")] = QStringLiteral("installPlatformAndroid");
        break;
      case InstallPlatform::otherDevices:
        entry[QStringLiteral("platform")] = QStringLiteral("otherDevices");
        entry[QStringLiteral("titleKey")] = QStringLiteral("installPlatformOther");
        break;
    }
    QStringList sources;
    for (InstallSource source : option.sources) {
      switch (source) {
        case InstallSource::appStore: sources << QStringLiteral("appStore"); break;
        case InstallSource::googlePlay: sources << QStringLiteral("googlePlay"); break;
        case InstallSource::macAppStore: sources << QStringLiteral("macAppStore"); break;
        case InstallSource::website: sources << QStringLiteral("website"); break;
      }
    }
    entry[QStringLiteral("sources")] = sources;
    entry[QStringLiteral("anchor")] = option.anchor();
    entry[QStringLiteral("uri")] = option.uri().toString(QUrl::FullyEncoded);
    list << entry;
  }
  return list;
}

bool InstallElsewhere::open(const QString& address) const {
  try {
    return urlLauncher()(QUrl(address, QUrl::StrictMode));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tarnuvo::ui
