#include <gtest/gtest.h>

#include <chrono>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/testing/chain_namespaces.hpp"
#include "tarnuvo/testing/network_namespaces.hpp"

namespace tarnuvo::testing {
namespace {

using namespace std::chrono_literals;

// A link counts as up only once the kernel says "state UP"; one that never
// gets there ends the wait at its limit with the state it was left in.
TEST(LinkUpWait, WaitsForStateUpAndTellsWhyNot) {
  if (const std::string missing = namespace_prerequisites(); !missing.empty()) GTEST_SKIP() << missing;
  std::string error;
  const UniqueFd held(new_network_namespace(error));
  ASSERT_TRUE(held.valid()) << error;
  const int ns = held.get();
  // lu-b stays down, so lu-a, though set up, has no carrier.
  ASSERT_EQ(run_in_namespace(ns, "ip link add lu-a type veth peer name lu-b && ip link set lu-a up").exit_code, 0);

  const struct {
    const char* interface;
    const char* expected;  // in the error
  } before[] = {
      {"lu-a", "did not come up within 200 ms (state LOWERLAYERDOWN)"},
      {"lu-b", "did not come up within 200 ms (state DOWN)"},
      {"lu-none", "lu-none"},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.interface);
    const auto started = std::chrono::steady_clock::now();
    const std::string why = wait_until_link_up(ns, c.interface, 200ms);
    EXPECT_NE(why.find(c.expected), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }

  ASSERT_EQ(run_in_namespace(ns, "ip link set lu-b up").exit_code, 0);
  for (const char* interface : {"lu-a", "lu-b"}) EXPECT_EQ(wait_until_link_up(ns, interface, 5s), "") << interface;
}

// Once ready, every end of the chain is already carrying.
TEST(ChainNamespacesSetup, EveryLinkIsUpWhenReady) {
  ChainNamespaces chain;
  if (!chain.ready()) GTEST_SKIP() << chain.error();
  using Node = ChainNamespaces::Node;
  const struct {
    Node node;
    const char* interface;
  } ends[] = {{Node::a, "ch-a"}, {Node::r, "ch-ra"}, {Node::r, "ch-rb"}, {Node::b, "ch-b"}};
  for (const auto& end : ends) {
    const CommandResult shown = chain.run_in(end.node, std::string("ip -o link show dev ") + end.interface);
    ASSERT_EQ(shown.exit_code, 0) << shown.output;
    EXPECT_NE(shown.output.find(" state UP "), std::string::npos) << shown.output;
  }
}

}  // namespace
}  // namespace tarnuvo::testing
