#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <filesystem>
#include <string>
#include <thread>

#include "sizes.hpp"
#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/send/preparation.hpp"
#include "tarnuvo/send/sources.hpp"
#include "tarnuvo/testing/support.hpp"
#include "touch_after_first_read.hpp"

namespace tarnuvo::send {
namespace {

using namespace std::chrono_literals;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;
using test_support::MiB;

std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return data;
}

std::span<const std::uint8_t> text_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

ManifestRecord record_for(const std::filesystem::path& path, std::uint8_t id) {
  ManifestRecord record;
  record.relative_path = path.filename().string();
  record.source = path.string();
  record.size = std::filesystem::file_size(path);
  record.file_id = manifest_file_id(id);
  struct stat st {};
  ::stat(path.c_str(), &st);
  record.modified_time_ms = st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1'000'000;
  const std::string content = tarnuvo::testing::read_file(path);
  record.content_hash = blake3(content);
  return record;
}

// Everything a job sent, in order.
std::vector<SourceMessage> drain(async::Receiver<SourceMessage>& receiver) {
  std::vector<SourceMessage> messages;
  for (;;) {
    auto next = receiver.try_receive();
    if (!next) break;
    messages.push_back(std::move(*next));
  }
  return messages;
}

struct Reading {
  std::optional<SendError> result;
  std::vector<SourceMessage> messages;
};

// Through `system` when one is given.
Reading read_whole(ManifestRecord record, files::FileSystem* system = nullptr) {
  auto [sender, receiver] = async::make_channel<SourceMessage>(64);
  Reading reading;
  reading.result = system ? read_source_job(std::move(record), std::move(sender), *system)
                          : read_source_job(std::move(record), std::move(sender));
  reading.messages = drain(receiver);
  return reading;
}

Reading read_ranges(ManifestRecord record, std::vector<PendingRange> ranges, files::FileSystem* system = nullptr) {
  auto [sender, receiver] = async::make_channel<SourceMessage>(64);
  Reading reading;
  reading.result = system ? read_pending_ranges_job(std::move(record), std::move(ranges), std::move(sender), *system)
                          : read_pending_ranges_job(std::move(record), std::move(ranges), std::move(sender));
  reading.messages = drain(receiver);
  return reading;
}

std::string failed_code(const Reading& reading) {
  if (reading.messages.empty()) return "no message";
  const auto* failed = std::get_if<SourceFailedMessage>(&reading.messages.back());
  return failed ? failed->code : "not failed";
}

TEST(ReadSourceJob, SendsEveryChunkThenTheWholeDigest) {
  TempDir dir;
  const std::string content = pattern(9 * MiB + 5);
  write_file(dir / "a.bin", content);
  auto reading = read_whole(record_for(dir / "a.bin", 2));
  EXPECT_FALSE(reading.result);
  ASSERT_EQ(reading.messages.size(), 4u);
  const std::uint64_t offsets[] = {0, 4 * MiB, 8 * MiB};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& chunk = std::get<SourceChunkMessage>(reading.messages[i]);
    EXPECT_EQ(chunk.file_id, manifest_file_id(2));
    EXPECT_EQ(chunk.offset, offsets[i]);
    const auto expected = std::string_view(content).substr(offsets[i], std::min<std::uint64_t>(4 * MiB, content.size() - offsets[i]));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(chunk.data.data()), chunk.data.size()), expected);
    EXPECT_EQ(chunk.chunk_digest, blake3(expected));
  }
  const auto& final = std::get<SourceFinalMessage>(reading.messages[3]);
  EXPECT_EQ(final.size, content.size());
  EXPECT_EQ(final.file_digest, blake3(content));
}

