// The English master texts: byte-exact samples, build settings, and every
// parameterised key with marker arguments through its typed function.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/l10n_gen/json.hpp"

namespace tarnuvo::l10n {
namespace {

// Marker arguments: texts that occur nowhere in a catalogue text, counts
// that take the other form.
constexpr std::string_view kA = "<<A>>";
// Distinct markers make two swapped text arguments visible, since saved and total, for example,
// would otherwise look alike.
constexpr std::string_view kB = "<<B>>";
constexpr std::string_view kC = "<<C>>";
// The three counts share no digits, so a search for one cannot match inside another, and swapped
// counts change the text.
constexpr std::int64_t kN1 = 71;
constexpr std::int64_t kN2 = 82;
constexpr std::int64_t kN3 = 93;

// Binary mode keeps the bytes as stored, which the exact comparisons rely on. A file that cannot
// be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The master text of a key from catalogue/en.json.
const gen::JsonValue& masterMessages() {
  // The file is parsed once, on the first call. The static root also keeps the returned reference,
  // and pointers found through it, valid for the rest of the run.
  static const gen::JsonValue root =
      *gen::parse_json(readFile(std::string(TARNUVO_SOURCE_DIR) + "/ui/l10n/catalogue/en.json"));
  return *root.find("messages");
}

// The master text with each plural block reduced to its other form and
// each placeholder replaced by its marker: what the call must give.
std::string expectedText(std::string_view text, const std::vector<std::pair<std::string, std::string>>& markers) {
  // This is a small second implementation of the text format, independent of the catalogue's own
  // formatter, so the two can be checked against each other. With count set to 71, "{count,
  // plural, one{1 file} other{{count} files}}" gives "71 files": the comma marks a block, the
  // other form "{count} files" is cut out, and the recursive call fills in its placeholder.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '{') {
      out += text[i++];
      continue;
    }
    // Whichever comes first decides the case: a closing brace means a plain placeholder such as
    // {peer}, a comma means a plural block. The name is what lies between the opening brace and
    // that character.
    std::size_t close = text.find_first_of(",}", i);
    std::string name(text.substr(i + 1, close - i - 1));
    if (text[close] == '}') {
      // A name without a marker adds nothing to the output, so the expected text then simply lacks
      // that part.
      for (const auto& [param, marker] : markers) {
        if (param == name) out += marker;
      }
      i = close + 1;
      continue;
    }
    // A plural block: find its other form and the block's end.
    std::size_t other = text.find("other{", close);
    // The depth starts at 1 because the brace at the end of "other{" is already counted as open.
    std::size_t depth = 1;
    // Six is the length of "other{", so j starts on the first character of the form itself.
    std::size_t j = other + 6;
    std::size_t form_start = j;
    // Nested placeholders raise and lower the depth, so only the brace that closes the form brings
    // it to 0. Adding -1 to the unsigned depth wraps round and so subtracts one. The loop still
    // advances j after that brace, leaving it one past the form's end.
    for (; depth > 0; ++j) depth += text[j] == '{' ? 1 : text[j] == '}' ? -1 : 0;
    // Since j is already past the form's closing brace, the length leaves that brace out. The next
    // step over a single character expects the block to end right there, so the other form has to
    // come last, with no space before the block's own closing brace.
    out += expectedText(text.substr(form_start, j - 1 - form_start), markers);
    i = j + 1;  // past the block's closing brace
  }
  return out;
}

// One row of the table: the catalogue name of a key, its parameter names with the text each
// argument should leave behind, and a call through the typed function. The markers must stand in
// the function's parameter order, because the test compares them with the catalogue by index.
struct Call {
  const char* key;
  std::vector<std::pair<std::string, std::string>> markers;
  std::function<std::string(const AppLocalizations&)> call;
};

// Counts are expected as plain digits, so 71 must appear as "71" in the finished text.
std::string n(std::int64_t value) { return std::to_string(value); }
std::string s(std::string_view value) { return std::string(value); }

