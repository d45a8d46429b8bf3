/*
 * Answers calls on the desktop and screenshot channels in place of the real host, so that UI code
 * can be tested without one. The constructor installs one handler per channel; each handler
 * records the call, checks its arguments, and then replies with success, an error code or "not
 * implemented". Tests steer the replies through the public fields before a call and read the
 * recorded calls and notification ids after it. The handlers hold a pointer to this object, so
 * they are removed before it goes away.
 */
#include "fake_host.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::ui::testing {
namespace {

// Gives null alike for arguments that are not a map, a missing key and a value that is not text,
// so one null test in the caller covers these cases. The text is borrowed from the arguments, not
// copied.
const std::string* textArg(const Value& arguments, std::string_view key) {
  const ValueMap* map = arguments.as_map();
  const Value* v = map != nullptr ? map->find(key) : nullptr;
  return v != nullptr ? v->as_text() : nullptr;
}

std::optional<bool> boolArg(const Value& arguments, std::string_view key) {
  const ValueMap* map = arguments.as_map();
  const Value* v = map != nullptr ? map->find(key) : nullptr;
  return v != nullptr ? v->as_bool() : std::nullopt;
}

// Code points above U+FFFF take a surrogate pair, so "a" followed by one emoji counts 3. Text that
// is not valid UTF-8 counts 0, which the title check then refuses as too short.
std::size_t utf16Units(const std::string& text) {
  std::size_t units = 0, pos = 0;
  while (pos < text.size()) {
    auto c = utf8::decode_next(text, pos);
    if (!c) return 0;
    units += *c > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace

FakeHost::FakeHost(BinaryMessenger& messenger)
    : desktop_(messenger, Side::host, kDesktopChannel), screenshot_(messenger, Side::host, kScreenshotChannel) {
  desktop_.set_method_call_handler([this](MethodCall call, MethodResponder r) { desktop(std::move(call), r); });
  screenshot_.set_method_call_handler([this](MethodCall call, MethodResponder r) { screenshot(std::move(call), r); });
}

FakeHost::~FakeHost() {
  releaseDesktop();
  releaseScreenshot();
}

void FakeHost::releaseDesktop() { desktop_.set_method_call_handler(nullptr); }
void FakeHost::releaseScreenshot() { screenshot_.set_method_call_handler(nullptr); }

void FakeHost::sendDesktop(std::string method, Value arguments, std::function<void(MethodResult)> done) {
  desktop_.invoke(std::move(method), std::move(arguments), std::move(done));
}

void FakeHost::sendScreenshot(std::string method, Value arguments, std::function<void(MethodResult)> done) {
  screenshot_.invoke(std::move(method), std::move(arguments), std::move(done));
}

std::vector<std::string> FakeHost::methods(const std::string& channel) const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.channel == channel) out.push_back(c.call.method);
  }
  return out;
}

