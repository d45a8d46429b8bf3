// Conversations through the per-connection sequencing state.
#include <gtest/gtest.h>

#include <set>

#include "samples.hpp"
#include "tarnuvo/protocol/protocol.hpp"

namespace tarnuvo::protocol {
namespace {

using namespace testing;
using Phase = SessionPhase;

// Plays message sequences against a per-connection SessionState and checks the result and the
// phase after each message. Tests describe a conversation as Step rows made by ok, refused and
// mismatch, and run feeds their envelopes in order to advance_session_state on one shared session,
// so a row has its meaning only after the rows before it. The conversations cover offer and
// manifest, resume, and relay registration. One test instead puts a session straight into each
// phase and tries every message type there, which reaches the combinations that the conversations
// leave out.
struct Step {
  Envelope envelope;
  std::optional<ProtocolError> error;  // nothing: accepted
  Phase after;
};

Step ok(std::uint32_t type, Phase after) { return {sample_envelope(type), std::nullopt, after}; }
Step ok(Envelope e, Phase after) { return {std::move(e), std::nullopt, after}; }
// The word names the phase in which the message arrives, and after is the phase expected once it
// has been turned down. The rows give the same phase for both, because a message refused for its
// type must not move the session.
Step refused(std::uint32_t type, std::string_view word, Phase after) {
  return {sample_envelope(type), ProtocolError::invalid_state(type, word), after};
}
// This error means that the type fits the phase but a count or digest disagrees with the session.
// It carries no detail, so the envelope of a row is what shows which value was at odds.
Step mismatch(Envelope e, Phase after) { return {std::move(e), ProtocolError::manifest_mismatch(), after}; }

// The session is taken by reference, so a second call continues the same conversation. A failed
// ASSERT leaves run alone: the remaining steps are skipped, but the calling test goes on with its
// next statement.
void run(SessionState& session, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Failures are reported on the lines below for whichever step is running, so the index and
    // message name are needed to find the row.
    SCOPED_TRACE("step " + std::to_string(i) + " " + std::string(message_type_name(steps[i].envelope.message_type)));
    auto result = advance_session_state(session, steps[i].envelope);
    if (steps[i].error) {
      // The result holds an error only when it has no value, so this must stop the run before
      // error() is read.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *steps[i].error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().code();
    }
    // Comparing words makes a failure print readable names. It relies on each phase having its own
    // word, which the StateWords test pins.
    EXPECT_EQ(session_phase_word(session.state), session_phase_word(steps[i].after));
  }
}

// Count and digest are separate arguments here and below, so a row can make one disagree with the
// offer while the other still matches.
Envelope offer_of(std::uint64_t files, std::uint8_t digest) { return wrap(sample_offer(files, filled(32, digest))); }
Envelope begin_of(std::uint64_t count, std::uint8_t digest) { return wrap(ManifestBegin{filled(32, digest), count}); }
Envelope end_of(std::uint64_t count, std::uint8_t digest) { return wrap(ManifestEnd{filled(32, digest), count}); }
Envelope plan_of(std::uint64_t count, std::uint8_t digest) {
  // The bitmap has one bit per entry, rounded up to whole bytes: 2 entries need (2 + 7) / 8 = 1
  // byte. All bits are zero, so no entry is marked as skipped.
  return wrap(ReceivePlan{filled(32, digest), count, Bytes((count + 7) / 8, 0)});
}
Envelope entry() { return sample_envelope(5); }
constexpr std::uint8_t kDigest = 0xAB;  // the samples' manifest digest

// Refused rows stand between accepted ones to show that an early message leaves the conversation
// usable: a type 7 message is turned down in three waiting phases and accepted once the plan has
// arrived.
TEST(Sequencing, OfferManifestPlanAndChunks) {
  SessionState session;
  session.receive_plan_expected = true;  // the peer's Hello listed receive-plan-v1
  run(session, {
                   ok(1, Phase::ready),  // Hello written
                   ok(1, Phase::ready),  // Hello read
                   ok(12, Phase::ready),
                   ok(12, Phase::ready),
                   ok(13, Phase::ready),
                   ok(2, Phase::awaiting_decision),
                   refused(7, "awaiting_decision", Phase::awaiting_decision),
                   ok(3, Phase::awaiting_manifest),
                   refused(7, "awaiting_manifest", Phase::awaiting_manifest),
                   refused(5, "awaiting_manifest", Phase::awaiting_manifest),
                   ok(begin_of(2, kDigest), Phase::receiving_manifest),
                   ok(entry(), Phase::receiving_manifest),
                   ok(11, Phase::receiving_manifest),
                   ok(entry(), Phase::receiving_manifest),
                   ok(end_of(2, kDigest), Phase::awaiting_receive_plan),
                   refused(7, "awaiting_receive_plan", Phase::awaiting_receive_plan),
                   ok(plan_of(2, kDigest), Phase::transferring),
                   ok(7, Phase::transferring),
                   ok(8, Phase::transferring),
                   ok(9, Phase::transferring),
                   ok(10, Phase::transferring),
                   ok(11, Phase::transferring),
                   refused(2, "transferring", Phase::transferring),
                   refused(1, "transferring", Phase::transferring),
               });
  // Two accepted entries give 2. The entry sent before the manifest began and the ErrorDetail sent
  // between the entries are not counted.
  EXPECT_EQ(session.received_entries, 2u);
  EXPECT_EQ(session.manifest_digest, filled(32, kDigest));
}

// With receive_plan_expected left at its default, the manifest end leads straight to transferring,
// and a plan that arrives afterwards is out of order.
TEST(Sequencing, WithoutPlanTheManifestEndStartsTheTransfer) {
  SessionState session;
  run(session, {
                   ok(1, Phase::ready),
                   ok(2, Phase::awaiting_decision),
                   ok(3, Phase::awaiting_manifest),
                   ok(begin_of(2, kDigest), Phase::receiving_manifest),
                   ok(entry(), Phase::receiving_manifest),
                   ok(entry(), Phase::receiving_manifest),
                   ok(end_of(2, kDigest), Phase::transferring),
                   refused(16, "transferring", Phase::transferring),
               });
}

TEST(Sequencing, RejectionReturnsToReadyAndANewOfferCounts) {
  SessionState session;
  run(session, {
                   ok(1, Phase::ready),
                   ok(offer_of(2, 0x01), Phase::awaiting_decision),
                   ok(wrap(sample_decision(DecisionStatus::rejected)), Phase::ready),
               });
  // The rejection has to clear what the first offer stored, or the next manifest would be compared
  // with an offer that is no longer open.
  EXPECT_EQ(session.manifest_digest, std::nullopt);
  EXPECT_EQ(session.expected_entries, 0u);
  // The first mismatch row repeats the values of the rejected offer, 2 files and digest 0x01, so
  // it would pass if they had survived. The second corrects the count and leaves the digest as the
  // sole difference.
  run(session, {
                   refused(4, "ready", Phase::ready),
                   ok(offer_of(3, 0x02), Phase::awaiting_decision),
                   ok(3, Phase::awaiting_manifest),
                   mismatch(begin_of(2, 0x01), Phase::awaiting_manifest),
                   mismatch(begin_of(3, 0x01), Phase::awaiting_manifest),
                   ok(begin_of(3, 0x02), Phase::receiving_manifest),
               });
}

TEST(Sequencing, ManifestMismatches) {
  // Returns a new session that has accepted an offer and a matching begin, so each block starts at
  // zero entries and shares no state with the others.
  auto after_begin = [](std::uint64_t files) {
    SessionState s;
    s.receive_plan_expected = true;
    run(s, {ok(1, Phase::ready), ok(offer_of(files, kDigest), Phase::awaiting_decision), ok(3, Phase::awaiting_manifest),
            ok(begin_of(files, kDigest), Phase::receiving_manifest)});
    return s;
  };
  {
    SCOPED_TRACE("offer of 3, begin of 2; begin with another digest");
    SessionState s;
    run(s, {ok(1, Phase::ready), ok(offer_of(3, kDigest), Phase::awaiting_decision), ok(3, Phase::awaiting_manifest),
            mismatch(begin_of(2, kDigest), Phase::awaiting_manifest),
            mismatch(begin_of(3, 0x77), Phase::awaiting_manifest)});
  }
  {
    SCOPED_TRACE("a third entry after an offer of 2");
    SessionState s = after_begin(2);
    run(s, {ok(entry(), Phase::receiving_manifest), ok(entry(), Phase::receiving_manifest),
            mismatch(entry(), Phase::receiving_manifest)});
    // The surplus entry is counted before it is refused: the counter stands at 3 against 2
    // expected. Unlike an invalid_state refusal, a mismatch can therefore change the session.
    EXPECT_EQ(s.received_entries, 3u);
    EXPECT_EQ(s.expected_entries, 2u);
  }
  {
    SCOPED_TRACE("end after one entry, end of another count or digest");
    SessionState s = after_begin(2);
    // An end must agree with both the offer and the entries received. After one entry, a count of
    // 2 fits the offer but not the entries, and a count of 1 fits the entries but not the offer. A
    // failed end keeps the phase, so the second entry can still arrive.
    run(s, {ok(entry(), Phase::receiving_manifest), mismatch(end_of(2, kDigest), Phase::receiving_manifest),
            mismatch(end_of(1, kDigest), Phase::receiving_manifest), ok(entry(), Phase::receiving_manifest),
            mismatch(end_of(2, 0x77), Phase::receiving_manifest), mismatch(end_of(3, kDigest), Phase::receiving_manifest),
            ok(end_of(2, kDigest), Phase::awaiting_receive_plan)});
    // The plan is held to the offer's digest and count as well, and a wrong plan leaves the
    // session waiting for a correct one.
    run(s, {mismatch(plan_of(2, 0x77), Phase::awaiting_receive_plan),
            mismatch(plan_of(3, kDigest), Phase::awaiting_receive_plan),
            ok(plan_of(2, kDigest), Phase::transferring)});
  }
  {
    SCOPED_TRACE("an empty manifest");
    SessionState s;
    // The offer names one file, because an offer of none fails field validation. A begin of 0
    // entries is valid by itself, so it is the comparison with the offer that refuses it.
    TransferOffer zero = sample_offer(1);
    run(s, {ok(1, Phase::ready), ok(wrap(zero), Phase::awaiting_decision), ok(3, Phase::awaiting_manifest),
            mismatch(begin_of(0, kDigest), Phase::awaiting_manifest)});
  }
}

// A resumed transfer goes from the resume map directly to transferring, without offer, manifest or
// plan. A second query is refused while the first is unanswered.
TEST(Sequencing, ResumeExchange) {
  SessionState session;
  run(session, {
                   ok(1, Phase::ready),
                   ok(14, Phase::awaiting_resume_map),
                   refused(7, "awaiting_resume_map", Phase::awaiting_resume_map),
                   refused(14, "awaiting_resume_map", Phase::awaiting_resume_map),
                   ok(11, Phase::awaiting_resume_map),
                   ok(15, Phase::transferring),
                   ok(7, Phase::transferring),
                   ok(8, Phase::transferring),
                   ok(9, Phase::transferring),
                   ok(10, Phase::transferring),
                   refused(14, "transferring", Phase::transferring),
               });
}

// Once the relay is active, another registration (17) is accepted without going back to
// relay_registering, so a further acknowledgement (18) is out of order there.
TEST(Sequencing, RelayRegistrationAndTraffic) {
  SessionState session;
  run(session, {
                   ok(1, Phase::ready),
                   refused(20, "ready", Phase::ready),
                   ok(17, Phase::relay_registering),
                   refused(20, "relay_registering", Phase::relay_registering),
                   ok(18, Phase::relay_active),
                   ok(19, Phase::relay_active),
                   ok(20, Phase::relay_active),
                   ok(21, Phase::relay_active),
                   ok(22, Phase::relay_active),
                   ok(23, Phase::relay_active),
                   ok(17, Phase::relay_active),
                   ok(11, Phase::relay_active),
                   refused(2, "relay_active", Phase::relay_active),
                   refused(18, "relay_active", Phase::relay_active),
               });
}

TEST(Sequencing, RefusedRelayRegistrationReturnsToReady) {
  SessionState session;
  run(session, {
                   ok(1, Phase::ready),
                   ok(17, Phase::relay_registering),
                   ok(wrap(RelayRegisterAck{false, sample_error(), {}}), Phase::ready),
                   refused(20, "ready", Phase::ready),
                   ok(2, Phase::awaiting_decision),
               });
}

TEST(Sequencing, EveryOutOfOrderMessageIsRefusedWithItsStateWord) {
  // The message types each state accepts (ErrorDetail, type 11, everywhere).
  const std::vector<std::pair<Phase, std::set<std::uint32_t>>> accepted = {
      {Phase::awaiting_hello, {1}},
      {Phase::ready, {1, 2, 12, 13, 14, 17}},
      {Phase::awaiting_resume_map, {15}},
      {Phase::awaiting_decision, {3}},
      {Phase::awaiting_manifest, {4}},
      {Phase::receiving_manifest, {5, 6}},
      {Phase::awaiting_receive_plan, {16}},
      {Phase::transferring, {7, 8, 9, 10}},
      {Phase::relay_registering, {18}},
      {Phase::relay_active, {17, 19, 20, 21, 22, 23}},
  };
  for (const auto& [phase, types] : accepted) {
    SessionState start;
    start.state = phase;
    // Digest and count are set as an accepted offer would leave them, so that the manifest phases
    // have something to compare with.
    start.manifest_digest = filled(32, kDigest);
    start.expected_entries = 2;
    for (std::uint32_t type = 1; type <= kMessageTypeCount; ++type) {
      // Each type gets its own copy, since an accepted message may change the phase and spoil the
      // attempts that follow.
      SessionState session = start;
      auto result = advance_session_state(session, sample_envelope(type));
      if (types.contains(type) || type == 11) {
        // Accepted in this state (the manifest checks may still object).
        EXPECT_TRUE(result.has_value() || result.error().kind == ProtocolErrorKind::manifest_mismatch)
            << session_phase_word(phase) << " " << type;
        continue;
      }
      ASSERT_FALSE(result.has_value()) << session_phase_word(phase) << " " << type;
      EXPECT_EQ(result.error(), ProtocolError::invalid_state(type, session_phase_word(phase)));
      EXPECT_EQ(result.error().code(), "protocol.invalid_state");
      // The whole state is compared, so a refusal that altered a counter or a stored digest would
      // fail here even with the phase unchanged.
      EXPECT_EQ(session, start);
    }
  }
}

TEST(Sequencing, ErrorDetailAndInvalidMessagesLeaveTheStateAlone) {
  SessionState session;
  // ErrorDetail is accepted even before the Hello and does not stand in for it. Repeated Hellos
  // are accepted in ready and keep the session there.
  run(session, {ok(11, Phase::awaiting_hello), refused(7, "awaiting_hello", Phase::awaiting_hello),
                ok(1, Phase::ready), ok(1, Phase::ready), ok(1, Phase::ready)});
  TransferOffer bad = sample_offer();
  // An offer is allowed in ready, so the field rule alone can refuse it. Its error comes back
  // through advance_session_state, and nothing of the bad offer is stored.
  bad.file_count = 0;
  const SessionState before = session;
  auto result = advance_session_state(session, wrap(bad));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ProtocolError::invalid_field("transfer_offer.file_count", "must not be zero"));
  EXPECT_EQ(session, before);
  Envelope no_payload = sample_envelope(1);
  no_payload.payload = std::monostate{};
  EXPECT_EQ(advance_session_state(session, no_payload).error(), ProtocolError::missing_payload());
  EXPECT_EQ(session, before);
}

TEST(Sequencing, StateWords) {
  // These words also appear in invalid_state errors, so renaming one changes the error that a
  // refused message produces.
  const std::vector<std::pair<Phase, std::string_view>> words = {
      {Phase::awaiting_hello, "awaiting_hello"},   {Phase::ready, "ready"},
      {Phase::awaiting_resume_map, "awaiting_resume_map"}, {Phase::awaiting_decision, "awaiting_decision"},
      {Phase::awaiting_manifest, "awaiting_manifest"},     {Phase::receiving_manifest, "receiving_manifest"},
      {Phase::awaiting_receive_plan, "awaiting_receive_plan"}, {Phase::transferring, "transferring"},
      {Phase::relay_registering, "relay_registering"},     {Phase::relay_active, "relay_active"},
  };
  for (const auto& [phase, word] : words) EXPECT_EQ(session_phase_word(phase), word);
}

}  // namespace
}  // namespace tarnuvo::protocol