TEST(ReadSourceJob, RefusesWhatChangedBeforeOrDuringTheSend) {
  TempDir dir;
  write_file(dir / "a.bin", pattern(5 * MiB));

  // No source: a folder entry has no payload.
  ManifestRecord folder;
  folder.is_directory = true;
  auto no_source = read_whole(folder);
  EXPECT_EQ(no_source.result->code(), "session.directory_has_payload");
  EXPECT_EQ(failed_code(no_source), "session.directory_has_payload");

  // Another size than the manifest's: refused before any chunk.
  auto record = record_for(dir / "a.bin", 1);
  record.size += 1;
  auto resized = read_whole(record);
  EXPECT_EQ(resized.result->code(), "file.source_changed");
  EXPECT_EQ(resized.messages.size(), 1u);

  // Same size, new time while sending: the chunks go, the final digest does not.
  test_support::TouchAfterFirstRead touch;
  Reading touched = read_whole(record_for(dir / "a.bin", 1), &touch);
  EXPECT_EQ(touched.result->code(), "file.source_changed");
  ASSERT_EQ(touched.messages.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<SourceChunkMessage>(touched.messages[1]));
  EXPECT_EQ(failed_code(touched), "file.source_changed");

  // A link where the file was is not followed.
  std::filesystem::rename(dir / "a.bin", dir / "b.bin");
  auto linked_record = record_for(dir / "b.bin", 1);
  std::filesystem::create_symlink(dir / "b.bin", dir / "a.bin");
  linked_record.source = (dir / "a.bin").string();
  EXPECT_EQ(read_whole(linked_record).result->code(), "file.source_not_regular");
}

TEST(ReadSourceJob, StopsWhenTheLoopStopsReading) {
  TempDir dir;
  write_file(dir / "a.bin", pattern(9 * MiB));
  auto [sender, receiver] = async::make_channel<SourceMessage>(1);
  std::optional<SendError> result;
  std::thread job([&, sender = std::move(sender)]() mutable {
    result = read_source_job(record_for(dir / "a.bin", 1), std::move(sender));
  });
  // One chunk taken, then the loop goes away while the job waits for room.
  auto first = receiver.receive_blocking(10s);
  ASSERT_TRUE(first);
  receiver.close();
  job.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code(), "session.source_channel_closed");
}

// Counts the opens of one path.
class CountOpens : public files::FileSystem {
 public:
  std::string path;
  int opens = 0;
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    if (path == name) ++opens;
    return files::FileSystem::openat(dirfd, name, flags, mode);
  }
};

// What a job sent, file by file: each file's id, its bytes and digest, and
// whether the job ended after it.
struct SentFile {
  std::uint8_t id = 0;
  std::string data;
  Digest digest{};
  bool reader_ends = false;
};
std::vector<SentFile> sent_files(const std::vector<SourceMessage>& messages) {
  std::vector<SentFile> files;
  std::map<FileId, std::string> chunks;
  for (const auto& message : messages) {
    if (const auto* chunk = std::get_if<SourceChunkMessage>(&message)) {
      EXPECT_EQ(chunk->chunk_digest, blake3(chunk->data));
      EXPECT_EQ(chunk->offset, chunks[chunk->file_id].size());
      chunks[chunk->file_id].append(chunk->data.begin(), chunk->data.end());
    } else if (const auto* final = std::get_if<SourceFinalMessage>(&message)) {
      files.push_back({final->file_id.back(), chunks[final->file_id], final->file_digest, final->reader_ends});
      EXPECT_EQ(final->size, files.back().data.size());
    } else if (const auto* whole = std::get_if<SourceFilesMessage>(&message)) {
      EXPECT_FALSE(whole->files.empty());
      for (const auto& file : whole->files)
        files.push_back({file.file_id.back(), std::string(file.data.begin(), file.data.end()), file.digest, false});
      if (!files.empty()) files.back().reader_ends = whole->reader_ends;
    }
  }
  return files;
}

