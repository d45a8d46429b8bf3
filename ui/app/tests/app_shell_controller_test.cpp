// The shell controller against a scripted engine: start-up, snapshots by
// revision, the one-at-a-time runner, the derived events and their
// memories, the pickers and the other reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

namespace tarnuvo::ui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Status = TransferTaskStatus;

// --- start-up

TEST(ShellStartup, FailuresBecomeEngineStartupCodesAndEndInitializing) {
  // Each script breaks one step of the start-up, and code is the message expected from it. An
  // error built by EngineCallError::startup keeps its own code behind "engine_startup:", whichever
  // step it came from; the engineText and protocol errors have no start-up code to show and become
  // "startup.unexpected".
  struct Case {
    const char* name;
    std::function<void(FakeEngineApi&)> script;
    const char* code;
  };
  const Case cases[] = {
      {"the engine's start-up",
       [](FakeEngineApi& engine) {
         engine.initializeAnswer = fail(EngineCallError::startup("dashboard.receive_directory", "a file"));
       },
       "engine_startup:dashboard.receive_directory"},
      {"the version after a start-up failure",
       [](FakeEngineApi& engine) { engine.versionAnswer = fail(EngineCallError::startup("native.denied", "")); },
       "engine_startup:native.denied"},
      {"an engine error that is not the start-up's",
       [](FakeEngineApi& engine) { engine.versionAnswer = fail(EngineCallError::engineText("storage.locked")); },
       "engine_startup:startup.unexpected"},
      {"the first snapshot",
       [](FakeEngineApi& engine) { engine.firstSnapshot = fail(EngineCallError::protocol(7, "bad")); },
       "engine_startup:startup.unexpected"},
  };
  // The script runs before initialize(), so the failing answer is already in place when the
  // controller asks for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    c.script(shell.engine);
    bool done = false;
    shell.controller.initialize([&] { done = true; });
    // initialize() returns before its steps have answered: initializing() is already true here,
    // and done is set only while spinUntil runs.
    EXPECT_TRUE(shell.controller.initializing());
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_FALSE(shell.controller.initializing());
    EXPECT_EQ(shell.controller.messageCode(), c.code);
    EXPECT_EQ(shell.controller.snapshot(), nullptr);
    // Even a failure at the last step, the first snapshot, ends the start before the updates are
    // subscribed to, so a later retry begins without a leftover subscription.
    EXPECT_EQ(shell.engine.watches, 0);
  }
}

TEST(ShellStartup, HoldsTheFirstSnapshotFollowsTheStreamAndRetriesAfterAFailure) {
  Shell shell;
  // start() returns true below although the engine refuses: its result says that the start-up came
  // to an end, not that it succeeded. The message code is what tells the two apart.
  shell.engine.initializeAnswer = fail(EngineCallError::startup("startup.folders", ""));
  ASSERT_TRUE(shell.start());
  ASSERT_EQ(shell.controller.messageCode(), "engine_startup:startup.folders");

  shell.engine.initializeAnswer = Done{};
  ASSERT_TRUE(shell.start(snapshot(4)));
  EXPECT_EQ(shell.controller.messageCode(), std::nullopt);
  EXPECT_EQ(shell.controller.engineVersion(), "1.2.3");
  ASSERT_NE(shell.controller.snapshot(), nullptr);
  EXPECT_EQ(shell.controller.snapshot()->revision, 4);
  // Two initialize calls but one watch: only the attempt that got its first snapshot went on to
  // subscribe.
  EXPECT_EQ(shell.engine.watches, 1);
  EXPECT_EQ(shell.engine.initializeCalls, 2);

  shell.stream(snapshot(5));
  EXPECT_EQ(shell.controller.snapshot()->revision, 5);

  // A stream error says so and keeps what is held.
  shell.engine.dashboard.end(EngineCallError::failureReport("gone"));
  // Lets the end of the stream reach the controller before the checks. Losing the stream changes
  // the message only; revision 5 stays on show.
  settle();
  EXPECT_EQ(shell.controller.messageCode(), "updates_stopped");
  EXPECT_EQ(shell.controller.snapshot()->revision, 5);

  // A refresh follows the updates again: the message goes, the refresh's
  // snapshot is held, and later streamed snapshots arrive once more.
  shell.commandSnapshot(snapshot(6));
  // The second watch comes from the refresh finding its stream ended. The count is compared again
  // after the next refresh, where it must still be 2, because two live subscriptions would deliver
  // each snapshot twice.
  EXPECT_EQ(shell.engine.watches, 2);
  EXPECT_EQ(shell.controller.messageCode(), std::nullopt);
  EXPECT_EQ(shell.controller.snapshot()->revision, 6);
  shell.stream(snapshot(7));
  EXPECT_EQ(shell.controller.snapshot()->revision, 7);
  // While the stream lives, a refresh does not subscribe again.
  shell.commandSnapshot(snapshot(8));
  EXPECT_EQ(shell.engine.watches, 2);
}

