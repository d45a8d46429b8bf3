#pragma once
// The install id: 12 characters of [0-9A-Za-z] that identify one
// installation, kept in "updates/did" in the support folder and sent with
// every update request and feedback report.
#include <QString>
#include <QStringView>
#include <filesystem>
#include <optional>

namespace tarnuvo::ui {

inline constexpr int kInstallIdLength = 12;

// A new id: twelve uniform draws from the 62 characters (secure random
// bytes, 248 to 255 drawn again).
QString generateShortId();
// The text trimmed when it is a valid id, else none.
std::optional<QString> validDid(QStringView text);

class InstallId {
 public:
  // The id of the "updates" folder under `supportDirectory` (empty: the
  // folder cannot be found, so nothing is stored).
  explicit InstallId(std::filesystem::path supportDirectory);
  static InstallId& instance();

  // The id; never fails. The cached one, else a valid stored one, else a new
  // one that is cached and stored (a failed write is ignored).
  QString ensure();
  const std::optional<QString>& cached() const { return did_; }
  std::filesystem::path filePath() const;

 private:
  std::filesystem::path support_;
  std::optional<QString> did_;
};

}  // namespace tarnuvo::ui
