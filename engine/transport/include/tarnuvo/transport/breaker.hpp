#pragma once
// Breaking a connection from another task than the one that uses it.
#include <asio/any_io_executor.hpp>

#include <functional>

#include "tarnuvo/transport/connection.hpp"

namespace tarnuvo::transport {

// The returned call (from any thread) shuts the connection's socket down in
// both directions on `executor`, the strand of the task that uses the
// connection, so that its waiting and later reads and writes end as after a
// lost peer. Once the connection is gone the call does nothing.
std::function<void()> connection_breaker(const TlsConnection& connection, asio::any_io_executor executor);

}  // namespace tarnuvo::transport
