// Control message throughput: a whole 100,000-entry manifest (as the
// ManifestEntry frames that carry it, and as one ResumeQuery body listing
// 100,000 files) and a single ChunkHeader frame, encoded and decoded.
// Rates are messages (envelopes) per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tarnuvo/protocol/protocol.hpp"

namespace {

using namespace tarnuvo::protocol;

constexpr std::size_t kEntries = 100'000;

Bytes id_bytes(std::size_t size, std::size_t index) {
  Bytes b(size, 0x5A);
  for (std::size_t i = 0; i < 8 && i < size; ++i) b[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return b;
}

Envelope entry_envelope(std::size_t index) {
  FileEntry entry;
  entry.file_id = id_bytes(16, index);
  entry.relative_path = "photos/2026/holiday/IMG_" + std::to_string(100000 + index) + ".jpg";
  entry.size = 3'000'000 + index;
  entry.modified_time_ms = 1'765'000'000'000 + static_cast<std::int64_t>(index);
  entry.type = FileEntryType::file;
  entry.content_hash = id_bytes(32, index);
  return make_envelope(id_bytes(16, index), Bytes(16, 2), ManifestEntry{entry});
}

const std::vector<Envelope>& manifest() {
  static const std::vector<Envelope> entries = [] {
    std::vector<Envelope> out;
    out.reserve(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) out.push_back(entry_envelope(i));
    return out;
  }();
  return entries;
}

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
      require(frame.has_value(), "encode");
      benchmark::DoNotOptimize(frame->data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_EncodeManifestFrames)->Unit(benchmark::kMillisecond);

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
    query.files.push_back(ResumeFile{id_bytes(16, i), 3'000'000 + i, 1'765'000'000'000, id_bytes(32, i)});
  }
  return make_envelope(Bytes(16, 5), Bytes(16, 6), std::move(query));
}

void BM_EncodeManifestSizedEnvelope(benchmark::State& state) {
  const Envelope envelope = large_resume_query();
  require(validate_envelope(envelope).has_value(), "validate");
  std::vector<std::uint8_t> body;
  for (auto _ : state) {
    body.clear();
    encode_envelope(envelope, body);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EncodeManifestSizedEnvelope)->Unit(benchmark::kMillisecond);

void BM_DecodeManifestSizedEnvelope(benchmark::State& state) {
  std::vector<std::uint8_t> body;
  encode_envelope(large_resume_query(), body);
  for (auto _ : state) {
    auto envelope = decode_envelope(body);
    require(envelope.has_value(), "decode");
    require(validate_envelope(*envelope).has_value(), "validate");
    benchmark::DoNotOptimize(envelope->message_type);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeManifestSizedEnvelope)->Unit(benchmark::kMillisecond);

Envelope chunk_header() {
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

}  // namespace

BENCHMARK_MAIN();
