#pragma once
// The one error value of the app shell's shared pieces (ui/app).
#include <string_view>
#include <variant>

namespace tarnuvo::ui {

enum class AppErrorKind {
  clipboard_write_failed,  // "app.clipboard_write_failed"
};

std::string_view app_error_code(AppErrorKind kind);

using AppErrorData = std::variant<std::monostate>;

struct AppError {
  AppErrorKind kind = AppErrorKind::clipboard_write_failed;
  AppErrorData data;

  std::string_view code() const { return app_error_code(kind); }
  bool operator==(const AppError&) const = default;
};

}  // namespace tarnuvo::ui
