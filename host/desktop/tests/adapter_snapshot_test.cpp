// The address snapshot: entries by rule, and the kernel's answer in a
// namespace of the test's own against Python's reading of `ip -j addr`.
#include "tarnuvo/host/desktop/adapter_snapshot.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "tarnuvo/testing/network_namespaces.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::host {
namespace {

using tarnuvo::testing::VethNamespaces;

// Tries the text as IPv4, then as IPv6, and passes on only the 4 or 16 bytes that family uses.
// Text that is neither fails the test but does not stop it.
std::string entry(int index, const char* text, int prefix = 0) {
  std::array<std::uint8_t, 16> bytes{};
  const bool v4 = inet_pton(AF_INET, text, bytes.data()) == 1;
  if (!v4) {
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  }
  return adapterEntry({index, v4 ? AF_INET : AF_INET6, std::span<const std::uint8_t>(bytes.data(), v4 ? 4 : 16),
                       prefix});
}

TEST(AdapterSnapshot, EntriesByFamily) {
  EXPECT_EQ(entry(3, "192.168.1.20", 24), "3|c0a80114");
  EXPECT_EQ(entry(12, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64), "12|64/20010db8000100020000000000000000");
  // A /61 keeps 13 bits of the fourth group, so its 2 is cleared as well; the /64 above keeps it.
  EXPECT_EQ(entry(12, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", 61), "12|61/20010db8000100000000000000000000");
  EXPECT_EQ(entry(12, "2001:db8::1", 128), "12|128/20010db8000000000000000000000001");
  EXPECT_EQ(entry(2, "fe80::1234:5678", 64), "2|fe800000000000000000000012345678");
  // febf is the last first group inside fe80::/10, whose addresses stay whole and without a
  // prefix. fec0 below is the first outside it and is masked like other IPv6 addresses.
  EXPECT_EQ(entry(2, "febf::1", 64), "2|febf0000000000000000000000000001");
  EXPECT_EQ(entry(2, "fec0::1", 10), "2|10/fec00000000000000000000000000000");
  // Two addresses of one /64 give one entry.
  EXPECT_EQ(entry(4, "fd00::1", 64), entry(4, "fd00::abcd", 64));
}

// Polls every 50 ms for up to 30 seconds. The condition is tried before the deadline is checked,
// so it runs at least once.
template <class F>
bool waitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Python's snapshot of the namespace from `ip -j addr`.
constexpr const char* kPythonSnapshot = R"PY(
import ipaddress, json, sys
out = set()
for link in json.load(sys.stdin):
    flags = link.get('flags', [])
    if 'UP' not in flags or 'LOOPBACK' in flags or link.get('operstate') not in ('UP', 'UNKNOWN'):
        continue
    for a in link.get('addr_info', []):
        if a.get('dadfailed') or a['family'] not in ('inet', 'inet6'):
            continue
        ip = ipaddress.ip_address(a['local'])
        index = link['ifindex']
        if ip.version == 4 or ip in ipaddress.ip_network('fe80::/10'):
            out.add('%d|%s' % (index, ip.packed.hex()))
        else:
            net = ipaddress.ip_network('%s/%d' % (ip, a['prefixlen']), strict=False)
            out.add('%d|%d/%s' % (index, a['prefixlen'], net.network_address.packed.hex()))
sys.stdout.write(''.join(e + ';' for e in sorted(out)))
)PY";

// Compares the snapshot with Python's inside one end of a veth pair. The test is skipped where the
// namespaces cannot be made or python3 is missing.
class AdapterSnapshotLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!veth.ready()) GTEST_SKIP() << veth.error();
    if (!tarnuvo::testing::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  }
  std::optional<std::string> snapshot() {
    // The guard is a named variable so that it lives until snapshotAdapters has returned.
    auto inside = veth.enter(VethNamespaces::End::a);
    return snapshotAdapters();
  }
  std::string python() {
    // The script goes into a file because standard input carries the JSON from ip.
    const std::string script = (dir / "snapshot.py").string();
    tarnuvo::testing::write_file(script, kPythonSnapshot);
    return veth.run_in(VethNamespaces::End::a, "ip -j addr | python3 " + script).output;
  }
  // A failed command ends this helper only; the calling test goes on with the failure recorded.
  void run(const std::string& command) {
    const auto result = veth.run_in(VethNamespaces::End::a, command);
    ASSERT_EQ(result.exit_code, 0) << command << ": " << result.output;
  }

  tarnuvo::testing::TempDir dir;
  VethNamespaces veth;
};

TEST_F(AdapterSnapshotLive, EqualsPythonsReadingAndLeavesOutDuplicatesAndDownLinks) {
  // The other end holds fd99::7 before this end tries it.
  ASSERT_EQ(veth.run_in(VethNamespaces::End::b, "ip addr add fd99::7/64 dev veth-b nodad").exit_code, 0);
  // t-up and its peer are both brought up, so the link can carry traffic, while t-down is never
  // set up. nodad makes the fd88 addresses usable at once, with no duplicate detection to wait
  // for.
  run("ip link add t-up type veth peer name t-up-peer && ip link set t-up-peer up && ip link set t-up up && "
      "ip addr add 10.88.0.5/16 dev t-up && ip addr add fd88::5/64 dev t-up nodad && "
      "ip addr add fd88::6/64 dev t-up nodad && "
      "ip link add t-down type veth peer name t-down-peer && ip addr add 10.89.0.1/24 dev t-down && "
      // fd99::7 belongs to the other end: duplicate detection fails it here.
      "ip addr add fd99::7/64 dev veth-a");
  // Duplicate detection runs in the background after the address is added, so the snapshot must
  // wait until the kernel marks the address as failed.
  ASSERT_TRUE(waitFor([&] { return !veth.run_in(VethNamespaces::End::a, "ip -6 addr show dadfailed").output.empty(); }))
      << "duplicate detection did not fail";
  const auto ours = snapshot();
  ASSERT_TRUE(ours.has_value());
  // The strings must be equal byte for byte, so the order of the entries and the ';' after each
  // are compared too.
  EXPECT_EQ(*ours, python());
  EXPECT_EQ(ours->find("0a590001"), std::string::npos) << "a link that is down";
  EXPECT_EQ(ours->find("7f000001"), std::string::npos) << "loopback";
  // fd88::5 and fd88::6 both mask to this network. The index of t-up is not looked up, so the
  // search starts at the bar.
  EXPECT_NE(ours->find("|64/fd880000000000000000000000000000;"), std::string::npos);
  const std::string index = std::to_string(veth.interface_index(VethNamespaces::End::a));
  // The test adds no fd77 address itself: the veth interface has to come with one.
  EXPECT_NE(ours->find(index + "|64/fd770000000000000000000000000000;"), std::string::npos);
  EXPECT_EQ(ours->find("fd99"), std::string::npos) << "an address whose duplicate detection failed";
}

}  // namespace
}  // namespace tarnuvo::host
