// libFuzzer target over the update service's notice: the JSON reply's
// parse, the decision for the running build and the message it shows; the
// same bytes also go through the reader of the stored postponement.
//
// Input layout: the whole input is the reply body.
// Properties (a failure aborts): parsing is repeatable; a running build at or
// past the notice's build is never asked to update; one below the forced
// build always is; a manual check below the notice's build is never
// silenced; the required action shows the forced message.
#include <QByteArray>
#include <QLocale>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "tarnuvo/ui/update_controller/update_notice.hpp"

namespace {

using namespace tarnuvo::ui;

void require(bool property) {
  if (!property) std::abort();
}

constexpr std::int64_t kNow = 1'800'000'000;

std::int64_t one_below(std::int64_t value) {
  return value == std::numeric_limits<std::int64_t>::min() ? value : value - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  (void)parseDismissal(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  const auto notice = UpdateNotice::parse(bytes);
  const auto again = UpdateNotice::parse(bytes);
  require(notice.has_value() == again.has_value());
  if (!notice) return 0;
  require(notice->build() == again->build() && notice->version() == again->version() &&
          notice->packageUrl() == again->packageUrl() && notice->packageSha256() == again->packageSha256());
  require(notice->packageSha256() == notice->packageSha256().toLower());

  const std::int64_t build = notice->build();
  const std::optional<Dismissal> recent = Dismissal{build, kNow - 60};
  const std::optional<Dismissal> oldest = Dismissal{build, std::numeric_limits<std::int64_t>::min()};
  for (const std::int64_t running : {std::numeric_limits<std::int64_t>::min(), std::int64_t{0}, one_below(build), build,
                                     one_below(notice->forceBuild()), notice->upgradeBuild(),
                                     std::numeric_limits<std::int64_t>::max()}) {
    for (const bool manual : {false, true}) {
      for (const auto& dismissal : {std::optional<Dismissal>{}, recent, oldest}) {
        const UpdateAction action = notice->evaluate(running, dismissal, manual, kNow);
        if (running >= build) require(action == UpdateAction::none);
        if (running < build && running < notice->forceBuild()) require(action == UpdateAction::required);
        if (manual && running < build) require(action != UpdateAction::silenced && action != UpdateAction::none);
        static const QLocale locales[] = {QLocale(QLocale::English),
                                          QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan)};
        for (const QLocale& locale : locales) {
          const QString message = notice->message(action, locale);
          if (action == UpdateAction::required) require(message == notice->message(action, QLocale::c()));
        }
      }
    }
  }
  return 0;
}
