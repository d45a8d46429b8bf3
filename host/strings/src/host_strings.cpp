/*
 * Picks a table language for a locale and looks up texts in it, all from constant tables built
 * into the program. The numeric value of a HostLanguage is the index into both kTags and the texts
 * of each Entry, so the enum, the tags and the rows must keep one common order.
 * host_language_for() tries the locale's UI languages through carried_language() and settles on
 * English when none fits. host_string() then finds the row by id and decodes the UTF-8 text into a
 * QString.
 */
#include "tarnuvo/host/host_strings.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace tarnuvo::host {
namespace {

// The compiler rejects a thirteenth text, but a row with too few still builds and leaves the last
// languages with empty texts. Texts in the wrong order are not noticed either.
struct Entry {
  // Matched against the HostStringId values; numbers may be skipped, as 106 is.
  int id;
  // In the order of HostLanguage.
  std::array<std::string_view, kHostLanguageCount> texts;
};

// Rows are sorted by id. A new entry gets a row with all twelve texts.
constexpr Entry kEntries[] = {
    {102,
     {"إظهار Tarnuvo",
      "顯示 Tarnuvo",
      "Tarnuvo anzeigen",
      "Show Tarnuvo",
      "Mostrar Tarnuvo",
      "Afficher Tarnuvo",
      "Tarnuvo を表示",
      "Tarnuvo 표시",
      "Mostrar Tarnuvo",
      "Показать Tarnuvo",
      "Tampilkan Tarnuvo",
      "显示 Tarnuvo"}},
    {103,
     {"فتح مجلد الاستلام",
      "開啟接收資料夾",
      "Empfangsordner öffnen",
      "Open Receive Folder",
      "Abrir carpeta de recepción",
      "Ouvrir le dossier de réception",
      "受信フォルダを開く",
      "받은 파일 폴더 열기",
      "Abrir pasta de recebimento",
      "Открыть папку полученных файлов",
      "Buka folder penerimaan",
      "打开接收文件夹"}},
    {104,
     {"إنهاء Tarnuvo",
      "結束 Tarnuvo",
      "Tarnuvo beenden",
      "Quit Tarnuvo",
      "Salir de Tarnuvo",
      "Quitter Tarnuvo",
      "Tarnuvo を終了",
      "Tarnuvo 종료",
      "Sair do Tarnuvo",
      "Выйти из Tarnuvo",
      "Keluar dari Tarnuvo",
      "退出 Tarnuvo"}},
    {105,
     {"Tarnuvo",
      "Tarnuvo",
      "Tarnuvo",
      "Tarnuvo",
      "Tarnuvo",
      "Tarnuvo",
      "Tarnuvo",
      "Tarnuvo",
      "Tarnuvo",
      "Tarnuvo",
      "Tarnuvo",
      "Tarnuvo"}},
    {107,
     {"إرسال باستخدام Tarnuvo",
      "用Tarnuvo傳送",
      "Mit Tarnuvo senden",
      "Send with Tarnuvo",
      "Enviar con Tarnuvo",
      "Envoyer avec Tarnuvo",
      "Tarnuvo で送信",
      "Tarnuvo으로 보내기",
      "Enviar com o Tarnuvo",
      "Отправить через Tarnuvo",
      "Kirim dengan Tarnuvo",
      "用Tarnuvo发送"}},
    {108,
     {"لقطة شاشة",
      "截圖",
      "Bildschirmfoto",
      "Take Screenshot",
      "Captura de pantalla",
      "Capture d'écran",
      "スクリーンショット",
      "스크린샷",
      "Captura de tela",
      "Снимок экрана",
      "Tangkapan layar",
      "截图"}},
    {109,
     {"اسحب لتحديد منطقة · Esc أو النقر بزر الماوس الأيمن للإلغاء",
      "拖曳框選區域 · Esc 或右鍵取消",
      "Bereich durch Ziehen auswählen · Esc oder Rechtsklick zum Abbrechen",
      "Drag to select an area · Esc or right-click to cancel",
      "Arrastra para seleccionar un área · Esc o clic derecho para cancelar",
      "Faites glisser pour sélectionner une zone · Échap ou clic droit pour annuler",
      "ドラッグして範囲を選択 · Esc または右クリックでキャンセル",
      "드래그하여 영역 선택 · Esc 또는 오른쪽 클릭으로 취소",
      "Arraste para selecionar uma área · Esc ou clique direito para cancelar",
      "Перетащите для выбора области · Esc или ПКМ для отмены",
      "Seret untuk memilih area · Esc atau klik kanan untuk membatalkan",
      "拖拽框选区域 · Esc 或右键取消"}},
    {110,
     {"تم",
      "完成",
      "Fertig",
      "Done",
      "Listo",
      "Terminé",
      "完了",
      "완료",
      "Concluir",
      "Готово",
      "Selesai",
      "完成"}},
    {111,
     {"إلغاء",
      "取消",
      "Abbrechen",
      "Cancel",
      "Cancelar",
      "Annuler",
      "キャンセル",
      "취소",
      "Cancelar",
      "Отмена",
      "Batal",
      "取消"}},
    {112,
     {"مستطيل",
      "矩形",
      "Rechteck",
      "Rectangle",
      "Rectángulo",
      "Rectangle",
      "四角形",
      "사각형",
      "Retângulo",
      "Прямоугольник",
      "Persegi panjang",
      "矩形"}},
    {113,
     {"بيضاوي",
      "橢圓",
      "Ellipse",
      "Ellipse",
      "Elipse",
      "Ellipse",
      "楕円",
      "타원",
      "Elipse",
      "Эллипс",
      "Elips",
      "椭圆"}},
    {114,
     {"سهم",
      "箭頭",
      "Pfeil",
      "Arrow",
      "Flecha",
      "Flèche",
      "矢印",
      "화살표",
      "Seta",
      "Стрелка",
      "Panah",
      "箭头"}},
    {115,
     {"فرشاة",
      "畫筆",
      "Pinsel",
      "Brush",
      "Pincel",
      "Pinceau",
      "ブラシ",
      "브러시",
      "Pincel",
      "Кисть",
      "Kuas",
      "画笔"}},
    {116,
     {"فسيفساء",
      "馬賽克",
      "Mosaik",
      "Mosaic",
      "Mosaico",
      "Mosaïque",
      "モザイク",
      "모자이크",
      "Mosaico",
      "Мозаика",
      "Mosaik",
      "马赛克"}},
    {117,
     {"نص",
      "文字",
      "Text",
      "Text",
      "Texto",
      "Texte",
      "テキスト",
      "텍스트",
      "Texto",
      "Текст",
      "Teks",
      "文字"}},
    {118,
     {"تراجع (Ctrl+Z)",
      "復原 (Ctrl+Z)",
      "Rückgängig (Ctrl+Z)",
      "Undo (Ctrl+Z)",
      "Deshacer (Ctrl+Z)",
      "Annuler (Ctrl+Z)",
      "元に戻す (Ctrl+Z)",
      "실행 취소 (Ctrl+Z)",
      "Desfazer (Ctrl+Z)",
      "Отменить (Ctrl+Z)",
      "Urungkan (Ctrl+Z)",
      "撤销 (Ctrl+Z)"}},
    {119,
     {"حفظ باسم",
      "另存為",
      "Speichern unter",
      "Save As",
      "Guardar como",
      "Enregistrer sous",
      "別名で保存",
      "다른 이름으로 저장",
      "Salvar como",
      "Сохранить как",
      "Simpan sebagai",
      "另存为"}},
    {120,
     {"حفظ لقطة الشاشة",
      "儲存截圖",
      "Bildschirmfoto speichern",
      "Save Screenshot",
      "Guardar captura",
      "Enregistrer la capture",
      "スクリーンショットを保存",
      "스크린샷 저장",
      "Salvar captura",
      "Сохранить снимок",
      "Simpan Tangkapan Layar",
      "保存截图"}},
};

// In the order of HostLanguage as well: ar_SA is 0 and reads "ar-SA", zh_CN is 11 and reads
// "zh-CN". The array's size is also the limit host_string() checks a language against.
constexpr std::array<std::string_view, kHostLanguageCount> kTags = {
    "ar-SA", "zh-TW", "de-DE", "en-US", "es-ES", "fr-FR",
    "ja-JP", "ko-KR", "pt-BR", "ru-RU", "id-ID", "zh-CN"};

// Returns nothing for a language the table lacks, rather than English, so that the caller can go
// on to the user's next choice.
std::optional<HostLanguage> carried_language(const QLocale& locale) {
  // Outside Chinese the territory plays no part: de-AT reads the de_DE texts and pt-PT the pt_BR
  // ones.
  switch (locale.language()) {
    case QLocale::Arabic: return HostLanguage::ar_SA;
    case QLocale::German: return HostLanguage::de_DE;
    case QLocale::English: return HostLanguage::en_US;
    case QLocale::Spanish: return HostLanguage::es_ES;
    case QLocale::French: return HostLanguage::fr_FR;
    case QLocale::Japanese: return HostLanguage::ja_JP;
    case QLocale::Korean: return HostLanguage::ko_KR;
    case QLocale::Portuguese: return HostLanguage::pt_BR;
    case QLocale::Russian: return HostLanguage::ru_RU;
    case QLocale::Indonesian: return HostLanguage::id_ID;
    case QLocale::Chinese: {
      // The script is asked before the territory, so zh-Hans-HK gets the simplified table even
      // though Hong Kong alone would mean the traditional one.
      if (locale.script() == QLocale::TraditionalChineseScript) return HostLanguage::zh_TW;
      if (locale.script() == QLocale::SimplifiedChineseScript) return HostLanguage::zh_CN;
      auto territory = locale.territory();
      if (territory == QLocale::Taiwan || territory == QLocale::HongKong || territory == QLocale::Macao) {
        return HostLanguage::zh_TW;
      }
      // Chinese from any other territory, Singapore for example, reads the simplified table.
      return HostLanguage::zh_CN;
    }
    default: return std::nullopt;
  }
}

}  // namespace