// Holds one row for each key that takes arguments, 52 in all. A new parameterised key needs a row
// here, or the size check in the test below fails. The order of the arguments differs between
// keys: transferFilesWithName takes the name before the count, while transferCompletedSentSubtitle
// takes the count before the peer.
const std::vector<Call>& parameterisedCalls() {
  using T = const AppLocalizations&;
  // The lambdas capture nothing; they can name the markers directly because those are constants at
  // namespace scope.
  static const std::vector<Call> calls = {
      {"nearbyDeviceCount", {{"count", n(kN1)}}, [](T t) { return t.nearbyDeviceCount(kN1); }},
      {"filesSelected", {{"count", n(kN1)}}, [](T t) { return t.filesSelected(kN1); }},
      {"itemsSelected", {{"count", n(kN1)}}, [](T t) { return t.itemsSelected(kN1); }},
      {"duplicateSelectionSkipped", {{"count", n(kN1)}}, [](T t) { return t.duplicateSelectionSkipped(kN1); }},
      {"offerFrom", {{"peer", s(kA)}}, [](T t) { return t.offerFrom(kA); }},
      {"blockDeviceMessage", {{"device", s(kA)}}, [](T t) { return t.blockDeviceMessage(kA); }},
      {"incomingNotificationTextBody", {{"sender", s(kA)}}, [](T t) { return t.incomingNotificationTextBody(kA); }},
      {"incomingNotificationFilesBody", {{"sender", s(kA)}, {"count", n(kN1)}},
       [](T t) { return t.incomingNotificationFilesBody(kA, kN1); }},
      {"incomingAutoReceiveNotificationFilesBody", {{"sender", s(kA)}, {"count", n(kN1)}},
       [](T t) { return t.incomingAutoReceiveNotificationFilesBody(kA, kN1); }},
      {"sendToDevice", {{"device", s(kA)}}, [](T t) { return t.sendToDevice(kA); }},
      {"deviceShortCode", {{"code", s(kA)}}, [](T t) { return t.deviceShortCode(kA); }},
      {"manualDeviceName", {{"address", s(kA)}}, [](T t) { return t.manualDeviceName(kA); }},
      {"clearCacheCompleted", {{"size", s(kA)}}, [](T t) { return t.clearCacheCompleted(kA); }},
      {"diagnosticEventCount", {{"count", n(kN1)}}, [](T t) { return t.diagnosticEventCount(kN1); }},
      {"engineVersion", {{"version", s(kA)}}, [](T t) { return t.engineVersion(kA); }},
      {"updateAvailable", {{"version", s(kA)}}, [](T t) { return t.updateAvailable(kA); }},
      {"updateReadyTitle", {{"version", s(kA)}}, [](T t) { return t.updateReadyTitle(kA); }},
      {"transferFiles", {{"count", n(kN1)}}, [](T t) { return t.transferFiles(kN1); }},
      {"transferFilesWithName", {{"name", s(kA)}, {"count", n(kN1)}},
       [](T t) { return t.transferFilesWithName(kA, kN1); }},
      {"skippedSentCount", {{"count", n(kN1)}}, [](T t) { return t.skippedSentCount(kN1); }},
      {"skippedReceivedCount", {{"count", n(kN1)}}, [](T t) { return t.skippedReceivedCount(kN1); }},
      {"symlinkOmittedCount", {{"count", n(kN1)}}, [](T t) { return t.symlinkOmittedCount(kN1); }},
      {"transferDetailsItemProgress", {{"done", n(kN1)}, {"total", n(kN2)}},
       [](T t) { return t.transferDetailsItemProgress(kN1, kN2); }},
      {"transferDetailsItemProgressCompleted", {{"done", n(kN1)}, {"total", n(kN2)}},
       [](T t) { return t.transferDetailsItemProgressCompleted(kN1, kN2); }},
      {"transferDetailsPeakRate", {{"rate", s(kA)}}, [](T t) { return t.transferDetailsPeakRate(kA); }},
      {"transferDetailsEtaApprox", {{"duration", s(kA)}}, [](T t) { return t.transferDetailsEtaApprox(kA); }},
      {"transferDetailsItemCount", {{"count", n(kN1)}}, [](T t) { return t.transferDetailsItemCount(kN1); }},
      {"transferDetailsQueueSummary", {{"done", n(kN1)}, {"active", n(kN2)}, {"waiting", n(kN3)}},
       [](T t) { return t.transferDetailsQueueSummary(kN1, kN2, kN3); }},
      {"transferDetailsQueueFailedSummary", {{"done", n(kN1)}, {"incomplete", n(kN2)}},
       [](T t) { return t.transferDetailsQueueFailedSummary(kN1, kN2); }},
      {"transferDetailsOmittedItems", {{"count", n(kN1)}}, [](T t) { return t.transferDetailsOmittedItems(kN1); }},
      {"transferDetailsItemAvgRate", {{"rate", s(kA)}}, [](T t) { return t.transferDetailsItemAvgRate(kA); }},
      {"transferDetailsDirFileCount", {{"count", n(kN1)}}, [](T t) { return t.transferDetailsDirFileCount(kN1); }},
      {"transferDetailsSendingChild", {{"name", s(kA)}}, [](T t) { return t.transferDetailsSendingChild(kA); }},
      {"transferDetailsWritingChild", {{"name", s(kA)}}, [](T t) { return t.transferDetailsWritingChild(kA); }},
      {"transferDetailsVerifiedSaved", {{"saved", s(kA)}, {"total", s(kB)}},
       [](T t) { return t.transferDetailsVerifiedSaved(kA, kB); }},
      {"transferDetailsVerifiedSavedWithItems", {{"saved", s(kA)}, {"total", s(kB)}, {"items", n(kN1)}},
       [](T t) { return t.transferDetailsVerifiedSavedWithItems(kA, kB, kN1); }},
      {"transferCompletedSentSubtitle", {{"count", n(kN1)}, {"peer", s(kA)}},
       [](T t) { return t.transferCompletedSentSubtitle(kN1, kA); }},
      {"transferCompletedReceivedSubtitle", {{"count", n(kN1)}, {"peer", s(kA)}},
       [](T t) { return t.transferCompletedReceivedSubtitle(kN1, kA); }},
      {"transferCompletedItemsWithFiles", {{"items", n(kN1)}, {"files", n(kN2)}},
       [](T t) { return t.transferCompletedItemsWithFiles(kN1, kN2); }},
      {"transferCompletedRateWithPeak", {{"average", s(kA)}, {"peak", s(kB)}},
       [](T t) { return t.transferCompletedRateWithPeak(kA, kB); }},
      {"durationSeconds", {{"seconds", n(kN1)}}, [](T t) { return t.durationSeconds(kN1); }},
      {"durationMinutesSeconds", {{"minutes", n(kN1)}, {"seconds", n(kN2)}},
       [](T t) { return t.durationMinutesSeconds(kN1, kN2); }},
      {"durationHoursMinutes", {{"hours", n(kN1)}, {"minutes", n(kN2)}},
       [](T t) { return t.durationHoursMinutes(kN1, kN2); }},
      {"transferCompletedViewAll", {{"count", n(kN1)}}, [](T t) { return t.transferCompletedViewAll(kN1); }},
      {"diagnosticTransferId", {{"id", s(kA)}}, [](T t) { return t.diagnosticTransferId(kA); }},
      {"diagnosticDirection", {{"direction", s(kA)}}, [](T t) { return t.diagnosticDirection(kA); }},
      {"diagnosticPeer", {{"peer", s(kA)}}, [](T t) { return t.diagnosticPeer(kA); }},
      {"diagnosticStatus", {{"status", s(kA)}}, [](T t) { return t.diagnosticStatus(kA); }},
      {"diagnosticProgress", {{"transferred", n(kN1)}, {"total", n(kN2)}},
       [](T t) { return t.diagnosticProgress(kN1, kN2); }},
      {"diagnosticErrorCode", {{"code", s(kA)}}, [](T t) { return t.diagnosticErrorCode(kA); }},
      {"diagnosticFailureStage", {{"stage", s(kA)}}, [](T t) { return t.diagnosticFailureStage(kA); }},
      {"messageEngineStartup", {{"detail", s(kA)}}, [](T t) { return t.messageEngineStartup(kA); }},
  };
  return calls;
}

