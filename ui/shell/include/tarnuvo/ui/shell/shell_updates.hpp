#pragma once
// The update controller's error codes and store links as the shell and the
// settings page show them: a notice with the catalogue key of the code, and
// the store page opened through the controller with a notice when it
// cannot be.
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/ui/shell/shell_notices.hpp"
#include "tarnuvo/ui/update_controller/update_controller.hpp"

namespace tarnuvo::ui {

// The catalogue key of an update error code: "waiting" updateWaiting,
// "manual_install" updateManualInstall, "install_permission"
// updateInstallPermission, any other updateFailed.
std::string updateErrorText(std::string_view code);
// Queues the notice of the code; nothing for none.
void showUpdateError(ShellNotices* notices, const std::optional<UpdateErrorCode>& code);
// Opens the store (or its review page) through the controller; when nothing
// opened and there is a notice bar, queues rateAppOpenFailed (review) or
// updateStoreOpenFailed.
void openStore(UpdateController& updates, ShellNotices* notices, bool writeReview = false);

}  // namespace tarnuvo::ui
