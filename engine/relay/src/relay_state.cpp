/*
 * Keeps the relay's server settings, join code and saved relays in step between the database,
 * shared memory and the dashboard. At startup the stored rows fill the server and client state and
 * a session is spawned for each saved relay taken up; later commands write the database first and
 * memory second, one command at a time under the commands mutex. Server state, client state and
 * the section cache each sit behind their own lock, and code here enters them one after another,
 * never nested. What the dashboard shows is rebuilt from those parts and published as one section.
 */
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_client.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/commands/device_entries.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/relay/error.hpp"
#include "tarnuvo/relay/relay_support.hpp"
#include "tarnuvo/relay/relay_view.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/storage/relay.hpp"

namespace tarnuvo::relay {

namespace {

// Upper bound of the wait after a failed join; it takes effect from the seventh failure, where
// doubling would give 64 seconds.
constexpr std::chrono::seconds kMaxJoinBackoff{60};

// Wall-clock Unix milliseconds; the largest value when the clock lies before
// 1970 or beyond what 64 bits hold.
std::int64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (millis < 0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(millis);
}

// The failure of storing the configuration row, if any; it names the
// storage code, never the row's values.
std::optional<RelayError> store_config(state::EngineContext& context, bool enabled,
                                       std::optional<std::uint16_t> fixed_port, const std::string& code) {
  // A returned value means failure, so a caller's plain `if (store_config(...))` is the error
  // path. The row is written as a whole: callers must pass the current value of each setting they
  // do not mean to change.
  if (!context.database) return RelayError::storage("storage.open_failed");
  storage::RelayServerConfigRecord record{enabled, fixed_port, code, unix_millis_now()};
  auto stored = context.database->with([&](storage::Connection& connection) {
    return storage::upsert_relay_server_config(connection, record);
  });
  if (!stored) return RelayError::storage(std::string(stored.error().code()));
  return std::nullopt;
}

// "lan:{},hotspot:{},vpn:{}" of the local addresses of `port`.
std::string address_summary(bool enabled, std::uint16_t port) {
  // All three counts stay 0 when the relay is disabled, the port is 0 or the address lookup fails.
  // An address whose class is none of the three words is not counted.
  std::size_t lan = 0, hotspot = 0, vpn = 0;
  if (enabled && port != 0) {
    if (auto addresses = connections::relay_local_addresses(port)) {
      for (const auto& address : *addresses) {
        const std::string_view word = address_class_word(address.rank);
        if (word == "lan") ++lan;
        if (word == "hotspot") ++hotspot;
        if (word == "vpn") ++vpn;
      }
    }
  }
  return "lan:" + std::to_string(lan) + ",hotspot:" + std::to_string(hotspot) + ",vpn:" + std::to_string(vpn);
}

// For the success path: reads the dashboard state at the moment of the call, so callers refresh or
// publish their change first.
state::DashboardCommandResult fresh_result() { return {state::dashboard_snapshot(), std::nullopt}; }

}  // namespace

RelayState::RelayState() : tunnel_permits(async::Semaphore::create(kTunnelPermits)) {}

std::shared_ptr<RelayState> relay_state_new() { return std::make_shared<RelayState>(); }

// Moves the number that build_relay_snapshot compares with its cached rows. Call it after the
// stored rows have changed: if it ran before the write, a snapshot built in between could cache
// the old rows under the new number and keep showing them.
void note_authorized_clients_changed(RelayState& relay) { relay.authorized_clients_generation.fetch_add(1); }

// Turns eight bytes into nine characters, four on each side of a dash. The same bytes give the
// same code, so all the randomness comes from the caller.
std::string join_code_from_bytes(const std::array<std::uint8_t, 8>& bytes) {
  std::string code;
  code.reserve(9);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code += '-';
    // 256 is a multiple of 32, so the remainder favours no character when the bytes are uniform.
    // Byte 33, for example, picks index 1, as do bytes 1 and 65. The alphabet must hold at least
    // 32 characters.
    code += kJoinCodeAlphabet[bytes[i] % 32];
  }
  return code;
}

