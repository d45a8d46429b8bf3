// Validation rules, text preview and file name helpers.
#include <gtest/gtest.h>

#include "samples.hpp"
#include "tarnuvo/protocol/protocol.hpp"

namespace tarnuvo::protocol {
namespace {

using namespace testing;

// Checks validate_envelope by taking valid samples, changing a detail and comparing the resulting
// error exactly, then checks the text preview and file name helpers. Tables of FieldCase rows go
// through expect_invalid_fields, which wants the precise path and reason, while expect_valid takes
// values on the permitted side of the same limits. The two kinds of table belong together: when a
// limit moves, both have to move with it. Some rows break two rules at once to pin which one is
// reported first. The preview tests also feed their summaries back into the offer validation, so
// the two sets of rules cannot drift apart unnoticed.
struct FieldCase {
  const char* label;
  std::function<Envelope()> make;
  std::string_view path;
  std::string_view reason;
};

// The envelope is built inside the loop, so an edit made for one row cannot reach another. A row
// that is wrongly accepted ends the whole table, as there is no error to read; a wrong path or
// reason is reported and the loop goes on.
void expect_invalid_fields(const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = validate_envelope(c.make());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProtocolError::invalid_field(c.path, c.reason));
  }
}

// The streamed message is evaluated only when the expectation fails, so error() is not called on a
// successful result.
void expect_valid(const std::vector<std::pair<const char*, std::function<Envelope()>>>& cases) {
  for (const auto& [label, make] : cases) {
    auto result = validate_envelope(make());
    EXPECT_TRUE(result.has_value()) << label << ": " << result.error().code();
  }
}

// Reason texts shared by several cases. They are compared word for word, so rewording a reason in
// the validator means changing it here too.
constexpr std::string_view kBadLength = "has an invalid byte length";
constexpr std::string_view kEmpty = "must not be empty";
constexpr std::string_view kTooLong = "exceeds its byte-length limit";
constexpr std::string_view kUnspecified = "must be specified";
constexpr std::string_view kUnknownEnum = "contains an unknown enum value";
constexpr std::string_view kEntryLimit = "exceeds the manifest entry limit";
// The cases put the limit at 16,777,216 bytes: that length passes, while 0 and 16,777,217 both
// give this reason.
constexpr std::string_view kChunkLength = "must be within 1..=MAX_CHUNK_LEN";
constexpr std::string_view kTooMany = "contains too many entries";
constexpr std::string_view kBadCapability = "contains an empty or oversized capability";
// One reason covers two faults, more than 64 bytes or a NUL inside. An empty platform is accepted,
// unlike an empty display name.
constexpr std::string_view kPlatform = "exceeds platform length limit or contains NUL";
constexpr std::string_view kPreview = "must be a short single-line text summary";
constexpr std::string_view kSafeName = "must be a safe file name";
constexpr std::string_view kPng = "clipboard image file name must end with .png";
constexpr std::string_view kSendType = "send_type disagrees with is_text/is_clipboard flags";
constexpr std::string_view kBadRange = "contains an empty or out-of-bounds range";
constexpr std::string_view kUnsorted = "ranges must be sorted, disjoint, and non-adjacent";
constexpr std::string_view kTunnelExpiry = "must be within 1..=MAX_RELAY_TUNNEL_EXPIRY_MS";

// All the words are identical. Lists made this way also appear in valid cases, so repeated
// capabilities are not an error.
std::vector<std::string> words(std::size_t count, std::size_t length) {
  return std::vector<std::string>(count, std::string(length, 'w'));
}

