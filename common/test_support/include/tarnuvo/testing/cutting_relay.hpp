#pragma once
// A TCP relay between a sending engine and the receiving one that cuts the
// first connection once it has carried `cut_after` bytes towards the
// receiver; connections that come after the cut pass untouched. It counts
// the bytes each connection carries towards the receiver, and notes when the
// cut came, when the next connection came and when that one had carried
// `resumed_mark` bytes (the resumed payload under way). TLS passes through
// it untouched. It listens on loopback and dials its target from the network
// namespace of the thread that makes it; every thread it starts stays there
// too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnuvo::testing {

class CuttingRelay {
 public:
  using Clock = std::chrono::steady_clock;

  struct Report {
    std::optional<Clock::time_point> cut_at;
    std::uint64_t before_cut = 0;  // bytes towards the receiver on connections that came before the cut
    std::uint64_t after_cut = 0;   // and on those that came after it
    std::size_t reconnects = 0;    // connections that came after the cut
    std::optional<double> reconnect_seconds;  // cut to the first of them
    std::optional<double> resumed_seconds;    // cut to `resumed_mark` bytes on one of them
  };

  CuttingRelay(const std::string& target_ip, std::uint16_t target_port, std::uint64_t cut_after,
               std::uint64_t resumed_mark = 64 * 1024)
      : cut_after_(cut_after), resumed_mark_(resumed_mark) {
    target_.sin_family = AF_INET;
    target_.sin_port = htons(target_port);
    ::inet_pton(AF_INET, target_ip.c_str(), &target_.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 16) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
      acceptor_ = std::thread([this] { accept_loop(); });
    }
  }

  ~CuttingRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pipes;
    {
      std::lock_guard guard(lock_);
      // A write blocked on a stalled end returns once its sockets shut; each
      // pipe closes its own sockets as it ends.
      for (const auto& link : links_) {
        if (link.client >= 0) ::shutdown(link.client, SHUT_RDWR);
        if (link.server >= 0) ::shutdown(link.server, SHUT_RDWR);
      }
      pipes.swap(pipes_);
    }
    for (auto& pipe : pipes) pipe.join();
    if (listener_ >= 0) ::close(listener_);
  }

  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  // 0 when it could not listen.
  std::uint16_t port() const { return port_; }

  // Bytes towards the receiver, per connection in the order they came.
  std::vector<std::uint64_t> forwarded() const {
    std::lock_guard guard(lock_);
    std::vector<std::uint64_t> out;
    for (const auto& link : links_) out.push_back(link.forwarded);
    return out;
  }

  Report report() const {
    std::lock_guard guard(lock_);
    Report out;
    out.cut_at = cut_at_;
    for (const auto& link : links_) {
      const bool after = cut_at_ && link.accepted >= *cut_at_;
      (after ? out.after_cut : out.before_cut) += link.forwarded;
      if (!after) continue;
      ++out.reconnects;
      const double came = std::chrono::duration<double>(link.accepted - *cut_at_).count();
      if (!out.reconnect_seconds || came < *out.reconnect_seconds) out.reconnect_seconds = came;
      if (link.resumed) {
        const double resumed = std::chrono::duration<double>(*link.resumed - *cut_at_).count();
        if (!out.resumed_seconds || resumed < *out.resumed_seconds) out.resumed_seconds = resumed;
      }
    }
    return out;
  }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    Clock::time_point accepted;
    std::uint64_t forwarded = 0;
    std::optional<Clock::time_point> resumed;
  };

  void accept_loop() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const auto accepted = Clock::now();
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      std::lock_guard guard(lock_);
      const std::size_t index = links_.size();
      links_.push_back(Link{client, server, accepted, 0, std::nullopt});
      pipes_.emplace_back([this, client, server, index] { pipe(client, server, index); });
    }
  }

  // Bytes from the client (the sender) up to the cut, and all bytes back.
  void pipe(int client, int server, std::size_t index) {
    std::vector<char> buffer(256 * 1024);
    bool open = true;
    while (open && !stop_) {
      pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(ends, 2, 50) <= 0) continue;
      for (int side = 0; side < 2 && open; ++side) {
        if (!(ends[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? client : server;
        const int to = side == 0 ? server : client;
        std::size_t room = buffer.size();
        if (side == 0) {
          std::lock_guard guard(lock_);
          if (!cut_at_) room = std::min<std::uint64_t>(room, cut_after_ - links_[index].forwarded);
        }
        const ssize_t n = room == 0 ? 0 : ::read(from, buffer.data(), room);
        if (n <= 0) {
          open = false;
          break;
        }
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::send(to, buffer.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          done += w;
        }
        if (side != 0) continue;
        std::lock_guard guard(lock_);
        Link& link = links_[index];
        link.forwarded += static_cast<std::uint64_t>(n);
        if (!link.resumed && cut_at_ && link.accepted >= *cut_at_ && link.forwarded >= resumed_mark_) {
          link.resumed = Clock::now();
        }
        if (!cut_at_ && link.forwarded >= cut_after_) {
          cut_at_ = Clock::now();
          open = false;
        }
      }
    }
    // Closed, not only shut: what the sender still writes is answered with a
    // reset, so its next write fails at once instead of filling a buffer
    // nobody reads.
    std::lock_guard guard(lock_);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
    links_[index].client = -1;
    links_[index].server = -1;
  }

  sockaddr_in target_{};
  const std::uint64_t cut_after_;
  const std::uint64_t resumed_mark_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<Link> links_;
  std::optional<Clock::time_point> cut_at_;
  std::vector<std::thread> pipes_;
  std::thread acceptor_;
};

}  // namespace tarnuvo::testing