// The first snapshot only fills the controller's memories. What it already shows counts as known,
// so events can come only from differences that later snapshots bring.
TEST(ShellStartup, OldFinishedTransfersAndPendingOffersAreNeverAnnounced) {
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(1,
                                   {sendTask("done", Status::completed), receiveTask("broken", Status::failed),
                                    receiveTask("running", Status::transferring)},
                                   {offer("pending")}, {offer("missed")})));
  // The same state streamed again, then the pending offer withdrawn.
  shell.stream(snapshot(1,
                        {sendTask("done", Status::completed), receiveTask("broken", Status::failed),
                         receiveTask("running", Status::transferring)},
                        {offer("pending")}, {offer("missed")}));
  // Three things vanish here and none makes an event: the pending offer was not announced, so
  // there is nothing to cancel, and a transfer that leaves the list, even a running one, counts
  // neither as failed nor as completed.
  shell.stream(snapshot(2, {sendTask("done", Status::completed)}, {}, {offer("missed")}));
  EXPECT_THAT(shell.log.take(), IsEmpty());
}

// --- snapshots by revision

TEST(ShellSnapshots, EqualOrHigherRevisionsReplaceLowerOnesAreDroppedSilently) {
  // Revision held, revision streamed, and whether the streamed snapshot replaces the held one.
  struct Case {
    std::int64_t held;
    std::int64_t streamed;
    bool taken;
  };
  // Revisions are signed and compared as such: -1 replaces -3 but not 3. The last pair guards
  // against comparing by subtraction, since 0 - INT64_MIN does not fit in 64 bits.
  const Case cases[] = {
      {5, 5, true}, {5, 6, true}, {5, 4, false}, {-3, -1, true}, {3, -1, false}, {0, INT64_MIN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " then " + std::to_string(c.streamed));
    Shell shell;
    ASSERT_TRUE(shell.start(snapshot(c.held)));
    DashboardSnapshot next = snapshot(c.streamed);
    // The name marks the streamed snapshot. For the pair 5 and 5 the revision would read the same
    // whether or not the snapshot was taken.
    next.localDeviceName = "streamed";
    const int before = shell.changes;
    shell.stream(next);
    EXPECT_EQ(shell.controller.snapshot()->localDeviceName == "streamed", c.taken);
    // A taken snapshot notifies listeners once, and a dropped one not at all.
    EXPECT_EQ(shell.changes - before, c.taken ? 1 : 0);
  }
}

// The revision rule holds for the stream only. The answer to a command replaces what is held even
// when it goes back, here from 9 to 2.
TEST(ShellSnapshots, ACommandsSnapshotIsTakenWhateverItsRevision) {
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(9)));
  shell.commandSnapshot(snapshot(2));
  EXPECT_EQ(shell.controller.snapshot()->revision, 2);
}

// --- the command runner

TEST(ShellRunner, ErrorCodesBecomeMessagesTheSnapshotIsStillReplaced) {
  // The engine's error code, the message it becomes, and the answer the caller gets: true only
  // when there is no error.
  struct Case {
    std::optional<DashboardErrorCode> error;
    std::optional<std::string> code;
    bool answer;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {DashboardErrorCode::peerUnavailable, "peer_unavailable", false},
      {DashboardErrorCode::invalidDeviceName, "invalid_device_name", false},
      {DashboardErrorCode::deviceAlreadyListed, "device_already_listed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.value_or("none"));
    Shell shell;
    ASSERT_TRUE(shell.start(snapshot(1)));
    // Without a message set beforehand, the case with no error would pass even if the runner left
    // old messages standing.
    shell.controller.reportSelectionLimit();  // cleared when the command starts
    // The result carries a snapshot and an error together. The snapshot is taken in both outcomes,
    // so revision 7 is held even when the command was refused by the engine.
    const auto answer = shell.answered(DashboardCommandResult{share(snapshot(7)), c.error}, [&](auto done) {
      shell.controller.updateLocalDeviceName(" Név ", done);
    });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(shell.controller.snapshot()->revision, 7);
    EXPECT_EQ(shell.controller.messageCode(), c.code);
    EXPECT_FALSE(shell.controller.busy());
    // The name reaches the engine untrimmed. The two spaces in the middle are the log's separator
    // and the name's own leading space; the trailing one is kept too.
    EXPECT_THAT(shell.engine.calls, ElementsAre("updateLocalDeviceDisplayName  Név "));
  }
}

// A call that fails outright brings no snapshot, unlike a result with an error code, so revision 3
// stays. The runner must still be released, or each later command would be refused as busy.
TEST(ShellRunner, AFailedCallIsOperationFailedAndKeepsTheSnapshot) {
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(3)));
  const auto answer = shell.answered(fail(EngineCallError::failureReport("panic")),
                                     [&](auto done) { shell.controller.unblockDevice("dev-1", done); });
  EXPECT_EQ(answer, false);
  EXPECT_EQ(shell.controller.messageCode(), "operation_failed");
  EXPECT_EQ(shell.controller.snapshot()->revision, 3);
  EXPECT_FALSE(shell.controller.busy());
}

