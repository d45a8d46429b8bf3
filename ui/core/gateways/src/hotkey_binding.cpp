/*
 * Converts a key with its modifier flags into a map for the channel, a plus-joined storage text, a
 * display label and a hash, and builds one from a storage text or a key event. One shared set of
 * key tables decides which keys count, and validity checks, parsing and key events all rely on it.
 * The store keeps a single binding in a small file under a directory supplied by a callback: save
 * writes the storage text and load parses it. In that file the word "disabled" stands for no
 * hotkey, while a missing, unreadable or malformed file brings back the default binding.
 */
#include "tarnuvo/ui/gateways/hotkey_binding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "unicode_text.hpp"

namespace tarnuvo::ui {
namespace {

// The first three maps lead from an upper-case name to a Qt key code. names is their reverse,
// filled from the same entries, so a key code found there belongs to a supported key.
struct KeyTables {
  std::map<std::string, int> letters;    // _letterKeys
  std::map<std::string, int> digits;     // _digitKeys (main row only)
  std::map<std::string, int> functions;  // _functionKeys
  std::map<int, std::string> names;      // _logicalKeyNames
  std::vector<int> modifiers;            // _modifierLogicalKeys
};

// Built once on first use and then shared; C++ makes the initialization of a local static
// thread-safe.
const KeyTables& keyTables() {
  static const KeyTables tables = [] {
    KeyTables t;
    // Qt numbers these keys consecutively, so an offset is enough: i = 2 gives "C" with Qt::Key_C,
    // and in the last loop i = 11 gives "F12" with Qt::Key_F12.
    for (int i = 0; i < 26; ++i) t.letters.emplace(std::string(1, static_cast<char>('A' + i)), Qt::Key_A + i);
    for (int i = 0; i < 10; ++i) t.digits.emplace(std::string(1, static_cast<char>('0' + i)), Qt::Key_0 + i);
    for (int i = 0; i < 12; ++i) t.functions.emplace(std::string("F") + std::to_string(i + 1), Qt::Key_F1 + i);
    for (const auto* table : {&t.letters, &t.digits, &t.functions}) {
      for (const auto& [name, key] : *table) t.names.emplace(key, name);
    }
    // Qt names no separate left and right keys for these, except Super.
    t.modifiers = {Qt::Key_Meta,  Qt::Key_Super_L, Qt::Key_Super_R, Qt::Key_Control,
                   Qt::Key_Alt,   Qt::Key_AltGr,   Qt::Key_Shift,   Qt::Key_CapsLock};
    return t;
  }();
  return tables;
}

std::string lowerUtf8(std::string_view text) { return fromUtf16(toLowerUtf16(text)); }

std::string joinPlus(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '+';
    out += parts[i];
  }
  return out;
}

}  // namespace

// Reads the keys held down at the moment of the call, not the state Qt recorded with the last
// event it handled.
KeyboardModifierReader systemKeyboardModifiers() {
  return [] { return QGuiApplication::queryKeyboardModifiers(); };
}

std::string HotkeyBinding::upperKey() const { return toUpperUnicode(key); }

bool HotkeyBinding::isSupportedKey() const {
  const auto& t = keyTables();
  const std::string k = upperKey();
  return t.letters.contains(k) || t.digits.contains(k) || t.functions.contains(k);
}

bool HotkeyBinding::isFunctionKey() const { return keyTables().functions.contains(upperKey()); }

// A function key may stand alone, but a letter or digit needs meta, control or alt. Shift does not
// count, so shift+A is refused while control+A and F5 pass.
bool HotkeyBinding::isValid() const {
  return isSupportedKey() && (isFunctionKey() || meta || control || alt);
}

ValueMap HotkeyBinding::toMap() const {
  return ValueMap{{"key", Value(upperKey())},
                  {"meta", Value(meta)},
                  {"control", Value(control)},
                  {"alt", Value(alt)},
                  {"shift", Value(shift)}};
}

// The order control, alt, shift, meta, key is fixed, so equal bindings give the same text. The
// default binding becomes "control+shift+A".
std::string HotkeyBinding::toStorageString() const {
  std::vector<std::string> parts;
  if (control) parts.emplace_back("control");
  if (alt) parts.emplace_back("alt");
  if (shift) parts.emplace_back("shift");
  if (meta) parts.emplace_back("meta");
  parts.push_back(upperKey());
  return joinPlus(parts);
}

