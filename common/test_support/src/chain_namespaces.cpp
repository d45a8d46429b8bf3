#include "tarnuvo/testing/chain_namespaces.hpp"

#include <unistd.h>

#include <chrono>

namespace tarnuvo::testing {

namespace {

struct LinkEnd {
  ChainNamespaces::Node node;
  const char* interface;
  const char* ipv4;
};

// The two links: a's end and r's end of the first, r's and b's of the second.
constexpr LinkEnd kLinks[2][2] = {
    {{ChainNamespaces::Node::a, "ch-a", "10.78.1.1"}, {ChainNamespaces::Node::r, "ch-ra", "10.78.1.2"}},
    {{ChainNamespaces::Node::r, "ch-rb", "10.78.2.2"}, {ChainNamespaces::Node::b, "ch-b", "10.78.2.1"}},
};

// How long a link may take to come up after both of its ends were set up.
constexpr std::chrono::milliseconds kLinkUpLimit{5000};

}  // namespace

std::string ChainNamespaces::address_of(Node node, Node from) {
  if (node == Node::a) return kLinks[0][0].ipv4;
  if (node == Node::b) return kLinks[1][1].ipv4;
  return from == Node::b ? kLinks[1][0].ipv4 : kLinks[0][1].ipv4;
}

ChainNamespaces::ChainNamespaces() {
  error_ = namespace_prerequisites();
  if (!error_.empty()) return;
  for (int& slot : fds_) {
    slot = new_network_namespace(error_);
    if (slot < 0) return;
  }
  setup();
}

ChainNamespaces::~ChainNamespaces() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

VethNamespaces::Inside ChainNamespaces::enter(Node node) const { return VethNamespaces::enter_descriptor(fd(node)); }

CommandResult ChainNamespaces::run_in(Node node, const std::string& command) const {
  return run_in_namespace(fd(node), command);
}

void ChainNamespaces::setup() {
  const auto run = [this](Node node, const std::string& command) {
    if (!error_.empty()) return;
    CommandResult done = run_in(node, command);
    if (done.exit_code != 0) error_ = "`" + command + "` failed: " + done.output;
  };
  for (Node node : {Node::a, Node::r, Node::b}) run(node, "ip link set lo up");
  // The relay in the middle forwards nothing between its two sides.
  run(Node::r, "echo 0 > /proc/sys/net/ipv4/ip_forward && echo 0 > /proc/sys/net/ipv6/conf/all/forwarding");
  for (const auto& link : kLinks) {
    run(link[0].node, std::string("ip link add ") + link[0].interface + " type veth peer name " + link[1].interface +
                          " netns " + descriptor_path(fd(link[1].node)));
    for (const LinkEnd& end : link) {
      const std::string dev = std::string(" dev ") + end.interface;
      run(end.node, std::string("ip addr add ") + end.ipv4 + "/24" + dev);
      run(end.node, "ip link set" + dev + " up");
    }
  }
  // A link set up is not yet carrying: wait for every end, so that the first
  // packet of a test is not lost.
  for (const auto& link : kLinks) {
    for (const LinkEnd& end : link) {
      if (error_.empty()) error_ = wait_until_link_up(fd(end.node), end.interface, kLinkUpLimit);
    }
  }
}

}  // namespace tarnuvo::testing