// One job reads files in queue order until its share is read: 64 small
// files, or as many as reach 4 MiB; the message of the file that ends its
// share says so, and the next job goes on with the next file. Small files go
// whole, many to a message, larger ones in chunks; each with its content and
// digest. A failure ends the job at that file.
TEST(ReadSourcesJob, ReadsItsShareOfTheQueueInOrder) {
  TempDir dir;
  std::vector<ManifestRecord> records;
  std::uint8_t id = 0;
  const auto add = [&](const std::string& name, std::size_t size) {
    write_file(dir / name, pattern(size, id));
    records.push_back(record_for(dir / name, ++id));
  };
  for (int i = 0; i < 70; ++i) add("s" + std::to_string(i), 100 + i);
  add("big", 3 * MiB);
  add("bigger", 2 * MiB);
  add("last", 10);
  auto queue = std::make_shared<SendQueue>(records);

  // Each job: the ids of the files whose final it sent, and whether the
  // last of them ended its share.
  const auto run_job = [&] {
    auto [sender, receiver] = async::make_channel<SourceMessage>(512);
    const auto result = read_sources_job(queue, std::move(sender));
    EXPECT_FALSE(result) << result->code();
    std::vector<std::uint8_t> finals;
    bool ends = false;
    for (const SentFile& file : sent_files(drain(receiver))) {
      EXPECT_FALSE(ends) << "a file after the one that ended the share";
      finals.push_back(file.id);
      ends = file.reader_ends;
      const ManifestRecord& record = records[file.id - 1];
      EXPECT_EQ(file.data, tarnuvo::testing::read_file(std::filesystem::path(*record.source)));
      EXPECT_EQ(file.digest, record.content_hash);
    }
    return std::pair(finals, ends);
  };
  const auto ids = [](std::uint8_t from, std::uint8_t to) {
    std::vector<std::uint8_t> out;
    for (unsigned i = from; i <= to; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
  };
  EXPECT_EQ(run_job(), std::pair(ids(1, 64), true));
  EXPECT_EQ(run_job(), std::pair(ids(65, 72), true));  // s64 .. s69, then big and bigger reach 4 MiB
  EXPECT_EQ(run_job(), std::pair(ids(73, 73), false));  // the queue ran out
  EXPECT_TRUE(queue->exhausted());
  EXPECT_EQ(run_job(), std::pair(std::vector<std::uint8_t>{}, false));

  // A changed file ends its job with its failure; the files after it are
  // left to the next job.
  write_file(dir / "s1", pattern(5));
  auto failing = std::make_shared<SendQueue>(std::vector<ManifestRecord>(records.begin(), records.begin() + 4));
  auto [sender, receiver] = async::make_channel<SourceMessage>(64);
  const auto failed = read_sources_job(failing, std::move(sender));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code(), "file.source_changed");
  const auto messages = drain(receiver);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(std::get<SourceFailedMessage>(messages.back()).code, "file.source_changed");
  const auto before = sent_files(messages);  // the file read before the changed one
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].id, 1);
  const ManifestRecord* next = failing->take();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->file_id, manifest_file_id(3));

  // A small file whose time changes while it is read is never handed over.
  test_support::TouchAfterFirstRead touch;
  auto touched_queue = std::make_shared<SendQueue>(std::vector<ManifestRecord>{records[0]});
  auto [touched_sender, touched_receiver] = async::make_channel<SourceMessage>(64);
  const auto touched = read_sources_job(touched_queue, std::move(touched_sender), touch);
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->code(), "file.source_changed");
  const auto touched_messages = drain(touched_receiver);
  EXPECT_TRUE(sent_files(touched_messages).empty());
  ASSERT_FALSE(touched_messages.empty());
  EXPECT_EQ(std::get<SourceFailedMessage>(touched_messages.back()).code, "file.source_changed");
}

// Counts every open for reading.
class CountAllOpens : public files::FileSystem {
 public:
  std::map<std::string, int> opens;
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    ++opens[std::filesystem::path(name).filename().string()];
    return files::FileSystem::openat(dirfd, name, flags, mode);
  }
};