HostLanguage host_language_for(const QLocale& locale) {
  // The UI languages carry the user's fallback list (LANGUAGE=fr:de) and
  // name the script where it matters ("zh-Hant-HK").
  const QStringList languages = locale.uiLanguages();
  // The list is in order of preference and the first hit wins: with nl-NL before fr-FR, Dutch is
  // not carried and the result is fr_FR.
  for (const QString& name : languages) {
    // A name Qt cannot interpret becomes the C locale, which carried_language() does not know, so
    // it is passed over like an uncarried language.
    if (auto language = carried_language(QLocale(name))) return *language;
  }
  // Reached when no UI language matched, or the list was empty; the locale's own language gets one
  // last try.
  if (auto language = carried_language(locale)) return *language;
  return HostLanguage::en_US;
}

// Asks for the system locale on every call. HostStrings calls it once in its default constructor
// and keeps the result, so an existing object stays in its language if the locale changes later.
HostLanguage system_host_language() { return host_language_for(QLocale::system()); }

// The value is used directly as an index, so the language has to be one of the HostLanguage
// enumerators.
QString host_language_tag(HostLanguage language) {
  std::string_view tag = kTags[static_cast<std::size_t>(language)];
  // The length is passed along because a string_view does not promise a closing NUL. The tags are
  // plain ASCII, so Latin-1 decoding is exact.
  return QString::fromLatin1(tag.data(), static_cast<qsizetype>(tag.size()));
}

QString host_string(int id, HostLanguage language) {
  auto index = static_cast<std::size_t>(language);
  // The conversion to an unsigned type turns a negative value into a huge one, so this single
  // comparison covers both ends of the range. The caller gets an empty text.
  if (index >= kTags.size()) return {};
  for (const Entry& entry : kEntries) {
    // A plain scan that does not rely on the rows being sorted. If an id appeared twice, the first
    // row would be used.
    if (entry.id != id) continue;
    std::string_view text = entry.texts[index];
    QString out = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // The cut comes after decoding because the limit counts UTF-16 units, not UTF-8 bytes: a
    // Cyrillic letter is two bytes in the table but one unit here.
    if (out.size() > kHostStringMaxLength) out.truncate(kHostStringMaxLength);
    return out;
  }
  // An id without a row, such as 106, ends here with an empty text instead of an error.
  return {};
}

}  // namespace tarnuvo::host
