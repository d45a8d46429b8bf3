/*
 * Encodes text as a QR matrix and paints it as black squares on white, on whole pixels so that it
 * stays sharp. A setter that changes something runs place, which works out the module size and box
 * through placeQr, and then asks for a repaint; setText encodes first because place needs the
 * module count. Without a placed module size, paint divides up the item's own size instead.
 */
#include "tarnuvo/ui/features/qr_code.hpp"

#include <qrencode.h>

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace tarnuvo::ui {

std::optional<QrMatrix> encodeQr(const QByteArray& data) {
  if (data.isEmpty()) {
    return std::nullopt;
  }
  // Version 0 lets libqrencode pick the smallest symbol that fits, and a null result means that it
  // failed, as when the data is too long. The pointer's deleter frees the code on each return.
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
    // The lowest bit of a libqrencode module is its colour, 1 for dark; the other bits are flags.
    matrix.dark[i] = (code->data[i] & 1) != 0;
  }
  return matrix;
}

QrPlacement placeQr(double targetEdge, double largestEdge, int moduleCount, double border) {
  QrPlacement placement;
  placement.edge = std::max(0.0, std::min(targetEdge, largestEdge - 2 * border));
  if (moduleCount > 0) {
    // Rounds down to half pixels: an edge of 200 with 29 modules gives 6.897, so 6.5, and the edge
    // shrinks to 188.5. The minimum of 1 wins over the requested edge.
    placement.moduleSize = std::max(1.0, std::floor(placement.edge / moduleCount * 2) / 2);
    placement.edge = placement.moduleSize * moduleCount;
  }
  placement.box = placement.edge + 2 * border;
  return placement;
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
  place();
  update();
}

void QrCodeItem::setBorder(int border) {
  if (border == border_ || border < 0) return;
  border_ = border;
  emit borderChanged();
  place();
  update();
}

void QrCodeItem::setTargetEdge(qreal edge) {
  if (edge == targetEdge_) return;
  targetEdge_ = edge;
  place();
  update();
}

void QrCodeItem::setLargestEdge(qreal edge) {
  if (edge == largestEdge_) return;
  largestEdge_ = edge;
  place();
  update();
}

void QrCodeItem::place() {
  if (targetEdge_ <= 0) {
    placement_ = {};
  } else {
    placement_ = placeQr(targetEdge_, largestEdge_ > 0 ? largestEdge_ : targetEdge_ + 2 * border_, moduleCount(),
                         border_);
    setImplicitSize(placement_.box, placement_.box);
  }
  emit placementChanged();
}

void QrCodeItem::paint(QPainter* painter) {
  const int side = static_cast<int>(std::min(width(), height()));
  painter->fillRect(QRect(0, 0, side, side), Qt::white);
  if (!matrix_) {
    return;
  }
  painter->setRenderHint(QPainter::Antialiasing, false);
  const int n = matrix_->size;
  std::function<int(int)> edge;
  if (placement_.moduleSize > 0) {
    // Half-pixel modules: each edge rounds to a whole pixel, so neighbours
    // meet without a gap or an overlap.
    edge = [&](int i) { return static_cast<int>(std::lround(border_ + i * placement_.moduleSize)); };
  } else {
    // With side 100, border 4 and 29 modules, edges fall at 4, 7, 10, 13, 16, 19 and 23, so
    // modules are 3 or 4 pixels wide.
    const int area = side - 2 * border_;
    if (area < n) return;
    // Module edges on whole pixels, so no module is blurred into its neighbour.
    edge = [&, area](int i) { return border_ + i * area / n; };
  }
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (matrix_->at(x, y)) {
        // QRect's second corner is inclusive, hence the minus one.
        painter->fillRect(QRect(QPoint(edge(x), edge(y)), QPoint(edge(x + 1) - 1, edge(y + 1) - 1)), Qt::black);
      }
    }
  }
}

}  // namespace tarnuvo::ui
