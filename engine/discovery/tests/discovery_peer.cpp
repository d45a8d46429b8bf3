// The killable peer of the live discovery tests: runs one engine's discovery
// under the display name given as its argument (identifier 2c616161…, port
// 40530), prints "ready" once the thread runs (else "failed") and waits to be
// killed. Bounded: it ends by itself after 60 s.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tarnuvo/discovery/discovery_thread.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/state/engine_context.hpp"

int main(int argc, char** argv) {
  using namespace tarnuvo;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <display name>\n", argv[0]);
    return 2;
  }
  discovery::DiscoveryId id{};
  id.fill(0x61);
  id[0] = 0x2c;
  state::EngineContextSetup setup;
  setup.initial_display_name = argv[1];
  setup.initial_listener_port = 40530;
  setup.local_discovery_id = id;
  setup.peer_table = std::make_shared<discovery::SharedPeerTable>(id);
  auto context = std::make_shared<state::EngineContext>(std::move(setup));
  context->display_name.set(argv[1]);
  auto started = discovery::start_discovery_thread(context, id);
  std::printf("%s\n", started ? "ready" : "failed");
  std::fflush(stdout);
  ::sleep(60);
  std::_Exit(0);
}
