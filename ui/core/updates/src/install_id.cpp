/*
 * Gives this installation a short random id and keeps it across runs in a file under the support
 * directory. ensure() returns the id in memory, else a valid stored one, else a new one that it
 * tries to save, so repeated calls in one run agree.
 */
#include "tarnuvo/ui/updates/install_id.hpp"

#include <array>
#include <system_error>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/ui/core/small_file.hpp"
#include "tarnuvo/ui/core/support_paths.hpp"

namespace tarnuvo::ui {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kAlphabetSize = 62;
// 248 = 4 * 62: bytes from 248 up would favour the first eight characters.
constexpr int kUniformBound = 248;
// A stored id is read only from a file shorter than 65 bytes.
constexpr std::size_t kDidFileLimit = 64;

// ASCII only: letters and digits of other scripts are refused.
bool isIdCharacter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

}  // namespace

QString generateShortId() {
  QString id;
  while (id.size() < kInstallIdLength) {
    std::array<std::uint8_t, 16> bytes{};
    secure_random(bytes);
    for (std::uint8_t byte : bytes) {
      // Skipping these keeps the remainder uniform: bytes 0 to 247 hit each of the 62 characters
      // four times, with 247 % 62 = 61 giving 'z'.
      if (byte >= kUniformBound) continue;
      id.append(QLatin1Char(kAlphabet[byte % kAlphabetSize]));
      if (id.size() == kInstallIdLength) break;
    }
  }
  return id;
}

// White space around the id is tolerated, such as a final newline; a wrong length or character
// gives nullopt.
std::optional<QString> validDid(QStringView text) {
  const QStringView trimmed = text.trimmed();
  if (trimmed.size() != kInstallIdLength) return std::nullopt;
  for (QChar c : trimmed) {
    if (!isIdCharacter(c)) return std::nullopt;
  }
  return trimmed.toString();
}

InstallId::InstallId(std::filesystem::path supportDirectory) : support_(std::move(supportDirectory)) {}

InstallId& InstallId::instance() {
  static auto* id = new InstallId(support_directory());
  return *id;
}

std::filesystem::path InstallId::filePath() const { return support_ / "updates" / "did"; }

QString InstallId::ensure() {
  if (did_) return *did_;
  // With no support directory the id lives only in memory.
  if (support_.empty()) {
    did_ = generateShortId();
    return *did_;
  }
  // A missing, oversized or invalid file is not an error; a new id takes its place.
  if (auto text = read_small_file(filePath(), kDidFileLimit)) {
    if (auto valid = validDid(QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())))) {
      did_ = *valid;
      return *did_;
    }
  }
  did_ = generateShortId();
  std::error_code ignored;
  std::filesystem::create_directories(filePath().parent_path(), ignored);
  // A failed write leaves the id serving this run only.
  (void)atomic_write_file(filePath(), did_->toStdString(), 0644);
  return *did_;
}

}  // namespace tarnuvo::ui