// Version, ids, type and payload are checked in a fixed order, and the rows with two faults prove
// part of it. Version 2 with an empty message id reports the version; a long session id with type
// 0 reports the id.
TEST(Validation, EnvelopeRulesInOrder) {
  struct Case {
    const char* label;
    std::function<void(Envelope&)> edit;
    ProtocolError expected;
  };
  // An unknown type is reported as such even when a payload is present. A known type with the
  // wrong payload gives a mismatch that names the declared type first and the payload's type
  // second, as in 23 and 1 for a Hello labelled 23.
  const std::vector<Case> cases = {
      {"version 2 before bad ids", [](Envelope& e) { e.protocol_version = 2; e.message_id.clear(); },
       ProtocolError::incompatible_version(2)},
      {"version 0", [](Envelope& e) { e.protocol_version = 0; }, ProtocolError::incompatible_version(0)},
      {"short message id", [](Envelope& e) { e.message_id.pop_back(); },
       ProtocolError::invalid_field("envelope.message_id", kBadLength)},
      {"long session id", [](Envelope& e) { e.session_id.push_back(0); e.message_type = 0; },
       ProtocolError::invalid_field("envelope.session_id", kBadLength)},
      {"empty reply id", [](Envelope& e) { e.in_reply_to = Bytes{}; },
       ProtocolError::invalid_field("envelope.in_reply_to", kBadLength)},
      {"type 0 with a Hello", [](Envelope& e) { e.message_type = 0; }, ProtocolError::unknown_message(0)},
      {"type 24", [](Envelope& e) { e.message_type = 24; }, ProtocolError::unknown_message(24)},
      {"no payload", [](Envelope& e) { e.payload = std::monostate{}; }, ProtocolError::missing_payload()},
      {"type of another payload", [](Envelope& e) { e.message_type = 23; },
       ProtocolError::message_type_mismatch(23, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case edits its own valid Hello, so the edit is the sole cause of the error.
    Envelope e = sample_envelope(1);
    c.edit(e);
    auto result = validate_envelope(e);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
  // A reply id may be given, and then it needs 16 bytes. Empty Bytes count as given, which is why
  // the table above expects a length error for them.
  Envelope with_reply = sample_envelope(1);
  with_reply.in_reply_to = filled(16, 9);
  EXPECT_TRUE(validate_envelope(with_reply).has_value());
}

// The other tests rest on this one: if a sample were invalid before its edit, a case could fail
// for a reason it does not name.
TEST(Validation, EveryKindOfSampleIsValid) {
  for (std::uint32_t type = 1; type <= kMessageTypeCount; ++type) {
    auto result = validate_envelope(sample_envelope(type));
    EXPECT_TRUE(result.has_value()) << message_type_name(type) << ": " << result.error().code();
  }
}

// Code 0 is unspecified, 16 is accepted and 17 is unknown; the casts are needed to produce values
// that the enum does not name. A range needs both offset and length, and an offset of 0 counts as
// supplied, so presence matters and not the value.
TEST(Validation, ErrorDetailRules) {
  using E = ErrorDetail;
  // The nested rows show that an ErrorDetail inside another message is checked by the same rules,
  // and that its path starts at "error" without the name of the enclosing message.
  expect_invalid_fields({
      {"code 0", edited<E>([](E& e) { e.code = ErrorCode::unspecified; }), "error.code", kUnspecified},
      {"code 17", edited<E>([](E& e) { e.code = static_cast<ErrorCode>(17); }), "error.code", kUnknownEnum},
      {"negative code", edited<E>([](E& e) { e.code = static_cast<ErrorCode>(-3); }), "error.code", kUnknownEnum},
      {"empty key", edited<E>([](E& e) { e.message_key.clear(); }), "error.message_key", kEmpty},
      {"key of 129", edited<E>([](E& e) { e.message_key.assign(129, 'k'); }), "error.message_key", kTooLong},
      {"related id", edited<E>([](E& e) { e.related_message_id = filled(15, 1); }), "error.related_message_id",
       kBadLength},
      {"file id", edited<E>([](E& e) { e.file_id = filled(32, 1); }), "error.file_id", kBadLength},
      {"range length 0", edited<E>([](E& e) { e.range_offset = 0; e.range_length = 0; }), "error.range_length",
       kChunkLength},
      {"range length above the chunk limit",
       edited<E>([](E& e) { e.range_offset = 5; e.range_length = 16'777'217; }), "error.range_length", kChunkLength},
      {"offset alone", edited<E>([](E& e) { e.range_offset = 0; }), "error.range",
       "offset and length must be supplied together"},
      {"length alone", edited<E>([](E& e) { e.range_length = 10; }), "error.range",
       "offset and length must be supplied together"},
      {"nested in a decision",
       edited<TransferDecision>([](TransferDecision& d) { d.rejection = sample_error(); d.rejection->code = {}; }),
       "error.code", kUnspecified},
      {"nested in a file result",
       edited<FileResult>([](FileResult& r) { r.error = sample_error(); r.error->message_key.clear(); }),
       "error.message_key", kEmpty},
      {"nested in an auth decision",
       edited<AuthDecision>([](AuthDecision& d) { d.status = AuthStatus::blocked; d.rejection = sample_error();
                                                  // Empty Bytes still count as a file id that is
                                                  // present, so the length rule applies to it.
                                                  d.rejection->file_id = Bytes{}; }),
       "error.file_id", kBadLength},
  });
  // The largest accepted values: code 16, a key of 128 bytes and a range of 16,777,216 bytes
  // starting at 0. Both ids take 16 bytes, where 15 and 32 are refused above.
  expect_valid({
      {"code 16 and a 128-byte key",
       edited<E>([](E& e) { e.code = ErrorCode::relay_peer_offline; e.message_key.assign(128, 'k'); })},
      {"full range", edited<E>([](E& e) { e.range_offset = 0; e.range_length = 16'777'216; e.retryable = true; })},
      {"ids", edited<E>([](E& e) { e.related_message_id = filled(16, 1); e.file_id = filled(16, 2); })},
  });
}

// Names, both capability lists and the version range have separate limits, and the versions are
// looked at before the capabilities.
TEST(Validation, HelloRules) {
  using H = Hello;
  // A list may fail by its size or by one of its words. In the row with "a" and an empty word the
  // second is at fault, so the check has to go past the first.
  expect_invalid_fields({
      {"device id", edited<H>([](H& h) { h.device_id.pop_back(); }), "hello.device_id", kBadLength},
      {"empty name", edited<H>([](H& h) { h.display_name.clear(); }), "hello.display_name", kEmpty},
      {"name of 129", edited<H>([](H& h) { h.display_name.assign(129, 'n'); }), "hello.display_name", kTooLong},
      {"nonce", edited<H>([](H& h) { h.nonce.clear(); }), "hello.nonce", kBadLength},
      {"65 capabilities", edited<H>([](H& h) { h.capabilities = words(65, 3); }), "hello.capabilities", kTooMany},
      {"empty capability", edited<H>([](H& h) { h.capabilities = {"a", ""}; }), "hello.capabilities",
       kBadCapability},
      {"capability of 65", edited<H>([](H& h) { h.capabilities = words(1, 65); }), "hello.capabilities",
       kBadCapability},
      {"65 required", edited<H>([](H& h) { h.required_capabilities = words(65, 3); }),
       "hello.required_capabilities", kTooMany},
      {"oversized required", edited<H>([](H& h) { h.required_capabilities = words(2, 65); }),
       "hello.required_capabilities", kBadCapability},
  });
  struct VersionCase {
    std::uint32_t minimum, maximum;
    bool ok;
  };
  // The range is accepted when it contains version 1. 0..5 does, 2..3 starts above it, and 0..0
  // and 1..0 end below it; the last is also reversed and needs no error of its own.
  for (const VersionCase& v : {VersionCase{1, 1, true}, VersionCase{0, 5, true}, VersionCase{2, 3, false},
                               VersionCase{0, 0, false}, VersionCase{1, 0, false}}) {
    Envelope e = edited<H>([&](H& h) {
      h.minimum_protocol_version = v.minimum;
      h.maximum_protocol_version = v.maximum;
      // The 65 words make every case fail, so the kind of error tells how far validation got.
      h.capabilities = words(65, 3);  // checked after the versions
    })();
    auto result = validate_envelope(e);
    ASSERT_FALSE(result.has_value());
    // An invalid_field error means that the version check passed and the capabilities were
    // reached. Otherwise the error carries the peer's maximum, for example 3 for the range 2..3.
    if (v.ok) {
      EXPECT_EQ(result.error().kind, ProtocolErrorKind::invalid_field) << v.minimum << ".." << v.maximum;
    } else {
      EXPECT_EQ(result.error(), ProtocolError::incompatible_version(v.maximum)) << v.minimum << ".." << v.maximum;
    }
  }
  // Names of 128 bytes, 64 capabilities and capabilities of 64 bytes are the last values allowed.
  expect_valid({
      {"limits", edited<H>([](H& h) {
         h.display_name.assign(128, 'n');
         h.capabilities = words(64, 64);
         h.required_capabilities = words(64, 1);
         // Port 0 is a valid value here and not a missing one.
         h.listen_port = 0;
       })},
  });
}

// A text offer of one small file.
TransferOffer text_offer() {
  TransferOffer o = sample_offer(1);
  o.is_text = true;
  // Any size from 1 to 1,048,576 bytes meets the text rule; a small one leaves the rows free to
  // change one property at a time.
  o.total_size = 12;
  return o;
}

// A clipboard offer that is not text must hold one non-empty file whose name ends in .png, so the
// name is set together with the flag.
TransferOffer clipboard_offer() {
  TransferOffer o = sample_offer(1);
  o.is_clipboard = true;
  o.primary_file_name = "clipboard.png";
  return o;
}

// Builds the make function of a case from a base offer and an edit. Rows that test text or
// clipboard rules pass another base, because the plain sample sets neither flag.
std::function<Envelope()> offer(std::function<void(TransferOffer&)> edit,
                                std::function<TransferOffer()> base = [] { return sample_offer(); }) {
  // Both functions are captured by value, since the returned function runs after the arguments are
  // gone. Calling base each time gives every envelope an unedited offer to start from.
  return [edit, base] {
    TransferOffer o = base();
    edit(o);
    return wrap(o);
  };
}

// The rules depend on one another through the flags. A preview needs a text offer, the .png rule
// applies to a clipboard offer that is not text, and send_type has to agree with both flags: 3
// wants text without clipboard, and 4 wants clipboard.
TEST(Validation, TransferOfferRules) {
  using O = TransferOffer;
  // The numeric rows sit one step outside a limit: 100,001 files, 2^44 + 1 bytes, 1,048,577 bytes
  // of text, 33,554,433 bytes of clipboard image. A name may not be "." or "..", nor contain a
  // slash, a backslash, a control character or U+202E. For the clipboard base named "png", the
  // missing dot is the fault, as the extension has to be .png in full.
  expect_invalid_fields({
      {"digest", offer([](O& o) { o.manifest_digest.clear(); }), "transfer_offer.manifest_digest", kBadLength},
      {"100,001 files", offer([](O& o) { o.file_count = 100'001; }), "transfer_offer.file_count", kEntryLimit},
      {"no files", offer([](O& o) { o.file_count = 0; }), "transfer_offer.file_count", "must not be zero"},
      {"above 2^44", offer([](O& o) { o.total_size = (std::uint64_t{1} << 44) + 1; }), "transfer_offer.total_size",
       "exceeds the transfer payload limit"},
      {"text of 1,048,577", offer([](O& o) { o.total_size = 1'048'577; }, text_offer), "transfer_offer.is_text",
       "text must contain one file of at most 1 MiB"},
      {"empty text", offer([](O& o) { o.total_size = 0; }, text_offer), "transfer_offer.is_text",
       "text must contain one file of at most 1 MiB"},
      {"text of two files", offer([](O& o) { o.file_count = 2; }, text_offer), "transfer_offer.is_text",
       "text must contain one file of at most 1 MiB"},
      {"preview of 21 letters", offer([](O& o) { o.text_preview = std::string(21, 'a'); }, text_offer),
       "transfer_offer.text_preview", kPreview},
      {"empty preview", offer([](O& o) { o.text_preview = ""; }, text_offer), "transfer_offer.text_preview",
       kPreview},
      {"preview without text", offer([](O& o) { o.text_preview = "hi"; }), "transfer_offer.text_preview", kPreview},
      {"preview with a line feed", offer([](O& o) { o.text_preview = "a\nb"; }, text_offer),
       "transfer_offer.text_preview", kPreview},
      {"preview with U+0085", offer([](O& o) { o.text_preview = "a\u0085b"; }, text_offer),
       "transfer_offer.text_preview", kPreview},
      {"preview with U+200F", offer([](O& o) { o.text_preview = "a\u200Fb"; }, text_offer),
       "transfer_offer.text_preview", kPreview},
      {"preview with U+2066", offer([](O& o) { o.text_preview = "\u2066ab"; }, text_offer),
       "transfer_offer.text_preview", kPreview},
      {"empty name", offer([](O& o) { o.primary_file_name.clear(); }), "transfer_offer.primary_file_name", kEmpty},
      {"name of 256", offer([](O& o) { o.primary_file_name.assign(256, 'n'); }), "transfer_offer.primary_file_name",
       kTooLong},
      {"name with a slash", offer([](O& o) { o.primary_file_name = "a/b"; }), "transfer_offer.primary_file_name",
       kSafeName},
      {"name with a backslash", offer([](O& o) { o.primary_file_name = "a\\b"; }),
       "transfer_offer.primary_file_name", kSafeName},
      {"name ..", offer([](O& o) { o.primary_file_name = ".."; }), "transfer_offer.primary_file_name", kSafeName},
      {"name .", offer([](O& o) { o.primary_file_name = "."; }), "transfer_offer.primary_file_name", kSafeName},
      {"name with U+202E", offer([](O& o) { o.primary_file_name = "gpj.\u202Eexe"; }),
       "transfer_offer.primary_file_name", kSafeName},
      {"name with U+0009", offer([](O& o) { o.primary_file_name = "a\tb"; }), "transfer_offer.primary_file_name",
       kSafeName},
      {"name with U+009B", offer([](O& o) { o.primary_file_name = "a\u009Bb"; }),
       "transfer_offer.primary_file_name", kSafeName},
      {"clipboard of two files", offer([](O& o) { o.file_count = 2; }, clipboard_offer),
       "transfer_offer.is_clipboard", "clipboard offer must contain one non-empty file"},
      {"empty clipboard", offer([](O& o) { o.total_size = 0; }, clipboard_offer), "transfer_offer.is_clipboard",
       "clipboard offer must contain one non-empty file"},
      {"clipboard above 32 MiB", offer([](O& o) { o.total_size = 33'554'433; }, clipboard_offer),
       "transfer_offer.is_clipboard", "clipboard image exceeds 32 MiB limit"},
      {"clipboard as jpg", offer([](O& o) { o.primary_file_name = "clip.jpg"; }, clipboard_offer),
       "transfer_offer.primary_file_name", kPng},
      {"clipboard named png", offer([](O& o) { o.primary_file_name = "png"; }, clipboard_offer),
       "transfer_offer.primary_file_name", kPng},
      {"send_type 0 with text", offer([](O& o) { o.send_type = 0; }, text_offer), "transfer_offer.send_type",
       kSendType},
      {"send_type 2 with clipboard", offer([](O& o) { o.send_type = 2; }, clipboard_offer),
       "transfer_offer.send_type", kSendType},
      {"send_type 3 without text", offer([](O& o) { o.send_type = 3; }), "transfer_offer.send_type", kSendType},
      {"send_type 3 with clipboard", offer([](O& o) { o.send_type = 3; o.is_clipboard = true; }, text_offer),
       "transfer_offer.send_type", kSendType},
      {"send_type 4 without clipboard", offer([](O& o) { o.send_type = 4; }, text_offer),
       "transfer_offer.send_type", kSendType},
  });
  // These rows sit on the limits themselves. The preview limit counts scalars and not bytes: 19
  // letters and U+00E9 make 20 scalars but 21 bytes in UTF-8. U+200E may appear in a file name
  // although the similar U+200F is refused in a preview. A send_type of 7 passes even with both
  // flags set, so an unknown value is not compared with them.
  expect_valid({
      {"text of 1 MiB", offer([](O& o) { o.total_size = 1'048'576; o.send_type = 3; }, text_offer)},
      {"preview of 20 scalars", offer([](O& o) { o.text_preview = std::string(19, 'a') + "\u00E9"; }, text_offer)},
      {"preview of emoji and U+2028", offer([](O& o) { o.text_preview = "\U0001F600 \u2028"; }, text_offer)},
      {"2^44 bytes", offer([](O& o) { o.total_size = std::uint64_t{1} << 44; o.file_count = 100'000; })},
      {"name of 255", offer([](O& o) { o.primary_file_name.assign(255, 'n'); })},
      {"name with U+200E", offer([](O& o) { o.primary_file_name = "a\u200Eb"; })},
      {"name ...", offer([](O& o) { o.primary_file_name = "..."; })},
      {"clipboard .PNG of 32 MiB", offer([](O& o) { o.primary_file_name = "Shot.PNG"; o.total_size = 33'554'432;
                                                     // 33,554,432 bytes is exactly 32 MiB, and the
                                                     // upper-case .PNG shows that the extension is
                                                     // compared without regard to case.
                                                     o.send_type = 4; }, clipboard_offer)},
      {"clipboard text with any name",
       offer([](O& o) { o.is_clipboard = true; o.primary_file_name = "notes.txt"; o.send_type = 4; }, text_offer)},
      {"send_type 7", offer([](O& o) { o.send_type = 7; o.is_clipboard = true; }, text_offer)},
      {"send_type 1 without flags", offer([](O& o) { o.send_type = 1; })},
  });
}

// A conflict policy is required even when the offer is rejected, although nothing will be written
// then. The rejection detail is the other way round: required for a rejected status, tolerated for
// an accepted one.
TEST(Validation, DecisionAndManifestRules) {
  using D = TransferDecision;
  // For the enums, 0 gives "must be specified" and a value past the known ones gives "unknown enum
  // value", so a peer can tell a field left out from a value that is not understood. A
  // ManifestEntry without an entry is an error of its own, reported before any file_entry path.
  expect_invalid_fields({
      {"status 0", edited<D>([](D& d) { d.status = {}; }), "transfer_decision.status", kUnspecified},
      {"status 3", edited<D>([](D& d) { d.status = static_cast<DecisionStatus>(3); }), "transfer_decision.status",
       kUnknownEnum},
      {"policy 0", edited<D>([](D& d) { d.conflict_policy = {}; }), "transfer_decision.conflict_policy",
       kUnspecified},
      {"policy 0 on a rejection",
       [] { D d = sample_decision(DecisionStatus::rejected); d.conflict_policy = {}; return wrap(d); },
       "transfer_decision.conflict_policy", kUnspecified},
      {"policy 5", edited<D>([](D& d) { d.conflict_policy = static_cast<ConflictPolicy>(5); }),
       "transfer_decision.conflict_policy", kUnknownEnum},
      {"rejection missing", edited<D>([](D& d) { d.status = DecisionStatus::rejected; }),
       "transfer_decision.rejection", "is required for a rejected offer"},
      {"begin digest", edited<ManifestBegin>([](ManifestBegin& m) { m.manifest_digest.clear(); }),
       "manifest_begin.manifest_digest", kBadLength},
      {"begin count", edited<ManifestBegin>([](ManifestBegin& m) { m.entry_count = 100'001; }),
       "manifest_begin.entry_count", kEntryLimit},
      {"end digest", edited<ManifestEnd>([](ManifestEnd& m) { m.manifest_digest.resize(33); }),
       "manifest_end.manifest_digest", kBadLength},
      {"end count", edited<ManifestEnd>([](ManifestEnd& m) { m.entry_count = 100'001; }),
       "manifest_end.entry_count", kEntryLimit},
      {"entry missing", [] { return wrap(ManifestEntry{}); }, "manifest_entry.entry", "is required"},
      {"entry file id", edited<ManifestEntry>([](ManifestEntry& m) { m.entry->file_id.clear(); }),
       "file_entry.file_id", kBadLength},
      {"entry empty path", edited<ManifestEntry>([](ManifestEntry& m) { m.entry->relative_path.clear(); }),
       "file_entry.relative_path", kEmpty},
      {"entry path of 4097", edited<ManifestEntry>([](ManifestEntry& m) { m.entry->relative_path.assign(4097, 'p'); }),
       "file_entry.relative_path", kTooLong},
      {"entry type 0", edited<ManifestEntry>([](ManifestEntry& m) { m.entry->type = {}; }), "file_entry.type",
       kUnspecified},
      {"entry type 3", edited<ManifestEntry>([](ManifestEntry& m) { m.entry->type = static_cast<FileEntryType>(3); }),
       "file_entry.type", kUnknownEnum},
      {"entry hash", edited<ManifestEntry>([](ManifestEntry& m) { m.entry->content_hash = filled(31, 0); }),
       "file_entry.content_hash", kBadLength},
  });
  // Zero entries are valid in a ManifestBegin seen alone. Agreement with the offer is a matter for
  // the session state and not for this validator.
  expect_valid({
      {"rejection with an accepted status", edited<D>([](D& d) { d.rejection = sample_error(); })},
      {"rejected", [] { return wrap(sample_decision(DecisionStatus::rejected)); }},
      {"empty manifest", [] { return wrap(ManifestBegin{filled(32, 1), 0}); }},
      {"directory with odd path", edited<ManifestEntry>([](ManifestEntry& m) {
         m.entry->type = FileEntryType::directory;
         // The path is judged by its length alone, so parent references and control characters
         // pass here. A successful result says nothing about where the path leads.
         m.entry->relative_path = "../\x01";
         // Pads the 4 characters above with 4092 more to reach 4096 bytes, the longest path
         // accepted.
         m.entry->relative_path.resize(4096, 'p');
         // A directory entry is given a hash of the full 32 bytes too; a hash of 31 bytes is
         // refused above.
         m.entry->content_hash = filled(32, 0);
       })},
  });
}

// File ids take 16 bytes, and chunk lengths follow the same bounds in the header and in its
// acknowledgement.
TEST(Validation, ChunkAndFileRules) {
  // Both failed and refused results need an error, and they share one reason text that speaks of a
  // failed result. A refused result without an error therefore reports "failed" as well.
  expect_invalid_fields({
      {"header file id", edited<ChunkHeader>([](ChunkHeader& c) { c.file_id.clear(); }), "chunk_header.file_id",
       kBadLength},
      {"header length 0", edited<ChunkHeader>([](ChunkHeader& c) { c.length = 0; }), "chunk_header.length",
       kChunkLength},
      {"header length above", edited<ChunkHeader>([](ChunkHeader& c) { c.length = 16'777'217; }),
       "chunk_header.length", kChunkLength},
      {"header digest", edited<ChunkHeader>([](ChunkHeader& c) { c.chunk_digest.clear(); }),
       "chunk_header.chunk_digest", kBadLength},
      {"ack file id", edited<ChunkAck>([](ChunkAck& c) { c.file_id.resize(17); }), "chunk_ack.file_id", kBadLength},
      {"ack length", edited<ChunkAck>([](ChunkAck& c) { c.length = 0; }), "chunk_ack.length", kChunkLength},
      {"commit file id", edited<FileCommit>([](FileCommit& c) { c.file_id.clear(); }), "file_commit.file_id",
       kBadLength},
      {"commit digest", edited<FileCommit>([](FileCommit& c) { c.final_digest.clear(); }),
       "file_commit.final_digest", kBadLength},
      {"result file id", edited<FileResult>([](FileResult& r) { r.file_id.clear(); }), "file_result.file_id",
       kBadLength},
      {"result status 0", edited<FileResult>([](FileResult& r) { r.status = {}; }), "file_result.status",
       kUnspecified},
      {"result status 5", edited<FileResult>([](FileResult& r) { r.status = static_cast<FileResultStatus>(5); }),
       "file_result.status", kUnknownEnum},
      {"failed without error", edited<FileResult>([](FileResult& r) { r.status = FileResultStatus::failed; }),
       "file_result.error", "is required for a failed file result"},
      {"refused without error", edited<FileResult>([](FileResult& r) { r.status = FileResultStatus::refused; }),
       "file_result.error", "is required for a failed file result"},
  });
  // An error is optional for the results that do not demand one: skipped passes without it and
  // success passes with it.
  expect_valid({
      {"chunk of 16 MiB", edited<ChunkHeader>([](ChunkHeader& c) { c.length = 16'777'216; })},
      {"skipped without error", edited<FileResult>([](FileResult& r) { r.status = FileResultStatus::skipped; })},
      {"success with error", edited<FileResult>([](FileResult& r) { r.error = sample_error(); })},
  });
}

// The accepted forms are covered by the test of all samples, so this one holds refusals only.
TEST(Validation, AuthenticationRules) {
  using A = AuthChallenge;
  // When key and signature are both empty, the key is reported, which fixes the order of those two
  // checks. For the decision, rejected and blocked both require a reason and share its text, while
  // status 4 lies beyond the known values.
  expect_invalid_fields({
      {"public key", edited<A>([](A& a) { a.device_public_key.clear(); }), "auth_challenge.device_public_key",
       kBadLength},
      {"certificate digest", edited<A>([](A& a) { a.tls_certificate_digest.resize(64); }),
       "auth_challenge.tls_certificate_digest", kBadLength},
      {"local nonce", edited<A>([](A& a) { a.local_nonce.pop_back(); }), "auth_challenge.local_nonce", kBadLength},
      {"peer nonce", edited<A>([](A& a) { a.peer_nonce.clear(); }), "auth_challenge.peer_nonce", kBadLength},
      {"signature of 32", edited<A>([](A& a) { a.signature.resize(32); }), "auth_challenge.signature", kBadLength},
      {"order: key before signature", edited<A>([](A& a) { a.signature.clear(); a.device_public_key.clear(); }),
       "auth_challenge.device_public_key", kBadLength},
      {"decision 0", edited<AuthDecision>([](AuthDecision& d) { d.status = {}; }), "auth_decision.status",
       kUnspecified},
      {"decision 4", edited<AuthDecision>([](AuthDecision& d) { d.status = static_cast<AuthStatus>(4); }),
       "auth_decision.status", kUnknownEnum},
      {"rejected without reason", edited<AuthDecision>([](AuthDecision& d) { d.status = AuthStatus::rejected; }),
       "auth_decision.rejection", "is required for a rejected or blocked peer"},
      {"blocked without reason", edited<AuthDecision>([](AuthDecision& d) { d.status = AuthStatus::blocked; }),
       "auth_decision.rejection", "is required for a rejected or blocked peer"},
  });
}

// The id byte is repeated 16 times, so two maps made with the same id have equal file identifiers,
// which the duplicate case uses.
ResumeFileMap file_map(std::uint8_t id, std::uint64_t size, std::vector<VerifiedRange> ranges) {
  return ResumeFileMap{filled(16, id), size, std::move(ranges)};
}

// Ranges are half-open: the first number is included and the second is not. In a file of 100
// bytes, 90..101 runs past the end, 10..10 is empty, and 0..10 followed by 10..20 touches without
// a gap and should have been one range.
TEST(Validation, ResumeRules) {
  using Q = ResumeQuery;
  using M = ResumeMap;
  // Counts are checked before contents: the 100,001 files made by resize have unusable ids, yet
  // the entry limit is what is reported. The files are then checked in order, id and duplicate
  // together. Of the two mixed rows, the one with the duplicate first reports the duplicate, and
  // the one with the bad id first reports the id.
  expect_invalid_fields({
      {"query session", edited<Q>([](Q& q) { q.transfer_session_id.clear(); }), "resume_query.transfer_session_id",
       kBadLength},
      {"query digest", edited<Q>([](Q& q) { q.manifest_digest.clear(); }), "resume_query.manifest_digest",
       kBadLength},
      {"query sender", edited<Q>([](Q& q) { q.sender_device_id.clear(); }), "resume_query.sender_device_id",
       kBadLength},
      {"query receiver", edited<Q>([](Q& q) { q.receiver_device_id.clear(); }), "resume_query.receiver_device_id",
       kBadLength},
      {"query of 100,001 files", edited<Q>([](Q& q) { q.files.resize(100'001); }), "resume_query.files",
       kEntryLimit},
      {"query file id", edited<Q>([](Q& q) { q.files[1].file_id.clear(); }), "resume_file.file_id", kBadLength},
      {"query hash", edited<Q>([](Q& q) { q.files[0].content_hash = Bytes{}; }), "resume_file.content_hash",
       kBadLength},
      {"query duplicate", edited<Q>([](Q& q) { q.files.push_back(q.files[0]); }), "resume_query.files",
       "contains duplicate file identifiers"},
      {"query duplicate before a later bad id",
       edited<Q>([](Q& q) { q.files.push_back(q.files[0]); q.files.push_back(ResumeFile{}); }), "resume_query.files",
       "contains duplicate file identifiers"},
      {"query bad id before a later duplicate",
       edited<Q>([](Q& q) { q.files.insert(q.files.begin() + 1, ResumeFile{}); q.files.push_back(q.files[0]); }),
       "resume_file.file_id", kBadLength},
      {"map session", edited<M>([](M& m) { m.transfer_session_id.resize(32); }), "resume_map.transfer_session_id",
       kBadLength},
      {"map digest", edited<M>([](M& m) { m.manifest_digest.resize(16); }), "resume_map.manifest_digest",
       kBadLength},
      {"map of 100,001 files", edited<M>([](M& m) { m.files.resize(100'001); }), "resume_map.files", kEntryLimit},
      {"map file id", edited<M>([](M& m) { m.files[0].file_id.clear(); }), "resume_file_map.file_id", kBadLength},
      {"4097 ranges", edited<M>([](M& m) { m.files[0].verified_ranges.resize(4097); }),
       "resume_file_map.verified_ranges", "contains too many ranges"},
      {"adjacent ranges", edited<M>([](M& m) { m.files = {file_map(1, 100, {{0, 10, 0}, {10, 20, 0}})}; }),
       "resume_file_map.verified_ranges", kUnsorted},
      {"overlapping ranges", edited<M>([](M& m) { m.files = {file_map(1, 100, {{0, 10, 0}, {5, 20, 0}})}; }),
       "resume_file_map.verified_ranges", kUnsorted},
      {"unsorted ranges", edited<M>([](M& m) { m.files = {file_map(1, 100, {{50, 60, 0}, {0, 10, 0}})}; }),
       "resume_file_map.verified_ranges", kUnsorted},
      {"empty range", edited<M>([](M& m) { m.files = {file_map(1, 100, {{10, 10, 0}})}; }),
       "resume_file_map.verified_ranges", kBadRange},
      {"range beyond the size", edited<M>([](M& m) { m.files = {file_map(1, 100, {{90, 101, 0}})}; }),
       "resume_file_map.verified_ranges", kBadRange},
      {"second range empty and unsorted", edited<M>([](M& m) {
         // The second range is empty and also starts before the first one ends. The bounds error
         // is expected, so each range is checked by itself before it is compared with its
         // predecessor.
         m.files = {file_map(1, 100, {{0, 10, 0}, {5, 5, 0}})};
       }),
       "resume_file_map.verified_ranges", kBadRange},
      {"map duplicate", edited<M>([](M& m) { m.files = {file_map(1, 10, {}), file_map(1, 10, {})}; }),
       "resume_map.files", "contains duplicate file identifiers"},
  });
  // One missing byte is enough to keep ranges apart: 0..10 and 11..20 leave out byte 10. The
  // second range may end at 20, the size of the file, and a query without files is accepted.
  expect_valid({
      {"ranges with a gap", edited<M>([](M& m) { m.files = {file_map(1, 20, {{0, 10, 0}, {11, 20, 0}})}; })},
      {"4096 ranges", edited<M>([](M& m) {
         std::vector<VerifiedRange> ranges;
         // Makes the ranges 0..1, 2..3 and so on to 8190..8191, with a gap of one byte between
         // neighbours. They are 4096 in number and fit in the 8192 bytes given as the size.
         for (std::uint64_t i = 0; i < 4096; ++i) ranges.push_back({2 * i, 2 * i + 1, i});
         m.files = {file_map(1, 8192, std::move(ranges))};
       })},
      {"no files", edited<Q>([](Q& q) { q.files.clear(); })},
  });
}

// The bitmap must have exactly as many bytes as the entries need, rounded up, and the unused bits
// of the last byte must be zero. Otherwise one plan could be written in several ways.
TEST(Validation, ReceivePlanRules) {
  using P = ReceivePlan;
  // Bits are counted from the lowest one. With 9 entries the second byte may use bit 0 alone, so
  // 0x02 is beyond the count, and with 7 entries 0x80 is. The oversized plan gets 12,501 bytes,
  // the right length for 100,001 entries, so that the entry limit is its only fault.
  expect_invalid_fields({
      {"digest", edited<P>([](P& p) { p.manifest_digest.clear(); }), "receive_plan.manifest_digest", kBadLength},
      {"count", edited<P>([](P& p) { p.entry_count = 100'001; p.skipped_entries.resize(12'501); }),
       "receive_plan.entry_count", kEntryLimit},
      {"9 entries in 1 byte", edited<P>([](P& p) { p.entry_count = 9; p.skipped_entries = {0}; }),
       "receive_plan.skipped_entries", "length does not match entry_count"},
      {"0 entries in 1 byte", edited<P>([](P& p) { p.entry_count = 0; p.skipped_entries = {0}; }),
       "receive_plan.skipped_entries", "length does not match entry_count"},
      {"bit beyond 9 entries", edited<P>([](P& p) { p.entry_count = 9; p.skipped_entries = {0xFF, 0x02}; }),
       "receive_plan.skipped_entries", "sets bits beyond entry_count"},
      {"top bit beyond 7 entries", edited<P>([](P& p) { p.entry_count = 7; p.skipped_entries = {0x80}; }),
       "receive_plan.skipped_entries", "sets bits beyond entry_count"},
  });
  // With 9 entries the last one is bit 0 of the second byte, hence 0xFF and 0x01. Zero entries
  // need an empty bitmap and not a zero byte.
  expect_valid({
      {"no entries", edited<P>([](P& p) { p.entry_count = 0; p.skipped_entries.clear(); })},
      {"9 entries, all skipped", edited<P>([](P& p) { p.entry_count = 9; p.skipped_entries = {0xFF, 0x01}; })},
      {"8 entries, all skipped", edited<P>([](P& p) { p.entry_count = 8; p.skipped_entries = {0xFF}; })},
  });
}

// Registration, peer list and acknowledgement share the rules for names, platforms and
// capabilities, but a fault in a peer is reported under relay_peer_info and not under the message
// that holds the list.
TEST(Validation, RelayRules) {
  using R = RelayRegister;
  using A = RelayRegisterAck;
  using S = RelayPeerSync;
  // An acknowledgement is consistent in two forms only: accepted without an error, or refused with
  // an error and no peers. The refused rows clear the peers or set the error so that a single
  // condition is left unmet, and an error that is present must itself be valid, as the row with an
  // empty ErrorDetail shows.
  expect_invalid_fields({
      {"empty join code", edited<R>([](R& r) { r.join_code = ""; }), "relay_register.join_code", kEmpty},
      {"join code of 65", edited<R>([](R& r) { r.join_code = std::string(65, 'j'); }), "relay_register.join_code",
       kTooLong},
      {"empty name", edited<R>([](R& r) { r.display_name.clear(); }), "relay_register.display_name", kEmpty},
      {"name of 129", edited<R>([](R& r) { r.display_name.assign(129, 'n'); }), "relay_register.display_name",
       kTooLong},
      {"platform of 65", edited<R>([](R& r) { r.platform.assign(65, 'p'); }), "relay_register.platform", kPlatform},
      {"platform with NUL", edited<R>([](R& r) { r.platform = std::string("win\0", 4); }), "relay_register.platform",
       kPlatform},
      {"65 capabilities", edited<R>([](R& r) { r.capabilities = words(65, 1); }), "relay_register.capabilities",
       kTooMany},
      {"empty capability", edited<R>([](R& r) { r.capabilities = {""}; }), "relay_register.capabilities",
       kBadCapability},
      {"33 peers", edited<S>([](S& s) {
         // The sample's own peers are removed first; otherwise they would add to the count being
         // tested.
         s.peers.clear();
         for (int i = 0; i < 33; ++i) s.peers.push_back(sample_peer(static_cast<std::uint8_t>(i)));
       }),
       "relay_peer_sync.peers", "exceeds the maximum relay peer count"},
      {"duplicate peers", edited<S>([](S& s) { s.peers[1] = s.peers[0]; }), "relay_peer_sync.peers",
       "contains duplicate device identifiers"},
      {"peer id", edited<S>([](S& s) { s.peers[1].device_id.clear(); }), "relay_peer_info.device_id", kBadLength},
      {"peer name", edited<S>([](S& s) { s.peers[0].display_name.clear(); }), "relay_peer_info.display_name", kEmpty},
      {"peer long name", edited<S>([](S& s) { s.peers[0].display_name.assign(129, 'n'); }),
       "relay_peer_info.display_name", kTooLong},
      {"peer platform", edited<S>([](S& s) { s.peers[0].platform.assign(65, 'p'); }), "relay_peer_info.platform",
       kPlatform},
      {"peer capabilities", edited<S>([](S& s) { s.peers[0].capabilities = words(65, 1); }),
       "relay_peer_info.capabilities", kTooMany},
      {"peer capability of 65", edited<S>([](S& s) { s.peers[0].capabilities = words(1, 65); }),
       "relay_peer_info.capabilities", kBadCapability},
      {"accepted with error", edited<A>([](A& a) { a.error = sample_error(); }), "relay_register_ack.error",
       "must be absent when registration is accepted"},
      {"accepted with duplicate peers", edited<A>([](A& a) { a.peers.push_back(a.peers[0]); }),
       "relay_register_ack.peers", "contains duplicate device identifiers"},
      {"refused without error", edited<A>([](A& a) { a.accepted = false; a.peers.clear(); }),
       "relay_register_ack.error", "is required when registration is rejected"},
      {"refused with peers", edited<A>([](A& a) { a.accepted = false; a.error = sample_error(); }),
       "relay_register_ack.peers", "must be empty when registration is rejected"},
      {"refused with a bad error", edited<A>([](A& a) { a.accepted = false; a.peers.clear(); a.error = ErrorDetail{}; }),
       "error.code", kUnspecified},
      {"tunnel target", edited<RelayTunnelRequest>([](RelayTunnelRequest& r) { r.target_device_id.clear(); }),
       "relay_tunnel_request.target_device_id", kBadLength},
  });
  // A join code may be absent but not empty, whereas a platform may be empty.
  expect_valid({
      {"no join code, empty platform", edited<R>([](R& r) { r.join_code.reset(); r.platform.clear(); })},
      {"32 peers", edited<S>([](S& s) {
         s.peers.clear();
         // Since duplicates are refused, this list passes only because each number gives a peer
         // with its own device id.
         for (int i = 0; i < 32; ++i) s.peers.push_back(sample_peer(static_cast<std::uint8_t>(i)));
       })},
      {"refused", [] { return wrap(RelayRegisterAck{false, sample_error(), {}}); }},
  });
}

// Offer and ready messages carry the same four tunnel fields. Each rule is tried on both, so the
// two checks cannot come to differ unnoticed.
TEST(Validation, TunnelRulesOnBothMessages) {
  struct Rule {
    const char* label;
    std::function<void(RelayTunnelOffer&)> edit;
    // Holds the field name without a prefix, because the message name in front of it differs
    // between the two checks.
    std::string_view field;
    std::string_view reason;
  };
  // The limits are 1 to 60,000 ms and 1 to 16 characters. The last row is a letter outside ASCII:
  // it is short enough, so the character rule has to refuse it.
  const std::vector<Rule> rules = {
      {"token", [](RelayTunnelOffer& t) { t.token.clear(); }, "token", kBadLength},
      {"peer", [](RelayTunnelOffer& t) { t.peer_device_id.resize(31); }, "peer_device_id", kBadLength},
      {"expiry 0", [](RelayTunnelOffer& t) { t.expires_in_ms = 0; }, "expires_in_ms", kTunnelExpiry},
      {"expiry 60,001", [](RelayTunnelOffer& t) { t.expires_in_ms = 60'001; }, "expires_in_ms", kTunnelExpiry},
      {"empty id", [](RelayTunnelOffer& t) { t.tunnel_id.clear(); }, "tunnel_id", kEmpty},
      {"id of 17", [](RelayTunnelOffer& t) { t.tunnel_id.assign(17, 'a'); }, "tunnel_id", kTooLong},
      {"hyphen", [](RelayTunnelOffer& t) { t.tunnel_id = "ab-c"; }, "tunnel_id", "must be ASCII alphanumeric"},
      {"non-ASCII letter", [](RelayTunnelOffer& t) { t.tunnel_id = "\u00E9"; }, "tunnel_id",
       "must be ASCII alphanumeric"},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.label);
    RelayTunnelOffer offer = sample_tunnel_offer();
    rule.edit(offer);
    // The ready message copies the values after the edit, so both messages contain the same broken
    // field.
    const RelayTunnelReady ready{offer.token, offer.peer_device_id, offer.expires_in_ms, offer.tunnel_id};
    const auto offer_result = validate_envelope(wrap(offer));
    const auto ready_result = validate_envelope(wrap(ready));
    ASSERT_FALSE(offer_result.has_value());
    ASSERT_FALSE(ready_result.has_value());
    auto offer_error = offer_result.error().get<InvalidField>();
    auto ready_error = ready_result.error().get<InvalidField>();
    // The pointers are checked before they are read, because an error of another kind would not
    // provide an InvalidField.
    ASSERT_NE(offer_error, nullptr);
    ASSERT_NE(ready_error, nullptr);
    EXPECT_EQ(offer_error->path, "relay_tunnel_offer." + std::string(rule.field));
    EXPECT_EQ(ready_error->path, "relay_tunnel_ready." + std::string(rule.field));
    EXPECT_EQ(offer_error->reason, rule.reason);
    EXPECT_EQ(ready_error->reason, rule.reason);
  }
  RelayTunnelOffer longest = sample_tunnel_offer();
  longest.expires_in_ms = 60'000;
  // This id has 16 characters and includes the first and last of each permitted group: A and Z, a
  // and z, 0 and 9.
  longest.tunnel_id = "AZaz09AZaz09AZaz";
  EXPECT_TRUE(validate_envelope(wrap(longest)).has_value());
}

// The summary is the first line with visible text, with white space runs reduced to one space,
// hidden characters removed and the result cut to 20 scalars.
TEST(TextPreview, Summaries) {
  struct Case {
    const char* label;
    std::string text;
    // No value means that nothing visible was found. An empty string is not used for this, as the
    // offer validation refuses an empty preview.
    std::optional<std::string> summary;
  };
  // A space is kept only when visible text follows it within the limit. 18 letters, a space and a
  // letter make 20 and stay whole; after 19 letters the space would be the last character, so the
  // result ends at 19. Hidden characters do not interrupt a run: space, U+200E, space gives one
  // space. Length counts scalars, so 20 emoji fit although they take 80 bytes, and a combining
  // mark uses a place of its own.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"only white space and breaks", " \t\n\r\n \u00A0\u3000\u2028", std::nullopt},
      {"only hidden characters", "\u200E\u0001\u202A", std::nullopt},
      {"first line only", "first\nsecond", "first"},
      {"leading empty lines and white space", "\n\r\n  \t first line\nsecond", "first line"},
      {"run of spaces, tabs and no-break spaces", "one \t\u00A0 \u00A0two", "one two"},
      {"space, LRM, space", "one \u200E two", "one two"},
      {"hidden character between letters", "ab\u202Ecd", "abcd"},
      {"hidden character keeps the pending space", "a \u0007b", "a b"},
      {"trailing space dropped", "word   ", "word"},
      {"19 letters, space, more", std::string(19, 'a') + " bcd", std::string(19, 'a')},
      {"20 letters, space, more", std::string(20, 'a') + " b", std::string(20, 'a')},
      {"18 letters, space, one letter", std::string(18, 'a') + " b", std::string(18, 'a') + " b"},
      {"25 letters", std::string(25, 'x'), std::string(20, 'x')},
      {"21 emoji", [] { std::string s; for (int i = 0; i < 21; ++i) s += "\U0001F600"; return s; }(),
       [] { std::string s; for (int i = 0; i < 20; ++i) s += "\U0001F600"; return s; }()},
      {"combining mark counts", std::string(18, 'e') + "e\u0301x", std::string(18, 'e') + "e\u0301"},
      {"vertical tab and form feed break lines", "a\vb\fc", "a"},
      {"NEL breaks lines", "a\u0085b", "a"},
      {"paragraph separator breaks lines", "a\u2029b", "a"},
      {"other White_Space", "a\u1680b\u2000c\u200Ad\u202Fe\u205Ff", "a b c d e f"},
      {"zero width space is visible", "a\u200Bb", "a\u200Bb"},
      {"invalid byte reads as U+FFFD", "a\xFF", "a\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_preview_summary(c.text), c.summary) << c.label;
    // Without a summary there is no preview to put into an offer, so those rows end at the
    // comparison above.
    if (c.summary) {
      TransferOffer o = text_offer();
      o.text_preview = c.summary;
      // Whatever the summary function produces must be accepted as a preview. A change to the
      // limit or to the hidden characters on one side alone fails here.
      EXPECT_TRUE(validate_envelope(wrap(o)).has_value()) << c.label;
    }
  }
}

// The name must end in the four characters .png, in any mix of cases. ".pNg" passes with nothing
// before the dot, while "png" and "apng" lack the dot and a trailing space spoils the ending.
TEST(FileNames, PngExtension) {
  struct Case {
    std::string_view name;
    bool png;
  };
  // The empty name and "png" are shorter than the extension itself, so they check that the
  // comparison does not reach before the start of the name.
  for (const Case& c : {Case{"a.png", true}, Case{"A.PNG", true}, Case{".pNg", true}, Case{"png", false},
                        Case{"a.jpg", false}, Case{"a.png ", false}, Case{"apng", false}, Case{"", false}}) {
    EXPECT_EQ(has_png_extension(c.name), c.png) << c.name;
  }
}

}  // namespace
}  // namespace tarnuvo::protocol
