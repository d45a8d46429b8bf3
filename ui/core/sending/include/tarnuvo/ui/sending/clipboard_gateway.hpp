#pragma once
// The UI side of the `tarnuvo/clipboard` channel: reading the clipboard as a
// staged image, a file list or nothing; writing a received text or image
// back; the host's window-focus signal. Over it, the loader that turns the
// clipboard into send items, and the coordinator that writes received items
// to the clipboard one at a time in the order asked.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/channel/error.hpp"
#include "tarnuvo/ui/channel/method_channel.hpp"
#include "tarnuvo/ui/engine/models.hpp"
#include "tarnuvo/ui/gateways/broadcast.hpp"
#include "tarnuvo/ui/gateways/selected_file.hpp"
#include "tarnuvo/ui/sending/send_error.hpp"
#include "tarnuvo/ui/sending/text_draft.hpp"

namespace tarnuvo::ui {

inline constexpr const char* kClipboardStagingFolder = "outgoing-clipboard";

enum class ClipboardImageReadStatus { ok, files, noImage, unsupportedFiles, tooLarge, denied, error };

struct ClipboardImageReadResult {
  ClipboardImageReadStatus status = ClipboardImageReadStatus::error;
  std::optional<std::string> path;         // ok only
  std::optional<std::string> displayName;  // ok only
  std::optional<std::int64_t> size;        // ok only, bytes
  std::vector<std::string> paths;          // files only
  std::optional<std::string> code;
  bool operator==(const ClipboardImageReadResult&) const = default;
};

enum class ClipboardSelectionStatus { ok, empty, unsupportedFiles, tooLarge, denied, error };

struct ClipboardSelectionResult {
  ClipboardSelectionStatus status = ClipboardSelectionStatus::error;
  std::vector<SelectedFileMetadata> items;  // ok only
  std::optional<std::string> stagedPath;    // the file this load staged
  std::optional<std::string> code;
  bool operator==(const ClipboardSelectionResult&) const = default;
};

// The result of a "readClipboardImage" reply map (not null).
ClipboardImageReadResult parseReadClipboardImageResult(const Value& reply);
// The value itself when it is 1 to 48 characters of a-z, 0-9, "_", ":", "."
// and "-"; "error:failed" otherwise.
std::string sanitizeClipboardWriteCode(const Value& value);

struct FocusSignal {
  bool operator==(const FocusSignal&) const = default;
};

class ClipboardGateway {
 public:
  virtual ~ClipboardGateway() = default;
  // Answers later, never fails: channel failures become statuses.
  virtual void readClipboardImage(std::string stagingDir, std::function<void(ClipboardImageReadResult)> done) = 0;
  // Answers a result word ("ok", "error:busy", ...).
  virtual void writeClipboard(std::string path, bool isText, std::function<void(std::string)> done) = 0;
  // Puts `text` itself on the clipboard as plain text, through the same
  // host write as a file's text; answers the same words.
  virtual void writeClipboardText(std::string text, std::function<void(std::string)> done) = 0;
  virtual Broadcast<FocusSignal>& windowFocused() = 0;
};

class NativeClipboardGateway final : public ClipboardGateway {
 public:
  // The process's gateway on the process's messenger, created on first use
  // and never destroyed.
  static NativeClipboardGateway& instance();
  explicit NativeClipboardGateway(BinaryMessenger& messenger);
  ~NativeClipboardGateway() override;
  NativeClipboardGateway(const NativeClipboardGateway&) = delete;
  NativeClipboardGateway& operator=(const NativeClipboardGateway&) = delete;

  void readClipboardImage(std::string stagingDir, std::function<void(ClipboardImageReadResult)> done) override;
  void writeClipboard(std::string path, bool isText, std::function<void(std::string)> done) override;
  void writeClipboardText(std::string text, std::function<void(std::string)> done) override;
  Broadcast<FocusSignal>& windowFocused() override { return windowFocused_; }

 private:
  void _handleMethodCall(MethodCall call, MethodResponder responder);
  void _write(ValueMap arguments, std::function<void(std::string)> done);

  MethodChannel channel_;
  Broadcast<FocusSignal> windowFocused_;
};

// Turns the clipboard into send items: a staged image or a file list wins
// over text; text is staged as a clipboard draft. Never fails.
class ClipboardSelectionLoader {
 public:
  using SupportDirectory = std::function<std::optional<std::filesystem::path>()>;
  // The clipboard's plain text; none when it holds none.
  using ReadPlainText = std::function<Result<std::optional<std::string>, SendError>()>;
  using LoadFileMetadata =
      std::function<Result<std::vector<SelectedFileMetadata>, ChannelError>(const std::vector<std::string>&)>;

  struct Collaborators {
    SupportDirectory supportDirectory;
    ReadPlainText readPlainText;
    LoadFileMetadata loadFileMetadata;   // default: loadDesktopDropMetadata
    DraftNameGenerator newTextFileName;  // default: newTextTransferFileName
  };

  ClipboardSelectionLoader(ClipboardGateway& gateway, Collaborators collaborators);

  void load(std::function<void(ClipboardSelectionResult)> done);

 private:
  void fromText(const std::filesystem::path& support, std::function<void(ClipboardSelectionResult)> done);

  ClipboardGateway* gateway_;
  Collaborators with_;
};

// The system clipboard's text through Qt (the program's readPlainText).
Result<std::optional<std::string>, SendError> readSystemPlainText();

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// Writes received items to the clipboard strictly one at a time, in the
// order asked, each after the previous has answered; a failing write does
// not stall the queue. Every write is attempted at once (none is deferred
// while the window is in the background). Each wait is bounded on the UI
// clock: the content path 10 s ("error:path_unavailable"), the host's
// answer 30 s ("error:failed").
class ClipboardWriteCoordinator {
 public:
  // Of a received task (the model's) it reads the id, to find the content,
  // and the text flag.
  //
  // Answers the task's content file, or none when it has none.
  using ResolveContentPath =
      std::function<void(const TransferTask&, std::function<void(std::optional<std::string>)>)>;
  using ReportDiagnostic = std::function<void(std::string)>;
  using AutoWriteComplete = std::function<void(const TransferTask&, const std::string&)>;
  using WriteDone = std::function<void(std::string)>;

  static constexpr std::int64_t kResolveTimeoutMs = 10'000;
  static constexpr std::int64_t kWriteTimeoutMs = 30'000;

  ClipboardWriteCoordinator(ClipboardGateway& gateway, ResolveContentPath resolveContentPath,
                            ReportDiagnostic reportDiagnostic, AutoWriteComplete onAutoWriteComplete);
  ~ClipboardWriteCoordinator();
  ClipboardWriteCoordinator(const ClipboardWriteCoordinator&) = delete;
  ClipboardWriteCoordinator& operator=(const ClipboardWriteCoordinator&) = delete;

  // The user's copy action.
  void copyTask(TransferTask task, WriteDone done = nullptr);
  // A received clipboard item that has just completed; calls
  // onAutoWriteComplete unless its content path was unavailable.
  void enqueueReceived(TransferTask task, WriteDone done = nullptr);
  // An empty turn (window focus, resume).
  void flushPending();
  void handleLifecycleState(AppLifecycleState state);
  // Queued writes that start from now on answer "error:disposed".
  void dispose();

  bool isDisposed() const;
  std::size_t queued() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnuvo::ui
