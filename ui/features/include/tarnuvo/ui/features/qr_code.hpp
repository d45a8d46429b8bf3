#pragma once
// QR codes: the encoder over libqrencode and `QrCodeItem`, the one item
// that draws them, black on white in every theme.
#include <QByteArray>
#include <QQuickPaintedItem>
#include <QString>
#include <optional>
#include <vector>

namespace tarnuvo::ui {

// The modules of a QR code, row by row, true for dark.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// The bytes as 8-bit data, error correction level L, the smallest version
// that holds them; none when they do not fit in any.
std::optional<QrMatrix> encodeQr(const QByteArray& data);

// Where a code with module snapping is drawn: the code's edge is the target
// edge, or the largest edge less both borders when that is smaller; with a
// known module count the module size is that edge over the modules, rounded
// down to a multiple of half a pixel and at least one pixel, and the edge
// becomes a whole number of modules. The box is the edge with both borders.
struct QrPlacement {
  double moduleSize = 0;  // 0: no module count, the plain edge
  double edge = 0;
  double box = 0;
};
QrPlacement placeQr(double targetEdge, double largestEdge, int moduleCount, double border);

// A QR code of `text` drawn black on white, square, with a white border of
// `border` pixels. Without a target edge the code fills the item's size,
// its module edges on whole pixels; with `targetEdge` (and `largestEdge`)
// the item takes the size `placeQr` gives as its implicit size and draws
// its modules on half-pixel boundaries.
class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(int border READ border WRITE setBorder NOTIFY borderChanged)
  Q_PROPERTY(int moduleCount READ moduleCount NOTIFY textChanged)
  Q_PROPERTY(qreal targetEdge READ targetEdge WRITE setTargetEdge NOTIFY placementChanged)
  Q_PROPERTY(qreal largestEdge READ largestEdge WRITE setLargestEdge NOTIFY placementChanged)
  Q_PROPERTY(qreal moduleSize READ moduleSize NOTIFY placementChanged)
  Q_PROPERTY(qreal codeEdge READ codeEdge NOTIFY placementChanged)

 public:
  explicit QrCodeItem(QQuickItem* parent = nullptr);

  const QString& text() const { return text_; }
  void setText(const QString& text);
  int border() const { return border_; }
  void setBorder(int border);
  // Modules per side; 0 when the text fits in no QR code.
  int moduleCount() const { return matrix_ ? matrix_->size : 0; }
  qreal targetEdge() const { return targetEdge_; }
  void setTargetEdge(qreal edge);
  qreal largestEdge() const { return largestEdge_; }
  void setLargestEdge(qreal edge);
  qreal moduleSize() const { return placement_.moduleSize; }
  qreal codeEdge() const { return placement_.edge; }

  void paint(QPainter* painter) override;

 signals:
  void textChanged();
  void borderChanged();
  void placementChanged();

 private:
  void place();

  QString text_;
  int border_ = 12;
  qreal targetEdge_ = 0;
  qreal largestEdge_ = 0;
  QrPlacement placement_;
  std::optional<QrMatrix> matrix_;
};

}  // namespace tarnuvo::ui
