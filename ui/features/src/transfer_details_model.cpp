/*
 * Turns the shell's snapshot and a stream of details for one transfer into the maps, queue rows
 * and action buttons a QML page binds to, and paints that page's progress ring and speed curve.
 * Work begins once the seams, a transfer id and a controller are all present. From then on
 * controller changes replace the task and stream values replace the detail, and either one
 * rebuilds the view and the progress. A command from the page is checked against the actions built
 * last before it reaches the shell. Completion raises a sheet, once for each run that was seen
 * active.
 */
#include "tarnuvo/ui/features/transfer_details_model.hpp"

#include <QDebug>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/features/progress_glide.hpp"
#include "tarnuvo/ui/features/transfer_details.hpp"

namespace tarnuvo::ui {
namespace {

using Status = TransferTaskStatus;

// The length is passed along because a string_view need not end in a null character.
QString mq(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

bool isDesktopPlatformWord(const std::string& platform) {
  return platform == "linux" || platform == "windows" || platform == "macos";
}

}  // namespace

// ---- DetailQueueModel

QVariant DetailQueueModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const QVariantMap row = rows_.at(index.row()).toMap();
  // A row holds either "item" or "note", so the other role gives an empty variant and a delegate
  // can tell the two kinds apart by that.
  if (role == Qt::UserRole) return row.value("item");
  if (role == Qt::UserRole + 1) return row.value("note");
  return {};
}

QHash<int, QByteArray> DetailQueueModel::roleNames() const { return {{Qt::UserRole, "item"}, {Qt::UserRole + 1, "note"}}; }

// Picks the mildest signal that fits, because a reset makes a view rebuild its delegates. Equal
// rows say nothing, and rows of the same number report dataChanged over the whole range. A new
// number resets the model: three items going to three items plus a note is a reset and a
// countChanged.
void DetailQueueModel::setRows(QVariantList rows) {
  if (rows == rows_) return;
  if (rows.size() == rows_.size()) {
    rows_ = std::move(rows);
    if (!rows_.isEmpty()) emit dataChanged(index(0), index(count() - 1));
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  emit countChanged();
}

// ---- TransferDetailsModel

TransferDetailsModel::TransferDetailsModel(QObject* parent) : QObject(parent), queue_(this) {}

TransferDetailsModel::~TransferDetailsModel() {
  *alive_ = false;
  disconnect(listening_);
  // Ends the stream while the members its callbacks write to still exist.
  subscription_.reset();
}

// QML may set the seams and the id in either order. Each setter calls start(), and the one that
// completes the set gets it going. After that both are fixed, and later values are ignored.
void TransferDetailsModel::setSeams(PageSeams* seams) {
  if (seams_ == seams || started_) return;
  seams_ = seams;
  emit seamsChanged();
  start();
}

void TransferDetailsModel::setTransferId(const QString& id) {
  if (id_ == id || started_) return;
  id_ = id;
  emit seamsChanged();
  start();
}

// Unlike the seams and the id, the texts may change at any time. The maps hold finished strings,
// so a new language needs both rebuilds.
void TransferDetailsModel::setCatalogue(QObject* catalogue) {
  if (catalogue_ == catalogue) return;
  catalogue_ = catalogue;
  emit catalogueChanged();
  rebuildView();
  rebuildProgress();
}

// Null when there is no catalogue or the object is of another type. Callers take null to mean that
// nothing can be shown yet.
const l10n::AppLocalizations* TransferDetailsModel::texts() const {
  const auto* texts = qobject_cast<const l10n::CatalogueTexts*>(catalogue_.data());
  return texts != nullptr ? &texts->texts() : nullptr;
}

bool TransferDetailsModel::active() const { return task_ && isActiveStatus(task_->status); }
bool TransferDetailsModel::failed() const { return task_ && task_->status == Status::failed; }
bool TransferDetailsModel::desktop() const { return seams_ != nullptr && isDesktopPlatformWord(seams_->platform()); }

// The detail's count wins once it is at least 1, otherwise the task's count is used. Both are
// capped before the cast to int: a count of 3,000,000,000 becomes 1,000,000 instead of
// overflowing, and a detail count of 0 beside a task count of 12 gives 12.
int TransferDetailsModel::layoutItemCount() const {
  if (detail_ && detail_->itemCount >= 1) return static_cast<int>(std::min<std::int64_t>(detail_->itemCount, 1'000'000));
  return task_ ? static_cast<int>(std::clamp<std::int64_t>(task_->itemCount, 0, 1'000'000)) : 0;
}

QVariantList TransferDetailsModel::samplesList() const {
  QVariantList out;
  for (std::int64_t sample : samples_) out.push_back(QVariant::fromValue<qint64>(sample));
  return out;
}

// The highest of the kept peak, the detail's peak and the present rate. With 500, 800 and 650 it
// gives 800. Taking in the present rate means the result is not below the speed shown beside it.
std::int64_t TransferDetailsModel::peakRate() const {
  std::int64_t peak = peak_;
  if (detail_) peak = std::max(peak, detail_->peakBytesPerSecond);
  if (task_) peak = std::max(peak, task_->bytesPerSecond);
  return peak;
}

// Returns a copy, so the task stays usable after a newer snapshot takes the place of this one. No
// snapshot and an unknown id both give nullopt.
std::optional<TransferTask> TransferDetailsModel::findTask() const {
  const SnapshotPtr snapshot = seams_ ? seams_->snapshot() : nullptr;
  if (snapshot == nullptr) return std::nullopt;
  const std::string id = id_.toStdString();
  for (const TransferTask& task : snapshot->transfers) {
    if (task.id == id) return task;
  }
  return std::nullopt;
}

// Does its work once, at the first setter call that finds everything it needs; started_ then
// blocks any further run.
void TransferDetailsModel::start() {
  if (started_ || seams_ == nullptr || id_.isEmpty() || controller() == nullptr) return;
  started_ = true;
  task_ = findTask();
  // A rate of 0 on opening adds no sample, so the sparkline shows its faint flat line instead of a
  // curve with one point at zero.
  if (task_ && task_->status == Status::transferring && task_->bytesPerSecond >= 1) samples_ = {task_->bytesPerSecond};
  if (task_) {
    // Opening the page on a transfer that has already finished leaves this false, which keeps the
    // completion sheet away.
    sawActive_ = isActiveStatus(task_->status);
    peak_ = std::max<std::int64_t>(task_->bytesPerSecond, 0);
  }
  listening_ = connect(controller(), &AppShellController::changed, this, &TransferDetailsModel::onControllerChanged);
  subscribe();
  emit taskChanged();
  emit samplesChanged();
  rebuildView();
  rebuildProgress();
}

// Used for the first stream and again when a transfer comes back to life. The old subscription
// goes first, so two streams don't feed onDetail at once. detail_ keeps its last value until the
// new stream delivers one, so the page does not go blank in between.
void TransferDetailsModel::subscribe() {
  subscription_.reset();
  if (detailClosed_) {
    detailClosed_ = false;
    emit detailChanged();
  }
  AppShellController* shell = controller();
  if (shell == nullptr) return;
  // A weak pointer lets the callbacks see that the model is gone without keeping its flag alive
  // themselves.
  std::weak_ptr<bool> alive = alive_;
  subscription_.emplace(shell->watchTransferDetails(id_.toStdString())
                            .listen(
                                [this, alive](const TransferDetailPtr& value) {
                                  if (alive.expired()) return;
                                  onDetail(value);
                                },
                                [this, alive](std::optional<EngineCallError> error) {
                                  if (alive.expired()) return;
                                  // A stream may also end without an error. Both endings go on to
                                  // onDetailEnd(), and the error is just logged.
                                  if (error) {
                                    qWarning().noquote() << "transfer details stream ended:" << mq(error->code());
                                  }
                                  onDetailEnd();
                                }));
}

// A null value is skipped and the last detail stays. The sheet check comes last because this value
// may be the one that completes the item count.
void TransferDetailsModel::onDetail(const TransferDetailPtr& value) {
  if (value == nullptr) return;
  detail_ = value;
  peak_ = std::max(peak_, value->peakBytesPerSecond);
  emit detailChanged();
  rebuildView();
  rebuildProgress();
  maybeShowCompletionSheet();
}

// No further counts will come, so from here a completed status alone is enough for the sheet. The
// last detail is kept for display.
void TransferDetailsModel::onDetailEnd() {
  detailClosed_ = true;
  emit detailChanged();
  maybeShowCompletionSheet();
}

void TransferDetailsModel::onControllerChanged() {
  std::optional<TransferTask> next = findTask();
  // A transfer that has left the snapshot stays on the page as it was last known.
  if (!next) return;
  // The controller signals for changes of all kinds. Without this test, unrelated ones would add
  // speed samples and rebuild the page. It also means a sample marks a shown change, not a fixed
  // step in time.
  if (task_ && sameShownFields(*task_, *next)) return;
  // Read before task_ is replaced, since the old status is lost after that.
  const bool wasFailed = task_ && task_->status == Status::failed;
  task_ = std::move(next);
  const TransferTask& task = *task_;
  if (isActiveStatus(task.status)) {
    sawActive_ = true;
    // Active again after a failure or after the stream closed means a new run: it needs a fresh
    // stream and may show the sheet again.
    if (detailClosed_ || wasFailed) {
      completionHandled_ = false;
      subscribe();
    }
  }
  bool samplesMoved = false;
  if (task.status == Status::transferring) {
    peak_ = std::max(peak_, task.bytesPerSecond);
    samples_.push_back(task.bytesPerSecond);
    // Keeps the newest samples: one over the limit drops the single oldest.
    if (samples_.size() > kSpeedSampleLimit) samples_.erase(samples_.begin(), samples_.end() - kSpeedSampleLimit);
    samplesMoved = true;
  } else if ((task.status == Status::awaitingAcceptance || task.status == Status::preparing) && !samples_.empty()) {
    // Back before the sending stage, the curve starts afresh. Other statuses, such as failed or
    // completed, leave it standing, and peak_ is not lowered here.
    samples_.clear();
    samplesMoved = true;
  }
  emit taskChanged();
  if (samplesMoved) emit samplesChanged();
  rebuildView();
  rebuildProgress();
  maybeShowCompletionSheet();
}

// Both triggers, the task and the stream, call this after each change, as either may be the last
// to arrive. The sheet waits until all items are counted or the stream has closed: with 4 of 5
// items done and the stream open it holds back, and at 5 of 5 it goes ahead. Text and clipboard
// transfers get no sheet.
void TransferDetailsModel::maybeShowCompletionSheet() {
  if (completionHandled_ || sheetOpen_ || !sawActive_) return;
  if (!task_ || task_->status != Status::completed || task_->isText || task_->isClipboard) return;
  const bool allDone = detail_ && detail_->itemCount >= 1 && detail_->completedItemCount >= detail_->itemCount;
  if (!detailClosed_ && !allDone) return;
  // Set before the timer fires, so a second call in the same turn of the event loop can't queue a
  // second sheet.
  completionHandled_ = true;
  const TransferTask found = *task_;
  std::weak_ptr<bool> alive = alive_;
  // The zero timer lets the signals of the present update finish before the sheet is presented.
  // With this as its context the call is dropped if the model is destroyed first.
  QTimer::singleShot(0, this, [this, alive, found] {
    if (alive.expired()) return;
    const TransferTask& shown = task_ ? *task_ : found;
    sheetOpen_ = true;
    if (const l10n::AppLocalizations* catalogue = texts()) {
      sheet_ = completionSheetView(shown, detail_.get(), peakRate(), desktop(), *catalogue,
                                   seams_ ? seams_->parts().devices : nullptr);
      sheet_["taskId"] = id_;
    }
    emit sheetChanged();
    emit presentCompletionSheet();
  });
}

void TransferDetailsModel::completionSheetShown() { sheetOpen_ = true; }

void TransferDetailsModel::completionSheetClosed(const QVariant& result) {
  if (!sheetOpen_) return;
  sheetOpen_ = false;
  // The type is tested too, so a sheet dismissed without a result, or with some other value,
  // leaves the page open.
  if (result.typeId() == QMetaType::Bool && result.toBool()) emit closeRequested();
}

// Builds a whole new map and swaps it in, so bindings see one change. Without texts or a task, the
// view, queue and actions are emptied together, and run() then finds no engine command on offer.
void TransferDetailsModel::rebuildView() {
  const l10n::AppLocalizations* catalogue = texts();
  if (catalogue == nullptr || !task_) {
    view_ = QVariantMap{};
    queue_.setRows({});
    actions_ = {};
    emit viewChanged();
    return;
  }
  const TransferTask& task = *task_;
  const TransferDetailSnapshot* detail = detail_.get();
  const SnapshotPtr snapshot = seams_ ? seams_->snapshot() : nullptr;
  static const std::vector<DashboardDevice> kNone;
  QVariantMap view;
  view["header"] = headerView(task, detail, *catalogue);
  view["peer"] = peerView(task, detail, snapshot ? snapshot->devices : kNone, *catalogue,
                          seams_ ? seams_->parts().devices : nullptr);
  view["failure"] = task.status == Status::failed ? failureView(task, detail, *catalogue) : QVariantMap{};
  view["queueHeader"] = queueHeaderView(task, detail, *catalogue);
  view["queueMode"] = queueMode(task, detail);
  view["accentRole"] = detailsAccentRole(task.status);
  view["taskId"] = id_;
  view_ = std::move(view);
  // This list is also what run() checks commands against, so what is shown and what is accepted
  // change together.
  actions_ = actionRowsList(actionRows(task, desktop(), *catalogue), id_);

  QVariantList rows;
  if (detail != nullptr && !detail->items.empty()) {
    for (const TransferDetailItem& item : detail->items) rows.push_back(QVariantMap{{"item", queueItemView(task, item, *catalogue)}});
    // The note takes the last row and stands for the items the detail left out.
    if (detail->omittedItemCount > 0) rows.push_back(QVariantMap{{"note", omittedNote(detail->omittedItemCount, *catalogue)}});
  }
  queue_.setRows(std::move(rows));
  emit viewChanged();
}

void TransferDetailsModel::rebuildProgress() {
  const l10n::AppLocalizations* catalogue = texts();
  progress_ = catalogue != nullptr && task_ ? progressView(*task_, peakRate(), *catalogue) : QVariantMap{};
  emit progressChanged();
}

// True means the command was passed on, not that it succeeded. "reveal" needs just a task; the
// others must be on offer as engine commands, with the shell not busy.
bool TransferDetailsModel::run(const QString& command) {
  if (!task_) return false;
  if (command == QLatin1String("reveal")) {
    reveal();
    return true;
  }
  // Guards against a button pressed just as the status changed: actions_ is a list of rows, each a
  // list of button maps, and the command must still be in one of them.
  bool offered = false;
  for (const QVariant& row : actions_) {
    for (const QVariant& button : row.toList()) {
      const QVariantMap map = button.toMap();
      offered = offered || (map.value("command").toString() == command && map.value("engineCommand").toBool());
    }
  }
  AppShellController* shell = controller();
  if (!offered || shell == nullptr || shell->busy()) return false;
  // A copy, because a change signalled during the call would replace task_ while the shell is
  // still reading it.
  const TransferTask task = *task_;
  if (command == QLatin1String("pause")) {
    shell->control(task, TransferControlAction::pause);
  } else if (command == QLatin1String("resume")) {
    shell->control(task, TransferControlAction::resume);
  } else if (command == QLatin1String("cancel")) {
    shell->control(task, TransferControlAction::cancel);
  } else if (command == QLatin1String("retry")) {
    shell->retry(task);
  } else if (command == QLatin1String("compress-send")) {
    shell->retryWithLinkPolicy(task, true);
  } else if (command == QLatin1String("skip-send")) {
    shell->retryWithLinkPolicy(task, false);
  } else {
    return false;
  }
  return true;
}

void TransferDetailsModel::reveal() {
  AppShellController* shell = controller();
  const l10n::AppLocalizations* catalogue = texts();
  if (shell == nullptr || !task_ || catalogue == nullptr) return;
  // The seams are taken now: the page may be gone when the answer comes,
  // and the shell shows the notice all the same.
  QPointer<PageSeams> seams = seams_;
  shell->transferRevealPath(*task_, [seams](Result<std::string, EngineCallError> path) {
    if (seams == nullptr) return;
    DesktopIntegration* desktop = seams->parts().desktop;
    // A failed lookup and a platform without desktop integration give the user the same notice.
    if (!path || desktop == nullptr) {
      seams->notify(QStringLiteral("recordRevealUnavailable"));
      return;
    }
    desktop->revealPath(*path, [seams](Result<void, ChannelError> done) {
      if (!done && seams != nullptr) seams->notify(QStringLiteral("recordRevealUnavailable"));
    });
  });
}

// ---- ProgressRingItem

void ProgressRingItem::setProgress(double value) {
  // NaN is unequal to itself, so setting it again still signals and repaints.
  if (value == progress_ && !std::isnan(value)) return;
  progress_ = value;
  emit changed();
  update();
}

void ProgressRingItem::setColor(const QColor& value) {
  if (value == color_) return;
  color_ = value;
  emit changed();
  update();
}

void ProgressRingItem::setTrackColor(const QColor& value) {
  if (value == track_) return;
  track_ = value;
  emit changed();
  update();
}

double ProgressRingItem::sweepDegrees() const {
  // Tested first because clamp passes NaN through, and it would then reach the rounding in
  // paint(). Otherwise 0.25 gives 90 degrees and 1.7 is held at 360.
  if (std::isnan(progress_)) return 0;
  return std::clamp(progress_, 0.0, 1.0) * 360.0;
}

void ProgressRingItem::paint(QPainter* painter) {
  const double w = width(), h = height();
  const double d = std::min(w, h);
  // Half the 6-pixel pen lies outside the radius. For a side of 48 the radius is 21, and the
  // stroke ends at 24, exactly on the edge. A side of 6 or less draws nothing.
  const double r = (d - 6) / 2;
  if (r <= 0) return;
  painter->setRenderHint(QPainter::Antialiasing);
  const QRectF circle(w / 2 - r, h / 2 - r, 2 * r, 2 * r);
  QPen track(track_, 6);
  painter->setPen(track);
  painter->setBrush(Qt::NoBrush);
  painter->drawEllipse(circle);
  const double sweep = sweepDegrees();
  if (sweep <= 0) return;
  // The arc starts at twelve o'clock, and its negative span runs clockwise: a sweep of 90 becomes
  // -1440 and ends at three o'clock.
  QPen arc(color_, 6);
  arc.setCapStyle(Qt::RoundCap);
  painter->setPen(arc);
  // Qt counts angles anticlockwise from three o'clock in 1/16 degrees.
  painter->drawArc(circle, 90 * 16, -static_cast<int>(std::lround(sweep * 16)));
}

// ---- SpeedSparklineItem

void SpeedSparklineItem::setSamples(const QVariantList& value) {
  samples_ = value;
  emit changed();
  update();
}

void SpeedSparklineItem::setColor(const QColor& value) {
  if (value == color_) return;
  color_ = value;
  emit changed();
  update();
}

std::vector<std::int64_t> SpeedSparklineItem::values() const {
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(samples_.size()));
  for (const QVariant& sample : samples_) out.push_back(std::max<std::int64_t>(sample.toLongLong(), 0));
  return out;
}

// A flat list of x, y, x, y for the sample points, without the curve's control points. The empty
// case must keep the same 0.72 height as the flat line in paint().
QVariantList SpeedSparklineItem::linePoints() const {
  QVariantList out;
  const std::vector<std::int64_t> samples = values();
  if (samples.empty()) return QVariantList{0.0, 0.72 * height(), width(), 0.72 * height()};
  for (const QPointF& point : sparklinePoints(samples, width(), height())) out << point.x() << point.y();
  return out;
}

void SpeedSparklineItem::paint(QPainter* painter) {
  const double w = width(), h = height();
  painter->setRenderHint(QPainter::Antialiasing);
  const std::vector<std::int64_t> samples = values();
  if (samples.empty()) {
    QColor faint = color_;
    // Multiplies the colour's own alpha instead of replacing it: 0.8 becomes 0.2.
    faint.setAlphaF(0.25f * color_.alphaF());
    QPen pen(faint, 2);
    pen.setCapStyle(Qt::RoundCap);
    painter->setPen(pen);
    painter->drawLine(QPointF(0, 0.72 * h), QPointF(w, 0.72 * h));
    return;
  }
  const std::vector<QPointF> points = sparklinePoints(samples, w, h);
  QPainterPath curve(points.front());
  for (std::size_t i = 1; i < points.size(); ++i) {
    const QPointF& a = points[i - 1];
    const QPointF& b = points[i];
    // Both control points sit halfway across, each at the height of its own end, so the curve is
    // level at every sample and does not overshoot. From (0, 10) to (20, 30) they are (10, 10) and
    // (10, 30).
    const double middle = (a.x() + b.x()) / 2;
    curve.cubicTo(QPointF(middle, a.y()), QPointF(middle, b.y()), b);
  }
  // A copy is closed down to the bottom edge for the fill; the curve itself stays open, so the
  // line is not drawn along the sides.
  QPainterPath area = curve;
  area.lineTo(points.back().x(), h);
  area.lineTo(points.front().x(), h);
  area.closeSubpath();
  QLinearGradient fade(0, 0, 0, h);
  QColor top = color_;
  top.setAlphaF(0.18f * color_.alphaF());
  QColor bottom = color_;
  bottom.setAlphaF(0);
  fade.setColorAt(0, top);
  fade.setColorAt(1, bottom);
  painter->setPen(Qt::NoPen);
  painter->fillPath(area, fade);
  QPen line(color_, 2.2);
  line.setCapStyle(Qt::RoundCap);
  painter->setPen(line);
  painter->setBrush(Qt::NoBrush);
  painter->drawPath(curve);
  painter->setPen(Qt::NoPen);
  painter->setBrush(color_);
  // Samples are appended in order, so the last point, marked by the dot, is the newest.
  painter->drawEllipse(points.back(), 3.2, 3.2);
}

// Must run before any QML that imports this uri is loaded. The queue model can be named in QML but
// not created there, since the details model owns it.
void registerTransferDetailsTypes(const char* uri) {
  qmlRegisterType<TransferDetailsModel>(uri, 1, 0, "TransferDetailsModel");
  qmlRegisterType<ProgressRingItem>(uri, 1, 0, "ProgressRing");
  qmlRegisterType<SpeedSparklineItem>(uri, 1, 0, "SpeedSparkline");
  qmlRegisterType<ProgressGlide>(uri, 1, 0, "ProgressGlide");
  qmlRegisterUncreatableType<DetailQueueModel>(uri, 1, 0, "DetailQueueModel", QStringLiteral("The page makes its queue"));
  // These two are QML files, registered under the same uri so that one import brings in the pages
  // and the C++ types they use.
  for (const char* name : {"TransferDetailsPage", "TransferCompletedSheet"}) {
    qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/features/%1.qml").arg(QLatin1String(name))), uri, 1, 0, name);
  }
}

}  // namespace tarnuvo::ui
