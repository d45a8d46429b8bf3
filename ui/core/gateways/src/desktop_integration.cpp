/*
 * Carries desktop calls and events over one method channel, and builds send items from file paths.
 * Outgoing calls pack their arguments into a map or a null value and give the channel a callback
 * that turns the reply into the caller's completion. Incoming calls are answered at once, and
 * those named "event" are parsed and put on the broadcast that listeners get from events(). Path
 * loading is separate from the channel: it runs synchronously on the file system and returns
 * either a whole list or one error.
 */
#include "tarnuvo/ui/gateways/desktop_integration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "last_name.hpp"

namespace tarnuvo::ui {

// Checks the kind of each value before using it, so a malformed message gives nothing instead of a
// half-filled event.
std::optional<DesktopEvent> parseDesktopEvent(const Value& arguments) {
  const ValueMap* map = arguments.as_map();
  if (map == nullptr) return std::nullopt;
  const Value* type_value = map->find("type");
  const std::string* type = type_value != nullptr ? type_value->as_text() : nullptr;
  if (type == nullptr) return std::nullopt;
  if (*type == "filesDropped") {
    const Value* paths_value = map->find("paths");
    const ValueList* paths = paths_value != nullptr ? paths_value->as_list() : nullptr;
    if (paths == nullptr) return std::nullopt;
    DesktopEvent event{DesktopEventType::filesDropped, {}, std::nullopt};
    for (const Value& entry : *paths) {
      // Entries that are not text are skipped, so a list of "/a", 5 and "/b" gives "/a" and "/b",
      // and a list without any text still gives an event, with empty paths.
      if (const std::string* text = entry.as_text()) event.paths.push_back(*text);
    }
    return event;
  }
  if (*type == "firewallStatus") {
    const Value* restricted = map->find("restricted");
    // The flag must be present and a boolean, so a firewallStatusChanged event made here always
    // has `restricted` set.
    if (restricted == nullptr || !restricted->as_bool()) return std::nullopt;
    return DesktopEvent{DesktopEventType::firewallStatusChanged, {}, *restricted->as_bool()};
  }
  if (*type == "openPathsReady") return DesktopEvent{DesktopEventType::openPathsReady, {}, std::nullopt};
  if (*type == "networkChanged") return DesktopEvent{DesktopEventType::networkChanged, {}, std::nullopt};
  if (*type == "resumed") return DesktopEvent{DesktopEventType::resumed, {}, std::nullopt};
  if (*type == "firewallAllowed") return DesktopEvent{DesktopEventType::firewallAllowed, {}, std::nullopt};
  return std::nullopt;
}

NativeDesktopIntegration& NativeDesktopIntegration::instance() {
  // Lives until the process ends; its event source is never closed.
  static NativeDesktopIntegration* instance = new NativeDesktopIntegration(BinaryMessenger::process());
  return *instance;
}

NativeDesktopIntegration::NativeDesktopIntegration(BinaryMessenger& messenger)
    : channel_(messenger, Side::ui, kDesktopChannel), events_(messenger) {
  channel_.set_method_call_handler(
      [this](MethodCall call, MethodResponder responder) { _handleMethodCall(std::move(call), std::move(responder)); });
}

// The handler captures `this`, so it is taken off the channel before the members it uses are
// destroyed.
NativeDesktopIntegration::~NativeDesktopIntegration() { channel_.set_method_call_handler(nullptr); }

void NativeDesktopIntegration::_handleMethodCall(MethodCall call, MethodResponder responder) {
  // Every host call gets an empty success, whatever it names.
  responder.success();
  // The success reply has already gone out here, so the host is not told when an event is dropped
  // as malformed or unknown.
  if (call.method != "event") return;
  if (auto event = parseDesktopEvent(call.arguments)) events_.add(std::move(*event));
}

void NativeDesktopIntegration::_invoke(std::string method, Value arguments, DesktopDone done) {
  // The callback owns `done` and does not capture `this`, so a late reply uses no member of the
  // gateway.
  channel_.invoke(std::move(method), std::move(arguments), [done = std::move(done)](MethodResult result) {
    if (!done) return;
    // A missing handler or an error reply counts as done; the answer itself
    // is not used.
    if (!result) {
      done(fail(std::move(result.error())));
    } else {
      done({});
    }
  });
}

void NativeDesktopIntegration::setWindowTitle(std::string title, DesktopDone done) {
  _invoke("setWindowTitle", ValueMap{{"title", Value(std::move(title))}}, std::move(done));
}

void NativeDesktopIntegration::configure(std::string receiveFolder, std::int64_t listenerPort,
                                         DesktopDone done) {
  _invoke("configure",
          ValueMap{{"receiveDirectory", Value(std::move(receiveFolder))},
                   {"listenerPort", Value::integer(listenerPort)}},
          std::move(done));
}

void NativeDesktopIntegration::openReceiveDirectory(std::string path, DesktopDone done) {
  _invoke("openReceiveDirectory", ValueMap{{"path", Value(std::move(path))}}, std::move(done));
}

void NativeDesktopIntegration::revealPath(std::string path, DesktopDone done) {
  _invoke("revealPath", ValueMap{{"path", Value(std::move(path))}}, std::move(done));
}

void NativeDesktopIntegration::openNetworkHelp(DesktopDone done) {
  _invoke("openNetworkHelp", Value(), std::move(done));
}

void NativeDesktopIntegration::consumeOpenPaths(OpenPathsDone done) {
  channel_.invoke("consumeOpenPaths", Value(), [done = std::move(done)](MethodResult result) {
    if (!done) return;
    if (!result) {
      done(fail(std::move(result.error())));
      return;
    }
    const auto* success = std::get_if<ReplySuccess>(&*result);
    if (success == nullptr || success->value.is_null()) {
      done(std::vector<std::string>{});  // no handler, an error reply, or no value
      return;
    }
    const ValueList* list = success->value.as_list();
    // A null value was already taken as "no paths"; a value of another kind breaks the reply's
    // contract and is reported as an error.
    if (list == nullptr) {
      done(fail(ChannelError::unexpected_reply("list", value_kind_name(success->value.kind()))));
      return;
    }
    std::vector<std::string> paths;
    for (const Value& entry : *list) {
      if (const std::string* text = entry.as_text()) paths.push_back(*text);
    }
    done(std::move(paths));
  });
}

Result<std::vector<SelectedFileMetadata>, ChannelError> loadDesktopDropMetadata(
    const std::vector<std::string>& paths) {
  // The limit counts entries as given, before repeats are removed: 1001 copies of one path fail,
  // while 1000 copies give one item.
  if (paths.empty() || paths.size() > kMaxDropPaths) {
    return fail(ChannelError::plain(ChannelErrorKind::selection_limit));
  }
  // Read at the first relative entry and then kept, so all relative entries share one base and a
  // list of absolute paths never needs the current folder.
  std::optional<std::string> current_folder;
  std::unordered_set<std::string> taken;
  std::vector<SelectedFileMetadata> items;
  for (const std::string& entry : paths) {
    // The system calls below stop at a NUL byte, so a path containing one would be checked under a
    // shorter name than the one stored.
    if (entry.empty() || entry.find('\0') != std::string::npos) {
      return fail(ChannelError::plain(ChannelErrorKind::unsupported_file));
    }
    std::string absolute = entry;
    if (entry.front() != '/') {
      if (!current_folder) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) return fail(ChannelError::io(IoError{"getcwd", ec.value()}));
        current_folder = cwd.string();
      }
      absolute = *current_folder;
      // From "/home/u", "a.txt" becomes "/home/u/a.txt"; from "/", the check avoids a doubled
      // slash and gives "/a.txt".
      if (absolute.empty() || absolute.back() != '/') absolute.push_back('/');
      absolute += entry;
    }
    // Repeats are found by comparing text, without resolving "." or "..": "/d/a" and "/d/./a"
    // count as two paths. The first occurrence sets the position.
    if (!taken.insert(absolute).second) continue;

    struct stat st{};
    // lstat describes a symbolic link itself, which is neither a folder nor a regular file, so a
    // link is refused here. One refused entry fails the whole call, and the items gathered so far
    // are discarded.
    if (::lstat(absolute.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      return fail(ChannelError::plain(ChannelErrorKind::unsupported_file));
    }
    const bool is_directory = S_ISDIR(st.st_mode);
    auto name = last_path_name(absolute);
    if (!name) return fail(ChannelError::plain(ChannelErrorKind::unsupported_file));

    // Folders keep size 0; their contents are not added up.
    std::int64_t size = 0;
    if (!is_directory) {
      // The length as the file system reports it now.
      struct stat now{};
      if (::lstat(absolute.c_str(), &now) != 0) return fail(ChannelError::io(last_io_error("lstat")));
      size = static_cast<std::int64_t>(now.st_size);
    }
    items.push_back(SelectedFileMetadata{absolute, std::string(*name), size, is_directory, false, false,
                                         std::nullopt});
  }
  return items;
}

}  // namespace tarnuvo::ui
