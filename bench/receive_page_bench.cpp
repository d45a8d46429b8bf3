// The receive page with 1,000 stored receive records, scrolled from top to
// bottom, next to the same records as the page used to hold them: one
// laid-out card per record in a column (a Repeater in a Flickable).
//
// For each scene: the time from loading it to its first frame, the process's
// resident memory before and after, and the frame times while it scrolls
// down 60 pixels at a time (the position set, the events run, and the frame
// polished, synchronised and rendered: `grabWindow` of Qt Quick's software
// renderer on the offscreen platform, as the UI tests draw), as median, 99th
// percentile and maximum.
//
// The engine is a stand-in that answers the controller's reads with one
// snapshot; the page, its cards and their models are the real ones.
//
//   TARNUVO_BENCH_RECORDS  stored records (default 1000)
//
// Not a Google Benchmark: each figure is one pass over a whole scene. Run it
// from the Release tree.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/app_module.hpp"
#include "tarnuvo/ui/app/app_shell_controller.hpp"
#include "tarnuvo/ui/channel/messenger.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/features/dialog_seams.hpp"
#include "tarnuvo/ui/features/feedback_dialog_model.hpp"
#include "tarnuvo/ui/features/receive_models.hpp"
#include "tarnuvo/ui/receive/receive_preferences.hpp"

namespace {

using namespace tarnuvo::ui;

// Calls back at once, inside the call, for the four reads; the commands below drop their callback
// without calling it, so code that waits for one of their answers would go on waiting. `next` has
// to be set before the first read, because it is handed out as it is.
class OneSnapshot final : public EngineApi {
 public:
  SnapshotPtr next;
  void refreshDashboard(ApiDone<DashboardCommandResult> done) override { done(DashboardCommandResult{next, {}}); }
  void initialize(ApiDone<Done> done) override { done(Done{}); }
  void engineVersion(ApiDone<std::string> done) override { done(std::string("bench")); }
  void dashboardSnapshot(ApiDone<SnapshotPtr> done) override { done(next); }
  // An empty stream: this engine pushes no later snapshot, so the records change only if the
  // controller reads again.
  EngineStream<SnapshotPtr> watchDashboard() override { return {}; }
  void startSend(std::string, std::vector<SelectedFileMetadata>, std::uint8_t, ApiDone<DashboardCommandResult>) override {}
  void decideIncoming(IncomingAction, ConflictPolicy, std::string, ApiDone<DashboardCommandResult>) override {}
  void decideConflict(ConflictDecision, std::string, ApiDone<DashboardCommandResult>) override {}
  void controlTransfer(TransferControlAction, std::string, ApiDone<DashboardCommandResult>) override {}
  void retryTransfer(std::string, ApiDone<DashboardCommandResult>) override {}
  void retryTransferWithLinkPolicy(bool, std::string, ApiDone<DashboardCommandResult>) override {}
  void deleteTransferRecord(std::string, ApiDone<DashboardCommandResult>) override {}
  void clearTransferRecords(TransferDirection, ApiDone<DashboardCommandResult>) override {}
  void setAutoReceiveRule(std::string, bool, ApiDone<DashboardCommandResult>) override {}
  void unblockDevice(std::string, ApiDone<DashboardCommandResult>) override {}
  void updateLocalDeviceDisplayName(std::string, ApiDone<DashboardCommandResult>) override {}
  void addFallbackConnection(std::string, ApiDone<DashboardCommandResult>) override {}
  void fallbackConnectionDetails(ApiDone<FallbackConnectionDetails>) override {}
  void clearPrivateCache(ApiDone<std::int64_t>) override {}
  void textTransferPath(std::string, ApiDone<std::string>) override {}
  void transferRevealPath(std::string, ApiDone<std::string>) override {}
  EngineStream<TransferDetailPtr> watchTransferDetails(std::string) override { return {}; }
  void notifyNetworkChanged(ApiDone<Done>) override {}
  void notifyDiscoveryStatus(DiscoveryStatus, ApiDone<Done>) override {}
};

// The two asynchronous selections don't answer, media selection gives an empty list, and
// prepareForSend hands its items back unchanged.
class NoFiles final : public FileSelectionGateway {
 public:
  void selectFiles(SelectionDone) override {}
  void selectDirectory(FolderSelectionDone) override {}
  std::vector<SelectedFileMetadata> selectMedia() override { return {}; }
  std::vector<SelectedFileMetadata> prepareForSend(std::vector<SelectedFileMetadata> items) override { return items; }
};

// Reports each desktop request as done straight away without touching the desktop, and has no
// paths to open.
class QuietDesktop final : public DesktopIntegration {
 public:
  void setWindowTitle(std::string, DesktopDone done) override { done({}); }
  void configure(std::string, std::int64_t, DesktopDone done) override { done({}); }
  void openReceiveDirectory(std::string, DesktopDone done) override { done({}); }
  void revealPath(std::string, DesktopDone done) override { done({}); }
  void openNetworkHelp(DesktopDone done) override { done({}); }
  void consumeOpenPaths(OpenPathsDone done) override { done(std::vector<std::string>{}); }
  Broadcast<DesktopEvent>& events() override { return events_; }