// Three checks build on each other for each row: the parameter names agree with the catalogue,
// each marker occurs exactly once in the result, and the whole text equals the master text with
// the markers filled in.
TEST(TextsTest, EveryParameterisedKeyPlacesEachArgumentOnce) {
  auto en = catalogueFor(CatalogueLocale::en);
  std::vector<std::string_view> parameterised;
  // Walks the whole key range and keeps the keys that take arguments, so the number to match comes
  // from the generated catalogue and not from the table.
  for (std::size_t k = 0; k < kMessageKeyCount; ++k) {
    auto key = static_cast<MessageKey>(k);
    if (!messageParameters(key).empty()) parameterised.push_back(messageKeyName(key));
  }
  // A mismatch ends the test at once, since going through an incomplete table would prove little.
  ASSERT_EQ(parameterised.size(), parameterisedCalls().size());
  for (const auto& call : parameterisedCalls()) {
    auto key = messageKeyFromName(call.key);
    ASSERT_TRUE(key.has_value()) << call.key;
    // The parameters in the order the typed function takes them.
    auto parameters = messageParameters(*key);
    ASSERT_EQ(parameters.size(), call.markers.size()) << call.key;
    // The size assertion just above makes it safe to index both lists with p. Comparing names by
    // position catches parameters that were reordered in the catalogue.
    for (std::size_t p = 0; p < parameters.size(); ++p) EXPECT_EQ(parameters[p].name, call.markers[p].first);

    // This goes through the typed function and not the generic format call, so it also covers how
    // that function hands its arguments on.
    std::string text = call.call(en);
    for (const auto& [param, marker] : call.markers) {
      // The second search starts one character after the first hit, so it finds any further copy
      // of the marker. For a count, a digit pair that is part of the wording would be found as
      // well, which is why the chosen numbers must not occur in the texts.
      auto first = text.find(marker);
      ASSERT_NE(first, std::string::npos) << call.key << ": " << param << " missing in " << text;
      EXPECT_EQ(text.find(marker, first + 1), std::string::npos) << call.key << ": " << param << " twice";
    }
    // The lookup gives a pointer, which is checked before its string is read.
    const gen::JsonValue* master = masterMessages().find(call.key);
    ASSERT_NE(master, nullptr);
    // The marker searches alone would miss changed wording or swapped arguments; comparing the
    // full text catches both.
    EXPECT_EQ(text, expectedText(master->string, call.markers)) << call.key;
  }
}

