/*
 * Builds a two-word device name by reducing a locale name to one row of a constant word table and
 * drawing one adjective and one noun from it. generateDeviceName finds the row through
 * deviceNameWordsFor, draws an index for each word with drawIndex, and joins the words in the
 * order and with the separator the row gives. The table lives as long as the program, so rows and
 * words can be handed out as references and views.
 */
#include "tarnuvo/ui/core/device_name.hpp"

#include <algorithm>
#include <cctype>

#include "tarnuvo/common/random.hpp"
#include "tarnuvo/common/text.hpp"

namespace tarnuvo::ui {
namespace {

// Adjectives agree with the nouns: German in the strong masculine form with
// masculine nouns, Russian masculine, Japanese and Korean attributive,
// French, Spanish and Portuguese in forms shared by both genders, Arabic
// masculine with masculine nouns.
constexpr DeviceNameWords kLanguages[] = {
    {"en",
     {"Amber", "Bright", "Calm", "Clear", "Clever", "Cozy", "Gentle", "Golden", "Happy", "Kind", "Lively",
      "Lucky", "Mellow", "Misty", "Nimble", "Quiet", "Silver", "Soft", "Solar", "Starry", "Sunny", "Swift",
      "Velvet", "Warm", "Wild", "Wise", "Young", "Brave", "Fresh", "Vivid", "Serene", "Radiant"},
     {"Brook", "Cedar", "Cloud", "Comet", "Coral", "Cove", "Dune", "Fern", "Forest", "Garden", "Harbor",
      "Hearth", "Island", "Lake", "Maple", "Meadow", "Moon", "Ocean", "Pine", "River", "Sail", "Sky", "Stone",
      "Spruce", "Summit", "Terrace", "Vale", "Willow", "Wind", "Woodland", "Wren", "Zephyr"},
     " ",
     true},
    {"de",
     {"Sanfter", "Heller", "Klarer", "Stiller", "Warmer", "Milder", "Goldener", "Silberner", "Frischer",
      "Freier", "Froher", "Kühner", "Lichter", "Munterer", "Ruhiger", "Sonniger", "Weiser", "Wilder", "Zarter",
      "Schneller", "Leiser", "Treuer", "Edler", "Heiterer", "Glücklicher", "Lebhafter", "Blauer", "Grüner",
      "Stolzer", "Feiner", "Weiter", "Junger"},
     {"Bach", "Baum", "Berg", "Fluss", "Hain", "Himmel", "Mond", "Nebel", "Regen", "Schnee", "See", "Stern",
      "Strand", "Tau", "Wald", "Wind", "Fels", "Gipfel", "Hügel", "Ahorn", "Teich", "Komet", "Regenbogen",
      "Hafen", "Garten", "Sommer", "Frühling", "Ozean", "Kiesel", "Farn", "Brunnen", "Horizont"},
     " ",
     true},
    {"ru",
     {"Янтарный", "Бодрый", "Светлый", "Тихий", "Ясный", "Тёплый", "Мягкий", "Золотой", "Серебряный",
      "Звёздный", "Солнечный", "Лунный", "Быстрый", "Ласковый", "Весёлый", "Мудрый", "Смелый", "Свежий",
      "Добрый", "Нежный", "Лёгкий", "Чистый", "Спокойный", "Яркий", "Лесной", "Морской", "Горный", "Вольный",
      "Юный", "Дивный", "Радужный", "Лучистый"},
     {"Бор", "Ветер", "Вихрь", "Берег", "Бриз", "Водопад", "Восход", "Закат", "Залив", "Иней", "Кедр", "Клён",
      "Лес", "Луг", "Месяц", "Мыс", "Остров", "Перевал", "Пик", "Простор", "Ручей", "Рассвет", "Родник", "Сад",
      "Снег", "Туман", "Утёс", "Холм", "Дуб", "Небосвод", "Дождь", "Океан"},
     " ",
     true},
    {"ko",
     {"따스한", "밝은", "고요한", "맑은", "푸른", "포근한", "상냥한", "다정한", "싱그러운", "잔잔한", "빛나는",
      "은은한", "부드러운", "시원한", "너그러운", "씩씩한", "슬기로운", "행복한", "활기찬", "평온한", "아늑한",
      "환한", "새로운", "눈부신", "깨끗한", "자유로운", "용감한", "향기로운", "반짝이는", "정다운", "든든한",
      "날쌘"},
     {"시냇물", "자작나무", "북극성", "바다", "하늘", "구름", "바람", "호수", "숲", "언덕", "노을", "은하수",
      "소나무", "단풍", "들판", "별빛", "달빛", "햇살", "무지개", "이슬", "파도", "섬", "강", "산", "봉우리",
      "계곡", "초원", "샘물", "새벽", "눈꽃", "안개", "해변"},
     " ",
     true},
    {"ja",
     {"穏やかな", "明るい", "軽やかな", "静かな", "優しい", "暖かい", "爽やかな", "清らかな", "澄んだ", "輝く",
      "涼しい", "柔らかな", "賢い", "素早い", "眩しい", "麗しい", "健やかな", "朗らかな", "和やかな", "淡い",
      "青い", "白い", "若い", "新しい", "遥かな", "豊かな", "幸せな", "元気な", "素直な", "自由な", "煌めく",
      "凛とした"},
     {"小川", "白樺", "朝日", "青空", "雲", "風", "湖", "森", "丘", "夕焼け", "銀河", "松", "紅葉", "草原", "星",
      "月", "虹", "露", "波", "島", "海", "山", "峰", "谷", "泉", "朝霧", "雪", "浜辺", "木漏れ日", "春風",
      "若葉", "流れ星"},
     "",
     true},
    {"zh",
     {"安宁", "明亮", "温暖", "宁静", "清澈", "温柔", "灿烂", "轻盈", "晴朗", "清新", "闪耀", "悠然", "欢快",
      "聪慧", "敏捷", "和煦", "静谧", "皎洁", "蔚蓝", "金色", "银色", "自由", "勇敢", "幸运", "活泼", "从容",
      "淡雅", "辽阔", "美丽", "优雅", "芬芳", "璀璨"},
     {"白桦", "北斗", "晨星", "小溪", "森林", "湖泊", "云朵", "微风", "海洋", "山峰", "星河", "彩虹", "月光",
      "朝阳", "晚霞", "松林", "枫叶", "草原", "溪谷", "浪花", "海岛", "雪山", "清泉", "晨雾", "沙滩", "星空",
      "明月", "春风", "细雨", "竹林", "花园", "原野"},
     "",
     true},
    {"zh_hant",
     {"安寧", "明亮", "溫暖", "寧靜", "清澈", "溫柔", "燦爛", "輕盈", "晴朗", "清新", "閃耀", "悠然", "歡快",
      "聰慧", "敏捷", "和煦", "靜謐", "皎潔", "蔚藍", "金色", "銀色", "自由", "勇敢", "幸運", "活潑", "從容",
      "淡雅", "遼闊", "美麗", "優雅", "芬芳", "璀璨"},
     {"白樺", "北斗", "晨星", "小溪", "森林", "湖泊", "雲朵", "微風", "海洋", "山峰", "星河", "彩虹", "月光",
      "朝陽", "晚霞", "松林", "楓葉", "草原", "溪谷", "浪花", "海島", "雪山", "清泉", "晨霧", "沙灘", "星空",
      "明月", "春風", "細雨", "竹林", "花園", "原野"},
     "",
     true},
    {"fr",
     {"Agile", "Aimable", "Agréable", "Calme", "Paisible", "Tranquille", "Sage", "Limpide", "Splendide",
      "Superbe", "Magnifique", "Rapide", "Souple", "Libre", "Fidèle", "Brave", "Habile", "Tendre", "Noble",
      "Sensible", "Solide", "Magique", "Féerique", "Poétique", "Céleste", "Candide", "Lucide", "Placide",
      "Intrépide", "Unique", "Allègre", "Svelte"},
     {"Ruisseau", "Rivière", "Forêt", "Colline", "Montagne", "Vallée", "Prairie", "Lac", "Océan", "Nuage",
      "Étoile", "Lune", "Soleil", "Brise", "Aurore", "Horizon", "Cascade", "Falaise", "Dune", "Plage", "Île",
      "Source", "Érable", "Cèdre", "Saule", "Sapin", "Bosquet", "Comète", "Rosée", "Neige", "Zéphyr",
      "Clairière"},
     " ",
     false},
    {"es",
     {"Alegre", "Amable", "Ágil", "Brillante", "Valiente", "Libre", "Dulce", "Feliz", "Fuerte", "Gentil",
      "Noble", "Sutil", "Veloz", "Audaz", "Tenaz", "Cordial", "Radiante", "Elegante", "Constante", "Apacible",
      "Agradable", "Sensible", "Fiel", "Azul", "Verde", "Celeste", "Estelar", "Solar", "Lunar", "Jovial",
      "Afable", "Vital"},
     {"Arroyo", "Brisa", "Bosque", "Río", "Lago", "Mar", "Nube", "Cielo", "Estrella", "Luna", "Sol", "Montaña",
      "Valle", "Pradera", "Colina", "Playa", "Isla", "Cascada", "Aurora", "Horizonte", "Océano", "Roble", "Pino",
      "Cedro", "Sauce", "Arce", "Duna", "Cometa", "Rocío", "Nieve", "Manantial", "Jardín"},
     " ",
     false},
    {"pt",
     {"Alegre", "Amável", "Ágil", "Brilhante", "Valente", "Livre", "Doce", "Feliz", "Forte", "Gentil", "Nobre",
      "Sutil", "Veloz", "Audaz", "Tenaz", "Cordial", "Radiante", "Elegante", "Constante", "Suave", "Agradável",
      "Sensível", "Fiel", "Azul", "Verde", "Celeste", "Estelar", "Solar", "Lunar", "Jovial", "Afável",
      "Vibrante"},
     {"Arroio", "Aurora", "Baía", "Rio", "Lago", "Mar", "Nuvem", "Céu", "Estrela", "Lua", "Sol", "Montanha",
      "Vale", "Campina", "Colina", "Praia", "Ilha", "Cascata", "Brisa", "Horizonte", "Oceano", "Ipê", "Pinheiro",
      "Cedro", "Salgueiro", "Bosque", "Duna", "Cometa", "Orvalho", "Serra", "Nascente", "Jardim"},
     " ",
     false},
    {"id",
     {"Akrab", "Alami", "Asri", "Bahagia", "Bening", "Berani", "Bijak", "Cerah", "Ceria", "Damai", "Elok",
      "Gagah", "Gesit", "Hangat", "Indah", "Jernih", "Lembut", "Lincah", "Manis", "Megah", "Mulia", "Ramah",
      "Riang", "Sejuk", "Sentosa", "Setia", "Syahdu", "Tangguh", "Teduh", "Tenang", "Terang", "Tulus"},
     {"Arus", "Awan", "Bukit", "Bintang", "Bulan", "Danau", "Embun", "Fajar", "Gunung", "Hutan", "Kabut",
      "Lembah", "Langit", "Laut", "Mentari", "Muara", "Ombak", "Padang", "Pantai", "Pelangi", "Pulau", "Puncak",
      "Rimba", "Samudra", "Senja", "Sungai", "Taman", "Telaga", "Angin", "Cemara", "Gerimis", "Karang"},
     " ",
     false},
    {"ar",
     {"رقيق", "بهيج", "هادئ", "صاف", "لطيف", "دافئ", "مشرق", "ساطع", "لامع", "جميل", "نقي", "وديع", "حالم",
      "سعيد", "كريم", "حكيم", "شجاع", "سريع", "عذب", "بديع", "زاه", "ذهبي", "فضي", "منير", "رائع", "باسم",
      "ناعم", "أنيق", "حر", "نبيل", "وفي", "مضيء"},
     {"نهر", "جبل", "وادي", "بحر", "نجم", "قمر", "سحاب", "شاطئ", "ربيع", "فجر", "أفق", "نسيم", "مطر", "ثلج",
      "ضباب", "غدير", "نبع", "شلال", "سهل", "تل", "كوكب", "بستان", "حقل", "ندى", "شروق", "غروب", "بدر", "مرج",
      "خليج", "محيط", "غيث", "روض"},
     " ",
     false},
};

// Draws one byte and keeps its low five bits as an index from 0 to 31. Both word arrays hold 32
// entries, so the index cannot leave them. A row with fewer words would still compile, with empty
// strings filling the rest, and a draw could then give a name with a word missing; a new language
// needs all 32 of each.
std::uint8_t drawIndex(const RandomBytes& random) {
  // Starts at 0, so a `random` that leaves its argument untouched gives index 0 and not an
  // indeterminate value.
  std::uint8_t byte = 0;
  std::span<std::uint8_t> out(&byte, 1);
  // An empty std::function tests false; calling it would throw std::bad_function_call, so the
  // default argument has to take the other branch.
  if (random) {
    random(out);
  } else {
    secure_random(out);
  }
  // A byte of 200 is 6 * 32 + 8, so the mask gives 8. A list size that is not a power of two could
  // not use a mask.
  return byte & 31;  // 256 is a multiple of 32: every index equally likely
}

}  // namespace

// Views the static table without copying. The English row has to stay first, because
// deviceNameWordsFor falls back to index 0.
std::span<const DeviceNameWords> deviceNameLanguages() { return kLanguages; }

// "zh_TW" becomes "zh-tw", splits into "zh" and "tw", and takes the key "zh_hant". "pt_BR" splits
// into "pt" and "br" and takes "pt", the region playing no part. "nl" has no row and takes
// English.
const DeviceNameWords& deviceNameWordsFor(std::string_view localeName) {
  std::string name(localeName);
  std::replace(name.begin(), name.end(), '_', '-');
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto pieces = split(name, '-');
  // Looks at all the pieces, not just the second, so "zh-HK" and "zh-Hant-HK" both count. The
  // result is used only for zh, so a match in another language's name, such as "en-HK", changes
  // nothing.
  const bool traditional = std::any_of(pieces.begin(), pieces.end(), [](std::string_view p) {
    return p == "hant" || p == "tw" || p == "hk" || p == "mo";
  });
  // front() needs at least one piece, so this relies on split returning one even for an empty
  // name. The key only views text, so `name` and `pieces` must stay alive until the search below
  // is done.
  std::string_view key = pieces.front();
  // The underscore in "zh_hant" is the table's own spelling. A locale name cannot produce it
  // directly, because underscores were turned into "-" above.
  if (key == "zh" && traditional) key = "zh_hant";
  for (const auto& language : kLanguages) {
    if (language.key == key) return language;
  }
  return kLanguages[0];
}

std::string generateDeviceName(std::string_view localeName, const RandomBytes& random) {
  const DeviceNameWords& words = deviceNameWordsFor(localeName);
  // The adjective is drawn first in every language, also where the noun is written first. The two
  // draws stand in separate statements, which fixes their order; a caller that feeds known bytes
  // gets a different name if they are swapped.
  std::string_view adjective = words.adjectives[drawIndex(random)];
  std::string_view noun = words.nouns[drawIndex(random)];
  std::string out;
  // With bytes 200 and 33 the indexes are 8 and 1, and English gives "Happy Cedar". With bytes 3
  // and 0 French, whose row has adjectiveFirst false, gives "Ruisseau Calme".
  out += words.adjectiveFirst ? adjective : noun;
  out += words.separator;
  out += words.adjectiveFirst ? noun : adjective;
  return out;
}

}  // namespace tarnuvo::ui
