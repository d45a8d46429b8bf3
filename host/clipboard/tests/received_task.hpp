#pragma once

#include <string>
#include <utility>

#include "tarnuvo/ui/engine/models.hpp"

namespace tarnuvo::host {

// A received clipboard transfer as the engine client's model carries it.
inline ui::TransferTask received_task(std::string id, bool is_text) {
  ui::TransferTask task;
  task.id = std::move(id);
  task.isText = is_text;
  task.isClipboard = true;
  task.direction = ui::TransferDirection::receive;
  return task;
}

}  // namespace tarnuvo::host
