#pragma once
// Socket addresses from text for the discovery tests.
#include <gtest/gtest.h>

#include <string>

#include "tarnuvo/identity/socket_address.hpp"

namespace tarnuvo::discovery::testing {

inline identity::SocketAddress addr(const std::string& text) {
  auto parsed = identity::SocketAddress::parse(text);
  if (!parsed) ADD_FAILURE() << "bad address text " << text;
  return parsed.value_or(identity::SocketAddress{});
}

}  // namespace tarnuvo::discovery::testing
