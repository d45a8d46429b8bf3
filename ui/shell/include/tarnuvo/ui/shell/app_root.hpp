#pragma once
// What the root applies around the shell: the catalogue of the language in
// force (the user's choice, else the system's), its font, its reading
// direction, and the window title sent to the main program once per change.
#include <QFont>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>

#include <unicode/locid.h>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/core/app_locale.hpp"
#include "tarnuvo/ui/gateways/desktop_integration.hpp"

namespace tarnuvo::ui {

// The family the language's text uses, and the fallbacks after it: the
// named families first, then the Noto families this system has in their
// place.
QString languageFontFamily(const icu::Locale& locale);
QStringList languageFontFamilies(const icu::Locale& locale);

// Whether the language reads from right to left.
bool isRightToLeft(const icu::Locale& locale);

class AppRoot : public QObject {
  Q_OBJECT
  Q_PROPERTY(QFont font READ font NOTIFY changed)
  Q_PROPERTY(QString fontFamily READ fontFamily NOTIFY changed)
  Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY changed)
  Q_PROPERTY(QString localeName READ localeName NOTIFY changed)

 public:
  // `systemLocale` gives the platform's preferred locale (default: Qt's).
  AppRoot(LocaleController& locales, l10n::LocalizationScope& scope, DesktopIntegration& desktop,
          std::function<icu::Locale()> systemLocale = {}, QObject* parent = nullptr);

  // Resolves the language in force, swaps the catalogue and sends the title
  // when it changed. Runs at construction and on every language change.
  void apply();

  QFont font() const { return font_; }
  QString fontFamily() const { return font_.family(); }
  bool rightToLeft() const { return rightToLeft_; }
  QString localeName() const { return localeName_; }
  const std::optional<std::string>& lastTitle() const { return lastTitle_; }

 signals:
  void changed();

 private:
  LocaleController* locales_;
  l10n::LocalizationScope* scope_;
  DesktopIntegration* desktop_;
  std::function<icu::Locale()> systemLocale_;
  QFont font_;
  bool rightToLeft_ = false;
  QString localeName_;
  std::optional<std::string> lastTitle_;
};

}  // namespace tarnuvo::ui
