/*
 * Reads the X clipboard by asking its owner to convert the selection into a property on a small
 * window of the reader's own. Listing the formats and fetching one both connect first, reusing a
 * working connection, and then run the same transfer, which takes a reply whole or in INCR pieces.
 * Transfers share one window, one property and one event queue, and waiting drops events that do
 * not match, so two must not overlap on a connection.
 */
#include "tarnuvo/host/clipboard/x_selection_reader.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace tarnuvo::host {
namespace {

// xcb hands out replies and events from malloc, so they go back through free and not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// TARGETS lists atoms; a few thousand is already far more than any owner offers.
constexpr std::size_t kMaxTargetsBytes = 64 * 1024;
constexpr std::array<std::string_view, 3> kFormats = {kUriListFormat, kPngFormat, kBmpFormat};

// Busy stands for no connection or no answer in time. formats() passes it on, while the other
// kinds there count as an empty offer.
ClipboardError busy(std::string step) { return ClipboardError::transfer(ClipboardErrorKind::busy, std::move(step)); }
ClipboardError refused(std::string step) {
  return ClipboardError::transfer(ClipboardErrorKind::failed, std::move(step));
}
ClipboardError too_large(std::string step, std::uint64_t announced) {
  return ClipboardError::transfer(ClipboardErrorKind::too_large, std::move(step), announced);
}

// A failed reply becomes XCB_ATOM_NONE, which connect() tests for the atoms a transfer cannot do
// without.
xcb_atom_t intern_reply(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) {
  Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Sends the request without waiting for its answer. The 0 asks the server to create the atom if it
// does not exist yet.
xcb_intern_atom_cookie_t intern(xcb_connection_t* c, std::string_view name) {
  return xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
}

}  // namespace

// What belongs to one server connection. The window and atoms mean nothing on another one, so they
// are dropped together with it; disconnecting also makes the server destroy the window.
struct XSelectionReader::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = XCB_ATOM_NONE;
  xcb_atom_t targets = XCB_ATOM_NONE;
  xcb_atom_t incr = XCB_ATOM_NONE;
  xcb_atom_t property = XCB_ATOM_NONE;
  std::array<xcb_atom_t, kFormats.size()> formats{};

  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

namespace {

// Waits on the reader's clock for the first event `match` takes; the events
// before it are dropped. Nothing when the deadline passes first or the
// connection breaks.
Owned<xcb_generic_event_t> wait_event(xcb_connection_t* c, const Clock& clock, Clock::SteadyTime deadline,
                                      const std::function<bool(const xcb_generic_event_t&)>& match) {
  // Paired with waiter_ended() by the guard below, whichever return is taken.
  clock.waiter_started();
  struct Ended {
    const Clock& clock;
    ~Ended() { clock.waiter_ended(); }
  } ended{clock};
  for (;;) {
    // Queued events are looked at before the error and the deadline, so an answer that is already
    // here still counts when time has just run out.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      Owned<xcb_generic_event_t> event(raw);
      if (match(*event)) return event;
    }
    if (xcb_connection_has_error(c) != 0) return nullptr;
    const auto now = clock.steady_now();
    if (now >= deadline) return nullptr;
    // Short slices, so a clock that is moved by hand is seen soon.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The remaining time is cut to whole milliseconds, so 0.4 ms becomes 0 and is raised to 1 to
    // keep the loop from spinning; 500 ms is lowered to 20.
    pollfd watch{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&watch, 1, static_cast<int>(std::clamp<std::int64_t>(left, 1, 20)));
  }
}

struct PropertyInfo {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint32_t bytes = 0;
};

// Asks for zero bytes, so bytes_after is the full size and the property stays as it is.
std::optional<PropertyInfo> property_info(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
  if (!reply) return std::nullopt;
  return PropertyInfo{reply->type, reply->bytes_after};
}

// The property's bytes, deleting it when `remove` (which tells an INCR
// owner to go on).
std::optional<ClipboardBytes> take_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                            std::uint32_t bytes, bool remove = true) {
  // The length is in units of four bytes, rounded up: 5 bytes ask for 2 units. The server deletes
  // the property only if nothing is left beyond the part read, so `bytes` has to cover the whole
  // value.
  Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, remove ? 1 : 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, (bytes + 3) / 4),
      nullptr));
  if (!reply) return std::nullopt;
  const int length = xcb_get_property_value_length(reply.get());
  if (length < 0) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
  return ClipboardBytes(data, data + length);
}

}  // namespace

