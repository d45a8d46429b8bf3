/*
 * Builds the shell and its window, and joins two lifetimes: modules registered once for the whole
 * process, and the parts belonging to one root. The parts are made first because the page needs
 * pointers to them, then the QML scene is created around the page, and only then can the file
 * picker get its window. Until the window exists a local owner holds the parts, so a failed load
 * frees them on return. Afterwards they belong to the root object, which belongs to the engine,
 * and the page is started last.
 */
#include "tarnuvo/ui/shell/start_app.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/app_module.hpp"
#include "tarnuvo/ui/core/app_locale.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/core/support_paths.hpp"
#include "tarnuvo/ui/engine/native_engine_api.hpp"
#include "tarnuvo/ui/features/feedback_dialog_model.hpp"
#include "tarnuvo/ui/gateways/desktop_integration.hpp"
#include "tarnuvo/ui/gateways/file_selection.hpp"
#include "tarnuvo/ui/gateways/platform_gateways.hpp"
#include "tarnuvo/ui/gateways/screenshot_gateway.hpp"
#include "tarnuvo/ui/receive/receive_module.hpp"
#include "tarnuvo/ui/receive/receive_preferences.hpp"
#include "tarnuvo/ui/sending/clipboard_gateway.hpp"
#include "tarnuvo/ui/shell/app_root.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/update_controller/store_review.hpp"
#include "tarnuvo/ui/update_controller/update_controller.hpp"
#include "tarnuvo/ui/updates/feedback_upload.hpp"

namespace tarnuvo::ui {

namespace {

// The registrations' state, alive for the rest of the process.
struct AppModules {
  l10n::LocalizationScope scope{l10n::catalogueFor(l10n::CatalogueLocale::en)};
  DevicePreferences preferences{support_directory()};
};

// The static is initialized once, so later calls return the same modules without registering
// again. The object is never deleted, which keeps the references given to the registrations valid
// up to process exit.
AppModules& registerModules() {
  static AppModules* modules = [] {
    auto* made = new AppModules();
    l10n::registerLocalizationModule(&made->scope);
    registerAppModule(made->scope, made->preferences);
    registerFeaturesModule([](const QString& feedback, const QString& localeTag, const QStringList& logs,
                              std::function<void(bool)> done) {
      // The uploader is looked up at each upload, not at registration.
      FeedbackUploader::instance().upload(feedback, localeTag, logs, std::move(done));
    });
    registerReceiveModule(ReceivePreferences::instance());
    return made;
  }();
  return *modules;
}

// The one picker of the program, made once the window exists so its dialogs
// open over it; the gateway and the receive preferences hold this one.
class WindowFilePicker final : public FilePicker {
 public:
  // Until this is called, both pick methods answer at once with an empty result, so a caller's
  // callback still runs.
  void attach(QQmlEngine& engine, QWindow* window) { picker_ = std::make_unique<QuickFilePicker>(engine, window); }
  void pickFiles(FilesDone done) override {
    if (picker_) {
      picker_->pickFiles(std::move(done));
    } else {
      done(std::vector<std::string>{});
    }
  }
  void pickDirectory(FolderDone done) override {
    if (picker_) {
      picker_->pickDirectory(std::move(done));
    } else {
      done(std::optional<std::string>{});
    }
  }

 private:
  std::unique_ptr<QuickFilePicker> picker_;
};

// What one root holds; owned by the QML engine through the root window.
struct AppParts : QObject {
  explicit AppParts(AppModules& modules)
      : locales(support_directory()),
        files(picker),
        root(locales, modules.scope, NativeDesktopIntegration::instance()) {}

  LocaleController locales;
  NativeEngineApi engine;
  // Inert on this build, whose channel is in no store.
  StoreReviewController review{support_directory(), [] {
                                 UpdateController& updates = UpdateController::instance();
                                 // A channel that is not known counts as no store build.
                                 const auto channel = updates.channel();
                                 return StoreReviewController::Build{channel && isStoreChannel(*channel),
                                                                     updates.build()};
                               }};
  // The receive preferences outlive this object. The destructor body runs before the members are
  // destroyed, so they let go of the picker while it still exists.
  ~AppParts() override { ReceivePreferences::instance().setPicker(nullptr); }

