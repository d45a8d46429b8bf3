#pragma once
// The main program's own string table: short texts of the tray, the window
// and the screenshot overlay, carried in twelve languages. The language is
// chosen once from a locale (the system's by default): the first of its UI
// languages that the table carries, else English (United States).
#include <QLocale>
#include <QString>

namespace tarnuvo::host {

enum class HostLanguage {
  ar_SA,
  zh_TW,
  de_DE,
  en_US,
  es_ES,
  fr_FR,
  ja_JP,
  ko_KR,
  pt_BR,
  ru_RU,
  id_ID,
  zh_CN,
};

inline constexpr int kHostLanguageCount = 12;

// String ids. The tray menu's entries and the program's name (window title,
// tray tip, notifications' name); 107 is carried but not shown. Then the
// overlay's texts: the hint, the buttons and the tool names.
enum HostStringId : int {
  kStringShow = 102,
  kStringOpenReceiveFolder = 103,
  kStringQuit = 104,
  kStringAppName = 105,
  kStringSendWith = 107,
  kStringTakeScreenshot = 108,
  kStringOverlayHint = 109,
  kStringDone = 110,
  kStringCancel = 111,
  kStringRectangle = 112,
  kStringEllipse = 113,
  kStringArrow = 114,
  kStringBrush = 115,
  kStringMosaic = 116,
  kStringText = 117,
  kStringUndo = 118,
  kStringSaveAs = 119,
  kStringSaveScreenshot = 120,  // the save dialog's title
};

// Entries are cut to this many UTF-16 code units.
inline constexpr int kHostStringMaxLength = 255;

// The table's language for a locale: Chinese by script (or, without one, by
// territory: Taiwan, Hong Kong and Macao read the traditional table),
// every other language by its language alone.
HostLanguage host_language_for(const QLocale& locale);

// The language the table shows for the system's locale.
HostLanguage system_host_language();

// BCP 47 tag of a table language ("ar-SA").
QString host_language_tag(HostLanguage language);

// One entry in one language; the empty text for an id the table lacks.
QString host_string(int id, HostLanguage language);

// The table in the language chosen when it was made.
class HostStrings {
 public:
  HostStrings() : language_(system_host_language()) {}
  explicit HostStrings(HostLanguage language) : language_(language) {}

  HostLanguage language() const { return language_; }
  QString text(int id) const { return host_string(id, language_); }

 private:
  HostLanguage language_;
};

}  // namespace tarnuvo::host
