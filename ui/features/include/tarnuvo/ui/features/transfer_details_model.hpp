#pragma once
// The transfer details page's state. It follows two sources: the
// transfer's task in the shell controller's snapshot, filtered to the fields
// the page shows (a snapshot that changes none of them emits nothing), and
// the engine's detail stream for the transfer, subscribed while the page
// lives and again when a closed or failed transfer turns active. Speed
// samples (at most 40, oldest first) are taken once per accepted task change
// while transferring. The completion sheet is asked for at most once per run
// of the transfer, after the current event, never for text or clipboard
// transfers nor for one that was never seen active here.
#include <QAbstractListModel>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

#include "tarnuvo/ui/engine/engine_stream.hpp"
#include "tarnuvo/ui/engine/models.hpp"
#include "tarnuvo/ui/features/receive_models.hpp"

namespace tarnuvo::ui {

// The queue's rows: one per listed item (role "item", a map from
// `queueItemView`) and, when items were left out, a last row with the note
// (role "note"). Rows are replaced in place when their count stays.
class DetailQueueModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : count(); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }
  void setRows(QVariantList rows);

 signals:
  void countChanged();

 private:
  QVariantList rows_;
};

class TransferDetailsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(tarnuvo::ui::PageSeams* seams READ seams WRITE setSeams NOTIFY seamsChanged)
  Q_PROPERTY(QString transferId READ transferId WRITE setTransferId NOTIFY seamsChanged)
  Q_PROPERTY(QObject* catalogue READ catalogue WRITE setCatalogue NOTIFY catalogueChanged)
  Q_PROPERTY(bool hasTask READ hasTask NOTIFY taskChanged)
  Q_PROPERTY(bool active READ active NOTIFY taskChanged)
  Q_PROPERTY(bool failed READ failed NOTIFY taskChanged)
  Q_PROPERTY(bool desktop READ desktop NOTIFY seamsChanged)
  Q_PROPERTY(int layoutItemCount READ layoutItemCount NOTIFY viewChanged)
  Q_PROPERTY(QVariantMap view READ view NOTIFY viewChanged)
  Q_PROPERTY(QVariantMap progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(QVariantList samples READ samplesList NOTIFY samplesChanged)
  Q_PROPERTY(QVariantList actions READ actions NOTIFY viewChanged)
  Q_PROPERTY(QVariantMap sheet READ sheet NOTIFY sheetChanged)
  Q_PROPERTY(bool detailClosed READ detailClosed NOTIFY detailChanged)
  Q_PROPERTY(QObject* queue READ queue CONSTANT)

 public:
  explicit TransferDetailsModel(QObject* parent = nullptr);
  ~TransferDetailsModel() override;

  PageSeams* seams() const { return seams_; }
  void setSeams(PageSeams* seams);
  QString transferId() const { return id_; }
  void setTransferId(const QString& id);
  QObject* catalogue() const { return catalogue_; }
  void setCatalogue(QObject* catalogue);

  bool hasTask() const { return task_.has_value(); }
  bool active() const;
  bool failed() const;
  bool desktop() const;
  int layoutItemCount() const;
  const QVariantMap& view() const { return view_; }
  const QVariantMap& progress() const { return progress_; }
  QVariantList samplesList() const;
  QVariantList actions() const { return actions_; }
  const QVariantMap& sheet() const { return sheet_; }
  bool detailClosed() const { return detailClosed_; }
  QObject* queue() { return &queue_; }

  const std::optional<TransferTask>& task() const { return task_; }
  const TransferDetailPtr& detail() const { return detail_; }
  const std::vector<std::int64_t>& samples() const { return samples_; }
  std::int64_t peakRate() const;
  bool completionSheetOpen() const { return sheetOpen_; }

  // A button of the action bar: engine commands through the controller
  // (refused while it runs one, or when the bar does not offer it now);
  // "reveal" shows the received files; the others leave it to the page.
  Q_INVOKABLE bool run(const QString& command);
  // The completion sheet's reveal and the bar's: the engine's path for the
  // transfer shown in the file manager; a failure becomes a notice.
  Q_INVOKABLE void reveal();
  // The page opened the sheet it was asked for, and closed it with
  // `result` (true: the page closes as well).
  Q_INVOKABLE void completionSheetShown();
  Q_INVOKABLE void completionSheetClosed(const QVariant& result);

 signals:
  void seamsChanged();
  void catalogueChanged();
  void taskChanged();
  void detailChanged();
  void samplesChanged();
  void viewChanged();
  void progressChanged();
  void sheetChanged();
  // After the current event: show the completion sheet now.
  void presentCompletionSheet();
  // The page should close (a sheet closed with true).
  void closeRequested();
  // A transient text for the window's snack bar.
  void notice(const QString& text);

 private:
  void start();
  void subscribe();
  void onControllerChanged();
  void onDetail(const TransferDetailPtr& value);
  void onDetailEnd();
  void maybeShowCompletionSheet();
  std::optional<TransferTask> findTask() const;
  void rebuildView();
  void rebuildProgress();
  AppShellController* controller() const { return seams_ ? seams_->parts().controller : nullptr; }
  const l10n::AppLocalizations* texts() const;

  QPointer<PageSeams> seams_;
  QPointer<QObject> catalogue_;
  QString id_;
  bool started_ = false;
  QMetaObject::Connection listening_;

  std::optional<TransferTask> task_;
  TransferDetailPtr detail_;
  std::vector<std::int64_t> samples_;
  bool detailClosed_ = false;
  std::optional<EngineStream<TransferDetailPtr>::Subscription> subscription_;
  bool sawActive_ = false;
  bool completionHandled_ = false;
  bool sheetOpen_ = false;
  std::int64_t peak_ = 0;

  QVariantMap view_;
  QVariantMap progress_;
  QVariantList actions_;
  QVariantMap sheet_;
  DetailQueueModel queue_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The progress card's ring: a track circle and an arc from the top,
// clockwise by the progress (0..1), stroke 6 with round caps.
class ProgressRingItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(QColor trackColor READ trackColor WRITE setTrackColor NOTIFY changed)
 public:
  explicit ProgressRingItem(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) { setAntialiasing(true); }
  double progress() const { return progress_; }
  void setProgress(double value);
  QColor color() const { return color_; }
  void setColor(const QColor& value);
  QColor trackColor() const { return track_; }
  void setTrackColor(const QColor& value);
  // The arc's sweep in degrees (0 when nothing is drawn).
  Q_INVOKABLE double sweepDegrees() const;
  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  double progress_ = 0;
  QColor color_;
  QColor track_;
};

// The speed sparkline: the samples as a smooth line over a fading area,
// the highest touching 4 below the top; none: a faint line at 72 %.
class SpeedSparklineItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QVariantList samples READ samples WRITE setSamples NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
 public:
  explicit SpeedSparklineItem(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) { setAntialiasing(true); }
  QVariantList samples() const { return samples_; }
  void setSamples(const QVariantList& value);
  QColor color() const { return color_; }
  void setColor(const QColor& value);
  // The points of the line on the item's size, [x0, y0, x1, y1, ...]; with
  // no samples the faint line's two ends.
  Q_INVOKABLE QVariantList linePoints() const;
  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  std::vector<std::int64_t> values() const;
  QVariantList samples_;
  QColor color_;
};

void registerTransferDetailsTypes(const char* uri);

}  // namespace tarnuvo::ui