// The preparation's handles serve the payload: within the bound a file is
// opened once; past it, and once taken, it is opened again and must still be
// the file hashed, with its size and time. Changes between the hashing and
// the send are caught either way.
TEST(KeptSources, EachSourceOpenedOnceWithinTheBoundAndCheckedWhenOpenedAgain) {
  TempDir dir;
  const char* names[] = {"a", "b", "c", "d"};
  std::filesystem::create_directories(dir / "in");
  for (unsigned i = 0; i < 4; ++i) write_file(dir / "in" / names[i], pattern(1000 + i, i));
  auto walked = files::build_send_manifest(
      std::vector{files::SelectedFileMetadata{(dir / "in").string(), "in", 0, true, false, false}}, 0, {});
  ASSERT_TRUE(walked) << walked.error().code();
  CountAllOpens counting;
  auto kept = std::make_shared<KeptSources>(2);
  auto records = hash_manifest_entries(walked->entries, {}, counting, kept.get());
  ASSERT_TRUE(records) << records.error().code();
  ASSERT_EQ(records->size(), 5u);  // the folder, then a .. d
  // The first two files in manifest order stay open, whatever order the
  // hashing ended in.
  EXPECT_EQ(kept->open_count(), 2u);
  for (const char* name : names) EXPECT_EQ(counting.opens[name], 1) << name;

  const auto record_of = [&](const char* name) {
    for (const auto& record : *records)
      if (record.relative_path == std::string("in/") + name) return record;
    ADD_FAILURE() << name;
    return ManifestRecord{};
  };
  const auto send = [&](const char* name) {
    auto [sender, receiver] = async::make_channel<SourceMessage>(64);
    Reading reading;
    reading.result = read_source_job(record_of(name), std::move(sender), counting, kept);
    reading.messages = drain(receiver);
    return reading;
  };
  const auto final_digest = [](const Reading& reading) {
    const auto* final = reading.messages.empty() ? nullptr : std::get_if<SourceFinalMessage>(&reading.messages.back());
    return final ? std::optional<Digest>(final->file_digest) : std::nullopt;
  };

  // Kept: sent through the handle of its hashing.
  auto a = send("a");
  EXPECT_FALSE(a.result);
  EXPECT_EQ(final_digest(a), record_of("a").content_hash);
  EXPECT_EQ(counting.opens["a"], 1);
  EXPECT_EQ(kept->open_count(), 1u);

  // Kept, then rewritten in place: its new time fails its final check.
  write_file(dir / "in" / "b", pattern(1001, 9));
  EXPECT_EQ(send("b").result->code(), "file.source_changed");
  EXPECT_EQ(counting.opens["b"], 1);

  // Past the bound, unchanged: opened again and sent.
  auto c = send("c");
  EXPECT_FALSE(c.result);
  EXPECT_EQ(final_digest(c), record_of("c").content_hash);
  EXPECT_EQ(counting.opens["c"], 2);

  // Past the bound, another file of the same size and time moved onto its
  // path: refused before any chunk.
  {
    const auto held = std::filesystem::last_write_time(dir / "in" / "d");
    write_file(dir / "d.new", pattern(1003, 8));
    std::filesystem::last_write_time(dir / "d.new", held);
    std::filesystem::rename(dir / "d.new", dir / "in" / "d");
  }
  auto d = send("d");
  EXPECT_EQ(d.result->code(), "file.source_changed");
  EXPECT_EQ(d.messages.size(), 1u);

  // Taken once, a second send opens it again; a new time is a changed source.
  EXPECT_FALSE(send("a").result);
  EXPECT_EQ(counting.opens["a"], 2);
  std::filesystem::last_write_time(dir / "in" / "a",
                                   std::filesystem::last_write_time(dir / "in" / "a") + std::chrono::seconds(3));
  EXPECT_EQ(send("a").result->code(), "file.source_changed");

  // Closing gives every kept handle back.
  auto again = std::make_shared<KeptSources>(8);
  ASSERT_TRUE(hash_manifest_entries(walked->entries, {}, counting, again.get()));
  EXPECT_EQ(again->open_count(), 4u);
  again->close_kept();
  EXPECT_EQ(again->open_count(), 0u);
}