std::string generate_join_code() { return join_code_from_bytes(secure_random_array<8>()); }

// Keeps ASCII letters and digits, upper-cased, and drops the rest, so "ab3d-x7" and "AB3D X7" both
// become "AB3DX7". Characters that merely look alike, such as O and 0, stay different.
std::string normalize_join_code(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c >= '0' && c <= '9') out += c;
    else if (c >= 'A' && c <= 'Z') out += c;
    else if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool join_code_matches(std::string_view stored, std::string_view presented) {
  const std::string a = normalize_join_code(stored);
  const std::string b = normalize_join_code(presented);
  // Without this floor, an unset stored code would match an empty or all-punctuation guess, since
  // both normalize to nothing.
  if (a.size() < 4 || b.size() < 4) return false;
  // Digests of equal length compared in full: the time taken does not tell
  // how much of a guess was right.
  const Digest da = blake3(a);
  const Digest db = blake3(b);
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < da.size(); ++i) difference |= static_cast<std::uint8_t>(da[i] ^ db[i]);
  return difference == 0;
}

// Counts one more failure for the key and sets how long it stays blocked. The map is bounded: when
// it is full, a new key pushes out the entry whose last failure is oldest, while a key already
// present never causes an eviction.
void record_join_failure(std::map<std::string, JoinFailure>& failures, const std::string& key,
                         Clock::SteadyTime now) {
  if (!failures.contains(key) && failures.size() >= kMaxJoinFailureKeys) {
    auto oldest = failures.begin();
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->second.last_failure < oldest->second.last_failure) oldest = it;
    }
    failures.erase(oldest);
  }
  // A key already in the map keeps its entry and count; the fresh JoinFailure is used only when
  // the key is new.
  auto [entry, inserted] = failures.try_emplace(key, JoinFailure{now, now, 0});
  JoinFailure& failure = entry->second;
  const std::uint32_t before = failure.failures;
  // The wait doubles with the failures counted before this one: 1, 2, 4, 8, 16 and 32 seconds,
  // then 60. Limiting the shift to 6 also keeps it defined for very large counts.
  const std::chrono::seconds delay = std::min(std::chrono::seconds(1LL << std::min<std::uint32_t>(before, 6)),
                                              kMaxJoinBackoff);
  // Stops at the largest value instead of wrapping, because a count back at 0 would shrink the
  // wait to one second.
  if (failure.failures < std::numeric_limits<std::uint32_t>::max()) ++failure.failures;
  failure.blocked_until = now + delay;
  failure.last_failure = now;
}

// Hashes 16 random bytes and keeps the first four of the digest as hex text. That leaves 32 bits,
// so two ids can coincide and uniqueness must not be assumed.
std::string relay_random_id() {
  const auto bytes = secure_random_array<16>();
  const Digest digest = blake3(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return to_hex(std::span<const std::uint8_t>(digest.data(), 4));
}

// Matches without regard to ASCII case and accepts its own output, so applying it twice changes
// nothing: "IOS" gives "iPhone / iPad", which maps to itself. An unknown platform comes back in
// lower case, not as it was given.
std::string relay_platform_label(std::string_view platform) {
  std::string lower(platform);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "ios" || lower == "iphone / ipad") return "iPhone / iPad";
  if (lower == "macos") return "macOS";
  if (lower == "linux") return "Linux";
  if (lower == "android") return "Android";
  if (lower == "windows") return "Windows";
  return lower;
}

std::string port_setting_text(std::optional<std::uint16_t> port) {
  return port ? std::to_string(*port) : std::string("none");
}

// The last word depends on the live enabled flag, so the list must be asked for again after the
// relay is switched on or off.
std::vector<std::string> relay_capabilities(state::EngineContext& context) {
  std::vector<std::string> words{"tls", "blake3", "files-v1", "resume-v1", "platform-linux"};
  if (context.relay && context.relay->server.with([](const RelayServerState& s) { return s.enabled; })) {
    words.emplace_back(commands::kRelayCapability);
  }
  return words;
}