TEST(ShellRunner, ASecondCommandWhileOneRunsIsRefusedAndChangesNothing) {
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(1)));
  // No answer is scripted, so the fake engine holds the call until answerHeld() and the runner
  // stays busy. The optional tells "not answered yet" from an answer of false.
  std::optional<bool> first;
  shell.controller.setAutoReceiveRule("key-1", true, [&](bool ran) { first = ran; });
  ASSERT_TRUE(shell.controller.busy());
  // Set while the first command runs, to show that a refused command does not clear the message
  // the way a started one does.
  shell.controller.reportShareFailure("share_limit");
  const int before = shell.changes;

  std::optional<bool> second;
  shell.controller.decideIncoming(offer("o1"), IncomingAction::accept, ConflictPolicy::ask,
                                  [&](bool ran) { second = ran; });
  // The refusal is answered inside the call itself, with no event loop turn in between. Commands
  // are not queued: the engine log below holds only the first one.
  EXPECT_EQ(second, false);
  EXPECT_EQ(shell.changes, before);
  EXPECT_EQ(shell.controller.messageCode(), "share_limit");
  EXPECT_THAT(shell.engine.calls, ElementsAre("setAutoReceiveRule key-1"));

  // A snapshot streamed meanwhile is handled at once.
  shell.stream(snapshot(2));
  // The busy state holds back commands, not the stream, so a long command does not freeze the
  // view.
  EXPECT_EQ(shell.controller.snapshot()->revision, 2);

  // The first command ends normally. Its success also removes "share_limit", though that message
  // was reported after the command had started.
  shell.engine.answerHeld(DashboardCommandResult{share(snapshot(3)), std::nullopt});
  settle();
  EXPECT_EQ(first, true);
  EXPECT_FALSE(shell.controller.busy());
  EXPECT_EQ(shell.controller.messageCode(), std::nullopt);
}

TEST(ShellRunner, ABlankConnectionInputIsRefusedWithoutAnEngineCall) {
  // The text typed and the engine call expected; no call means that the controller refused the
  // input itself.
  struct Case {
    const char* input;
    std::optional<const char*> call;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\n ", std::nullopt},
      {"  192.168.1.20:53317 \n", "addFallbackConnection 192.168.1.20:53317"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Shell shell;
    ASSERT_TRUE(shell.start());
    // The scripted answer is a success in every case, so an answer of false can only come from the
    // controller's own check. The last input also shows that surrounding white space is trimmed
    // here, unlike in a device name.
    const auto answer = shell.answered(DashboardCommandResult{share(snapshot(2)), std::nullopt},
                                       [&](auto done) { shell.controller.addFallbackConnection(c.input, done); });
    if (c.call) {
      EXPECT_EQ(answer, true);
      EXPECT_THAT(shell.engine.calls, ElementsAre(*c.call));
      EXPECT_EQ(shell.controller.messageCode(), std::nullopt);
    } else {
      EXPECT_EQ(answer, false);
      EXPECT_THAT(shell.engine.calls, IsEmpty());
      EXPECT_EQ(shell.controller.messageCode(), "connection_input_required");
    }
  }
}

// --- incoming notifications

TEST(ShellIncoming, AnOfferIsAnnouncedOnceAndWithdrawnOnce) {
  // o1 is shown by two snapshots in a row but announced by the first alone, because offers are
  // remembered by id.
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(1)));
  shell.stream(snapshot(2, {}, {offer("o1")}));
  shell.stream(snapshot(3, {}, {offer("o1"), offer("o2")}));
  EXPECT_THAT(shell.log.take(), ElementsAre("offer o1", "offer o2"));
  const IncomingNotificationEvent expected{IncomingNotificationKind::offer, "o1", "Peer of o1", "peer-o1", 3, false};
  EXPECT_EQ(shell.log.incoming.front(), expected);

  // A cancel is sent when an announced offer leaves the pending list: o1 goes at revision 4 and o2
  // at revision 5. Revision 6 shows no offers either, but nothing left since then, so it adds no
  // event.
  shell.stream(snapshot(4, {}, {offer("o2")}));
  shell.stream(snapshot(5, {}, {}));
  shell.stream(snapshot(6, {}, {}));
  EXPECT_THAT(shell.log.take(), ElementsAre("cancel o1", "cancel o2"));
  // A cancel carries just its kind and the offer's id; the other fields are empty, zero or false.
  EXPECT_EQ(shell.log.incoming.back(), (IncomingNotificationEvent{IncomingNotificationKind::cancel, "o2", "", "", 0, false}));
}

