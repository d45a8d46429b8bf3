/*
 * Checks the decisions made from an update notice, without network or files: whether a reply is
 * usable, which action it leads to, which message is shown, and how offsets and stored dismissals
 * are written and read. Most tests are tables whose rows differ in one respect, with the row's
 * name printed on failure. The current time is passed to evaluate as an argument, so the silence
 * rules can be tested to the second and at the ends of the 64-bit range.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tarnuvo/ui/update_controller/update_notice.hpp"

namespace tarnuvo::ui {
namespace {

// The smallest usable reply, with all five required keys. Extra text goes in just before the
// closing brace, so it has to begin with a comma.
QByteArray reply(const char* extra = "") {
  return QByteArray(R"({"LatestVer":"3.2.0","LatestVerCode":42,"UpgradeVerCode":40,"ForceUpgradeCode":30,)"
                    R"("UpgradeSilenceDay":3)") + extra + "}";
}

TEST(UpdateNoticeParse, RequiredKeysAndTypesDecideUsability) {
  struct Case {
    const char* name;
    QByteArray bytes;
    bool usable;
  };
  // A required key that is missing or has the wrong type makes the whole reply unusable. An
  // optional key may be left out, but "size as text" shows that one with the wrong type spoils the
  // reply as well.
  const Case cases[] = {
      {"complete", reply(), true},
      {"build as text", R"({"LatestVer":"3","LatestVerCode":"42","UpgradeVerCode":1,"ForceUpgradeCode":1,"UpgradeSilenceDay":1})", false},
      {"no silence days", R"({"LatestVer":"3","LatestVerCode":42,"UpgradeVerCode":1,"ForceUpgradeCode":1})", false},
      {"fraction", R"({"LatestVer":"3","LatestVerCode":42.5,"UpgradeVerCode":1,"ForceUpgradeCode":1,"UpgradeSilenceDay":1})", false},
      {"version as number", R"({"LatestVer":3,"LatestVerCode":42,"UpgradeVerCode":1,"ForceUpgradeCode":1,"UpgradeSilenceDay":1})", false},
      {"size as text", reply(R"(,"PackageSize":"9")"), false},
      {"array", "[1]", false},
      {"malformed UTF-8", "{\"LatestVer\":\"\xff\"}", false},
      {"not JSON", "<html>", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpdateNotice::parse(c.bytes).has_value(), c.usable) << c.name;
  }
  const auto notice = UpdateNotice::parse(reply(R"(,"PackageUrl":"https://h/p","PackageSize":9,"PackageSha256":"ABcd")"));
  ASSERT_TRUE(notice);
  // The digest comes back in lower case whatever the reply used, which is the form verifyPackage
  // accepts.
  EXPECT_EQ(notice->packageSha256(), QStringLiteral("abcd"));
  EXPECT_EQ(notice->packageSize(), 9);
  // Without package keys the notice is still usable; the size is then 0 and the address empty, and
  // a caller has to expect that.
  const auto bare = UpdateNotice::parse(reply());
  EXPECT_EQ(bare->packageSize(), 0);
  EXPECT_TRUE(bare->packageUrl().isEmpty());
}

TEST(UpdateNoticeEvaluate, FirstMatchingRuleWins) {
  // Latest 42, offered below 40, forced below 30, silent for 3 days.
  const auto notice = *UpdateNotice::parse(reply());
  const std::int64_t now = 1'000'000;
  const std::int64_t day = 86'400;
  struct Case {
    const char* name;
    std::int64_t running;
    std::optional<Dismissal> dismissal;
    bool manual;
    UpdateAction expected;
  };
  // The rules apply in this order. A build at or above the latest needs nothing, even on a manual
  // check. Below the force code the update is required, even if just dismissed. Build 40 is not
  // below 40, so only a manual check offers it. Then a dismissal of the same build silences an
  // automatic check for 3 days, or 259,200 seconds: at exactly that age the silence is over, at
  // 259,199 it still holds. A stamp in the future does not silence.
  const Case cases[] = {
      {"up to date", 42, std::nullopt, true, UpdateAction::none},
      {"newer than latest", 50, std::nullopt, false, UpdateAction::none},
      {"forced", 29, Dismissal{42, now}, false, UpdateAction::required},
      {"not offered, automatic", 40, std::nullopt, false, UpdateAction::none},
      {"not offered, manual", 40, std::nullopt, true, UpdateAction::optional},
      {"offered, no dismissal", 35, std::nullopt, false, UpdateAction::optional},
      {"silenced", 35, Dismissal{42, now - day}, false, UpdateAction::silenced},
      {"silenced but manual", 35, Dismissal{42, now - day}, true, UpdateAction::optional},
      {"silence over", 35, Dismissal{42, now - 3 * day}, false, UpdateAction::optional},
      {"silence last second", 35, Dismissal{42, now - 3 * day + 1}, false, UpdateAction::silenced},
      {"dismissed another build", 35, Dismissal{41, now}, false, UpdateAction::optional},
      {"clock went back", 35, Dismissal{42, now + 10}, false, UpdateAction::optional},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notice.evaluate(c.running, c.dismissal, c.manual, now), c.expected) << c.name;
  }
  // Equal to the latest wins over a force code above it.
  const auto forcedHigh = *UpdateNotice::parse(
      R"({"LatestVer":"3","LatestVerCode":42,"UpgradeVerCode":43,"ForceUpgradeCode":43,"UpgradeSilenceDay":0})");
  EXPECT_EQ(forcedHigh.evaluate(42, std::nullopt, false, now), UpdateAction::none);
  // With zero silence days even a dismissal made in this very second has no effect, since an age
  // of 0 is not below 0.
  const auto noSilence = *UpdateNotice::parse(
      R"({"LatestVer":"3","LatestVerCode":42,"UpgradeVerCode":42,"ForceUpgradeCode":1,"UpgradeSilenceDay":0})");
  EXPECT_EQ(noSilence.evaluate(35, Dismissal{42, now}, false, now), UpdateAction::optional);
}

TEST(UpdateNoticeEvaluate, SilenceAtTheEdgesOfTheClock) {
  // Days and stamps at the ends of 64 bits neither wrap nor trap.
  const std::int64_t now = 1'000'000;
  const std::int64_t oldest = std::numeric_limits<std::int64_t>::min();
  // The largest 64-bit number of days. Multiplied by 86,400 to get seconds it would overflow, yet
  // it has to act as a silence without end.
  const auto endless = *UpdateNotice::parse(
      R"({"LatestVer":"3","LatestVerCode":42,"UpgradeVerCode":40,"ForceUpgradeCode":1,)"
      R"("UpgradeSilenceDay":9223372036854775807})");
  const auto threeDays = *UpdateNotice::parse(reply());
  struct Case {
    const char* name;
    // Points to one of the two notices above, which have to outlive the table.
    const UpdateNotice* notice;
    Dismissal dismissal;
    std::int64_t now;
    UpdateAction expected;
  };
  // Subtracting the oldest stamp from now does not fit a signed 64-bit number. In the last row the
  // true difference is 2^64 - 1, the largest value an unsigned one can hold. Three days must still
  // count as over in both rows.
  const Case cases[] = {
      {"endless silence, just postponed", &endless, Dismissal{42, now}, now, UpdateAction::silenced},
      {"endless silence, postponed at the oldest stamp", &endless, Dismissal{42, oldest}, now, UpdateAction::silenced},
      {"three days, postponed at the oldest stamp", &threeDays, Dismissal{42, oldest}, now, UpdateAction::optional},
      {"three days, now at the newest stamp", &threeDays, Dismissal{42, oldest},
       std::numeric_limits<std::int64_t>::max(), UpdateAction::optional},
  };
  for (const Case& c : cases) {
    // Build 35 is below the offer code 40 and above both force codes, 1 and 30, so every row gets
    // as far as the silence rule.
    EXPECT_EQ(c.notice->evaluate(35, c.dismissal, false, c.now), c.expected) << c.name;
  }
}

TEST(UpdateNoticeMessage, KeysByScriptThenLanguageThenFallback) {
  const auto notice = *UpdateNotice::parse(reply(
      R"(,"UpgradeMessage":"plain","ForceUpgradeMessage":"forced","UpgradeMessages":{"zh-Hant":"","zh":"chinese","he":"hebrew","en":"english"})"));
  const auto noForce = *UpdateNotice::parse(reply(R"(,"UpgradeMessage":"plain")"));
  struct Case {
    const char* name;
    const UpdateNotice* notice;
    UpdateAction action;
    QLocale locale;
    const char* expected;
  };
  // A required update uses only its own text and stays empty without it, rather than falling back
  // to "plain". Otherwise the search goes from language with script to language alone and then to
  // UpgradeMessage. An empty entry counts as missing, so zh_Hant_TW passes over "zh-Hant" and
  // takes "zh". The old code "iw" finds the text under "he".
  const Case cases[] = {
      {"required", &notice, UpdateAction::required, QLocale("en"), "forced"},
      {"required without its text", &noForce, UpdateAction::required, QLocale("en"), ""},
      {"empty script text skipped", &notice, UpdateAction::optional, QLocale("zh_Hant_TW"), "chinese"},
      {"deprecated code", &notice, UpdateAction::optional, QLocale("iw"), "hebrew"},
      {"language alone", &notice, UpdateAction::optional, QLocale("en_GB"), "english"},
      {"no key", &notice, UpdateAction::optional, QLocale("fr"), "plain"},
      {"no table", &noForce, UpdateAction::silenced, QLocale("zh_Hant_TW"), "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.notice->message(c.action, c.locale), QString::fromUtf8(c.expected)) << c.name;
  }
}

TEST(UtcOffsetLabel, SignHoursAndMinutes) {
  // Offsets are in seconds. The sign cannot be taken from the hours: -1800 has zero whole hours
  // and still needs the minus. For -35,100 the label is 9 hours and 45 minutes, with the sign in
  // front.
  const std::pair<int, const char*> cases[] = {
      {5 * 3600 + 1800, "UTC+05:30"}, {-3 * 3600, "UTC-03:00"}, {0, "UTC+00:00"},
      {-1800, "UTC-00:30"},           {14 * 3600, "UTC+14:00"}, {-(9 * 3600 + 2700), "UTC-09:45"},
  };
  for (const auto& [offset, label] : cases) {
    EXPECT_EQ(utcOffsetLabel(offset), QString::fromLatin1(label)) << offset;
  }
}

TEST(DismissalFile, TwoDecimalsSplitAtSpaces) {
  // The build comes first, then the time of the dismissal. Anything after a second space is
  // ignored.
  EXPECT_EQ(parseDismissal("42 1700000000"), (Dismissal{42, 1'700'000'000}));
  EXPECT_EQ(parseDismissal("42 17 extra"), (Dismissal{42, 17}));
  EXPECT_FALSE(parseDismissal("42"));
  // Two spaces leave an empty field between them, and that is refused instead of being skipped.
  EXPECT_FALSE(parseDismissal("42  17"));
  EXPECT_FALSE(parseDismissal("x 17"));
  EXPECT_FALSE(parseDismissal(""));
}

}  // namespace
}  // namespace tarnuvo::ui