  // Declared before files, which takes it in the constructor; members are built in declaration
  // order, whatever the initializer list says.
  WindowFilePicker picker;
  NativeFileSelectionGateway files;
  NativeIncomingNotificationGateway notifications;
  // The window whose frames the prompts wait for, once it exists.
  QPointer<QQuickWindow> window;
  AppRoot root;
  // Declared last so that it is destroyed first, while the members it holds pointers to are still
  // there.
  std::unique_ptr<ShellPage> shell;
};

}  // namespace

// Returns null when the scene fails to load or its root is not a window. Otherwise the window is
// owned by the engine, so the caller must not delete it.
QQuickWindow* startApp(QQmlEngine& engine) {
  AppModules& modules = registerModules();
  auto parts = std::make_unique<AppParts>(modules);
  ShellCollaborators with;
  with.engine = &parts->engine;
  with.files = &parts->files;
  with.desktop = &NativeDesktopIntegration::instance();
  with.clipboard = &NativeClipboardGateway::instance();
  with.receive = &ReceivePreferences::instance();
  with.updates = &UpdateController::instance();
  with.startUpdates = [] { UpdateController::startInstance(); };
  with.notifications = &parts->notifications;
  with.devices = &modules.preferences;
  // Asks the scope on each call, so the page gets the catalogue current at that time.
  with.catalogue = [&modules] { return modules.scope.catalogue(); };
  with.supportDirectory = []() -> std::optional<std::filesystem::path> { return support_directory(); };
  with.screenshot = &NativeScreenshotGateway::instance();
  with.keyboardModifiers = systemKeyboardModifiers();
  with.review = &parts->review;
  with.locale = &parts->locales;
  // The address stays valid after release() below, since only the ownership moves and not the
  // object.
  AppParts* held = parts.get();
  with.afterNextFrame = [held](std::function<void()> run) {
    QQuickWindow* window = held->window;
    // A window that is not on screen draws no frames: the next turn of the
    // event loop stands in for its frame.
    if (window == nullptr || !window->isExposed()) {
      QTimer::singleShot(0, held, std::move(run));
      return;
    }
    // Connected before update() asks for a frame, so that frame cannot be missed. The connection
    // ends after one signal, and having held as context runs the callback in its thread and drops
    // it if the parts are destroyed.
    QObject::connect(window, &QQuickWindow::frameSwapped, held, std::move(run), Qt::SingleShotConnection);
    window->update();
  };
  parts->shell = std::make_unique<ShellPage>(std::move(with));

  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/tarnuvo/shell/AppRoot.qml")));
  QObject* root = nullptr;
  if (component.isReady()) {
    // Initial properties are set before the component completes, so bindings in the scene find the
    // page and the root from the start.
    root = component.createWithInitialProperties(
        {{QStringLiteral("shell"), QVariant::fromValue<QObject*>(parts->shell.get())},
         {QStringLiteral("appRoot"), QVariant::fromValue<QObject*>(&parts->root)}});
  }
  // The cast gives null both for a root that was not created and for one that is not a window, so
  // one branch handles both.
  auto* window = qobject_cast<QQuickWindow*>(root);
  if (window == nullptr) {
    for (const QQmlError& error : component.errors()) {
      std::fprintf(stderr, "Tarnuvo: %s\n", error.toString().toLocal8Bit().constData());
    }
    // Deleted before the parts go out of scope, so the scene does not outlive the page it refers
    // to. Deleting null does nothing.
    delete root;
    return nullptr;
  }
  root->setParent(&engine);
  parts->window = window;
  parts->picker.attach(engine, window);
  ReceivePreferences::instance().setPicker(&parts->picker);
  ShellPage* shell = parts->shell.get();
  shell->attachWindow(window);
  // From here the parts are destroyed as a child of the root.
  parts.release()->setParent(root);
  shell->start([shell] {
    // The callback tells the outcome by whether a snapshot is there, not by a result passed to it.
    if (shell->hasSnapshot()) {
      std::fprintf(stderr, "Tarnuvo: the engine is ready\n");
    } else {
      std::fprintf(stderr, "Tarnuvo: the engine did not start (%s)\n",
                   shell->messageCode().isEmpty() ? "no code" : shell->messageCode().toUtf8().constData());
    }
  });
  return window;
}

}  // namespace tarnuvo::ui
