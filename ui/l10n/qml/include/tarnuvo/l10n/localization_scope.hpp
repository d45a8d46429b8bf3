#pragma once
// The catalogue on the QML side. `LocalizationScope` holds the catalogue of
// the app's current locale; QML reads texts through the `Texts` singleton
// (Tarnuvo.L10n 1.0), whose plain keys are properties and parameterised
// keys functions. A locale change swaps the scope's `current` object, and
// every binding that read a text is evaluated again in the same frame.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <map>
#include <memory>

#include "tarnuvo/l10n/app_localizations.hpp"

namespace tarnuvo::l10n {

// The texts of one catalogue locale, as QML calls them. Immutable.
class CatalogueTexts : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString localeName READ localeName CONSTANT)

 public:
  explicit CatalogueTexts(AppLocalizations texts, QObject* parent = nullptr);

  const AppLocalizations& texts() const { return texts_; }
  QString localeName() const;

  // The text of a plain key by name; empty for an unknown name.
  Q_INVOKABLE QString text(const QString& key) const;
  // The text of a parameterised key by name, with its arguments in order
  // (counts as numbers, texts as strings); empty for an unknown name.
  Q_INVOKABLE QString format(const QString& key, const QVariantList& arguments) const;

 private:
  AppLocalizations texts_;
};

class LocalizationScope : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* current READ current NOTIFY currentChanged)

 public:
  explicit LocalizationScope(AppLocalizations initial, QObject* parent = nullptr);

  // The catalogue every component reads (the current locale's).
  const AppLocalizations& catalogue() const { return current_->texts(); }
  QObject* current() const { return current_; }

  // Makes the catalogue current; a catalogue of the same locale changes
  // nothing (loaded catalogues are never reloaded by themselves).
  void setCatalogue(AppLocalizations texts);

 signals:
  void currentChanged();

 private:
  CatalogueTexts* textsFor(AppLocalizations texts);

  std::map<CatalogueLocale, CatalogueTexts*> loaded_;  // children of this
  CatalogueTexts* current_ = nullptr;
};

// Registers `Texts` in the module Tarnuvo.L10n 1.0 and this scope as
// `LocalizationScope` in Tarnuvo.L10n.Scope 1.0 (what Texts reads).
// Call once per process, before QML is loaded; the scope must
// outlive every engine that uses it.
void registerLocalizationModule(LocalizationScope* scope);

}  // namespace tarnuvo::l10n
