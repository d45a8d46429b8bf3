#pragma once
// Registers the module Tarnuvo.Receive 1.0: the store as the `ReceiveStore`
// singleton and the receiving settings components (ReceiveSettings,
// ConflictPolicySettingTile, ConflictPolicyDialog, SettingsIcon). They
// import Tarnuvo.App and Tarnuvo.L10n, which must be registered too.
namespace tarnuvo::ui {

class ReceivePreferences;

// Once per process before QML is loaded; the store must outlive every engine.
void registerReceiveModule(ReceivePreferences& store);

}  // namespace tarnuvo::ui
