#pragma once
// The engine interface's records and their byte codec live in the interface
// codec library, which the interface process links too. The engine names
// them as members of its state, so `state::DashboardSnapshot` and the rest
// mean the records of that library.
#include "tarnuvo/interface_codec/dashboard_types.hpp"
#include "tarnuvo/interface_codec/interface_records.hpp"
#include "tarnuvo/interface_codec/snapshot_codec.hpp"

namespace tarnuvo::state {

using namespace tarnuvo::interface_codec;

}  // namespace tarnuvo::state
