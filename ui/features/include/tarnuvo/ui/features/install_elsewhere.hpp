#pragma once
// What the install-elsewhere dialog shows: the install landing page as a QR
// code and as a link, and one entry per platform with its sources, each
// opening the landing page at that platform's section.
#include <QByteArray>
#include <QObject>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariantList>
#include <optional>
#include <vector>

namespace tarnuvo::ui {

// Declared in tarnuvo/ui/update_controller/web_pages.hpp, which moc cannot
// read (its platform enumeration has a value named like a predefined macro).
enum class DistributionChannel;

// The modules of a QR code, row by row, true for dark.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// The bytes as 8-bit data, error correction level L, the smallest version
// that holds them; none when they do not fit in any.
std::optional<QrMatrix> encodeQr(const QByteArray& data);

// The distribution channel whose install options this build shows: the
// stores' on their own platforms, the website everywhere else.
DistributionChannel distributionChannelOfThisBuild();

// A QR code of `text` drawn black on white, square, with a white border of
// `border` pixels inside the item's size.
class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(int border READ border WRITE setBorder NOTIFY borderChanged)
  Q_PROPERTY(int moduleCount READ moduleCount NOTIFY textChanged)

 public:
  explicit QrCodeItem(QQuickItem* parent = nullptr);

  const QString& text() const { return text_; }
  void setText(const QString& text);
  int border() const { return border_; }
  void setBorder(int border);
  // Modules per side; 0 when the text fits in no QR code.
  int moduleCount() const { return matrix_ ? matrix_->size : 0; }

  void paint(QPainter* painter) override;

 signals:
  void textChanged();
  void borderChanged();

 private:
  QString text_;
  int border_ = 12;
  std::optional<QrMatrix> matrix_;
};

// The dialog's data for QML (`InstallElsewhere` in Tarnuvo.Features).
class InstallElsewhere : public QObject {
  Q_OBJECT
  // The landing page with its scheme, as the QR code and the copies carry it.
  Q_PROPERTY(QString address READ address CONSTANT)
  // Host and path, as the link row shows it.
  Q_PROPERTY(QString shownAddress READ shownAddress CONSTANT)
  // Android and iOS: a smaller code and the hint to type the link.
  Q_PROPERTY(bool handheld READ handheld CONSTANT)

 public:
  explicit InstallElsewhere(QObject* parent = nullptr);

  QString address() const;
  QString shownAddress() const;
  bool handheld() const;

  // The options of a channel for the tiles, in order: {anchor, platform,
  // title (fixed words) or titleKey (a catalogue key), sources (words of
  // InstallSource), uri}.
  static QVariantList optionsFor(DistributionChannel channel);
  // The options of this build's channel.
  Q_INVOKABLE QVariantList options() const { return optionsFor(distributionChannelOfThisBuild()); }
  // Opens an address with the platform's launcher; false when it refused
  // or failed.
  Q_INVOKABLE bool open(const QString& address) const;
};

}  // namespace tarnuvo::ui