// The generation ties the removal to one connection. If a device has reconnected and its entry now
// carries generation 8, a late cleanup for generation 7 finds a mismatch, leaves the newer entry
// alone and returns false.
bool remove_online_client_if_current(state::EngineContext& context, const Bytes32& device_id,
                                     std::uint64_t generation) {
  if (!context.relay) return false;
  return context.relay->server.with([&](RelayServerState& server) {
    auto found = server.online_clients.find(device_id);
    if (found == server.online_clients.end() || found->second.generation != generation) return false;
    server.online_clients.erase(found);
    return true;
  });
}

// Gathers the section in steps, each under its own short lock, so the parts may stem from slightly
// different moments. Address lookup and database reads run outside the server and cache locks.
// Without relay state, only the port is filled in.
state::DashboardRelaySnapshot build_relay_snapshot(state::EngineContext& context) {
  state::DashboardRelaySnapshot section;
  section.port = context.listener_port.load();
  if (!context.relay) return section;
  RelayState& relay = *context.relay;
  // Carries the online device ids past the server lock for relay_client_entries below; the copies
  // hold nothing but the id.
  std::map<Bytes32, OnlineRelayClient> online;
  relay.server.with([&](const RelayServerState& server) {
    for (const auto& [id, client] : server.online_clients) {
      section.online_clients.push_back({to_hex(id), commands::display_safe_text(client.display_name),
                                        commands::display_safe_text(relay_platform_label(client.platform)), true});
      OnlineRelayClient copy;
      copy.device_id = id;
      online.emplace(id, std::move(copy));
    }
    section.enabled = server.enabled;
    section.port_conflict = server.port_conflict;
    section.fixed_port = server.fixed_port;
  });
  if (section.enabled && section.port != 0) {
    // Cached address texts are reused only while both the port and the refresh generation are
    // unchanged; a step in either one forces a new lookup.
    const std::pair<std::uint16_t, std::uint64_t> key{section.port, context.refresh_generation.load()};
    std::optional<std::vector<std::string>> cached = relay.section_cache.with(
        [&](const RelaySectionCache& cache) -> std::optional<std::vector<std::string>> {
          if (cache.addresses_of != key) return std::nullopt;
          return cache.address_texts;
        });
    if (cached) {
      section.addresses = std::move(*cached);
    } else if (auto addresses = connections::relay_local_addresses(section.port)) {
      // Only a successful lookup is cached, so after a failure the next build tries again.
      section.addresses = relay_address_texts(std::move(*addresses));
      relay.section_cache.with([&](RelaySectionCache& cache) {
        cache.addresses_of = key;
        cache.address_texts = section.addresses;
      });
    }
  }
  // Read before the rows are fetched. If the clients change during the fetch, the rows are cached
  // under the older number, and the next build sees a mismatch and reads again.
  const std::uint64_t authorized_of = relay.authorized_clients_generation.load();
  std::optional<std::vector<storage::RelayAuthorizedClientRecord>> rows = relay.section_cache.with(
      [&](const RelaySectionCache& cache) -> std::optional<std::vector<storage::RelayAuthorizedClientRecord>> {
        if (cache.authorized_of != authorized_of) return std::nullopt;
        return cache.authorized;
      });
  if (!rows && context.database) {
    auto read = context.database->with(
        [](storage::Connection& connection) { return storage::list_relay_authorized_clients(connection); });
    if (read) {
      relay.section_cache.with([&](RelaySectionCache& cache) {
        cache.authorized_of = authorized_of;
        cache.authorized = *read;
      });
      rows = std::move(*read);
    }
  }
  if (rows) section.authorized_clients = relay_client_entries(std::move(*rows), online);
  relay.clients.with([&](const RelayClientState& clients) {
    for (const auto& [id, session] : clients.sessions) {
      state::DashboardSavedRelay saved;
      saved.relay_id = to_hex(id);
      saved.name = commands::display_safe_text(session.name);
      // The address in use goes first; the loop below adds the remaining ones in order and skips
      // texts already listed, so it does not appear twice.
      if (session.connected_address) saved.addresses.push_back(session.connected_address->to_string());
      for (const auto& address : session.addresses) {
        std::string text = address.to_string();
        if (std::find(saved.addresses.begin(), saved.addresses.end(), text) == saved.addresses.end()) {
          saved.addresses.push_back(std::move(text));
        }
      }
      saved.connected = session.connected;
      saved.status = session.last_error;
      section.saved_relays.push_back(std::move(saved));
    }
  });
  return section;
}

