/*
 * Keeps the TCP listening port stable from one run to the next. A requested port is tried first,
 * then the port read from a small text record, and a port picked by the system is the last resort.
 * The bound port is read back from the socket and saved when it differs from the record. Failing
 * to save is logged and does not fail the binding.
 */
#include "tarnuvo/runtime/listener_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/state/diagnostics.hpp"

namespace tarnuvo::runtime {
namespace {

// Takes an optional plus sign, decimal digits and trailing newlines, so "+8080\n\n" gives 8080.
// Spaces, an empty rest and port 0 give no value.
std::optional<std::uint16_t> parse_recorded_port(std::string_view rest) {
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot wrap; "65536" is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// A file that cannot be read, is too long, is not UTF-8 or lacks the exact header line counts as
// no record, so callers need no error path.
std::optional<std::uint16_t> load_listener_port(const std::filesystem::path& support_directory) {
  const std::filesystem::path path = support_directory / kListenerPortFileName;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // A record is at most 32 bytes; anything much longer is not one.
  std::string text;
  char buffer[256];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Stops after the chunk that crosses the limit, so text holds at most 4096 + 256 bytes.
    if (text.size() > 4096) ok = false;
    if (!ok) break;
  }
  if (!ok || !utf8::is_valid(text)) return std::nullopt;
  // Makes sure the byte after the header exists before it is indexed below.
  if (text.size() < kListenerPortHeader.size() + 1) return std::nullopt;
  if (std::string_view(text).substr(0, kListenerPortHeader.size()) != kListenerPortHeader) return std::nullopt;
  if (text[kListenerPortHeader.size()] != '\n') return std::nullopt;
  return parse_recorded_port(std::string_view(text).substr(kListenerPortHeader.size() + 1));
}

// Writes a temporary file and renames it over the target, so a reader finds either the previous
// record or the complete new one. On failure the temporary file is unlinked.
Result<void, IoError> save_listener_port(const std::filesystem::path& support_directory, std::uint16_t port) {
  // The process id keeps two processes off the same temporary file, and sharing the target's
  // directory lets rename replace it in one step.
  const std::filesystem::path temp =
      support_directory / (std::string(kListenerPortFileName) + "." + std::to_string(::getpid()) + ".tmp");
  const std::filesystem::path target = support_directory / kListenerPortFileName;
  std::string content(kListenerPortHeader);
  content += '\n';
  content += std::to_string(port);
  content += '\n';

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(last_io_error("create_port_record"));
  // The first failure is the one reported.
  std::optional<IoError> failure;
  std::size_t done = 0;
  // A write may take fewer bytes than offered; done marks where the next one goes on.
  while (!failure && done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = last_io_error("write_port_record");
    else if (n == 0) failure = IoError::of_kind("write_port_record", IoErrorKind::WriteZero);
    else done += static_cast<std::size_t>(n);
  }
  // The content is synced before the rename, so the target name does not come to point at data
  // that was never flushed.
  if (!failure && ::fsync(fd.get()) != 0) failure = last_io_error("sync_port_record");
  // The close runs even after a failure, but its own error counts only when nothing failed before
  // it.
  if (!fd.close_checked() && !failure) failure = last_io_error("close_port_record");
  if (!failure && ::rename(temp.c_str(), target.c_str()) != 0) failure = last_io_error("rename_port_record");
  if (failure) {
    ::unlink(temp.c_str());
    return fail(std::move(*failure));
  }
  return {};
}

// Port 0 lets the system choose a free port. The socket accepts connections on all IPv4
// interfaces, and its owner object closes it on the early returns.
Result<files::UniqueFd, IoError> bind_listening_socket(std::uint16_t port) {
  files::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(last_io_error("socket"));
  const int one = 1;
  // Without address reuse, a restart could be refused its old port while earlier connections
  // linger in TIME_WAIT.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(last_io_error("set_address_reuse"));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(last_io_error("bind"));
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) return fail(last_io_error("listen"));
  return socket;
}

Result<ListenerBinding, EngineError> bind_session_listener(const std::filesystem::path& support_directory,
                                                          std::optional<std::uint16_t> requested_port) {
  const std::optional<std::uint16_t> recorded = load_listener_port(support_directory);
  ListenerBinding binding;
  bool bound = false;
  if (requested_port) {
    if (auto socket = bind_listening_socket(*requested_port)) {
      binding.socket = std::move(*socket);
      binding.port_reused = true;
      bound = true;
    }
  }
  // A recorded port equal to the requested one has just failed, so it is not tried twice.
  if (!bound && recorded && !(requested_port && *requested_port == *recorded)) {
    if (auto socket = bind_listening_socket(*recorded)) {
      binding.socket = std::move(*socket);
      binding.port_reused = true;
      bound = true;
    }
  }
  if (!bound) {
    auto socket = bind_listening_socket(0);
    if (!socket) return fail(EngineError::io(EngineErrorKind::listener_bind, std::move(socket.error())));
    binding.socket = std::move(*socket);
    binding.port_reused = false;
  }
  const int flags = ::fcntl(binding.socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(binding.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(EngineError::io(EngineErrorKind::listener_configure, last_io_error("set_nonblocking")));
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // After binding to port 0 only the kernel knows the number, so the port is asked for in every
  // case.
  if (::getsockname(binding.socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return fail(EngineError::io(EngineErrorKind::listener_address, last_io_error("getsockname")));
  }
  if (local.sin_family != AF_INET || ntohs(local.sin_port) == 0) {
    return fail(EngineError::io(EngineErrorKind::listener_address,
                                IoError::of_kind("getsockname", IoErrorKind::InvalidData)));
  }
  binding.port = ntohs(local.sin_port);
  // An unchanged port causes no disk write.
  if (!recorded || *recorded != binding.port) {
    if (auto saved = save_listener_port(support_directory, binding.port); !saved) {
      state::log_engine_event("STARTUP listener_port_save_failed " + saved.error().log_fields());
    }
  }
  return binding;
}

}  // namespace tarnuvo::runtime