XSelectionReader::XSelectionReader(Options options) : options_(std::move(options)) {
  // transfer() dereferences the clock without a check, so it must be set from here on.
  if (!options_.clock) options_.clock = Clock::system();
}

XSelectionReader::~XSelectionReader() = default;

// Keeps a working connection and replaces a broken one. x_ is set only at the end, so a failure on
// the way leaves it empty and the next call starts afresh.
bool XSelectionReader::connect() {
  if (x_ && xcb_connection_has_error(x_->c) == 0) return true;
  x_.reset();
  auto x = std::make_unique<Connection>();
  int screen_number = 0;
  // xcb_connect returns an object even on failure, and that one must be disconnected too, which
  // the Connection destructor does. A null name makes xcb use the DISPLAY variable.
  x->c = xcb_connect(options_.display.empty() ? nullptr : options_.display.c_str(), &screen_number);
  if (xcb_connection_has_error(x->c) != 0) return false;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return false;
  x->window = xcb_generate_id(x->c);
  // Without this mask the window would get no PropertyNotify, and the pieces of an INCR transfer
  // would go unnoticed.
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(x->c, XCB_COPY_FROM_PARENT, x->window, screens.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  // All requests go out before the first reply is awaited, so the atoms cost about one round trip
  // instead of one each.
  const auto clipboard = intern(x->c, "CLIPBOARD");
  const auto targets = intern(x->c, "TARGETS");
  const auto incr = intern(x->c, "INCR");
  const auto property = intern(x->c, "TARNUVO_CLIPBOARD_READ");
  std::array<xcb_intern_atom_cookie_t, kFormats.size()> formats{};
  for (std::size_t i = 0; i < kFormats.size(); ++i) formats[i] = intern(x->c, kFormats[i]);
  x->clipboard = intern_reply(x->c, clipboard);
  x->targets = intern_reply(x->c, targets);
  x->incr = intern_reply(x->c, incr);
  x->property = intern_reply(x->c, property);
  for (std::size_t i = 0; i < kFormats.size(); ++i) x->formats[i] = intern_reply(x->c, formats[i]);
  if (x->clipboard == XCB_ATOM_NONE || x->targets == XCB_ATOM_NONE || x->incr == XCB_ATOM_NONE ||
      x->property == XCB_ATOM_NONE || xcb_connection_has_error(x->c) != 0) {
    return false;
  }
  x_ = std::move(x);
  return true;
}

namespace {

// One format from the owner into `out`, within `limit` bytes.
Result<ClipboardBytes, ClipboardError> transfer(xcb_connection_t* c, xcb_window_t window, xcb_atom_t selection,
                                                xcb_atom_t target, xcb_atom_t property, xcb_atom_t incr,
                                                const XSelectionReader::Options& options, const std::string& step,
                                                std::size_t limit) {
  const Clock& clock = *options.clock;
  const auto whole_deadline = clock.steady_now() + options.format_wait;
  // Each answer gets a fresh answer_wait, but not past the end of the whole transfer: with waits
  // of 2 s and 5 s, a step begun at 4 s has 1 s left.
  auto step_deadline = [&] { return std::min(clock.steady_now() + options.answer_wait, whole_deadline); };

  // Removes what an abandoned transfer may have left, so that old bytes are not taken for the new
  // answer.
  xcb_delete_property(c, window, property);
  xcb_convert_selection(c, window, selection, target, property, XCB_CURRENT_TIME);
  xcb_flush(c);
  auto notified = wait_event(c, clock, step_deadline(), [&](const xcb_generic_event_t& event) {
    // The top bit marks events sent by another client, as selection answers are, so it is masked
    // off. Comparing the target too keeps a late answer for another format from being taken for
    // this one.
    if ((event.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
    const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
    return n.requestor == window && n.selection == selection && n.target == target;
  });
  if (!notified) return fail(busy(step));
  // The owner did answer, but cannot convert to this target; that is a refusal, unlike the silence
  // above.
  if (reinterpret_cast<const xcb_selection_notify_event_t&>(*notified).property == XCB_ATOM_NONE) {
    return fail(refused(step));
  }
  const auto info = property_info(c, window, property);
  if (!info) return fail(refused(step));
  if (info->type != incr) {
    // All of it is there: its size decides before it is taken.
    if (info->bytes > limit) {
      xcb_delete_property(c, window, property);
      xcb_flush(c);
      return fail(too_large(step, info->bytes));
    }
    auto bytes = take_property(c, window, property, info->bytes);
    if (!bytes) return fail(refused(step));
    return std::move(*bytes);
  }

  // INCR: the owner announces a lower bound of the size, then sends pieces,
  // each once the last one is deleted; an empty piece ends it.
  // Refused by that bound, the transfer never starts.
  // Some owners announce no size at all; then only the pieces tell.
  auto announced = take_property(c, window, property, std::min<std::uint32_t>(info->bytes, 4), false);
  if (!announced) return fail(refused(step));
  std::uint32_t lower = 0;
  // With fewer than four bytes the bound stays 0 and refuses nothing; the running total below
  // still holds the limit.
  if (announced->size() >= 4) std::memcpy(&lower, announced->data(), 4);
  if (lower > limit) return fail(too_large(step, lower));
  // This deletion is the owner's signal to send the first piece, so it has to come after the check
  // of the bound.
  xcb_delete_property(c, window, property);
  xcb_flush(c);
  ClipboardBytes out;
  for (;;) {
    auto piece = wait_event(c, clock, step_deadline(), [&](const xcb_generic_event_t& event) {
      if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
      const auto& n = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      // Deleting the property raises a notice as well; asking for the new-value state skips those
      // of our own deletions.
      return n.window == window && n.atom == property && n.state == XCB_PROPERTY_NEW_VALUE;
    });
    if (!piece) return fail(busy(step));
    const auto next = property_info(c, window, property);
    if (!next) return fail(refused(step));
    // Checked before the piece is fetched: with a limit of 10 and 8 bytes held, a piece of 3 is
    // refused and reported as 11.
    if (out.size() + next->bytes > limit) {
      xcb_delete_property(c, window, property);
      xcb_flush(c);
      return fail(too_large(step, out.size() + next->bytes));
    }
    auto bytes = take_property(c, window, property, next->bytes);
    xcb_flush(c);
    if (!bytes) return fail(refused(step));
    if (bytes->empty()) return out;
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
}

}  // namespace

// The result follows the order of kFormats, not the owner's, and names a format once even if the
// owner repeats it. No owner at all is a success with an empty list.
Result<std::vector<std::string>, ClipboardError> XSelectionReader::formats() {
  if (!connect()) return fail(busy("connect"));
  Owned<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(x_->c, xcb_get_selection_owner(x_->c, x_->clipboard), nullptr));
  if (!owner) return fail(busy("owner"));
  std::vector<std::string> offered;
  if (owner->owner == XCB_WINDOW_NONE) return offered;
  auto listed = transfer(x_->c, x_->window, x_->clipboard, x_->targets, x_->property, x_->incr, options_, "targets",
                         kMaxTargetsBytes);
  if (!listed) {
    // An owner that lists nothing readable offers nothing we can use.
    if (listed.error().kind == ClipboardErrorKind::busy) return fail(listed.error());
    return offered;
  }
  // An atom takes four bytes and a partial one at the end is ignored: 10 bytes give 2 atoms.
  const std::size_t count = listed->size() / 4;
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      xcb_atom_t atom = 0;
      std::memcpy(&atom, listed->data() + 4 * j, 4);
      if (atom == x_->formats[i]) {
        offered.emplace_back(kFormats[i]);
        break;
      }
    }
  }
  return offered;
}

Result<ClipboardBytes, ClipboardError> XSelectionReader::fetch(std::string_view format, std::size_t limit) {
  if (!connect()) return fail(busy("connect"));
  const auto known = std::find(kFormats.begin(), kFormats.end(), format);
  // An unknown format is refused without asking the owner. For a known one, its place in kFormats
  // is also the place of its atom.
  if (known == kFormats.end()) return fail(refused(std::string(format)));
  const xcb_atom_t target = x_->formats[static_cast<std::size_t>(known - kFormats.begin())];
  return transfer(x_->c, x_->window, x_->clipboard, target, x_->property, x_->incr, options_, std::string(format),
                  limit);
}

}  // namespace tarnuvo::host