TEST(ReadPendingRangesJob, SendsOnlyThePendingRangesThroughTheHashedDescriptor) {
  TempDir dir;
  const std::string content = pattern(12 * MiB + 3, 11);
  write_file(dir / "a.bin", content);
  const auto record = record_for(dir / "a.bin", 3);

  CountOpens opens;
  opens.path = (dir / "a.bin").string();
  Reading reading = read_ranges(record, {{1 * MiB, 10 * MiB}, {12 * MiB, 12 * MiB + 3}}, &opens);
  EXPECT_EQ(opens.opens, 1);  // hashed and re-read through one open
  ASSERT_FALSE(reading.result) << reading.result->code();
  ASSERT_EQ(reading.messages.size(), 5u);
  const std::pair<std::uint64_t, std::uint64_t> chunks[] = {
      {1 * MiB, 4 * MiB}, {5 * MiB, 4 * MiB}, {9 * MiB, 1 * MiB}, {12 * MiB, 3}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& chunk = std::get<SourceChunkMessage>(reading.messages[i]);
    EXPECT_EQ(chunk.offset, chunks[i].first);
    const auto expected = std::string_view(content).substr(chunks[i].first, chunks[i].second);
    ASSERT_EQ(chunk.data.size(), chunks[i].second);
    EXPECT_EQ(chunk.chunk_digest, blake3(expected));
  }
  const auto& final = std::get<SourceFinalMessage>(reading.messages[4]);
  EXPECT_EQ(final.file_digest, blake3(content));
  EXPECT_EQ(final.size, content.size());

  // Nothing pending: only the final digest.
  auto complete = read_ranges(record, {});
  EXPECT_FALSE(complete.result);
  ASSERT_EQ(complete.messages.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SourceFinalMessage>(complete.messages[0]));
}

TEST(ReadPendingRangesJob, RefusesASourceThatIsNoLongerTheRecordedOne) {
  TempDir dir;
  write_file(dir / "a.bin", "recorded");
  const auto record = record_for(dir / "a.bin", 1);
  struct Case {
    const char* name;
    std::function<void(ManifestRecord&)> change;
    const char* code;
  };
  const Case cases[] = {
      {"no hash", [](ManifestRecord& r) { r.content_hash.reset(); }, "file.hash_missing"},
      {"other time", [](ManifestRecord& r) { r.modified_time_ms += 1; }, "file.source_changed"},
      {"other size", [](ManifestRecord& r) { r.size += 1; }, "file.source_changed"},
      {"no source", [](ManifestRecord& r) { r.source.reset(); }, "session.file_source_missing"},
      {"a folder now", [&](ManifestRecord& r) { r.source = dir.path().string(); }, "file.source_changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = record;
    c.change(changed);
    auto reading = read_ranges(changed, {{0, 8}});
    ASSERT_TRUE(reading.result);
    EXPECT_EQ(reading.result->code(), c.code);
    ASSERT_EQ(reading.messages.size(), 1u);  // no chunk before the check
    EXPECT_EQ(failed_code(reading), c.code);
  }
}

// The content is hashed while the pending ranges go out: a file whose bytes
// changed under the same size and time has its chunks sent, but never its
// final digest, so the receiver never commits it.
TEST(ReadPendingRangesJob, ChangedContentEndsBeforeTheCommit) {
  TempDir dir;
  const std::string content = pattern(9 * MiB, 5);
  write_file(dir / "a.bin", content);
  auto record = record_for(dir / "a.bin", 1);
  (*record.content_hash)[0] ^= 1;
  auto reading = read_ranges(record, {{4 * MiB, 9 * MiB}});
  ASSERT_TRUE(reading.result);
  EXPECT_EQ(reading.result->code(), "file.source_changed");
  ASSERT_EQ(reading.messages.size(), 3u);
  EXPECT_EQ(std::get<SourceChunkMessage>(reading.messages[0]).offset, 4 * MiB);
  EXPECT_EQ(std::get<SourceChunkMessage>(reading.messages[1]).offset, 8 * MiB);
  EXPECT_EQ(failed_code(reading), "file.source_changed");

  // Ranges out of order, or past the end, are refused before any byte.
  for (const std::vector<PendingRange>& ranges :
       {std::vector<PendingRange>{{4 * MiB, 5 * MiB}, {0, 1}}, std::vector<PendingRange>{{0, 9 * MiB + 1}}}) {
    auto refused = read_ranges(record_for(dir / "a.bin", 1), ranges);
    ASSERT_TRUE(refused.result);
    EXPECT_EQ(refused.result->code(), "file.source_seek");
    EXPECT_EQ(refused.messages.size(), 1u);
  }
}

TEST(TextPreviewJob, TakesOneByteToOneMebibyteOfUtf8) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    const char* code;  // nullptr: a preview
  };
  const Case cases[] = {
      {"empty", "", "text.invalid_source"},
      {"exactly 1 MiB", std::string(MiB, 'a'), nullptr},
      {"1 MiB and 1 byte", std::string(MiB + 1, 'a'), "text.invalid_source"},
      {"not UTF-8", "ab\xff", "text.invalid_source"},
      {"text", "hello\nworld", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "t.txt", c.content);
    auto preview = read_text_preview_job((dir / "t.txt").string());
    if (c.code) {
      ASSERT_FALSE(preview);
      EXPECT_EQ(preview.error().code(), c.code);
    } else {
      ASSERT_TRUE(preview) << preview.error().code();
      EXPECT_FALSE(preview->empty());
      EXPECT_LE(preview->size(), 20u * 4);
    }
  }
  EXPECT_EQ(read_text_preview_job((dir / "missing.txt").string()).error().code(), "file.source_open");
}

