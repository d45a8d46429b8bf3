// Control message throughput: a whole 100,000-entry manifest (as the
// ManifestEntry frames that carry it, and as one ResumeQuery body listing
// 100,000 files) and a single ChunkHeader frame, encoded and decoded.
// Rates are messages (envelopes) per second. libprotobuf encodes and decodes
// the same messages (built from the same values; their bytes are checked equal
// to ours first) in the same run, as the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "envelope.pb.h"
#include "tarnuvo/protocol/protocol.hpp"

namespace {

using namespace tarnuvo::protocol;

// Times one codec against libprotobuf by running both over envelopes built from the same values.
// The envelopes come from fixed builders, so every run sees the same data. The proto_ functions
// copy each one field by field into libprotobuf's type, and require_same_body compares the two
// encodings. Each benchmark prepares its input before the timed loop, then reports items, and in
// some cases bytes, from the final iteration count. The two 100,000-entry lists are built once and
// shared by the benchmarks that walk them.
constexpr std::size_t kEntries = 100'000;

// Writes the index into the first eight bytes, lowest byte first, and leaves the rest 0x5A. Index
// 100 with size 16 gives 0x64, seven zero bytes, then eight bytes of 0x5A. Different indexes
// therefore give different ids at the sizes used here, 16 and 32.
Bytes id_bytes(std::size_t size, std::size_t index) {
  Bytes b(size, 0x5A);
  for (std::size_t i = 0; i < 8 && i < size; ++i) b[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return b;
}

Envelope entry_envelope(std::size_t index) {
  FileEntry entry;
  entry.file_id = id_bytes(16, index);
  // Adding 100000 keeps the number at six digits, from IMG_100000 for index 0 to IMG_199999 for
  // index 99,999, so every path has the same length and no entry is cheaper to encode because of
  // its position.
  entry.relative_path = "photos/2026/holiday/IMG_" + std::to_string(100000 + index) + ".jpg";
  entry.size = 3'000'000 + index;
  entry.modified_time_ms = 1'765'000'000'000 + static_cast<std::int64_t>(index);
  entry.type = FileEntryType::file;
  entry.content_hash = id_bytes(32, index);
  return make_envelope(id_bytes(16, index), Bytes(16, 2), ManifestEntry{entry});
}

// The function-local static is filled on the first call and lives until the process ends, so the
// returned reference stays valid. Google Benchmark may call a benchmark function several times
// while it settles on an iteration count, and only the first call pays for the building.
const std::vector<Envelope>& manifest() {
  static const std::vector<Envelope> entries = [] {
    std::vector<Envelope> out;
    out.reserve(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) out.push_back(entry_envelope(i));
    return out;
  }();
  return entries;
}

// An explicit check rather than assert, so it still runs in a build with NDEBUG. Aborting stops
// the whole run, so no rate is reported for work that failed.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "protocol_bench: %s failed\n", what);
    std::abort();
  }
}

