/*
 * Exercises the saved port record and the listener bind that reads and updates it, against real
 * files and sockets. The record tests fix the accepted text format and the way a save replaces the
 * file. The bind tests then prepare a record, occupy some ports and compare the bound port, the
 * reuse flag and the record afterwards. Each bind gets a fresh temporary directory, so no record
 * carries over from one case to the next.
 */
#include "tarnuvo/runtime/listener_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::runtime {
namespace {

using tarnuvo::testing::read_file;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

TEST(ListenerPortRecord, LoadTable) {
  struct Case {
    std::string content;
    std::optional<std::uint16_t> port;
  };
  const std::string h = "TRANSFER-LISTENER-PORT-V1\n";
  // Accepted are a leading plus, leading zeros, a missing final newline and extra newlines at the
  // end. Refused are zero, a minus sign, spaces, a carriage return and stray bytes after the port
  // line. 65535 is the largest port, so 65536 must give nothing instead of wrapping to 0, and the
  // twenty-digit number does not fit in 64 bits, so the parser has to notice overflow.
  const std::vector<Case> cases = {
      {h + "5000\n", 5000},      {h + "5000", 5000},        {h + "5000\n\n\n", 5000},  {h + "+5000\n", 5000},
      {h + "0005000\n", 5000},   {h + "65535\n", 65535},    {h + "65536\n", std::nullopt},
      {h + "0\n", std::nullopt}, {h + "\n", std::nullopt},  {h + "+\n", std::nullopt},
      {h + "-1\n", std::nullopt}, {h + "5000\r\n", std::nullopt}, {h + " 5000\n", std::nullopt},
      {h + "50 00\n", std::nullopt}, {"TRANSFER-LISTENER-PORT-V1 5000\n", std::nullopt},
      {"TRANSFER-LISTENER-PORT-V2\n5000\n", std::nullopt}, {"TRANSFER-LISTENER-PORT-V1", std::nullopt},
      {h + "5000\n\xff", std::nullopt}, {h + "99999999999999999999\n", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "listener-port.v1", c.content);
    EXPECT_EQ(load_listener_port(dir.path()), c.port) << c.content;
  }
  // A missing record reads the same as an unusable one: no port, and no error to handle.
  TempDir empty;
  EXPECT_EQ(load_listener_port(empty.path()), std::nullopt);
}

TEST(ListenerPortRecord, SaveWritesTheTwoLinesAndReplaces) {
  TempDir dir;
  ASSERT_TRUE(save_listener_port(dir.path(), 1));
  EXPECT_EQ(read_file(dir / "listener-port.v1"), "TRANSFER-LISTENER-PORT-V1\n1\n");
  ASSERT_TRUE(save_listener_port(dir.path(), 65535));
  EXPECT_EQ(read_file(dir / "listener-port.v1"), "TRANSFER-LISTENER-PORT-V1\n65535\n");
  // One entry after two saves shows that saving leaves no helper file beside the record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // Saving does not create the directory; the failure names the operation and errno.
  const auto refused = save_listener_port(dir / "missing", 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IoError::from_errno("create_port_record", ENOENT));
  EXPECT_EQ(load_listener_port(dir.path()), 65535);
}

std::uint16_t free_port() { return tarnuvo::testing::free_fixed_port(); }

// Identity of the file on disk, not its content. Replacing the file normally changes the inode and
// writing in place moves the modification time, so comparing both reveals a rewrite.
struct ino_time {
  ino_t inode;
  std::int64_t nanos;
  bool operator==(const ino_time&) const = default;
};

ino_time record_identity(const std::filesystem::path& file) {
  struct stat info{};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
}

// Each row: what is recorded, what is requested and which of them are held
// by another socket; what gets bound and whether the record changes.
TEST(ListenerBind, PortChoiceAndRecordTable) {
  // Symbolic ports, given real numbers afresh for each case. As a recorded or requested port, none
  // means there is none.
  enum Port { none, a, b };
  struct Case {
    const char* name;
    Port recorded;
    Port requested;
    bool a_taken;
    bool b_taken;
    Port bound;  // none: a free port chosen by the system
    // True when the bound port is the requested or the recorded one, so it also holds for a
    // requested port with no record, as in the last row.
    bool reused;
    bool rewritten;
  };
  // For example, with a recorded, b requested and b held, the bind falls back to a: reused is true
  // and the record, already naming a, stays untouched. With b free it binds b and the record
  // changes from a to b.
  const std::vector<Case> cases = {
      {"no record, nothing requested", none, none, false, false, none, false, true},
      {"record free is reused untouched", a, none, false, false, a, true, false},
      {"record taken gives a new port", a, none, true, false, none, false, true},
      {"requested free wins over record", a, b, false, false, b, true, true},
      {"requested taken falls back to record", a, b, false, true, a, true, false},
      {"requested equals taken record is tried once", a, a, true, false, none, false, true},
      {"requested free without record", none, b, false, false, b, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Two ports known to be free now; holders keep the taken ones busy.
    std::optional<files::UniqueFd> hold_a, hold_b;
    std::uint16_t port_a = free_port();
    std::uint16_t port_b = free_port();
    while (port_b == port_a) port_b = free_port();
    if (c.a_taken) hold_a = std::move(*bind_listening_socket(port_a));
    if (c.b_taken) hold_b = std::move(*bind_listening_socket(port_b));
    auto value = [&](Port p) -> std::optional<std::uint16_t> {
      if (p == a) return port_a;
      if (p == b) return port_b;
      return std::nullopt;
    };
    if (c.recorded != none) {
      ASSERT_TRUE(save_listener_port(dir.path(), *value(c.recorded)));
    }
    // Taken after the save and before the bind, so any difference later comes from the bind alone.
    std::optional<ino_time> before;
    if (c.recorded != none) before = record_identity(dir / "listener-port.v1");

    auto binding = bind_session_listener(dir.path(), value(c.requested));
    ASSERT_TRUE(binding) << binding.error().describe();
    EXPECT_NE(binding->port, 0);
    if (c.bound != none) {
      EXPECT_EQ(binding->port, *value(c.bound));
    }
    if (c.bound == none) {
      EXPECT_NE(binding->port, port_a);
      EXPECT_NE(binding->port, port_b);
    }
    EXPECT_EQ(binding->port_reused, c.reused);
    EXPECT_EQ(load_listener_port(dir.path()), binding->port);
    if (before) {
      // Rows without a record have no earlier identity to compare; for them the load above shows
      // that a record was written.
      EXPECT_EQ(record_identity(dir / "listener-port.v1") == *before, !c.rewritten);
    }
    EXPECT_TRUE(::fcntl(binding->socket.get(), F_GETFL) & O_NONBLOCK);
  }
}

TEST(ListenerBind, RecordThatCannotBeWrittenStillBinds) {
  TempDir dir;
  // The directory makes both reading and replacing the record fail, yet the bind must still
  // succeed, with a port that counts as new.
  std::filesystem::create_directory(dir / "listener-port.v1");  // a folder where the record goes
  auto binding = bind_session_listener(dir.path(), std::nullopt);
  ASSERT_TRUE(binding);
  EXPECT_FALSE(binding->port_reused);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "listener-port.v1"));
}

}  // namespace
}  // namespace tarnuvo::runtime