// Modifiers may come in any order and case, with white space around each piece: " Ctrl + shift+a "
// gives control, shift and key "A". No key, a second key or a combination that isValid refuses
// gives nothing, the same answer as "disabled".
std::optional<HotkeyBinding> HotkeyBinding::parseStorageString(std::string_view text) {
  const std::string trimmed = trimUnicode(text);
  if (trimmed.empty() || trimmed == "disabled") return std::nullopt;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The loop also runs with start equal to the size and ends because the last piece moves start
  // one past it. Empty pieces are dropped, so "control++a" reads like "control+a".
  while (start <= trimmed.size()) {
    std::size_t plus = trimmed.find('+', start);
    if (plus == std::string::npos) plus = trimmed.size();
    std::string piece = trimUnicode(std::string_view(trimmed).substr(start, plus - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = plus + 1;
  }
  if (pieces.empty()) return std::nullopt;
  HotkeyBinding binding;
  bool haveKey = false;
  for (const std::string& piece : pieces) {
    const std::string lower = lowerUtf8(piece);
    if (lower == "meta" || lower == "cmd" || lower == "command") {
      binding.meta = true;
    } else if (lower == "control" || lower == "ctrl") {
      binding.control = true;
    } else if (lower == "alt" || lower == "option") {
      binding.alt = true;
    } else if (lower == "shift") {
      binding.shift = true;
    } else {
      if (haveKey) return std::nullopt;  // a second key
      binding.key = toUpperUnicode(piece);
      haveKey = true;
    }
  }
  if (!haveKey || !binding.isValid()) return std::nullopt;
  return binding;
}

// Modifiers keep the storage order. Apple style sets the symbols directly before the key; the
// other style joins words, so the default reads "Ctrl+Shift+A".
std::string HotkeyBinding::formatLabel(bool appleStyle) const {
  if (appleStyle) {
    std::string out;
    if (control) out += "\u2303";
    if (alt) out += "\u2325";
    if (shift) out += "\u21E7";
    if (meta) out += "\u2318";
    return out + upperKey();
  }
  std::vector<std::string> parts;
  if (control) parts.emplace_back("Ctrl");
  if (alt) parts.emplace_back("Alt");
  if (shift) parts.emplace_back("Shift");
  if (meta) parts.emplace_back("Super");
  parts.push_back(upperKey());
  return joinPlus(parts);
}

// The event supplies only the key; the modifiers come from the keyboard reader, and with an empty
// reader none is set. The result is not checked with isValid: a plain A press yields a binding
// that isValid refuses, so a caller has to test it.
std::optional<HotkeyBinding> HotkeyBinding::fromKeyEvent(const QKeyEvent& event,
                                                         const KeyboardModifierReader& keyboard) {
  if (event.type() != QEvent::KeyPress) return std::nullopt;
  const auto& t = keyTables();
  const int key = event.key();
  if (std::find(t.modifiers.begin(), t.modifiers.end(), key) != t.modifiers.end()) return std::nullopt;
  // A keypad digit shares its key code with the main row; Qt marks it.
  if (event.modifiers().testFlag(Qt::KeypadModifier)) return std::nullopt;
  auto name = t.names.find(key);
  if (name == t.names.end()) return std::nullopt;
  const Qt::KeyboardModifiers held = keyboard ? keyboard() : Qt::KeyboardModifiers();
  return HotkeyBinding{name->second, held.testFlag(Qt::MetaModifier), held.testFlag(Qt::ControlModifier),
                       held.testFlag(Qt::AltModifier), held.testFlag(Qt::ShiftModifier)};
}

HotkeyBinding HotkeyBinding::defaultForCurrentPlatform() {
  return HotkeyBinding{"A", false, true, false, true};
}

bool HotkeyBinding::operator==(const HotkeyBinding& other) const {
  return upperKey() == other.upperKey() && meta == other.meta && control == other.control &&
         alt == other.alt && shift == other.shift;
}

// Hashes the upper-cased key because operator== compares it that way, so "a" and "A" with the same
// flags hash alike. Multiplying between flags makes their position count: meta alone and shift
// alone give different values.
std::size_t hashValue(const HotkeyBinding& binding) {
  std::size_t h = std::hash<std::string>{}(binding.upperKey());
  for (bool flag : {binding.meta, binding.control, binding.alt, binding.shift}) {
    h = h * 31 + (flag ? 1 : 0);
  }
  return h;
}

ScreenshotHotkeyStore::ScreenshotHotkeyStore(SupportDirectory supportDirectory, DefaultBinding defaultBinding)
    : supportDirectory_(std::move(supportDirectory)), defaultBinding_(std::move(defaultBinding)) {}

// An empty result means the hotkey is switched off, and only a file that reads "disabled" produces
// it. Every failure on the way returns the fallback instead.
std::optional<HotkeyBinding> ScreenshotHotkeyStore::load() const {
  const HotkeyBinding fallback = defaultBinding_ ? defaultBinding_() : HotkeyBinding::defaultForCurrentPlatform();
  std::optional<std::filesystem::path> dir = supportDirectory_ ? supportDirectory_() : std::nullopt;
  if (!dir) return fallback;
  const std::filesystem::path path = *dir / kFileName;
  // No link is followed and nothing but a small regular file is read: a FIFO
  // or device there must not block or flood the UI thread.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fallback;
  struct stat st{};
  // fstat examines the descriptor already open, so the checks apply to the very file being read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    return fallback;
  }
  std::string text;
  std::array<char, 1024> buffer{};
  // The file may grow after the size check, so the loop has its own bound. It stops once the text
  // exceeds the limit, by at most one buffer of 1024 bytes, and the test below then refuses it. A
  // read interrupted by a signal is tried again.
  while (text.size() <= kMaxFileBytes) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fallback;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxFileBytes || !utf8::is_valid(text)) return fallback;
  const std::string trimmed = trimUnicode(text);
  // Tested before parsing, because parseStorageString answers "disabled" and malformed text alike,
  // and only the former may switch the hotkey off.
  if (trimmed == "disabled") return std::nullopt;
  if (auto binding = HotkeyBinding::parseStorageString(trimmed)) return binding;
  return fallback;
}

// No binding is written as "disabled", since a missing file would make load return the default.
// The binding is not validated here: an invalid one is stored, and load then falls back to the
// default.
Result<void, ChannelError> ScreenshotHotkeyStore::save(const std::optional<HotkeyBinding>& binding) const {
  std::optional<std::filesystem::path> dir = supportDirectory_ ? supportDirectory_() : std::nullopt;
  if (!dir) return fail(ChannelError::io(IoError{"support_directory", ENOENT}));
  const std::string text = binding ? binding->toStorageString() : std::string("disabled");
  if (auto written = atomic_write_file(*dir / kFileName, text); !written) {
    return fail(ChannelError::io(written.error()));
  }
  return {};
}

}  // namespace tarnuvo::ui