TEST(ShellIncoming, MissedOffersAndReceiveTransfers) {
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(1)));
  // A missed offer: one offer event, never a cancel.
  shell.stream(snapshot(2, {}, {}, {offer("m1")}));
  // m1 disappears without a cancel, unlike an offer from the pending list.
  shell.stream(snapshot(3, {}, {}, {}));
  EXPECT_THAT(shell.log.take(), ElementsAre("offer m1"));

  // An accepted offer becomes a receive transfer of the same id: no
  // automatic-receive event for it.
  shell.stream(snapshot(4, {}, {offer("o1")}));
  // The cancel comes from o1 leaving the pending list; that it was accepted makes no difference.
  // The id was already marked as seen by the offer, which keeps the transfer from being announced
  // as a new arrival.
  shell.stream(snapshot(5, {receiveTask("o1", Status::transferring)}));
  EXPECT_THAT(shell.log.take(), ElementsAre("offer o1", "cancel o1"));

  // A receive transfer first seen running is announced; one first seen
  // failed or cancelled is only marked seen.
  shell.stream(snapshot(6, {receiveTask("a1", Status::preparing), receiveTask("a2", Status::failed),
                            receiveTask("a3", Status::cancelled), sendTask("s1", Status::preparing)}));
  // a2 is running now, but it was marked seen while failed, so it is not announced as an automatic
  // receive. a1 was announced at revision 6 and is not repeated when its status moves on.
  shell.stream(snapshot(7, {receiveTask("a1", Status::transferring), receiveTask("a2", Status::retrying)}));
  // a1 stands before a2 in the snapshot, yet its event comes second: failures go out before the
  // automatic-receive events. The send transfer s1 makes no event at all.
  EXPECT_THAT(shell.log.take(), ElementsAre("failed a2", "autoReceive a1"));
}

// --- completions and failures

TEST(ShellTransfers, ASkippedCompletionComesBeforeTheCompletionOnlyAfterAnUnfinishedState) {
  // before is what the first snapshot shows, that is, the state remembered when the finished
  // transfer arrives.
  struct Case {
    const char* name;
    std::vector<TransferTask> before;
    std::vector<std::string> events;
  };
  // Three skipped items still make one skipped event. With no earlier state remembered, as in the
  // last case, the completion is announced alone.
  TransferTask finished = sendTask("t1", Status::completed);
  finished.skippedCount = 3;
  const Case cases[] = {
      {"was transferring", {sendTask("t1", Status::transferring)}, {"skipped t1", "completed t1"}},
      {"was paused", {sendTask("t1", Status::paused)}, {"skipped t1", "completed t1"}},
      {"was not there", {}, {"completed t1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    ASSERT_TRUE(shell.start(snapshot(1, c.before)));
    shell.stream(snapshot(2, {finished}));
    // The same finished state again: the remembered status is already completed, so neither event
    // is repeated.
    shell.stream(snapshot(3, {finished}));
    EXPECT_EQ(shell.log.take(), c.events);
  }
}

TEST(ShellTransfers, FailRetryCompleteAnnouncesEachOnce) {
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(1, {sendTask("t1", Status::transferring)})));
  shell.stream(snapshot(2, {sendTask("t1", Status::failed)}));
  shell.stream(snapshot(3, {sendTask("t1", Status::failed)}));
  // Retrying makes no event, and it does not wipe the memory of the failure either, which is why
  // t2 further down is announced only for its first failure. The completion of t1 is a different
  // event and still goes out.
  shell.stream(snapshot(4, {sendTask("t1", Status::retrying)}));
  shell.stream(snapshot(5, {sendTask("t1", Status::completed)}));
  shell.stream(snapshot(6, {sendTask("t1", Status::completed)}));
  EXPECT_THAT(shell.log.take(), ElementsAre("failed t1", "completed t1"));

  // Failing twice without completing in between: announced once.
  shell.stream(snapshot(7, {sendTask("t2", Status::failed)}));
  shell.stream(snapshot(8, {sendTask("t2", Status::retrying)}));
  shell.stream(snapshot(9, {sendTask("t2", Status::failed)}));
  EXPECT_THAT(shell.log.take(), ElementsAre("failed t2"));
}