 private:
  // A member because events() returns a reference, which must stay valid as long as the desktop
  // object is in use.
  Broadcast<DesktopEvent> events_{BinaryMessenger::process()};
};

SnapshotPtr storedRecords(int count) {
  auto snapshot = std::make_shared<DashboardSnapshot>();
  snapshot->revision = 1;
  snapshot->localDeviceName = "Quiet Heron";
  snapshot->localDeviceId = std::string(64, 'a');
  snapshot->receiveDirectory = "/home/user/Downloads/Tarnuvo";
  snapshot->listenerPort = 53317;
  // Picked by i % 4, so half the records are completed, a quarter failed and a quarter cancelled:
  // 500, 250 and 250 of 1,000. The cards are thus a mix of states.
  const TransferTaskStatus statuses[] = {TransferTaskStatus::completed, TransferTaskStatus::completed,
                                         TransferTaskStatus::failed, TransferTaskStatus::cancelled};
  for (int i = 0; i < count; ++i) {
    TransferTask task;
    task.id = "transfer-" + std::to_string(i);
    task.direction = TransferDirection::receive;
    task.status = statuses[i % 4];
    // Names repeat after 8 records and ids after 6, so one id appears under several names: records
    // 0 and 6 share an id but are "Peer 0" and "Peer 6".
    task.peerName = "Peer " + std::to_string(i % 8);
    task.peerId = std::string(64, static_cast<char>('a' + i % 6));
    task.itemPath = "/home/user/Downloads/Tarnuvo/holiday-photo-" + std::to_string(i) + ".jpg";
    task.itemCount = 1 + i % 3;
    // The LL suffix makes the product 64 bits wide; in int it would overflow from about 2,147
    // records on, and the count is the user's choice.
    task.totalBytes = 1'000'000LL * (i + 1);
    // Completed records have moved all their bytes, the others half. Record 1 is completed with
    // 2,000,000 of 2,000,000, record 2 failed with 1,500,000 of 3,000,000.
    task.transferredBytes = task.status == TransferTaskStatus::completed ? task.totalBytes : task.totalBytes / 2;
    task.verifiedBytes = task.transferredBytes;
    task.elapsedMs = 1000LL * (i % 90);
    task.averageBytesPerSecond = 12'000'000;
    if (task.status == TransferTaskStatus::failed) task.errorCode = "file.disk_full";
    snapshot->transfers.push_back(std::move(task));
  }
  return snapshot;
}

// Reads the VmRSS line that Linux keeps for the process. strtol starts after the six characters of
// the label, skips the blanks and stops at the unit. The result is -1 if the line can't be found.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Adding 0.5 before the cast rounds to the nearest index: for 100 values a share of 0.99 gives
  // 98.51, so index 98, and for 5 values a share of 0.5 gives index 2. Nothing is interpolated.
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The page as it is.
const char* kPage = R"(
  import QtQuick
  import Tarnuvo.Features
  ReceivePage { seams: seamsUnderTest }
)";

// The records as the page held them before: every card laid out in a
// column, whatever is on screen.
const char* kColumn = R"(
  import QtQuick
  import QtQuick.Layouts
  import Tarnuvo.L10n.Scope
  import Tarnuvo.Features
  Item {
    ReceivePageModel { id: pageModel; seams: seamsUnderTest; catalogue: LocalizationScope.current }
    Flickable {
      objectName: "bench-scroller"
      anchors.fill: parent
      contentHeight: column.implicitHeight + 24
      clip: true
      boundsBehavior: Flickable.StopAtBounds
      ColumnLayout {
        id: column
        width: parent.width
        spacing: 0
        Repeater {
          model: pageModel.records
          TransferCard { Layout.fillWidth: true; seams: seamsUnderTest; taskId: itemId }
        }
      }
    }
  }
)";

// Finds the scrolling item by object name, "receive-list" in the page or "bench-scroller" in the
// column scene. Renaming either one makes its scene fail with "no scrolling view".
QQuickItem* findFlickable(QQuickItem* root) {
  if (root == nullptr) return nullptr;
  for (QQuickItem* item : root->findChildren<QQuickItem*>()) {
    if (item->objectName() == QLatin1String("receive-list") || item->objectName() == QLatin1String("bench-scroller")) {
      return item;
    }
  }
  return nullptr;
}