TEST(SendSourceRules, LocatorsAndRetention) {
  EXPECT_EQ(source_locator_bytes("/home/a/b.txt"), std::optional(std::vector<std::uint8_t>(text_span("/home/a/b.txt").begin(), text_span("/home/a/b.txt").end())));
  EXPECT_EQ(source_locator_bytes("content://x/1"), std::optional(std::vector<std::uint8_t>(text_span("content://x/1").begin(), text_span("content://x/1").end())));
  EXPECT_EQ(source_locator_bytes("native-dir:v1:abc"), std::nullopt);  // a lease is never stored
  const auto lossy = source_locator_bytes("/a/\xff");
  ASSERT_TRUE(lossy);
  EXPECT_EQ(std::string(lossy->begin(), lossy->end()), "/a/\xEF\xBF\xBD");

  for (const char* kept : {"transfer.offer_rejected", "connection.peer_unavailable", "connection.peer_unreachable",
                           "lifecycle.receive_unavailable", "transport.io", "transport.closed", "transport.timeout",
                           "transport.tls_handshake"}) {
    EXPECT_TRUE(retain_sources_after_failure(kept)) << kept;
  }
  for (const char* released : {"file.source_changed", "transfer.cancelled", "transport.timeout ", ""}) {
    EXPECT_FALSE(retain_sources_after_failure(released)) << released;
  }
}

// Four readers blocked on their full channel hold all four reader threads;
// the blocking pool still runs a receive's write job at once.
TEST(SourceReaders, BlockedReadersNeverStarveOtherBlockingJobs) {
  TempDir dir;
  std::vector<ManifestRecord> batch;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    const auto path = dir / ("f" + std::to_string(i));
    // Four chunks and a final digest each: no reader can finish into a
    // channel of four without the loop taking from it.
    write_file(path, pattern(12 * MiB + 1, i));
    batch.push_back(record_for(path, i));
  }
  auto started = async::Runtime::start({.worker_threads = 1, .max_blocking_threads = 4, .max_reader_threads = 4});
  ASSERT_TRUE(started);
  auto runtime = (*started)->handle();
  auto [sender, receiver] = async::make_channel<SourceMessage>(kReaderChannelCapacity);
  auto readers = start_source_readers(runtime, std::make_shared<SendQueue>(batch), 4, std::move(sender));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (receiver.size() < kReaderChannelCapacity && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(receiver.size(), kReaderChannelCapacity);

  auto write_job = [runtime]() -> asio::awaitable<int> {
    auto job = runtime.run_blocking([] { return 42; }, std::string("write_part_chunk_job"));
    auto done = co_await std::move(job);
    co_return done ? *done : -1;
  };
  auto written = runtime.block_on(write_job(), 10s);
  ASSERT_TRUE(written) << written.error().describe();
  EXPECT_EQ(*written, 42);

  // The loop takes the rest; every reader ends well.
  std::size_t finals = 0;
  for (;;) {
    auto next = receiver.receive_blocking(20s);
    if (!next) break;
    finals += std::holds_alternative<SourceFinalMessage>(*next) ? 1 : 0;
  }
  EXPECT_EQ(finals, 4u);
  for (auto& reader : readers) {
    auto result = reader.wait(20s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
  }
  (*started)->shutdown();
}

}  // namespace
}  // namespace tarnuvo::send