void FakeHost::desktop(MethodCall call, MethodResponder r) {
  // Recorded before any check, so refused and unknown methods are listed too. The call is copied,
  // not moved, because the references below still point into it.
  calls.push_back({kDesktopChannel, call});
  const Value& a = call.arguments;
  const std::string& m = call.method;
  if (m == "configure") {
    const std::string* folder = textArg(a, "receiveDirectory");
    const ValueMap* map = a.as_map();
    const Value* port = map != nullptr ? map->find("listenerPort") : nullptr;
    auto p = port != nullptr ? port->integer() : std::nullopt;
    // A missing port and one that is not an integer both leave p empty. The null and
    // empty-optional tests come before the dereferences that rely on them.
    if (folder == nullptr || folder->empty() || !utf8::is_valid(*folder) || !p || *p < 1 || *p > 65535) {
      return r.error("invalid_directory");
    }
    return r.success();
  }
  if (m == "setWindowTitle") {
    const std::string* title = textArg(a, "title");
    const std::size_t units = title != nullptr ? utf16Units(*title) : 0;
    // The limit counts UTF-16 units, not bytes or characters: 32 emoji make 64 units and pass, 33
    // make 66 and fail.
    if (units < 1 || units > 64) return r.error("invalid_title");
    return r.success();
  }
  if (m == "openReceiveDirectory") {
    // The host opens only a folder itself: not a file, a link or a launcher.
    const std::string* path = textArg(a, "path");
    // The overload with an error code does not throw; a path that cannot be looked up simply has a
    // type other than directory. symlink_status does not follow a final link, so a link to a
    // folder is refused.
    std::error_code ignored;
    if (path == nullptr || path->empty() || !std::filesystem::path(*path).is_absolute() ||
        std::filesystem::symlink_status(*path, ignored).type() != std::filesystem::file_type::directory) {
      return r.error("invalid_directory");
    }
    return r.success();
  }
  if (m == "revealPath") {
    const std::string* path = textArg(a, "path");
    if (path == nullptr || path->empty() || !utf8::is_valid(*path)) return r.error("invalid_path");
    return r.success();
  }
  if (m == "openNetworkHelp") return r.success();
  if (m == "consumeOpenPaths") {
    ValueList list;
    for (auto& p : openPaths) list.emplace_back(p);
    // The paths are handed out once: a second call gets an empty list, still as a success.
    openPaths.clear();
    return r.success(Value(std::move(list)));
  }
  if (m == "showIncomingNotification") {
    const std::string* id = textArg(a, "id");
    const std::string* title = textArg(a, "title");
    const std::string* body = textArg(a, "body");
    if (id == nullptr || id->empty() || id->size() > 128 || title == nullptr || title->empty() ||
        body == nullptr || body->empty()) {
      return r.error("invalid_notification");
    }
    shownNotifications.push_back(*id);
    return r.success();
  }
  if (m == "cancelIncomingNotification") {
    // Drops every entry with this id, as showing the same id twice stores it twice. An unknown or
    // missing id is still a success.
    if (const std::string* id = textArg(a, "id")) std::erase(shownNotifications, *id);
    return r.success();
  }
  r.not_implemented();
}

void FakeHost::screenshot(MethodCall call, MethodResponder r) {
  calls.push_back({kScreenshotChannel, call});
  const Value& a = call.arguments;
  const std::string& m = call.method;
  if (m == "startCapture") {
    // The test gets the responder itself and so decides what to answer.
    if (onStartCapture) return onStartCapture(a, r);
    return r.success(ValueMap{{"status", Value("cancelled")}});
  }
  if (m == "registerHotkey") {
    const std::string* raw = textArg(a, "key");
    std::string key = raw != nullptr ? *raw : std::string();
    // As the program parses it: every ASCII blank trimmed, letters
    // upper-cased, F and one or two digits naming 1 to 12 ("F01" too).
    key.erase(0, key.find_first_not_of(" \t\n\v\f\r"));
    // For a blank key the erase above has already emptied the string, as npos as a count means "to
    // the end". Here npos + 1 wraps to 0, and erasing from 0 in an empty string does nothing.
    key.erase(key.find_last_not_of(" \t\n\v\f\r") + 1);
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const bool letterOrDigit =
        key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9'));
    // The length and digit tests must come before std::stoi, which throws on text without digits.
    // "F01" gives 1 and passes; "F00" and "F13" fall outside 1 to 12.
    const bool function = key.size() >= 2 && key.size() <= 3 && key[0] == 'F' &&
                          std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                          std::stoi(key.substr(1)) >= 1 && std::stoi(key.substr(1)) <= 12;
    const bool modifier = boolArg(a, "meta").value_or(false) || boolArg(a, "control").value_or(false) ||
                          boolArg(a, "alt").value_or(false);
    // A function key may stand alone, but a letter or digit needs meta, control or alt; shift is
    // not looked at. The refusal is a success carrying "invalid", not a channel error.
    if (!(letterOrDigit || function) || (!function && !modifier)) return r.success(Value("invalid"));
    return r.success(Value(hotkeyAnswer));
  }
  if (m == "unregisterHotkey" || m == "openPermissionSettings") return r.success();
  r.not_implemented();
}

}  // namespace tarnuvo::ui::testing
