#pragma once
// What a send keeps between its attempts: the selection as the command gave
// it, its peer, its content type and link policy, and the folder its package
// archives were staged in. One record per send task, in the engine context's
// `retained_sources` registry (the staging registry). Plain data: start-up,
// history removal and lease release read it as well as the sending side.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnuvo::state {

// One item of a send's selection as the send commands keep it for retries.
struct RetainedSelectionEntry {
  std::string path;  // a file system path or a lease token
  std::string name;  // the item's relative path in the transfer
  std::uint64_t size = 0;
  bool is_directory = false;
  bool is_text = false;
  bool is_clipboard = false;
};

enum class SendContentType : std::uint8_t { files = 0, text = 1, clipboard = 2 };

// The send command kept per task for retries.
struct RetainedSendCommand {
  std::vector<RetainedSelectionEntry> selection;
  std::string peer_id;  // the target device's key in the device list
  SendContentType content_type = SendContentType::files;
  std::uint8_t content_kind = 1;  // as the command gave it: 0 media, 1 files, 2 folder, 3 text, 4 clipboard
  std::uint8_t link_policy = 0;  // 0 refuses links, 1 leaves them out, 2 also archives linked packages
  std::optional<std::filesystem::path> staged_package;
};

}  // namespace tarnuvo::state