// The section is built before the engine state is entered, and an equal section reports no change
// and leaves the state as it is.
void publish_relay_snapshot(state::EngineContext& context) {
  state::DashboardRelaySnapshot section = build_relay_snapshot(context);
  state::change_engine_state([&](state::EngineState& state) {
    if (state.relay == section) return false;
    state.relay = std::move(section);
    return true;
  });
}

void wake_relay_clients(state::EngineContext& context) {
  if (!context.relay) return;
  // Signals are collected under the lock and notified after it. The shared pointers keep each
  // signal alive even if its session is removed in between.
  std::vector<std::shared_ptr<async::WakeSignal>> wakes;
  context.relay->clients.with([&](const RelayClientState& clients) {
    for (const auto& [id, session] : clients.sessions) {
      if (session.wake) wakes.push_back(session.wake);
    }
  });
  for (const auto& wake : wakes) wake->notify_all();
}

// Takes the snapshot under the state lock and releases the lock before publishing, so the caller
// and the subscribers get the same snapshot; the error code goes only to the caller.
state::DashboardCommandResult command_result_with_error(state::DashboardErrorCode code) {
  auto state = state::lock_engine_state();
  state::DashboardCommandResult result{state::snapshot_from_state(*state), code};
  state.unlock();
  state::publish_snapshot(result.snapshot);
  return result;
}

