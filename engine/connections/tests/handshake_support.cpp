/*
 * Builds the engines the handshake tests run: one loaded from a folder inside the test process,
 * and one run as a child program whose output comes through a pipe. open fills a TestEngine from
 * its files and adds a newly generated certificate; context and connector turn that engine into
 * what the handshake and the TLS dial take. Trust store, database and log are held by shared
 * pointers, so copies of an engine work on the same state. A listener has to exist before
 * accept_one can take a connection from it.
 */
#include "handshake_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarnuvo/common/random.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::connections::testing {

TestEngine TestEngine::open(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto identity = identity::load_or_create_identity(dir / identity::kIdentityFileName);
  if (!identity) throw std::runtime_error("identity: " + std::string(identity.error().code()));
  auto trust = identity::read_trust_store(dir / identity::kTrustFileName);
  if (!trust) throw std::runtime_error("trust store: " + std::string(trust.error().code()));
  auto database = storage::open_database(dir / storage::kDatabaseFileName);
  if (!database) throw std::runtime_error("database: " + std::string(database.error().code()));
  auto credential = transport::generate_tls_certificate();
  if (!credential) throw std::runtime_error("certificate");
  // Both config pointers start null because the builders below take the credential from the
  // finished engine.
  TestEngine engine{dir, *identity, *credential, nullptr, nullptr,
                    std::make_shared<identity::SharedTrustStore>(std::move(*trust)),
                    std::make_shared<storage::SharedConnection>(std::move(*database))};
  engine.client_config = *transport::build_client_tls_config(engine.credential);
  engine.server_config = *transport::build_server_tls_config(engine.credential);
  return engine;
}

HandshakeContext TestEngine::context() const {
  // The callback below captures this copy of the pointer, which keeps the database alive as long
  // as the callback.
  auto database_ref = database;
  state::PeerTrustContext trust_context{
      *trust, *database, Clock::system(),
      [database_ref]() -> Result<void, storage::StorageError> {
        // The rules are read only to learn whether reading works: the list is dropped, and just a
        // failure is passed on.
        auto rules = database_ref->with(
            [](storage::Connection& c) { return storage::list_auto_receive_rules(c); });
        if (!rules) return fail(std::move(rules.error()));
        return {};
      },
      nullptr};
  auto lines = log_lines;
  auto mutex = log_mutex;
  const std::string name = display_name;
  const std::uint16_t port = listener_port;
  // Name and port are copied into their callbacks, so changing the engine later does not reach a
  // context already made. The log is shared instead, so its lines show up in logged(). The pair at
  // the end holds a share of the trust store and the database.
  return HandshakeContext{identity,
                          transport::certificate_digest(credential),
                          std::move(trust_context),
                          [name] { return name; },
                          [port] { return port; },
                          [] { return false; },
                          [lines, mutex](std::string_view line) {
                            std::lock_guard lock(*mutex);
                            lines->emplace_back(line);
                          },
                          std::make_shared<std::pair<std::shared_ptr<identity::SharedTrustStore>,
                                                     std::shared_ptr<storage::SharedConnection>>>(
                              trust, database)};
}

transport::TransportConnector TestEngine::connector() const {
  return *transport::new_tls_connector(client_config, std::string(transport::kTlsServerName),
                                       Duration{10, 0}, Duration{10, 0});
}

std::vector<std::string> TestEngine::logged() const {
  // Takes the mutex the log callback takes and returns a copy, so the caller's list does not
  // change under it.
  std::lock_guard lock(*log_mutex);
  return *log_lines;
}

transport::TransportListener listen_loopback(asio::io_context& io, const TestEngine& engine,
                                             async::Timers timers) {
  auto listener = transport::bind_tls_listener(io.get_executor(), loopback(0), engine.server_config,
                                               Duration{10, 0}, Duration{10, 0}, std::move(timers));
  if (!listener) throw std::runtime_error("listen: " + transport::transport_error_detail(listener.error()));
  return std::move(*listener);
}

transport::TransportTask<transport::TlsConnection> accept_one(transport::TransportListener& listener) {
  auto accepted = co_await transport::accept_tcp_connection(listener);
  if (!accepted) co_return fail(accepted.error());
  co_return co_await transport::accept_tls_server(std::move(accepted->first), accepted->second,
                                                  listener.acceptor);
}

PeerProcess::PeerProcess(const std::vector<std::string>& args)
    : PeerProcess(TARNUVO_HANDSHAKE_PEER, args, false) {}

PeerProcess::PeerProcess(std::string program, const std::vector<std::string>& args, bool with_stderr) {
  int fds[2];
  // O_CLOEXEC closes both pipe ends at exec, while the dup2 copy on stdout stays open. The parent
  // closes its own write end too, or read would never report the end of output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    if (with_stderr) ::dup2(fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  fd_ = fds[0];
}

PeerProcess::~PeerProcess() {
  if (fd_ >= 0) ::close(fd_);
  if (pid_ > 0) {
    // With WNOHANG a return of 0 means the child still runs. The blocking wait after the kill
    // collects it, so no zombie stays behind.
    int status = 0;
    // The program ends by itself after one handshake; a stuck one is stopped.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
}

std::optional<std::string> PeerProcess::line(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so output in pieces cannot stretch it: with a 30 s limit and a
  // chunk after 10 s, the next poll gets about 20 s. Buffered lines are returned before the clock
  // is checked; a last line without a newline is never returned.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
      std::string out = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 1);
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::uint16_t free_port() { return tarnuvo::testing::free_fixed_port(); }

void write_full_trust_file(const std::filesystem::path& path, std::size_t count) {
  identity::TrustStore store;
  store.path = path;
  for (std::size_t i = 0; i < count; ++i) {
    identity::TrustEntry entry;
    entry.public_key = secure_random_array<32>();
    // emplace ignores an id already present, so the count relies on the random keys being
    // distinct.
    store.entries.emplace(identity::device_id_from_public_key(entry.public_key), entry);
  }
  auto saved = identity::serialize_trust_store(store);
  if (!saved) throw std::runtime_error("trust file");
}

}  // namespace tarnuvo::connections::testing
