#pragma once
// The desktop's permission to bring the window forward: the startup id (X11
// startup notification) or activation token that came with a later start or
// a notification click. Window managers that prevent focus stealing compare
// the launch's time with the user's last action; without it, a raise becomes
// a mere "demands attention".
#include <QWindow>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnuvo::host {

// The launch time a startup id carries at its end ("…_TIME<decimal>"), when
// it has one that fits 32 bits.
std::optional<std::uint32_t> startupIdTime(std::string_view id);

// On Qt's X11 platform: `token` becomes the startup id of the windows shown
// next and its launch time the program's time, so the activation request
// that follows carries it. False (nothing done) on other platforms.
bool useActivationToken(const std::string& token);

// After the window was asked forward with `token`: the launch's feedback
// ends ("remove" on the root window, which a window shown from hidden has
// sent already; twice does no harm) and the startup id is cleared, so no
// later window carries it.
void endActivationToken(QWindow& window, const std::string& token, bool wasVisible);

}  // namespace tarnuvo::host
