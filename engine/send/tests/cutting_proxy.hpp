/*
 * Two kinds of thread do the relaying. One acceptor thread takes connections and opens a matching
 * one to the target port, then starts a pipe thread that copies bytes both ways until one end
 * closes, the limit is reached or `stop_` is set. The byte counts and the list of pipe threads are
 * shared under `lock_`. The loops poll for at most 50 ms at a time, so that destruction can end
 * them by setting a flag.
 */
#pragma once
// A TCP relay on loopback between a sender and a receiving engine that
// counts the bytes each connection carries towards the receiver and cuts
// the first connection once it has carried a set number of them. Later
// connections pass untouched, or are refused while `refuse` is set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnuvo::send::testing {

class CuttingProxy {
 public:
  CuttingProxy(std::uint16_t target_port, std::uint64_t cut_after) : target_(target_port), cut_after_(cut_after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port, which getsockname reads back below, so tests
    // running at once do not collide.
    sockaddr_in address = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 16);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the loop uses the listener at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~CuttingProxy() {
    stop_ = true;
    // Only the acceptor adds to `pipes_`, so once it has ended the list swapped out below is
    // complete.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pipes;
    {
      std::lock_guard guard(lock_);
      pipes.swap(pipes_);
    }
    // Joined without `lock_`: a pipe takes that lock to count its bytes, and holding it here would
    // deadlock.
    for (auto& pipe : pipes) pipe.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  // Bytes towards the receiver, per accepted connection.
  std::vector<std::uint64_t> forwarded() const {
    std::lock_guard guard(lock_);
    return forwarded_;
  }

  // While set, new connections are closed at once.
  std::atomic<bool> refuse{false};

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      // Checked after the accept, so a refused client sees its connection open and then close. It
      // gets no entry in `forwarded_`.
      if (refuse) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address = loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard guard(lock_);
      // The slot exists before its thread starts. Connections refused or not relayed take no
      // index, so the first one relayed is the one cut.
      const std::size_t index = forwarded_.size();
      forwarded_.push_back(0);
      pipes_.emplace_back([this, client, server, index] { pipe(client, server, index); });
    }
  }

  void pipe(int client, int server, std::size_t index) {
    const bool cutting = index == 0;
    std::vector<char> buffer(64 * 1024);
    bool open = true;
    while (open && !stop_) {
      pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(ends, 2, 50) <= 0) continue;
      for (int side = 0; side < 2 && open; ++side) {
        if (!(ends[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? client : server;
        const int to = side == 0 ? server : client;
        std::size_t room = buffer.size();
        if (side == 0 && cutting) {
          std::lock_guard guard(lock_);
          // Never reads past the limit, so the subtraction cannot wrap. With a limit of 100000, a
          // full read of 65536 leaves room for 34464; after that room is 0, which ends the relay
          // like an end of stream.
          room = std::min<std::uint64_t>(room, cut_after_ - forwarded_[index]);
        }
        const ssize_t n = room == 0 ? 0 : ::read(from, buffer.data(), room);
        if (n <= 0) {
          open = false;
          break;
        }
        // A write may take only part of the buffer, so the rest is offered again.
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
          if (w <= 0) {
            open = false;
            break;
          }
          done += w;
        }
        if (side == 0) {
          // The acceptor may be growing the vector, which can move its elements, so even a pipe's
          // own slot needs the lock.
          std::lock_guard guard(lock_);
          forwarded_[index] += static_cast<std::uint64_t>(n);
        }
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
  }

  std::uint16_t target_;
  std::uint64_t cut_after_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::uint64_t> forwarded_;
  std::vector<std::thread> pipes_;
  std::thread acceptor_;
};

}  // namespace tarnuvo::send::testing