TEST(ShellTransfers, ClipboardCompletionsAndSessionDetails) {
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(1)));
  // Four completions in one snapshot, to separate the rules. The clipboard event needs a received
  // clipboard: sent-clip is a clipboard too, but gets only its completion.
  TransferTask clip = receiveTask("clip", Status::completed);
  clip.isClipboard = true;
  TransferTask text = sendTask("text", Status::completed);
  text.isText = true;
  TransferTask sentClip = sendTask("sent-clip", Status::completed);
  sentClip.isClipboard = true;
  shell.stream(snapshot(2, {clip, text, sentClip, sendTask("file", Status::completed)}));
  // The events of one transfer stay together in the order of the snapshot, clipboard before
  // completion, while the automatic-receive events follow after all transfers.
  EXPECT_THAT(shell.log.take(), ElementsAre("clipboard clip", "completed clip", "completed text",
                                            "completed sent-clip", "completed file", "autoReceive clip"));
  // Session details are kept for the file transfer but not for the received clipboard or the text.
  EXPECT_FALSE(shell.controller.hasSessionDetails("clip"));
  EXPECT_FALSE(shell.controller.hasSessionDetails("text"));
  EXPECT_TRUE(shell.controller.hasSessionDetails("file"));

  // A record deleted from the engine leaves the details too.
  shell.stream(snapshot(3, {clip}));
  EXPECT_FALSE(shell.controller.hasSessionDetails("file"));
}

TEST(ShellTransfers, The65thCompletionPushesOutTheFirst) {
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(1)));
  std::vector<TransferTask> tasks;
  // The list only grows, so t1 is still in every snapshot and can lose its details only through
  // the limit of 64, not because its record was deleted. One new completion per snapshot makes t1
  // clearly the oldest.
  for (int i = 1; i <= 65; ++i) {
    tasks.push_back(sendTask("t" + std::to_string(i), Status::completed));
    shell.stream(snapshot(i + 1, tasks));
  }
  EXPECT_FALSE(shell.controller.hasSessionDetails("t1"));
  EXPECT_TRUE(shell.controller.hasSessionDetails("t2"));
  EXPECT_TRUE(shell.controller.hasSessionDetails("t65"));
}

TEST(ShellTransfers, MemoriesArePrunedAbove2000) {
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(1)));
  std::vector<TransferTask> many;
  // 2001 is one above the limit. Receive transfers are used because they fill both memories, the
  // seen incoming ids and the task statuses.
  for (int i = 0; i < 2001; ++i) many.push_back(receiveTask("r" + std::to_string(i), Status::failed));
  shell.stream(snapshot(2, many));
  // Above the limit, but nothing is dropped yet: this snapshot still shows all 2001 transfers.
  EXPECT_EQ(shell.controller.seenIncomingCount(), 2001u);
  EXPECT_EQ(shell.controller.taskStatusCount(), 2001u);

  // The next snapshot keeps only what it still shows.
  shell.stream(snapshot(3, {receiveTask("r0", Status::failed), receiveTask("new", Status::transferring)},
                        {offer("o1")}, {offer("m1")}));
  EXPECT_EQ(shell.controller.taskStatusCount(), 1u);
  // The four ids are the receive transfers r0 and new, the offer o1 and the missed offer m1:
  // offers and receive transfers share one memory of what was seen.
  EXPECT_EQ(shell.controller.seenIncomingCount(), 4u);
  // What was pruned and comes back is not announced as failed again only
  // while remembered: r0 is.
  shell.log.take();
  // The log was emptied first, as it held the 2001 failures. r0 was shown throughout and survived
  // the pruning, so it stays silent; o1 left the pending list and is cancelled; m1 and new vanish
  // without an event.
  shell.stream(snapshot(4, {receiveTask("r0", Status::failed)}));
  EXPECT_THAT(shell.log.take(), ElementsAre("cancel o1"));
}

// --- sending

TEST(ShellSending, MediaPathsStayOnFailureAndGoWithTheNewSendTask) {
  // The old send task is there from the start, so that a successful send must find its own task
  // among several.
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(1, {sendTask("old", Status::completed)})));
  shell.files.media = {{"/pics/a.jpg", "a.jpg", 10, false, false, false, std::nullopt},
                       {"/pics/b.jpg", "b.jpg", 20, false, false, false, std::nullopt}};
  std::optional<std::vector<SelectedFileMetadata>> picked;
  // The fake media picker answers within the call, so picked can be checked without spinning.
  shell.controller.selectMedia([&](auto list) { picked = std::move(list); });
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(shell.controller.mediaSelectionState(), MediaSelectionState::ready);
  EXPECT_EQ(shell.controller.mediaPaths().size(), 2u);

  DashboardDevice device;
  device.id = "peer-9";
  // The outer optional says whether the send has answered, the inner one whether it produced a
  // task.
  std::optional<std::optional<TransferTask>> answer;
  shell.engine.commandAnswer =
      DashboardCommandResult{share(snapshot(2, {sendTask("old", Status::completed)})), DashboardErrorCode::peerUnavailable};
  shell.controller.sendSelection(device, *picked, [&](auto outcome) { answer = std::move(outcome.task); });
  ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);
  // Keeping the paths is what lets the same selection be sent again as media. Had the failed send
  // dropped them, the second startSend below would no longer go out as kind 0.
  EXPECT_EQ(shell.controller.mediaPaths().size(), 2u);
  EXPECT_EQ(shell.controller.messageCode(), "peer_unavailable");

  answer.reset();
  shell.engine.commandAnswer = DashboardCommandResult{
      share(snapshot(3, {receiveTask("in", Status::preparing), sendTask("old", Status::completed),
                         sendTask("new", Status::preparing)})),
      std::nullopt};
  shell.controller.sendSelection(device, *picked, [&](auto outcome) { answer = std::move(outcome.task); });
  ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
  ASSERT_TRUE(answer->has_value());
  // The answer's snapshot offers two wrong candidates: "in" is new but a receive transfer, and
  // "old" is a send but was known before. Only a send task with an unknown id is the one just
  // started.
  EXPECT_EQ((*answer)->id, "new");
  EXPECT_TRUE(shell.controller.mediaPaths().empty());
  // Media chosen through the media picker travel as media (0), else as files.
  EXPECT_THAT(shell.engine.calls, ElementsAre("startSend peer-9 kind 0", "startSend peer-9 kind 0"));
  EXPECT_EQ(shell.engine.sentItems.back(), *picked);
  // One preparation for each attempt: the retry prepares the selection again and does not reuse
  // the work of the failed send.
  EXPECT_EQ(shell.files.prepares, 2);
}

