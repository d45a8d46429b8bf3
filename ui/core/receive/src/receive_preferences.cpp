/*
 * Keeps the receive settings: the target folder and its default name, the save-media flag and the
 * policy for name conflicts. Initialization reads one small file per setting from the support
 * folder and uses defaults where a file is missing. It must come before the change methods,
 * because it sets the folder they write to. A change takes the busy flag, writes its file, updates
 * memory, and ends in finish, which clears the flag; a new folder is also announced over the
 * desktop channel. Diagnostics wait in a buffer until flushDiagnostics marks the engine as ready.
 */
#include "tarnuvo/ui/receive/receive_preferences.hpp"

#include <QLocale>

#include <system_error>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/ui/channel/method_channel.hpp"
#include "tarnuvo/ui/core/app_locale.hpp"
#include "tarnuvo/ui/core/small_file.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/gateways/desktop_integration.hpp"
#include "tarnuvo/ui/gateways/file_selection.hpp"

namespace tarnuvo::ui {
namespace {

constexpr int kMaxFolderNameUnits = 64;

// An error that carries no IoError gives 0, so a diagnostic can read errno=0, for example for a
// path that is not a regular file.
int osError(const CoreError& error) {
  if (const auto* io = std::get_if<IoError>(&error.data)) return io->os_error;
  return 0;
}

std::optional<icu::Locale> systemLocale() {
  const QByteArray tag = QLocale::system().bcp47Name().toUtf8();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(tag.constData(), status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  return locale;
}

Result<void, IoError> writePreference(const std::filesystem::path& folder, const char* file, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(IoError{"create_support_folder", ec.value()});
  // The rename is the commit: a folder flush that fails after it still
  // leaves the new content in place.
  auto written = atomic_write_file(folder / file, content, 0600);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

// These words are the stored file format and also the names the QString overload of
// changeConflictPolicy accepts. Renaming one makes existing files read as ask.
std::string_view conflictPolicyName(ConflictPolicy policy) {
  switch (policy) {
    case ConflictPolicy::ask: return "ask";
    case ConflictPolicy::rename: return "rename";
    case ConflictPolicy::overwrite: return "overwrite";
    case ConflictPolicy::skip: return "skip";
  }
  return "ask";
}

// Matching is exact, without trimming or case folding: "skip" gives skip, while "skip\n" and
// "Skip" give ask.
ConflictPolicy conflictPolicyFromFile(std::string_view content) {
  auto policy = conflictPolicyFromName(content);
  return policy.value_or(ConflictPolicy::ask);
}

std::optional<ConflictPolicy> conflictPolicyFromName(std::string_view name) {
  // A new policy has to be added here as well, or its stored word reads as unknown.
  for (ConflictPolicy p : {ConflictPolicy::ask, ConflictPolicy::rename, ConflictPolicy::overwrite, ConflictPolicy::skip}) {
    if (conflictPolicyName(p) == name) return p;
  }
  return std::nullopt;
}

bool ReceiveFolderName::isSafe(const QString& name) {
  if (name.isEmpty() || name.size() > kMaxFolderNameUnits) return false;
  // Refusing a leading dot also refuses "." and "..", which would not name a new folder. A leading
  // space passes here; load and forLocale trim before they ask.
  if (name.startsWith(u'.') || name.endsWith(u'.') || name.endsWith(u' ')) return false;
  for (QChar c : name) {
    const char16_t u = c.unicode();
    if (u <= 0x1F || u == 0x7F) return false;
    if (u == u'/' || u == u'\\' || u == u':' || u == u'*' || u == u'?' || u == u'"' || u == u'<' || u == u'>' ||
        u == u'|') {
      return false;
    }
  }
  return true;
}

// Falls back to the fixed name when there is no catalogue or the translated name fails isSafe, so
// the result can serve as a folder name.
std::string ReceiveFolderName::forLocale(const std::optional<icu::Locale>& locale) {
  const icu::Locale resolved = resolveAppLocale(locale);
  auto catalogue = l10n::lookupAppLocalizations(resolved);
  if (!catalogue) return "Tarnuvo";
  const std::string_view appName = catalogue->text(l10n::MessageKey::appName);
  const QString name = QString::fromUtf8(appName.data(), static_cast<qsizetype>(appName.size())).trimmed();
  return isSafe(name) ? name.toStdString() : std::string("Tarnuvo");
}

// Prefers the saved name, so a later change of language does not move the default folder. Without
// a usable one it derives a name from the locale and saves it. Read and write problems are
// reported, and the start goes on.
std::string ReceiveFolderName::load(const std::filesystem::path& supportDir, const LocaleProvider& localeProvider,
                                    const DiagnosticSink& report) {
  auto tell = [&](std::string text) {
    if (report) report(std::move(text));
  };
  auto stored = read_small_file(supportDir / kReceiveFolderNameFile, kReceivePreferenceFileLimit);
  if (stored) {
    const QString name = QString::fromUtf8(stored->data(), static_cast<qsizetype>(stored->size())).trimmed();
    if (isSafe(name)) return name.toStdString();
    tell("folder_unsafe_saved");
  } else if (stored.error().kind != CoreErrorKind::not_found) {
    tell("folder_read_failed errno=" + std::to_string(osError(stored.error())));
  }
  std::string name = forLocale(localeProvider ? localeProvider() : std::nullopt);
  if (auto written = writePreference(supportDir, kReceiveFolderNameFile, name); !written) {
    tell("folder_persist_failed errno=" + std::to_string(written.error().os_error));
  }
  return name;
}

ReceivePreferences::ReceivePreferences(const MethodChannel* desktop, FilePicker* picker, QObject* parent)
    : QObject(parent), desktop_(desktop), picker_(picker), platformLocale_(systemLocale) {}

ReceivePreferences::~ReceivePreferences() { *alive_ = false; }

ReceivePreferences& ReceivePreferences::instance() {
  static auto* store = new ReceivePreferences(&NativeDesktopIntegration::instance().channel());
  return *store;
}

// "/d" and "/d/" with the name "T" both give "/d/T"; an empty downloads path gives "/T".
std::string ReceivePreferences::defaultDirectory(std::string_view downloads, std::string_view folderName) {
  std::string out(downloads);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += folderName;
  return out;
}

// Stops at the first settings file that fails for a reason other than being missing; only the
// folder name may fail to load without ending the start. Values set before that point stay, and
// changed is emitted on every exit.
Result<std::string, CoreError> ReceivePreferences::initialize(const std::filesystem::path& supportDir,
                                                              std::string_view downloads) {
  support_ = supportDir;
  // Asked only when no usable name is saved. A stored language choice wins over the platform's
  // locale.
  const LocaleProvider localeProvider = [this, supportDir]() -> std::optional<icu::Locale> {
    if (auto stored = storedOverride(supportDir)) return stored;
    return platformLocale_ ? platformLocale_() : std::nullopt;
  };
  folderName_ = ReceiveFolderName::load(supportDir, localeProvider, [this](std::string t) { reportDiagnostic(t); });
  directory_ = defaultDirectory(downloads, folderName_);

  auto stored = read_small_file(supportDir / kReceiveDirectoryFile, kReceivePreferenceFileLimit);
  if (stored) {
    // Taken byte for byte, even when empty, and the folder is not created.
    directory_ = std::move(*stored);
  } else if (stored.error().kind == CoreErrorKind::not_found) {
    std::error_code ec;
    std::filesystem::create_directories(directory_, ec);
    if (ec) reportDiagnostic("default_dir_create_failed errno=" + std::to_string(ec.value()));
  } else {
    emit changed();
    return fail(stored.error());
  }

  auto album = read_small_file(supportDir / kReceiveAlbumFile, kReceivePreferenceFileLimit);
  if (!album && album.error().kind != CoreErrorKind::not_found) {
    emit changed();
    return fail(album.error());
  }
  // A missing file means true; a present one must hold exactly "true", so "TRUE" reads as false.
  saveMedia_ = album ? *album == "true" : true;

  conflictPolicy_ = ConflictPolicy::ask;
  auto policy = read_small_file(supportDir / kReceiveConflictPolicyFile, kReceivePreferenceFileLimit);
  if (!policy && policy.error().kind != CoreErrorKind::not_found) {
    emit changed();
    return fail(policy.error());
  }
  if (policy) conflictPolicy_ = conflictPolicyFromFile(*policy);
  emit changed();
  return directory_;
}

// Before the engine is ready, texts wait in pending_; once that is full, later ones are dropped
// and the earliest kept. Afterwards they go straight to the sink, or are dropped when there is
// none.
void ReceivePreferences::reportDiagnostic(std::string text) {
  if (engineReady_) {
    // Not awaited; a refusal is ignored.
    if (sink_ != nullptr) sink_->recordReceiveDiagnostic(std::move(text), [] {});
    return;
  }
  if (pending_.size() < kMaxPendingDiagnostics) pending_.push_back(std::move(text));
}

void ReceivePreferences::flushDiagnostics(std::function<void()> done) {
  // Set before sending, so a report made while the queue drains goes directly to the sink and may
  // overtake queued ones. The exchange empties pending_, so a second flush does not send them
  // again.
  engineReady_ = true;
  auto queue = std::make_shared<std::vector<std::string>>(std::exchange(pending_, {}));
  sendNext(std::move(queue), 0, std::move(done));
}

void ReceivePreferences::sendNext(std::shared_ptr<std::vector<std::string>> queue, std::size_t index,
                                  std::function<void()> done) {
  if (index >= queue->size() || sink_ == nullptr) {
    if (done) done();
    return;
  }
  // Each text is awaited at most kDiagnosticTimeoutMs; the next follows
  // whether it was taken or not.
  struct Step {
    bool over = false;
    std::unique_ptr<UiTimer> timer;
  };
  auto step = std::make_shared<Step>();
  std::weak_ptr<bool> alive = alive_;
  auto next = [this, alive, step, queue, index, done]() {
    // The sink's answer and the timer both call next; the flag lets the first through and ignores
    // the other.
    if (step->over) return;
    step->over = true;
    step->timer.reset();
    if (alive.expired()) return;
    sendNext(queue, index + 1, done);
  };
  // The timer starts before the text is sent, because the sink may answer inside the call, and
  // next then has a timer to cancel.
  step->timer = UiClock::current().singleShot(kDiagnosticTimeoutMs, next);
  sink_->recordReceiveDiagnostic((*queue)[index], next);
}

Result<void, IoError> ReceivePreferences::write(const char* file, std::string_view content) const {
  if (!support_) return fail(IoError{"support_folder_unset", 0});
  return writePreference(*support_, file, content);
}

// Ends a change that took the busy flag. With keepError the previous code stays; otherwise an
// empty errorCode clears it. The flag falls before changed and done, so either may start another
// change.
void ReceivePreferences::finish(std::optional<std::string> errorCode, bool keepError, std::function<void()> done) {
  if (!keepError) errorCode_ = std::move(errorCode);
  busy_ = false;
  emit changed();
  if (done) done();
}

// Calls done once: with true when there is nobody to tell, with false on a refusal or timeout.
void ReceivePreferences::announceFolder(std::string folder, std::function<void(bool)> done) {
  // The main program takes a folder only with the listener port; with no
  // port yet the shell's own configure tells it once the engine runs.
  if (desktop_ == nullptr || listenerPort_ < 1 || listenerPort_ > 65535) return done(true);
  struct Wait {
    bool over = false;
    std::unique_ptr<UiTimer> timer;
  };
  auto wait = std::make_shared<Wait>();
  auto answer = [wait, done](bool ok) {
    if (wait->over) return;
    wait->over = true;
    wait->timer.reset();
    done(ok);
  };
  wait->timer = UiClock::current().singleShot(kConfigureTimeoutMs, [answer] { answer(false); });
  desktop_->invoke("configure",
                   ValueMap{{"receiveDirectory", Value(std::move(folder))},
                            {"listenerPort", Value::integer(listenerPort_)}},
                   [answer](MethodResult result) {
                     answer(result && std::holds_alternative<ReplySuccess>(*result));
                   });
}

// Busy spans the picker and the main program's answer, so other changes are dropped meanwhile. The
// file is written before memory is updated. When only the announcement fails, the new folder stays
// and the error code is set.
void ReceivePreferences::change(std::function<void()> done) {
  if (busy_) {
    if (done) done();  // dropped without a message
    return;
  }
  busy_ = true;
  emit changed();
  if (picker_ == nullptr) return finish("settings", false, std::move(done));
  std::weak_ptr<bool> alive = alive_;
  picker_->pickDirectory([this, alive, done = std::move(done)](Result<std::optional<std::string>, ChannelError> picked) {
    if (alive.expired()) return;
    if (!picked) return finish("settings", false, done);
    if (!*picked) return finish(std::nullopt, true, done);  // cancelled: the old error stays
    const std::string folder = **picked;
    if (auto written = write(kReceiveDirectoryFile, folder); !written) return finish("settings", false, done);
    directory_ = folder;
    emit changed();
    announceFolder(folder, [this, alive, done](bool ok) {
      if (alive.expired()) return;
      finish(ok ? std::nullopt : std::optional<std::string>("settings"), false, done);
    });
  });
}

void ReceivePreferences::changeSaveMedia(bool saveMedia, std::function<void()> done) {
  if (busy_) {
    if (done) done();
    return;
  }
  busy_ = true;
  emit changed();
  if (auto written = write(kReceiveAlbumFile, saveMedia ? "true" : "false"); !written) {
    return finish("settings", false, std::move(done));
  }
  saveMedia_ = saveMedia;
  finish(std::nullopt, false, std::move(done));
}

// Choosing the current policy again writes nothing and leaves an earlier error code standing.
void ReceivePreferences::changeConflictPolicy(ConflictPolicy policy, std::function<void()> done) {
  if (busy_ || policy == conflictPolicy_) {
    if (done) done();
    return;
  }
  busy_ = true;
  emit changed();
  if (auto written = write(kReceiveConflictPolicyFile, conflictPolicyName(policy)); !written) {
    return finish("conflict_settings", false, std::move(done));
  }
  conflictPolicy_ = policy;
  finish(std::nullopt, false, std::move(done));
}

void ReceivePreferences::changeConflictPolicy(const QString& name) {
  if (auto policy = conflictPolicyFromName(name.toStdString())) changeConflictPolicy(*policy);
}

}  // namespace tarnuvo::ui
