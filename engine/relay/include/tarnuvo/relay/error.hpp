#pragma once
// The one error value of the relay module. `code()` is the stable text by
// which it is reported; a relay error never carries a join code.
#include <string>
#include <string_view>
#include <variant>

namespace tarnuvo::relay {

enum class RelayErrorKind {
  unavailable,    // "relay.unavailable": no relay state in this engine
  storage,        // "relay.storage": the relay rows could not be read or written
  invalid_port,   // "relay.invalid_port": a fixed port of 0 was asked for
};

std::string_view relay_error_code(RelayErrorKind kind);

// The storage code behind a storage failure, such as "storage.io".
struct StorageFailure {
  std::string storage_code;
  bool operator==(const StorageFailure&) const = default;
};

struct RelayError {
  RelayErrorKind kind = RelayErrorKind::unavailable;
  std::variant<std::monostate, StorageFailure> data;

  std::string_view code() const { return relay_error_code(kind); }
  bool operator==(const RelayError&) const = default;

  static RelayError unavailable() { return {RelayErrorKind::unavailable, {}}; }
  static RelayError storage(std::string storage_code) {
    return {RelayErrorKind::storage, StorageFailure{std::move(storage_code)}};
  }
  static RelayError invalid_port() { return {RelayErrorKind::invalid_port, {}}; }
};

}  // namespace tarnuvo::relay