TEST(ShellSending, AReleasedSelectionForgetsItsMediaPaths) {
  Shell shell;
  ASSERT_TRUE(shell.start());
  shell.files.media = {{"/pics/a.jpg", "a.jpg", 10, false, false, false, std::nullopt}};
  shell.controller.selectMedia([](auto) {});
  bool released = false;
  // The release answers within the call, so both checks can follow directly.
  shell.controller.releaseSelection(shell.files.media, [&] { released = true; });
  EXPECT_TRUE(released);
  EXPECT_TRUE(shell.controller.mediaPaths().empty());

  // The native gateway's media picker answers its empty list: cancelled.
  shell.files.media.clear();
  // Starts as a present but empty list, so finding no value afterwards proves that the callback
  // ran and answered none.
  std::optional<std::vector<SelectedFileMetadata>> picked{std::vector<SelectedFileMetadata>{}};
  shell.controller.selectMedia([&](auto list) { picked = std::move(list); });
  EXPECT_EQ(picked, std::nullopt);
  EXPECT_EQ(shell.controller.mediaSelectionState(), MediaSelectionState::cancelled);
}

// --- pickers and other reads

TEST(ShellPickers, PickerFailuresSetTheirCodes) {
  Shell shell;
  ASSERT_TRUE(shell.start());
  // Folds "not answered" and "answered none" into the same empty result, so the checks that follow
  // depend on the message code to tell what happened.
  auto pickFiles = [&] {
    std::optional<std::optional<std::vector<SelectedFileMetadata>>> answer;
    shell.controller.selectFiles([&](auto list) { answer = std::move(list); });
    spinUntil([&] { return answer.has_value(); });
    return answer.value_or(std::nullopt);
  };
  // The selection limit has a code of its own, while a picker that fails to open gives the general
  // one for files.
  shell.files.filesAnswer = fail(ChannelError::plain(ChannelErrorKind::selection_limit));
  EXPECT_EQ(pickFiles(), std::nullopt);
  EXPECT_EQ(shell.controller.messageCode(), "selection_limit");
  shell.files.filesAnswer = fail(ChannelError::picker_failed("no window"));
  EXPECT_EQ(pickFiles(), std::nullopt);
  EXPECT_EQ(shell.controller.messageCode(), "files_open_failed");
  // A cancelled pick answers none and leaves the message as it was.
  shell.files.filesAnswer = std::vector<SelectedFileMetadata>{};
  EXPECT_EQ(pickFiles(), std::nullopt);
  EXPECT_EQ(shell.controller.messageCode(), "files_open_failed");

  std::optional<std::optional<std::vector<SelectedFileMetadata>>> folder;
  // A folder pick differs from a file pick in that it removes the old message as soon as it
  // starts, before the picker has answered.
  shell.files.folderAnswer = fail(ChannelError::picker_failed("no window"));
  shell.controller.selectDirectory([&](auto list) { folder = std::move(list); });
  EXPECT_EQ(shell.controller.messageCode(), std::nullopt);  // cleared first
  ASSERT_TRUE(spinUntil([&] { return folder.has_value(); }));
  EXPECT_EQ(*folder, std::nullopt);
  EXPECT_EQ(shell.controller.messageCode(), "folder_open_failed");
  EXPECT_EQ(shell.controller.messageDetail(), std::nullopt);
}

