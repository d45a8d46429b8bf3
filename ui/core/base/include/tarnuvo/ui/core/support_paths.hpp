#pragma once
// The folders the UI keeps its files in, shared with the main program and the
// updater: <generic data location>/Felsarin/Tarnuvo and, for caches,
// <generic cache location>/Felsarin/Tarnuvo (never the user's whole cache).
#include <filesystem>

namespace tarnuvo::ui {

std::filesystem::path support_directory();
std::filesystem::path cache_directory();

}  // namespace tarnuvo::ui
