#pragma once
// Between the engine's records and the UI's model values. Enumerations are
// mapped by value name through tables that name every value on both sides
// (never by position); unsigned 64-bit values are narrowed by
// `narrowEngineValue`; lists of texts are moved over as decoded.
#include <optional>

#include "tarnuvo/interface_codec/interface_records.hpp"
#include "tarnuvo/ui/engine/models.hpp"

namespace tarnuvo::ui {

namespace wire = tarnuvo::interface_codec;

SnapshotPtr toModel(wire::DashboardSnapshot snapshot);
DashboardCommandResult toModel(wire::DashboardCommandResult result);
FallbackConnectionDetails toModel(wire::FallbackConnectionDetails details);
TransferDetailPtr toModel(wire::TransferDetailSnapshot detail);

DiscoveryStatus toModel(wire::DiscoveryStatus status);
TransferTaskStatus toModel(wire::TransferTaskStatus status);
TransferDirection toModel(wire::TransferDirection direction);
TransferDetailItemStatus toModel(wire::TransferDetailItemStatus status);
DashboardErrorCode toModel(wire::DashboardErrorCode code);

wire::DiscoveryStatus toEngine(DiscoveryStatus status);
wire::TransferDirection toEngine(TransferDirection direction);
wire::DashboardIncomingAction toEngine(IncomingAction action);
wire::DashboardConflictPolicy toEngine(ConflictPolicy policy);
wire::DashboardConflictDecision toEngine(ConflictDecision decision);
wire::DashboardTransferAction toEngine(TransferControlAction action);
// Path, name, size (as an unsigned value; a negative size is sent as 0),
// the three flags; the title stays in the UI.
wire::SelectedFileMetadata toEngine(const SelectedFileMetadata& item);

}  // namespace tarnuvo::ui
