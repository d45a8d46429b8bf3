/*
 * Applies the language in force to the whole program: the text catalogue, the application font,
 * the layout direction and the window title. The constructor runs `apply` once and again on each
 * locale change, and `changed` goes out last, when all of these agree. The font is a list of
 * families led by the one for the language, since Chinese, Japanese and Korean share code points
 * but expect different glyph shapes.
 */
#include "tarnuvo/ui/shell/app_root.hpp"

#include <QGuiApplication>
#include <QLocale>

#include <cstring>

namespace tarnuvo::ui {

namespace {

// The Noto family standing in for each named family on this system.
QString notoFor(const QString& family) {
  if (family == QLatin1String("Microsoft JhengHei UI")) return QStringLiteral("Noto Sans CJK TC");
  if (family == QLatin1String("Microsoft YaHei UI")) return QStringLiteral("Noto Sans CJK SC");
  if (family == QLatin1String("Yu Gothic UI")) return QStringLiteral("Noto Sans CJK JP");
  if (family == QLatin1String("Malgun Gothic")) return QStringLiteral("Noto Sans CJK KR");
  if (family == QLatin1String("Segoe UI Emoji")) return QStringLiteral("Noto Color Emoji");
  if (family == QLatin1String("Segoe UI Symbol")) return QStringLiteral("Noto Sans Symbols");
  // Also the answer for Segoe UI. A fallback added without its own branch lands here too, and
  // `languageFontFamilies` then drops it as a duplicate.
  return QStringLiteral("Noto Sans");
}

const QStringList& namedFallbacks() {
  static const QStringList list{QStringLiteral("Segoe UI"),       QStringLiteral("Microsoft YaHei UI"),
                                QStringLiteral("Microsoft JhengHei UI"), QStringLiteral("Yu Gothic UI"),
                                QStringLiteral("Malgun Gothic"),  QStringLiteral("Segoe UI Emoji"),
                                QStringLiteral("Segoe UI Symbol")};
  return list;
}

icu::Locale qtSystemLocale() {
  const QStringList languages = QLocale::system().uiLanguages();
  // The first entry is the user's most preferred language; the locale's own name serves only when
  // the list is empty.
  const QString name = languages.isEmpty() ? QLocale::system().name() : languages.front();
  return icu::Locale(name.toStdString().c_str());
}

}  // namespace

QString languageFontFamily(const icu::Locale& locale) {
  const char* language = locale.getLanguage();
  if (std::strcmp(language, "zh") == 0) {
    // Only the script is read, not the region: zh_Hant gets JhengHei, while zh_TW without a script
    // gets YaHei.
    return std::strcmp(locale.getScript(), "Hant") == 0 ? QStringLiteral("Microsoft JhengHei UI")
                                                       : QStringLiteral("Microsoft YaHei UI");
  }
  if (std::strcmp(language, "ja") == 0) return QStringLiteral("Yu Gothic UI");
  if (std::strcmp(language, "ko") == 0) return QStringLiteral("Malgun Gothic");
  return QStringLiteral("Segoe UI");
}

QStringList languageFontFamilies(const icu::Locale& locale) {
  const QString family = languageFontFamily(locale);
  QStringList families{family};
  families += namedFallbacks();
  // This system has none of the named families: the language's Noto family
  // first, then the Noto families in the order of the named ones.
  families.append(notoFor(family));
  if (std::strcmp(locale.getLanguage(), "ar") == 0) families.append(QStringLiteral("Noto Sans Arabic"));
  for (const QString& named : namedFallbacks()) families.append(notoFor(named));
  // Keeps the first occurrence, so the language's family stays in front. For ja, Yu Gothic UI
  // leads the named families and Noto Sans CJK JP leads the Noto ones, each listed once.
  families.removeDuplicates();
  return families;
}

bool isRightToLeft(const icu::Locale& locale) { return locale.isRightToLeft(); }

AppRoot::AppRoot(LocaleController& locales, l10n::LocalizationScope& scope, DesktopIntegration& desktop,
                 std::function<icu::Locale()> systemLocale, QObject* parent)
    : QObject(parent),
      locales_(&locales),
      scope_(&scope),
      desktop_(&desktop),
      systemLocale_(systemLocale ? std::move(systemLocale) : std::function<icu::Locale()>(qtSystemLocale)) {
  // Listens before the first `apply`, which fills the font, direction and name before the
  // constructor returns.
  connect(locales_, &LocaleController::localeChanged, this, &AppRoot::apply);
  apply();
}

void AppRoot::apply() {
  // No chosen locale means following the system, which is asked anew on each run rather than
  // remembered.
  const icu::Locale wanted = locales_->locale() ? *locales_->locale() : systemLocale_();
  const icu::Locale locale = resolveAppLocale(wanted);
  if (auto catalogue = l10n::lookupAppLocalizations(locale)) {
    scope_->setCatalogue(*catalogue);
  } else {
    scope_->setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
  }
  // Starts from the current application font so that its size and weight survive; only the
  // families are replaced.
  QFont font = QGuiApplication::font();
  font.setFamilies(languageFontFamilies(locale));
  font_ = font;
  // Text that is not a control takes the application's font.
  QGuiApplication::setFont(font_);
  rightToLeft_ = isRightToLeft(locale);
  localeName_ = QString::fromStdString(locale.getName());
  QGuiApplication::setLayoutDirection(rightToLeft_ ? Qt::RightToLeft : Qt::LeftToRight);

  const std::string title(scope_->catalogue().appName());
  if (lastTitle_ != title) {
    lastTitle_ = title;
    // A failure is the gateway's to absorb; the title is not sent again
    // until the text changes.
    desktop_->setWindowTitle(title, [](Result<void, ChannelError>) {});
  }
  emit changed();
}

}  // namespace tarnuvo::ui