// Applies the enabled flag and fixed port in the order database, memory, listener. No requested
// port means no fixed port: the listener stays where it is and any conflict mark is cleared. Port
// 0 is refused before anything changes.
state::DashboardCommandResult configure_relay(state::EngineContext& context, bool enabled,
                                              std::optional<std::uint16_t> requested_port) {
  if (requested_port && *requested_port == 0) return command_result_with_error(state::DashboardErrorCode::relay_invalid_port);
  if (!context.relay) return command_result_with_error(state::DashboardErrorCode::relay_unavailable);
  RelayState& relay = *context.relay;
  std::uint16_t actual_port = context.listener_port.load();
  bool conflict = false;
  bool enabled_changed = false;
  bool move_listener = false;
  {
    // Held from reading the old settings until the new ones are in memory, so another configure or
    // regenerate command cannot slip in and write back outdated values.
    std::lock_guard<std::mutex> serial(relay.commands);
    struct Before {
      std::string code;
      bool enabled;
      std::optional<std::uint16_t> fixed_port;
    };
    const Before before = relay.server.with([](const RelayServerState& s) {
      return Before{s.join_code, s.enabled, s.fixed_port};
    });
    // A join code is made the first time the relay is configured; after that, switching it off and
    // on keeps the same code.
    const std::string code = before.code.empty() ? generate_join_code() : before.code;
    if (store_config(context, enabled, requested_port, code)) {
      return command_result_with_error(state::DashboardErrorCode::relay_unavailable);
    }
    std::vector<std::shared_ptr<async::WakeSignal>> disconnects;
    relay.server.with([&](RelayServerState& server) {
      server.enabled = enabled;
      server.fixed_port = requested_port;
      server.join_code = code;
      if (!requested_port) server.port_conflict = false;
      if (!enabled) {
        server.tokens.clear();
        server.tunnels.clear();
        server.local_waiters.clear();
        for (auto& [id, client] : server.online_clients) {
          // Moving the signal out leaves the entry without one, so a second disable does not
          // signal it again. The entry itself is not erased here.
          if (client.disconnect) disconnects.push_back(std::move(client.disconnect));
        }
      }
    });
    enabled_changed = before.enabled != enabled;
    // Asks for a move when the listener is on another port or when the fixed port is a new choice.
    // With 5000 requested and 5000 already in use by the listener, it still asks if the previous
    // setting was none.
    move_listener = requested_port && (*requested_port != actual_port || before.fixed_port != requested_port);
    for (const auto& signal : disconnects) signal->notify_all();
  }
  // The listener answers within 3 s; no lock is held meanwhile.
  const std::uint16_t current = actual_port;
  if (move_listener) {
    // The answer holds the port actually in use and whether the wish conflicted. With no answer,
    // the known port and the stored conflict mark stay as they were.
    if (auto answer = runtime::request_listener_port(context, *requested_port)) {
      actual_port = answer->first;
      conflict = answer->second;
      relay.server.with([&](RelayServerState& server) { server.port_conflict = conflict; });
    }
  }
  // Disabling or enabling counts as a change even when the port stays the same.
  if (enabled_changed || actual_port != current) context.advertisement_revision.fetch_add(1);
  state::log_engine_event("RELAY_SRV state=" + std::string(enabled ? "enabled" : "disabled") +
                          " fixed_port=" + port_setting_text(requested_port) +
                          " actual_port=" + std::to_string(actual_port) +
                          " conflict=" + (conflict ? "true" : "false") +
                          " addrs=" + address_summary(enabled, actual_port));
  refresh_relay_device_view(context);
  return fresh_result();
}

// Replaces only the join code; tokens, tunnels and online clients are left as they are.
state::DashboardCommandResult regenerate_join_code(state::EngineContext& context) {
  if (!context.relay) return command_result_with_error(state::DashboardErrorCode::relay_unavailable);
  RelayState& relay = *context.relay;
  {
    std::lock_guard<std::mutex> serial(relay.commands);
    const std::string code = generate_join_code();
    struct Setting {
      bool enabled;
      std::optional<std::uint16_t> fixed_port;
    };
    // Read under the commands mutex because the whole row is rewritten: a setting changed between
    // this read and the store would otherwise be undone.
    const Setting setting = relay.server.with([](const RelayServerState& s) { return Setting{s.enabled, s.fixed_port}; });
    // Stored first: a code that could not be stored never comes into force,
    // so memory and the stored row keep agreeing.
    if (store_config(context, setting.enabled, setting.fixed_port, code)) {
      return command_result_with_error(state::DashboardErrorCode::relay_unavailable);
    }
    relay.server.with([&](RelayServerState& server) { server.join_code = code; });
  }
  state::log_engine_event("RELAY_SRV join_code_regenerated");
  publish_relay_snapshot(context);
  return fresh_result();
}

// An empty result can mean a failed read, no row, or a row without a fixed port; the caller cannot
// tell these apart.
std::optional<std::uint16_t> load_relay_server_config(storage::Connection& database) {
  auto row = storage::get_relay_server_config(database);
  if (!row || !*row) return std::nullopt;
  return (*row)->fixed_port;
}

