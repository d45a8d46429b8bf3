// Candidate dialing: staggered attempts, the first TLS connection wins.
#include "tarnuvo/connections/dial.hpp"

#include <cstring>
#include <optional>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/timer.hpp"

namespace tarnuvo::connections {

using transport::TransportError;
using transport::TransportErrorKind;

// Only the length reported by to_sockaddr is copied, as IPv4 and IPv6 addresses differ in size.
// The endpoint is resized to that same length, so that it describes exactly the bytes that were
// written.
transport::SocketAddress to_endpoint(const identity::SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  transport::SocketAddress endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

identity::SocketAddress from_endpoint(const transport::SocketAddress& address) {
  auto converted = identity::SocketAddress::from_sockaddr(address.data(), static_cast<socklen_t>(address.size()));
  // An address that cannot be converted becomes a default one instead of an error, so callers that
  // only want text for a log line need no failure path.
  return converted.value_or(identity::SocketAddress{});
}

asio::awaitable<DialAttempt> dial_candidate_task(std::size_t tag, identity::SocketAddress address,
                                                 transport::TransportConnector connector) {
  const auto endpoint = to_endpoint(address);
  auto attempt = transport::connect_tls(std::move(connector), endpoint);
  auto outcome = co_await std::move(attempt);
  // The tag comes back unchanged with the result, because attempts end in any order and the caller
  // has to find the candidate that belongs to it.
  co_return DialAttempt{tag, std::move(outcome)};
}

namespace {

// What an attempt task reports; nothing when it was aborted.
using Report = DialAttempt;

asio::awaitable<void> run_attempt(std::size_t position, identity::SocketAddress address,
                                  transport::TransportConnector connector, async::Sender<Report> reports) {
  auto attempt = dial_candidate_task(position, address, std::move(connector));
  auto ended = co_await std::move(attempt);
  // The channel has room for every attempt; a dial that is gone drops it.
  (void)reports.try_send(std::move(ended));
}

// Aborts the attempts still running when the dial returns or is dropped.
struct AttemptSet {
  std::vector<async::Task<void>> tasks;
  ~AttemptSet() {
    for (const auto& task : tasks) task.abort();
  }
};

// What the failed attempts left behind.
struct Tally {
  // Both lists are indexed by candidate position and not by order of failure, so the report reads
  // in candidate order. A position stays empty until its attempt has failed.
  std::vector<std::optional<std::string>> short_entries;
  std::vector<std::optional<std::string>> detail_lines;
  bool tls_failed = false;
  bool refused = false;
  std::size_t connect_timeouts = 0;

  explicit Tally(std::size_t count) : short_entries(count), detail_lines(count) {}

  void record(std::size_t position, const identity::SocketAddress& address, const TransportError& error) {
    if (error.kind == TransportErrorKind::tls_handshake) tls_failed = true;
    if (error.kind == TransportErrorKind::io && error.io() &&
        error.io()->kind() == IoErrorKind::ConnectionRefused) {
      refused = true;
    }
    // Only a timeout while connecting over TCP counts here. One in a later stage means that the
    // host had already answered.
    if (error.kind == TransportErrorKind::timeout && error.stage() == "tcp_connect") ++connect_timeouts;
    // Candidates are numbered from 1 in the texts: position 0 becomes "c1=" in the short codes and
    // "Candidate 1" in the message.
    const std::string number = std::to_string(position + 1);
    short_entries[position] = "c" + number + "=" + transport::transport_failure_reason(error);
    detail_lines[position] = "Candidate " + number + " (" + (address.is_v4() ? "IPv4" : "IPv6") +
                             "): " + transport::transport_error_detail(error);
  }

  DialFailure failure(std::size_t dialed) const {
    DialFailure out;
    // A single TLS failure decides the code, even if all other candidates were unreachable,
    // because it shows that something answered at one of the addresses.
    if (tls_failed) {
      out.code = "transport.tls_handshake";
      out.stage = "tls_handshake";
    } else {
      out.code = "connection.peer_unreachable";
      out.stage = "connection";
    }
    std::string lines;
    for (const auto& line : detail_lines) {
      if (!line) continue;
      lines += "\n" + *line;
    }
    out.message = lines.empty() ? "No connection candidates were available for this peer."
                                : "All " + std::to_string(dialed) + " connection candidate(s) failed." + lines;
    std::string codes;
    for (const auto& entry : short_entries) {
      if (!entry) continue;
      if (!codes.empty()) codes += ",";
      codes += *entry;
    }
    out.attempt_codes = codes.empty() ? "none" : codes;
    out.all_timed_out = dialed > 0 && connect_timeouts == dialed;
    // Timeouts on every dialed candidate also count as refused, but a TLS failure rules it out.
    // With three dialed, three connect timeouts set both flags; two timeouts and one other I/O
    // error set neither.
    out.refused = !tls_failed && (refused || out.all_timed_out);
    return out;
  }
};

}  // namespace

asio::awaitable<Result<transport::TlsConnection, DialFailure>> dial_candidates(
    async::TaskScope scope, std::vector<identity::SocketAddress> candidates,
    transport::TransportConnector connector) {
  // The same limit is the capacity of the channel below, and each attempt sends at most one
  // report, so a report always finds room.
  if (candidates.size() > kMaxDialCandidates) candidates.resize(kMaxDialCandidates);
  const std::size_t count = candidates.size();
  Tally tally(count);
  if (count == 0) co_return fail(tally.failure(0));
  const async::Timers timers = connector.timers ? connector.timers : scope.runtime().timers();

  auto channel = async::make_channel<Report>(kMaxDialCandidates);
  // Held in an optional so that this copy can be given up before the final drain. While it exists,
  // the channel cannot close.
  std::optional<async::Sender<Report>> sender(std::move(channel.sender));
  async::Receiver<Report> reports = std::move(channel.receiver);
  // Declared after the receiver and therefore destroyed before it: the remaining attempts are
  // aborted while the channel still exists.
  AttemptSet attempts;

  // A success ends the dial; a failure is tallied.
  std::optional<transport::TlsConnection> winner;
  auto handle = [&](Report report) {
    if (report.outcome) {
      winner.emplace(std::move(*report.outcome));
      return;
    }
    tally.record(report.tag, candidates[report.tag], report.outcome.error());
  };

  std::size_t next = 0;
  // Neighbouring candidates of the same address class start together, and only a change of class
  // brings a wait. With classes A, A, B the first two start at once, and the third follows when a
  // report arrives or the stagger has passed.
  while (next < count && !winner) {
    auto body = run_attempt(next, candidates[next], connector, *sender);
    attempts.tasks.push_back(scope.spawn(std::move(body), "dial_attempt"));
    ++next;
    if (next == count) break;
    if (identity::classify_address_scope(candidates[next]) ==
        identity::classify_address_scope(candidates[next - 1])) {
      continue;
    }
    // Another class follows: wait for an attempt to end or for the stagger.
    auto ready = reports.try_receive();
    // A report that is already there is handled without waiting. The loop condition then stops on
    // a success, while a failure lets the next class start at once.
    if (ready) {
      handle(std::move(*ready));
      continue;
    }
    auto receive = reports.receive();
    auto elapsed = async::elapsed_after(timers, kDialStagger);
    auto first = co_await async::select(std::move(receive), std::move(elapsed));
    // If the stagger ran out first there is no report, and the next candidate simply starts beside
    // those still running. A failure that arrives earlier cuts the stagger short.
    if (first.has<0>() && first.get<0>()) handle(std::move(*first.get<0>()));
  }
  // Every attempt holds its own sender: the channel closes once all ended.
  sender.reset();
  while (!winner) {
    auto receive = reports.receive();
    auto report = co_await std::move(receive);
    // An empty result means that the channel has closed: every attempt has ended, and none of them
    // won.
    if (!report) break;
    handle(std::move(*report));
  }
  if (winner) co_return std::move(*winner);
  // Without a winner the start loop has gone through all candidates, so next equals count and the
  // failure speaks of every one of them.
  co_return fail(tally.failure(next));
}

}  // namespace tarnuvo::connections