TEST(ShellPickers, TheSelectionDiagnosticNamesItsStageAndIsCut) {
  // Long enough to pass the limit on its own, so the cut falls inside the stack trace and the
  // stage, error type and reason at the front survive.
  const std::string stack(5000, 's');
  const auto detail = selectionDiagnostic({"directory_enumerate", "IOException", "denied", stack});
  ASSERT_TRUE(detail.has_value());
  EXPECT_TRUE(detail->starts_with("directory_enumerate \u00b7 IOException\nReason: denied\n\nStack trace:\nsss"));
  EXPECT_TRUE(detail->ends_with("s\u2026"));
  // The limit counts the ellipsis: 4599 characters of text plus the one that marks the cut.
  // toUcs4() counts whole code points, not bytes.
  EXPECT_EQ(QString::fromStdString(*detail).toUcs4().size(), 4600);

  const auto shortOne = selectionDiagnostic({"selection_close", "E", "r", "at x"});
  EXPECT_EQ(shortOne, "selection_close \u00b7 E\nReason: r\n\nStack trace:\nat x");
  // An unknown stage, or a missing reason on the next line, gives no detail at all instead of a
  // partly filled text.
  EXPECT_EQ(selectionDiagnostic({"somewhere_else", "E", "r", "s"}), std::nullopt);
  EXPECT_EQ(selectionDiagnostic({"directory_start", "E", std::nullopt, "s"}), std::nullopt);

  // Cut by characters, never inside one.
  std::string accented;
  // Each of these letters takes two bytes in UTF-8, so 4601 of them are 9202 bytes. A cut by byte
  // count would keep too few letters and could split one.
  for (int i = 0; i < 4601; ++i) accented += "\u00e9";
  const std::string wide = clipSelectionDetail(accented);
  EXPECT_EQ(QString::fromStdString(wide).size(), 4600);
  EXPECT_TRUE(wide.ends_with("\u00e9\u2026"));
  // Exactly 4600 characters still fit and come back unchanged, with no ellipsis.
  EXPECT_EQ(clipSelectionDetail(std::string(4600, 'x')), std::string(4600, 'x'));
}

TEST(ShellPickers, MediaAndShareFailureCodes) {
  // Known media codes pass through as they are, except that the general selection limit is
  // reported as the media one. An unknown code and a missing one both fall back to "media_failed".
  const std::pair<std::optional<std::string_view>, const char*> media[] = {
      {"media_limit", "media_limit"},           {"selection_limit", "media_limit"},
      {"media_unsupported", "media_unsupported"}, {"media_cloud_unavailable", "media_cloud_unavailable"},
      {"media_unavailable", "media_unavailable"}, {"other", "media_failed"},
      {std::nullopt, "media_failed"},
  };
  for (const auto& [code, expected] : media) EXPECT_EQ(mediaFailureCode(code), expected);

  // Here two different causes share one message: a denied permission and a selection that could
  // not be opened.
  const std::pair<std::optional<std::string_view>, const char*> share[] = {
      {"share_empty", "share_empty"},
      {"share_limit", "share_limit"},
      {"share_permission_denied", "share_permission"},
      {"selection_open_failed", "share_permission"},
      {"share_unsupported", "share_unsupported"},
      {"share_weird", "share_failed"},
      {std::nullopt, "share_failed"},
  };
  // The shell is not started: reporting a share failure needs no engine. One controller serves all
  // rows, so each report must also replace the message before it.
  Shell shell;
  for (const auto& [code, expected] : share) {
    shell.controller.reportShareFailure(code);
    EXPECT_EQ(shell.controller.messageCode(), expected);
  }
}

TEST(ShellReads, DetailsNoticesAndCache) {
  Shell shell;
  ASSERT_TRUE(shell.start());
  FallbackConnectionDetails details;
  details.connectionText = "payload";
  shell.engine.detailsAnswer = details;
  // As with the pickers, the outer optional marks that an answer came and the inner one whether it
  // holds details.
  std::optional<std::optional<FallbackConnectionDetails>> got;
  shell.controller.fallbackConnectionDetails([&](auto answer) { got = std::move(answer); });
  ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
  EXPECT_EQ((*got)->connectionText, "payload");
  EXPECT_EQ(shell.controller.messageCode(), std::nullopt);

  got.reset();
  shell.engine.detailsAnswer = fail(EngineCallError::engineText("no address"));
  shell.controller.fallbackConnectionDetails([&](auto answer) { got = std::move(answer); });
  ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(shell.controller.messageCode(), "connection_details_unavailable");

  bool noticed = false;
  shell.engine.noticeAnswer = fail(EngineCallError::notInitialized());
  shell.controller.handleNetworkChanged([&] { noticed = true; });
  // Cleared after the call was made, so the "network_changed" found below was set when the engine
  // answered. It appears although that answer was a failure: the message tells of the network, not
  // of the call.
  shell.controller.clearMessage();
  ASSERT_TRUE(spinUntil([&] { return noticed; }));
  EXPECT_EQ(shell.controller.messageCode(), "network_changed");

  // The engine's freed bytes plus the system cache's; a failure gives none
  // and leaves the message alone.
  shell.controller.clearMessage();
  shell.engine.cacheAnswer = std::int64_t{1000};
  shell.systemCacheFreed = 24;
  std::optional<std::optional<std::int64_t>> freed;
  shell.controller.clearPrivateCache([&](auto bytes) { freed = bytes; });
  ASSERT_TRUE(spinUntil([&] { return freed.has_value(); }));
  // 1000 bytes from the engine plus 24 from the system cache.
  EXPECT_EQ(*freed, 1024);
  freed.reset();
  shell.engine.cacheAnswer = fail(EngineCallError::engineText("busy"));
  shell.controller.clearPrivateCache([&](auto bytes) { freed = bytes; });
  ASSERT_TRUE(spinUntil([&] { return freed.has_value(); }));
  // The system cache's 24 bytes are not reported by themselves: without the engine's figure there
  // is no total.
  EXPECT_EQ(*freed, std::nullopt);
  EXPECT_EQ(shell.controller.messageCode(), std::nullopt);
}

