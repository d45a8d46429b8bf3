/*
 * Turns the update server's JSON reply into a notice, decides from it what a running build should
 * do, and picks the text to show. A notice exists only once parse has accepted the required keys
 * and any package keys present, so evaluate compares plain numbers, while message looks its texts
 * up in the stored reply. The dismissal that evaluate weighs is passed in, and parseDismissal
 * rebuilds one from its text form. The time is passed in too, so results depend on the arguments
 * and the notice alone.
 */
#include "tarnuvo/ui/update_controller/update_notice.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarnuvo::ui {
namespace {

std::optional<std::int64_t> integerOf(const json::Value* value) {
  if (value == nullptr || value->type != json::Value::Type::number || !value->integer) {
    return std::nullopt;
  }
  return *value->integer;
}

std::optional<QString> textOf(const json::Value* value) {
  if (value == nullptr || value->type != json::Value::Type::string) {
    return std::nullopt;
  }
  return QString::fromStdString(value->string);
}

// The whole text has to be consumed, so "42x", " 42" and a number beyond 64 bits give nothing,
// while "-5" is accepted.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty()) {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<UpdateNotice> UpdateNotice::parse(const QByteArray& bytes) {
  // The JSON reader refuses malformed UTF-8 itself.
  auto parsed = json::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!parsed || parsed->type != json::Value::Type::object) {
    return std::nullopt;
  }
  UpdateNotice notice;
  // The reply moves into the notice before the lookups, which must point into its final place;
  // message() reads it again later.
  notice.reply_ = std::move(*parsed);
  const json::Value& reply = notice.reply_;
  const auto version = textOf(reply.find("LatestVer"));
  const auto build = integerOf(reply.find("LatestVerCode"));
  const auto upgrade = integerOf(reply.find("UpgradeVerCode"));
  const auto force = integerOf(reply.find("ForceUpgradeCode"));
  const auto silence = integerOf(reply.find("UpgradeSilenceDay"));
  if (!version || !build || !upgrade || !force || !silence) {
    return std::nullopt;
  }
  // The optional keys: absent is a default, present with the wrong type is
  // as unusable as a missing required key.
  const json::Value* url = reply.find("PackageUrl");
  const json::Value* size = reply.find("PackageSize");
  const json::Value* digest = reply.find("PackageSha256");
  if ((url != nullptr && !textOf(url)) || (size != nullptr && !integerOf(size)) ||
      (digest != nullptr && !textOf(digest))) {
    return std::nullopt;
  }
  notice.version_ = *version;
  notice.build_ = *build;
  notice.upgradeBuild_ = *upgrade;
  notice.forceBuild_ = *force;
  notice.silenceDays_ = *silence;
  notice.packageUrl_ = url != nullptr ? *textOf(url) : QString();
  notice.packageSize_ = size != nullptr ? *integerOf(size) : 0;
  // Hex digests may arrive in capitals; lower case lets them be compared as text with a lower-case
  // digest.
  notice.packageSha256_ = digest != nullptr ? textOf(digest)->toLower() : QString();
  return notice;
}

// The order of the tests decides. With latest build 42, offered below 40 and forced below 30: 42
// gives none, 29 required, 40 none unless the check is manual, and 35 optional or silenced.
UpdateAction UpdateNotice::evaluate(std::int64_t runningBuild, std::optional<Dismissal> dismissal, bool manual,
                                    std::int64_t nowSeconds) const {
  if (runningBuild >= build_) {
    return UpdateAction::none;
  }
  // Comes before the dismissal is looked at, so a postponement cannot hide a forced update.
  if (runningBuild < forceBuild_) {
    return UpdateAction::required;
  }
  if (!manual && runningBuild >= upgradeBuild_) {
    return UpdateAction::none;
  }
  if (manual || !dismissal) {
    return UpdateAction::optional;
  }
  // A dismissal of another build, or one stamped later than the present clock, does not silence.
  // The test for a positive silence also keeps a negative count from turning huge in the unsigned
  // cast below.
  if (dismissal->build == build_ && nowSeconds >= dismissal->seconds && silenceDays_ > 0) {
    // Counted in whole days and without a sign: a silence of more seconds
    // than 64 bits hold, or a postponement stamped far back, cannot overflow.
    const auto elapsed = static_cast<std::uint64_t>(nowSeconds) - static_cast<std::uint64_t>(dismissal->seconds);
    // With three days of silence, 259'199 seconds make 2 whole days and stay silenced; 259'200
    // make 3 and the update is offered again.
    if (elapsed / 86'400 < static_cast<std::uint64_t>(silenceDays_)) return UpdateAction::silenced;
  }
  return UpdateAction::optional;
}

QString UpdateNotice::message(UpdateAction action, const QLocale& locale) const {
  if (action == UpdateAction::required) {
    return textOf(reply_.find("ForceUpgradeMessage")).value_or(QString());
  }
  const json::Value* messages = reply_.find("UpgradeMessages");
  if (messages != nullptr && messages->type == json::Value::Type::object) {
    // QLocale reads deprecated codes ("iw", "in") as their present ones.
    const QString language = QLocale::languageToCode(locale.language());
    std::vector<QString> keys;
    if (locale.script() != QLocale::AnyScript) {
      keys.push_back(language + u'-' + QLocale::scriptToCode(locale.script()));
    }
    keys.push_back(language);
    for (const QString& key : keys) {
      const auto text = textOf(messages->find(key.toStdString()));
      // An empty translation counts as missing, so the search goes on from "zh-Hant" to "zh" and
      // at last to UpgradeMessage.
      if (text && !text->isEmpty()) {
        return *text;
      }
    }
  }
  return textOf(reply_.find("UpgradeMessage")).value_or(QString());
}

QString utcOffsetLabel(int offsetSeconds) {
  // The sign is printed apart from the hours, since -1800 / 3600 is 0 and would lose it: -1800
  // gives "UTC-00:30".
  const int magnitude = std::abs(offsetSeconds);
  return QStringLiteral("UTC%1%2:%3")
      .arg(offsetSeconds < 0 ? QStringLiteral("-") : QStringLiteral("+"))
      .arg(magnitude / 3600, 2, 10, QLatin1Char('0'))
      .arg((magnitude % 3600) / 60, 2, 10, QLatin1Char('0'));
}

// Parts beyond the second are ignored. Two spaces in a row make an empty part, which decimal
// refuses.
std::optional<Dismissal> parseDismissal(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    parts.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) {
      break;
    }
    start = space + 1;
  }
  if (parts.size() < 2) {
    return std::nullopt;
  }
  const auto build = decimal(parts[0]);
  const auto seconds = decimal(parts[1]);
  if (!build || !seconds) {
    return std::nullopt;
  }
  return Dismissal{*build, *seconds};
}

}  // namespace tarnuvo::ui