// Both scenes in one QML engine: the modules' singletons serve one engine.
bool runScene(QQmlEngine& engine, const char* label, const char* qml, PageSeams& seams) {
  QQuickView view(&engine, nullptr);
  view.resize(960, 600);
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  // Set before the component is created, because both scenes bind to `seamsUnderTest` while their
  // objects are being built.
  engine.rootContext()->setContextProperty(QStringLiteral("seamsUnderTest"), &seams);
  // Read after the view exists but before the component does, so the difference is the growth from
  // loading the scene and drawing its first frame.
  const long before = residentKiB();
  QElapsedTimer loading;
  // From here to the first grab the clock covers compiling the QML, creating the items, laying
  // them out and drawing them.
  loading.start();
  QQmlComponent component(&engine);
  // A local base: the imports resolve at once, not over the network.
  component.setData(qml, QUrl::fromLocalFile(QDir::tempPath() + QStringLiteral("/receive_page_bench.qml")));
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (root == nullptr) {
    std::fprintf(stderr, "%s: %s\n", label, qPrintable(component.errorString()));
    return false;
  }
  // Hands the root item over to the view, which sizes it to 960 x 600 and owns it from here on.
  view.setContent(QUrl(), &component, root);
  view.show();
  QCoreApplication::processEvents();
  (void)view.grabWindow();
  const double firstFrameMs = static_cast<double>(loading.nsecsElapsed()) / 1e6;
  const long after = residentKiB();

  QQuickItem* flickable = findFlickable(root);
  if (flickable == nullptr) {
    std::fprintf(stderr, "%s: no scrolling view\n", label);
    return false;
  }
  std::vector<double> frames;
  double y = 0;
  // Read once, before scrolling, so a content height that changes on the way does not move the
  // goal. If the content fits the view, this is zero or less, the loop does not run and `frames`
  // stays empty.
  const double end = flickable->property("contentHeight").toDouble() - flickable->height();
  QElapsedTimer frame;
  while (y < end) {
    // The last step is shortened to land on the end: with 150 pixels to go the positions are 60,
    // 120 and 150, three frames.
    y = std::min(end, y + 60);
    frame.start();
    // Setting the position directly avoids the flick animation, so each measured frame stands for
    // exactly one step.
    flickable->setProperty("contentY", y);
    QCoreApplication::processEvents();
    (void)view.grabWindow();
    frames.push_back(static_cast<double>(frame.nsecsElapsed()) / 1e6);
  }
  // The readings are in KiB, hence the division by 1024. The maximum is guarded separately because
  // max_element of an empty list has no value to read, while percentile returns 0 by itself.
  std::printf("%-28s first frame %8.1f ms  resident +%6.1f MiB  %4zu frames: median %6.2f ms  p99 %7.2f ms  max %7.2f ms\n",
              label, firstFrameMs, static_cast<double>(after - before) / 1024.0, frames.size(),
              percentile(frames, 0.5), percentile(frames, 0.99), frames.empty() ? 0.0 : *std::max_element(frames.begin(), frames.end()));
  return true;  // the view deletes the scene with itself
}

}  // namespace

int main(int argc, char** argv) {
  // Both variables have to be set before the application object is built, since Qt picks its
  // platform plugin then. A value already in the environment wins.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!qEnvironmentVariableIsSet("QT_QUICK_CONTROLS_STYLE")) qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
  // Has to come before the first Quick window is created; afterwards the choice of renderer no
  // longer takes effect.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  const char* asked = std::getenv("TARNUVO_BENCH_RECORDS");
  // atoi gives 0 for text that is no number, and max raises that to 1, so at least one record is
  // stored.
  const int records = asked != nullptr ? std::max(1, std::atoi(asked)) : 1000;

  QTemporaryDir folder;
  // The catalogue is fixed to English, so the texts and the card layout don't depend on the
  // machine's language.
  tarnuvo::l10n::LocalizationScope scope(tarnuvo::l10n::catalogueFor(tarnuvo::l10n::CatalogueLocale::en));
  DevicePreferences preferences(folder.path().toStdString());
  tarnuvo::l10n::registerLocalizationModule(&scope);
  registerAppModule(scope, preferences);
  // Whatever the module asks through this callback is answered with false at once.
  registerFeaturesModule([](const QString&, const QString&, const QStringList&, std::function<void(bool)> done) {
    done(false);
  });

  OneSnapshot engine;
  NoFiles files;
  // Has to precede refresh(), which would otherwise be handed a null snapshot.
  engine.next = storedRecords(records);
  AppShellController controller(engine, files, AppShellController::Services{{}, {}, nullptr});
  controller.refresh();
  QuietDesktop desktop;
  ReceivePreferences receive;
  ShellDialogSeams dialogs;
  PageSeams seams;
  // The seams receive plain pointers to the objects above, which are declared first and so outlive
  // them.
  seams.attach(PageSeams::Parts{&controller, &desktop, &receive, &preferences, &dialogs, "linux",
                                [](const QUrl&) { return false; }, {}});

  std::printf("receive page, %d stored records, 960 x 600, software renderer (offscreen)\n", records);
  // Declared last and so destroyed first, while the controller, the seams and the localization
  // scope that its modules refer to still exist.
  QQmlEngine qml;
  // Both results are stored before they are combined, so the page is still measured when the
  // column scene fails. The exit code is 0 only if both succeeded.
  const bool column = runScene(qml, "records in a column (before)", kColumn, seams);
  const bool page = runScene(qml, "receive page (list view)", kPage, seams);
  return column && page ? 0 : 1;
}