TEST(ShellLife, DisposeClosesTheStreamsAndStopsFollowing) {
  Shell shell;
  ASSERT_TRUE(shell.start(snapshot(1)));
  bool closed = false;
  // The second callback runs when the stream closes, which is how listeners learn that no more
  // events will come.
  auto subscription = shell.controller.completedTransfers().listen([](const TransferTask&) {}, [&] { closed = true; });
  shell.controller.dispose();
  settle();
  EXPECT_TRUE(closed);
  const int before = shell.changes;
  // A completion streamed after dispose() changes neither the snapshot nor the count of
  // notifications.
  shell.stream(snapshot(2, {sendTask("t", Status::completed)}));
  EXPECT_EQ(shell.controller.snapshot()->revision, 1);
  EXPECT_EQ(shell.changes, before);
  // The engine's stream is really cancelled, so the controller does not merely ignore what still
  // arrives.
  EXPECT_TRUE(shell.engine.dashboard.cancelled());
}

}  // namespace
}  // namespace tarnuvo::ui::testing

namespace tarnuvo::ui::testing {
namespace {

TEST(ShellLife, LateAnswersAfterTheControllerIsGoneAreDropped) {
  // The engine and the files are declared outside the inner block because they must outlive the
  // controller: the engine still holds a call whose answer leads back to it.
  FakeEngineApi engine;
  FakeFiles files;
  std::optional<bool> answered;
  {
    AppShellController controller(engine, files, AppShellController::Services{{}, {}, nullptr});
    // The refresh has no scripted answer, so it occupies the runner. The rename is then refused at
    // once, and the refresh is the only call the engine holds.
    controller.refresh();
    controller.updateLocalDeviceName("Kitchen", [&](bool ran) { answered = ran; });
    ASSERT_EQ(engine.held.size(), 1u);
    // The start-up does not go through the command runner, so it begins despite the running
    // refresh and is left halfway when the block ends.
    controller.initialize();
  }
  // The start-up's steps and the held command answer into nothing.
  engine.answerHeld(DashboardCommandResult{share(snapshot(3)), std::nullopt});
  // Runs whatever is still queued for the controller that was destroyed. Each callback has to
  // notice that it is gone; touching it here would be a use after free.
  settle();
  EXPECT_EQ(answered, false);  // refused while the refresh ran
}

TEST(ShellLife, ARetryAfterAFailedStartSeedsFromItsFirstSnapshot) {
  Shell shell;
  shell.engine.initializeAnswer = fail(EngineCallError::startup("startup.folders", ""));
  ASSERT_TRUE(shell.start());
  EXPECT_EQ(shell.controller.messageCode(), "engine_startup:startup.folders");
  // A failed start leaves no snapshot, so the next one to arrive is still treated as the first.
  EXPECT_EQ(shell.controller.snapshot(), nullptr);

  // The retry's first snapshot seeds the memories: its offer and finished
  // transfer are not announced later.
  shell.engine.initializeAnswer = Done{};
  ASSERT_TRUE(shell.start(snapshot(1, {sendTask("old", Status::failed)}, {offer("o1")})));
  EXPECT_EQ(shell.controller.messageCode(), std::nullopt);
  // o1 and the failed transfer are known from the retry's first snapshot, which leaves o2 as the
  // only news.
  shell.stream(snapshot(2, {sendTask("old", Status::failed)}, {offer("o1"), offer("o2")}));
  // Both offers leave together, but only o2 was announced, so only o2 is cancelled.
  shell.stream(snapshot(3, {sendTask("old", Status::failed)}, {}));
  EXPECT_THAT(shell.log.take(), ElementsAre("offer o2", "cancel o2"));
  // The single watch belongs to the retry; the failed attempt did not get as far as subscribing.
  EXPECT_EQ(shell.engine.watches, 1);
}

}  // namespace
}  // namespace tarnuvo::ui::testing