void BM_EncodeManifestFrames(benchmark::State& state) {
  const auto& entries = manifest();
  for (auto _ : state) {
    for (const auto& envelope : entries) {
      auto frame = encode_control_frame(envelope);
      // Must come before the dereference below, which is only valid when a frame was returned. The
      // check is inside the timed loop, as it is in the libprotobuf counterpart.
      require(frame.has_value(), "encode");
      benchmark::DoNotOptimize(frame->data());
    }
  }
  // One iteration is a full pass over the list, so 10 iterations count as 1,000,000 envelopes.
  // Read after the loop, when the iteration count is final.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_EncodeManifestFrames)->Unit(benchmark::kMillisecond);

// All frames are encoded before the loop, so only decoding is timed. The byte total is that of one
// pass and includes whatever the frame adds around the body.
void BM_DecodeManifestFrames(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t bytes = 0;
  for (const auto& envelope : manifest()) {
    frames.push_back(encode_control_frame(envelope).value());
    bytes += frames.back().size();
  }
  for (auto _ : state) {
    for (const auto& frame : frames) {
      auto envelope = decode_control_frame(frame);
      require(envelope.has_value(), "decode");
      benchmark::DoNotOptimize(envelope->message_type);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DecodeManifestFrames)->Unit(benchmark::kMillisecond);

// One envelope listing 100,000 files: larger than a control frame allows, so
// this measures the body codec alone.
Envelope large_resume_query() {
  ResumeQuery query;
  query.transfer_session_id = Bytes(16, 1);
  query.manifest_digest = Bytes(32, 2);
  query.sender_device_id = Bytes(32, 3);
  query.receiver_device_id = Bytes(32, 4);
  for (std::size_t i = 0; i < kEntries; ++i) {
    // The id, the size and the hash vary with the index, while the modification time is the same
    // for all files.
    query.files.push_back(ResumeFile{id_bytes(16, i), 3'000'000 + i, 1'765'000'000'000, id_bytes(32, i)});
  }
  // Moving the query hands over its list of 100,000 files instead of copying it.
  return make_envelope(Bytes(16, 5), Bytes(16, 6), std::move(query));
}

void BM_EncodeManifestSizedEnvelope(benchmark::State& state) {
  const Envelope envelope = large_resume_query();
  // Validation happens once, outside the timing, so the loop measures encoding alone; the decoding
  // counterpart validates inside its loop.
  require(validate_envelope(envelope).has_value(), "validate");
  std::vector<std::uint8_t> body;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so later iterations can write into storage that is
    // already allocated.
    body.clear();
    encode_envelope(envelope, body);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // The body left by the last iteration gives the size for all of them, since the same envelope is
  // encoded each time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EncodeManifestSizedEnvelope)->Unit(benchmark::kMillisecond);

void BM_DecodeManifestSizedEnvelope(benchmark::State& state) {
  std::vector<std::uint8_t> body;
  encode_envelope(large_resume_query(), body);
  for (auto _ : state) {
    auto envelope = decode_envelope(body);
    require(envelope.has_value(), "decode");
    // Validation is part of the timed work here, so this figure covers decoding plus checking the
    // 100,000 files.
    require(validate_envelope(*envelope).has_value(), "validate");
    benchmark::DoNotOptimize(envelope->message_type);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeManifestSizedEnvelope)->Unit(benchmark::kMillisecond);

Envelope chunk_header() {
  // The offset is that of chunk 123, counted from zero, with chunks of 4 MiB: 123 * 4,194,304 =
  // 515,899,392. The ull suffix makes the product 64 bits wide.
  return make_envelope(Bytes(16, 1), Bytes(16, 2), ChunkHeader{Bytes(16, 3), 123 * 4'194'304ull, 4'194'304, Bytes(32, 4)});
}

void BM_EncodeChunkHeader(benchmark::State& state) {
  const Envelope envelope = chunk_header();
  for (auto _ : state) {
    auto frame = encode_control_frame(envelope);
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// No unit is set, so the time is shown in the library's default, nanoseconds, which suits a single
// small message; the manifest benchmarks ask for milliseconds.
BENCHMARK(BM_EncodeChunkHeader);

void BM_DecodeChunkHeader(benchmark::State& state) {
  const auto frame = encode_control_frame(chunk_header()).value();
  for (auto _ : state) {
    auto envelope = decode_control_frame(frame);
    benchmark::DoNotOptimize(envelope->message_type);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeChunkHeader);

// ---- libprotobuf on the same messages ----

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Copies the fields that every message kind shares. Each proto_ builder calls it first and then
// fills in its own payload.
void set_envelope_header(const Envelope& ours, tarnuvo::v1::Envelope& theirs) {
  theirs.set_protocol_version(ours.protocol_version);
  theirs.set_message_id(text_of(ours.message_id));
  theirs.set_session_id(text_of(ours.session_id));
  theirs.set_message_type(ours.message_type);
}

tarnuvo::v1::Envelope proto_entry(const Envelope& ours) {
  tarnuvo::v1::Envelope theirs;
  set_envelope_header(ours, theirs);
  // std::get throws when the envelope holds another payload kind, so this accepts only what
  // entry_envelope builds.
  const FileEntry& entry = std::get<ManifestEntry>(ours.payload).entry.value();
  auto* out = theirs.mutable_manifest_entry()->mutable_entry();
  out->set_file_id(text_of(entry.file_id));
  out->set_relative_path(entry.relative_path);
  out->set_size(entry.size);
  out->set_modified_time_ms(entry.modified_time_ms);
  // The cast carries the number over unchanged, so both enums must give the same number to the
  // same type.
  out->set_type(static_cast<tarnuvo::v1::FileEntryType>(entry.type));
  out->set_unix_mode(entry.unix_mode);
  // Without a hash the field stays unset rather than being set to an empty string.
  if (entry.content_hash) out->set_content_hash(text_of(*entry.content_hash));
  return theirs;
}

tarnuvo::v1::Envelope proto_resume_query(const Envelope& ours) {
  tarnuvo::v1::Envelope theirs;
  set_envelope_header(ours, theirs);
  const auto& query = std::get<ResumeQuery>(ours.payload);
  auto* out = theirs.mutable_resume_query();
  out->set_transfer_session_id(text_of(query.transfer_session_id));
  out->set_manifest_digest(text_of(query.manifest_digest));
  out->set_sender_device_id(text_of(query.sender_device_id));
  out->set_receiver_device_id(text_of(query.receiver_device_id));
  // Files are added in their original order, because a repeated field is written in order and the
  // byte comparison depends on it.
  for (const auto& file : query.files) {
    auto* f = out->add_files();
    f->set_file_id(text_of(file.file_id));
    f->set_size(file.size);
    f->set_modified_time_ms(file.modified_time_ms);
    if (file.content_hash) f->set_content_hash(text_of(*file.content_hash));
  }
  return theirs;
}

tarnuvo::v1::Envelope proto_chunk_header(const Envelope& ours) {
  tarnuvo::v1::Envelope theirs;
  set_envelope_header(ours, theirs);
  const auto& header = std::get<ChunkHeader>(ours.payload);
  auto* out = theirs.mutable_chunk_header();
  out->set_file_id(text_of(header.file_id));
  out->set_offset(header.offset);
  out->set_length(header.length);
  out->set_chunk_digest(text_of(header.chunk_digest));
  return theirs;
}

// The bodies libprotobuf writes must be ours byte for byte, or the two
// measurements would not be of the same messages.
void require_same_body(const Envelope& ours, const tarnuvo::v1::Envelope& theirs) {
  std::vector<std::uint8_t> body;
  encode_envelope(ours, body);
  // Equal bytes need more than equal meaning: both encoders must write the fields in the same
  // order and treat default values alike.
  require(theirs.SerializeAsString() == std::string(body.begin(), body.end()), "libprotobuf body equality");
}

const std::vector<tarnuvo::v1::Envelope>& proto_manifest() {
  static const std::vector<tarnuvo::v1::Envelope> entries = [] {
    std::vector<tarnuvo::v1::Envelope> out;
    out.reserve(kEntries);
    for (const auto& envelope : manifest()) out.push_back(proto_entry(envelope));
    // Only the two ends of the list are compared, index 0 and index 99,999; the entries between
    // them come from the same two builders.
    require_same_body(manifest().front(), out.front());
    require_same_body(manifest().back(), out.back());
    return out;
  }();
  return entries;
}

// Times bodies without the control frame that BM_EncodeManifestFrames also produces.
// SerializeToString replaces the content of the one string, so its storage is reused from message
// to message.
void BM_LibprotobufEncodeManifestBodies(benchmark::State& state) {
  const auto& entries = proto_manifest();
  std::string body;
  for (auto _ : state) {
    for (const auto& envelope : entries) {
      require(envelope.SerializeToString(&body), "libprotobuf encode");
      benchmark::DoNotOptimize(body.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_LibprotobufEncodeManifestBodies)->Unit(benchmark::kMillisecond);

void BM_LibprotobufDecodeManifestBodies(benchmark::State& state) {
  std::vector<std::string> bodies;
  std::size_t bytes = 0;
  for (const auto& envelope : proto_manifest()) {
    bodies.push_back(envelope.SerializeAsString());
    bytes += bodies.back().size();
  }
  // One message object serves every parse. ParseFromString clears it first, so nothing carries
  // over from the previous body, while memory it already holds can be used again.
  tarnuvo::v1::Envelope parsed;
  for (auto _ : state) {
    for (const auto& body : bodies) {
      require(parsed.ParseFromString(body), "libprotobuf decode");
      benchmark::DoNotOptimize(parsed.message_type());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LibprotobufDecodeManifestBodies)->Unit(benchmark::kMillisecond);

void BM_LibprotobufEncodeManifestSizedEnvelope(benchmark::State& state) {
  const Envelope ours = large_resume_query();
  const tarnuvo::v1::Envelope envelope = proto_resume_query(ours);
  // Compared before the loop, so the check costs no measured time and a mismatch aborts before any
  // figure is produced.
  require_same_body(ours, envelope);
  std::string body;
  for (auto _ : state) {
    require(envelope.SerializeToString(&body), "libprotobuf encode");
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LibprotobufEncodeManifestSizedEnvelope)->Unit(benchmark::kMillisecond);

void BM_LibprotobufDecodeManifestSizedEnvelope(benchmark::State& state) {
  const Envelope ours = large_resume_query();
  require_same_body(ours, proto_resume_query(ours));
  const std::string body = proto_resume_query(ours).SerializeAsString();
  tarnuvo::v1::Envelope parsed;
  for (auto _ : state) {
    // Only parsing is timed; there is no counterpart to the validate_envelope call in
    // BM_DecodeManifestSizedEnvelope.
    require(parsed.ParseFromString(body), "libprotobuf decode");
    benchmark::DoNotOptimize(parsed.message_type());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LibprotobufDecodeManifestSizedEnvelope)->Unit(benchmark::kMillisecond);

void BM_LibprotobufEncodeChunkHeader(benchmark::State& state) {
  const Envelope ours = chunk_header();
  const tarnuvo::v1::Envelope envelope = proto_chunk_header(ours);
  require_same_body(ours, envelope);
  std::string body;
  for (auto _ : state) {
    require(envelope.SerializeToString(&body), "libprotobuf encode");
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LibprotobufEncodeChunkHeader);

void BM_LibprotobufDecodeChunkHeader(benchmark::State& state) {
  // Built from the same chunk_header values that BM_DecodeChunkHeader uses, but as a bare body
  // without a control frame.
  const std::string body = proto_chunk_header(chunk_header()).SerializeAsString();
  tarnuvo::v1::Envelope parsed;
  for (auto _ : state) {
    require(parsed.ParseFromString(body), "libprotobuf decode");
    benchmark::DoNotOptimize(parsed.message_type());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LibprotobufDecodeChunkHeader);

}  // namespace

// Defines main, which parses the benchmark flags and runs what the BENCHMARK lines registered
// during static initialisation. It has to stay outside the unnamed namespace to be the program's
// entry point.
BENCHMARK_MAIN();