// The samples are literals, so a changed character in the master fails here even if the meaning is
// the same. Typographic signs matter: the ellipsis is one character, and fallbackConnectionHelp
// has a curly apostrophe where installOtherDeviceMissing has a straight one. An intended change of
// wording has to be made in both places.
TEST(TextsTest, EnglishTextsByteForByte) {
  auto en = catalogueFor(CatalogueLocale::en);
  EXPECT_EQ(en.appName(), "Tarnuvo");
  EXPECT_EQ(en.loading(), "Loading…");
  EXPECT_EQ(en.onlineReadyToReceive(), "Online · Ready to receive");
  EXPECT_EQ(en.screenshotHotkeyHint(), "Press a key combination (for example ⌘⇧A)");
  EXPECT_EQ(en.screenshotHotkeyInvalid(), "Include ⌘, Ctrl, or Option with a letter/number, or use F1–F12.");
  EXPECT_EQ(en.rateAppDescription(), "No ads, completely free — your 5-star review means the world to us");
  EXPECT_EQ(en.fallbackConnectionHelp(), "Enter the other device’s numeric address or paste its signed QR payload.");
  EXPECT_EQ(en.blockDeviceMessage("Desk"),
            "This request will be rejected, and future requests from “Desk” will be rejected automatically. "
            "You can unblock it in Settings.");
  // The limits in this and the next three texts are fixed words of the catalogue, commas included,
  // and not formatted from arguments. Changing such a limit elsewhere does not change the text.
  EXPECT_EQ(en.messageSelectionLimit(), "Select at most 1,000 files, or choose a folder instead.");
  EXPECT_EQ(en.textTooLarge(), "Text must be 262,144 characters or fewer.");
  EXPECT_EQ(en.messageRelayInvalidPort(), "Use a port between 1024 and 65535, or leave empty for automatic.");
  EXPECT_EQ(en.messageRelayLimitReached(), "You can save at most 4 relay servers.");
  EXPECT_EQ(en.installOtherDeviceMissing(), "Other device doesn't have Tarnuvo?");
  EXPECT_EQ(en.engineVersion("1.4.0"), "C++ 1.4.0");
  // The argument is inserted as given, with its own space and parentheses.
  EXPECT_EQ(en.updateAvailable("1.4.0 (57)"), "New version 1.4.0 (57) available");
  EXPECT_EQ(en.clearCacheCompleted("12.5 MB"), "Cache cleared. Freed 12.5 MB.");
  // The same function is called with 1 and 3 to reach both English plural forms, "1 file" and "3
  // files".
  EXPECT_EQ(en.incomingNotificationFilesBody("Desk", 1), "Desk wants to send 1 file. Open to respond.");
  EXPECT_EQ(en.incomingNotificationFilesBody("Desk", 3), "Desk wants to send 3 files. Open to respond.");
  // An empty argument is accepted, and the space before it stays; the result is not trimmed.
  EXPECT_EQ(en.offerFrom(""), "From ");
  // Three different numbers show that done, active and waiting each land in their own place.
  EXPECT_EQ(en.transferDetailsQueueSummary(3, 1, 5), "3 done · 1 active · 5 waiting");
  // The minutes are not padded, so 5 gives "5m" and not "05m".
  EXPECT_EQ(en.durationHoursMinutes(1, 5), "1h 5m");
  EXPECT_EQ(en.durationSeconds(7), "7s");
  EXPECT_EQ(en.transferFilesWithName("report.pdf", 3), "report.pdf (3 files)");
  // The parentheses belong to the catalogue text in both forms, so a caller should not add its
  // own.
  EXPECT_EQ(en.transferDetailsDirFileCount(1), "(1 file)");
  EXPECT_EQ(en.transferDetailsDirFileCount(4), "(4 files)");
  EXPECT_EQ(en.messageEngineStartup("startup.unexpected"),
            "The transfer engine could not start (diagnostic: startup.unexpected). Try again.");
  // The toolkit-label keys.
  EXPECT_EQ(en.close(), "Close");
  EXPECT_EQ(en.copy(), "Copy");
  // The function name ends in an underscore because delete is a reserved word in C++; the
  // catalogue key is plain "delete".
  EXPECT_EQ(en.delete_(), "Delete");
  // Two separate keys are tied together here: they must share the same English text, whatever its
  // wording is.
  EXPECT_EQ(en.preparing(), en.taskPreparing());
}

