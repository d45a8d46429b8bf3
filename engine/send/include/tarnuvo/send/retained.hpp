#pragma once
// What a send keeps between its attempts (tarnuvo/state/retained_send.hpp),
// under the sending side's names.
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/retained_send.hpp"

namespace tarnuvo::send {

using state::RetainedSelectionEntry;
using state::SendContentType;

}  // namespace tarnuvo::send
