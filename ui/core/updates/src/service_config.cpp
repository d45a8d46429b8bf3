/*
 * Joins a path to the base URL after dropping the base's trailing slashes, so the path must bring
 * its own.
 */
#include "tarnuvo/ui/updates/service_config.hpp"

namespace tarnuvo::ui {

QUrl UpdateServiceConfig::endpoint(const char* path) const {
  QString base = baseUrl;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return QUrl(base + QLatin1String(path));
}

}  // namespace tarnuvo::ui
