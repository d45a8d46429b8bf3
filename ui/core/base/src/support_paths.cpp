/*
 * Derives both folders from Qt's generic writable locations by appending the same two components;
 * the paths are only computed, and nothing here creates the folders.
 */
#include "tarnuvo/ui/core/support_paths.hpp"

#include <QStandardPaths>

namespace tarnuvo::ui {
namespace {

std::filesystem::path below(QStandardPaths::StandardLocation location) {
  std::filesystem::path base(QStandardPaths::writableLocation(location).toStdString());
  return base / "Felsarin" / "Tarnuvo";
}

}  // namespace

std::filesystem::path support_directory() { return below(QStandardPaths::GenericDataLocation); }
std::filesystem::path cache_directory() { return below(QStandardPaths::GenericCacheLocation); }

}  // namespace tarnuvo::ui