// Loads the stored settings and saved relays, then spawns the client sessions. The port and
// conflict mark come from the caller, so the listener's outcome must be known before this runs.
// With no stored row, the server state keeps its initial values.
void start_relay_services(const std::shared_ptr<state::EngineContext>& context, std::uint16_t port,
                          bool port_conflict) {
  if (!context || !context->relay) return;
  RelayState& relay = *context->relay;
  std::optional<storage::RelayServerConfigRecord> config;
  std::vector<storage::SavedRelayRecord> saved;
  if (context->database) {
    // Rows are moved out here so that the database is free again before the server and client
    // locks are taken.
    context->database->with([&](storage::Connection& connection) {
      if (auto row = storage::get_relay_server_config(connection)) config = std::move(*row);
      if (auto rows = storage::list_saved_relays(connection)) saved = std::move(*rows);
    });
  }
  if (config) {
    relay.server.with([&](RelayServerState& server) {
      server.enabled = config->enabled;
      server.fixed_port = config->fixed_port;
      server.port_conflict = port_conflict;
      server.join_code = config->join_code;
    });
    if (config->enabled) {
      state::log_engine_event("RELAY_SRV state=enabled fixed_port=" + port_setting_text(config->fixed_port) +
                              " actual_port=" + std::to_string(port) + " addrs=" + address_summary(true, port));
    }
  }
  // What a session task needs, noted while the clients lock is held so that spawning can wait
  // until it is released.
  struct Started {
    Bytes32 relay_id;
    std::uint64_t generation;
    std::shared_ptr<async::WakeSignal> wake, stop;
  };
  std::vector<Started> started;
  relay.clients.with([&](RelayClientState& clients) {
    // The limit counts stored rows, including those skipped below for having no usable address.
    const std::size_t count = std::min(saved.size(), kMaxStartedRelays);
    for (std::size_t i = 0; i < count; ++i) {
      const storage::SavedRelayRecord& row = saved[i];
      std::vector<identity::SocketAddress> addresses = state::parse_socket_addrs(row.addresses);
      if (addresses.size() > kMaxRelayAddresses) addresses.resize(kMaxRelayAddresses);
      if (addresses.empty()) continue;
      // Gives each session a higher number than the one before, and stops at the maximum instead
      // of wrapping back to numbers already used.
      if (clients.session_generation < std::numeric_limits<std::uint64_t>::max()) ++clients.session_generation;
      SavedRelaySession session;
      session.name = row.display_name;
      session.addresses = std::move(addresses);
      session.wake = std::make_shared<async::WakeSignal>();
      session.stop = std::make_shared<async::WakeSignal>();
      session.generation = clients.session_generation;
      // Copied before the session is moved into the map. Both sides share the same two signals, so
      // notifying through the map entry reaches the spawned task.
      started.push_back({row.relay_device_id, session.generation, session.wake, session.stop});
      clients.sessions.insert_or_assign(row.relay_device_id, std::move(session));
    }
  });
  refresh_relay_device_view(*context);
  // Without a running runtime the entries stay as made.
  for (Started& entry : started) {
    (void)spawn_relay_client_session(context, entry.relay_id, entry.generation, std::move(entry.wake),
                                     std::move(entry.stop));
  }
}

// Fills the engine's service slots with this module's functions; a slot must be set before the
// engine calls it.
void install_relay_services(runtime::EngineServices& services, connections::ConnectionServices& connection_services) {
  services.make_relay_state = [] { return relay_state_new(); };
  services.load_relay_server_config = &load_relay_server_config;
  services.start_relay_services = &start_relay_services;
  services.refresh_relay_device_view = &refresh_relay_device_view;
  services.wake_routed_relay_clients = &wake_routed_relay_clients;
  // Waking also republishes the section, so the dashboard picks up the current session states at
  // the same time.
  services.wake_relay_clients = [](state::EngineContext& context) {
    wake_relay_clients(context);
    publish_relay_snapshot(context);
  };
  services.connect_via_relay = [](std::shared_ptr<state::EngineContext> context, transport::TransportConnector connector,
                                  state::RouteEntry route) {
    return connect_via_relay(std::move(context), std::move(connector), std::move(route.relay_routes));
  };
  // Missing relay state counts as disabled.
  services.relay_server_enabled = [](state::EngineContext& context) {
    return context.relay != nullptr && context.relay->server.with([](const RelayServerState& server) { return server.enabled; });
  };
  install_relay_server_services(connection_services);
}

}  // namespace tarnuvo::relay