// The host in these texts is fixed when the program is built, which is why neither function takes
// an argument for it.
TEST(TextsTest, SiteHostComesFromTheBuildSetting) {
  auto en = catalogueFor(CatalogueLocale::en);
  // The expected host comes from a compile definition, so it has to be the same value the
  // catalogue was built with.
  const std::string host = TARNUVO_TEST_SITE_HOST;
  EXPECT_EQ(en.privacyPolicyOpenFailed(),
            "Could not open the policy. Try again or visit https://" + host + "/privacy/ in your browser.");
  EXPECT_EQ(en.updateStoreOpenFailed(), "Couldn't open the update page. Open the app store, or visit " + host +
                                            "/getapp/ in a browser, and update Tarnuvo.");
}

// The product name must be identical in each supported locale. The engine label may differ in one
// way: right-to-left languages wrap the version in U+2068 and U+2069, the Unicode isolate marks,
// so that "2.0" keeps its own direction inside the surrounding text.
TEST(TextsTest, CommonTextsReadTheSameInEveryLocale) {
  auto en = catalogueFor(CatalogueLocale::en);
  for (auto locale : supportedLocales()) {
    auto texts = catalogueFor(locale);
    EXPECT_EQ(texts.appName(), "Tarnuvo") << texts.localeName();
    // Skipping here leaves out the language names below as well, so for en_XA only the product
    // name is checked.
    if (locale == CatalogueLocale::en_XA) continue;  // pseudo-localises the engine label
    // (A right-to-left language sets the version apart.)
    EXPECT_EQ(texts.engineVersion("2.0"), texts.rightToLeft() ? "C++ \u20682.0\u2069" : "C++ 2.0") << texts.localeName();
    // These are the entries of a language list, which must look the same whichever language is
    // active. A locale that translates one of them fails against the English catalogue's text.
    for (auto key : {MessageKey::english, MessageKey::simplifiedChinese, MessageKey::traditionalChinese,
                     MessageKey::japanese, MessageKey::korean, MessageKey::spanish, MessageKey::french,
                     MessageKey::german, MessageKey::russian, MessageKey::brazilianPortuguese,
                     MessageKey::indonesian, MessageKey::arabic}) {
      EXPECT_EQ(texts.text(key), en.text(key)) << texts.localeName() << " " << messageKeyName(key);
    }
  }
}

// The enum values and the catalogue names must map onto each other in both directions, because
// callers such as QML look keys up by name.
TEST(TextsTest, KeyNamesRoundTrip) {
  // Both totals are pinned, so adding or removing a key means updating them; the second one equals
  // the number of rows in the call table above.
  EXPECT_EQ(kMessageKeyCount, 423u);
  EXPECT_EQ(kParameterisedKeyCount, 52u);
  for (std::size_t k = 0; k < kMessageKeyCount; ++k) {
    auto key = static_cast<MessageKey>(k);
    // The lookup returns an optional, so a name that is not found compares unequal to the key and
    // fails, and so does a name that leads to a different key.
    EXPECT_EQ(messageKeyFromName(messageKeyName(key)), key);
  }
  // The name used for lookup has no trailing underscore, unlike the enumerator.
  EXPECT_EQ(messageKeyFromName("delete"), MessageKey::delete_);
  // Lookup is by exact key name: the English display text "Send" is not a key, and neither is the
  // empty string. Both give an empty optional and not some default key.
  EXPECT_FALSE(messageKeyFromName("Send").has_value());
  EXPECT_FALSE(messageKeyFromName("").has_value());
  // A parameterised key has no plain text.
  EXPECT_EQ(catalogueFor(CatalogueLocale::en).text(MessageKey::offerFrom), "");
}

}  // namespace
}  // namespace tarnuvo::l10n
