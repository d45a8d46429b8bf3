#pragma once
// A sender written for these tests from the wire rules alone: for each step
// of its script it writes a ChunkHeader control frame and the chunk's data
// frame, or a FileCommit, as any peer may, in any order the test asks for.
// Afterwards it reads what the receiver answered until the receiver closes.
#include <asio/this_coro.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/receive/plan.hpp"
#include "tarnuvo/transport/connection.hpp"
#include "tarnuvo/transport/framed_io.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::receive::testing {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kChunk = 4 * kMiB;

struct SentChunk {
  FileId file{};
  std::uint64_t offset = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> data;  // the frame's bytes
  std::optional<Digest32> digest;                          // the digest of `data` when absent
};

struct SentCommit {
  FileId file{};
  std::uint64_t size = 0;
  Digest32 digest{};
};

// A sender that waits for a file's result before the next: reads answers
// until one result came.
struct AwaitResult {};

// A sender that stops between two messages until `until` completes (the
// test lets it go on once the receiver reached some state).
struct Hold {
  std::function<asio::awaitable<void>()> until;
};

// A sender that from here on keeps at most `chunks` chunks unacknowledged:
// before another chunk it reads acknowledgements until fewer are, and after
// a commit until none are, as a peer with that window does.
struct KeepWindow {
  std::size_t chunks = 8;
};

using Step = std::variant<SentChunk, SentCommit, AwaitResult, Hold, KeepWindow>;

// What the receiver sent back.
struct Answers {
  std::vector<protocol::ChunkAck> acks;
  std::vector<protocol::FileResult> results;
  std::vector<protocol::ErrorDetail> errors;
  // Acknowledgements ('a') and results ('r') as they came, each with the
  // last byte of its file id.
  std::vector<std::pair<char, std::uint8_t>> order;
  // Results that came while an AwaitResult step waited for them.
  std::size_t awaited = 0;
};

class NoSendProgress final : public transport::SendProgressSink {
 public:
  void on_send_progress(const transport::SendProgressEvent&) override {}
};

// The steps that send a whole file in 4 MiB chunks and commit it.
inline std::vector<Step> whole_file(const FileId& file, const std::vector<std::uint8_t>& bytes) {
  std::vector<Step> steps;
  for (std::uint64_t offset = 0; offset < bytes.size(); offset += kChunk) {
    const auto end = std::min<std::uint64_t>(bytes.size(), offset + kChunk);
    auto data = std::make_shared<std::vector<std::uint8_t>>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                                            bytes.begin() + static_cast<std::ptrdiff_t>(end));
    steps.push_back(SentChunk{file, offset, std::move(data), std::nullopt});
  }
  steps.push_back(SentCommit{file, bytes.size(), blake3(std::span<const std::uint8_t>(bytes))});
  return steps;
}

inline protocol::Envelope wrap(connections::MessageSequence& sequence, protocol::Payload payload) {
  const auto type = protocol::payload_type(payload);
  return connections::build_envelope(sequence, std::move(payload), type);
}

// Connects, plays the script, then collects the answers until the receiver
// closes its direction or stays silent past the connection's limit.
inline asio::awaitable<Answers> play_script(transport::TransportConnector connector, transport::SocketAddress address,
                                            connections::SessionId session_id, std::vector<Step> steps) {
  Answers answers;
  // One answer into `answers`; false when the receiver closed or failed.
  auto read_one = [&](transport::TlsConnection& connection) -> asio::awaitable<std::optional<char>> {
    auto read = co_await transport::read_control(connection, connection.io_timeout());
    if (!read) co_return std::nullopt;
    if (auto* ack = std::get_if<protocol::ChunkAck>(&read->payload)) {
      answers.acks.push_back(*ack);
      answers.order.emplace_back('a', ack->file_id.empty() ? 0 : ack->file_id.back());
      co_return 'a';
    }
    if (auto* result = std::get_if<protocol::FileResult>(&read->payload)) {
      answers.results.push_back(*result);
      answers.order.emplace_back('r', result->file_id.empty() ? 0 : result->file_id.back());
      co_return 'r';
    }
    if (auto* error = std::get_if<protocol::ErrorDetail>(&read->payload)) answers.errors.push_back(*error);
    co_return 'e';
  };
  auto connected_pending = transport::connect_tls(connector, address);
  auto connected = co_await std::move(connected_pending);
  if (!connected) co_return answers;
  transport::TlsConnection connection = std::move(*connected);
  connections::MessageSequence sequence{session_id, 1};
  NoSendProgress sink;
  std::optional<std::size_t> window;
  std::size_t chunks_sent = 0;
  // Reads answers until at most `left` chunks are unacknowledged; false
  // when the receiver closed, failed or stayed silent past its limit.
  auto drain_to = [&](std::size_t left) -> asio::awaitable<bool> {
    while (chunks_sent > answers.acks.size() + left) {
      auto reading = read_one(connection);
      if (!co_await std::move(reading)) co_return false;
    }
    co_return true;
  };
  for (auto& step : steps) {
    if (auto* keep = std::get_if<KeepWindow>(&step)) {
      window = keep->chunks;
    } else if (auto* chunk = std::get_if<SentChunk>(&step)) {
      if (window) {
        auto draining = drain_to(*window - 1);
        if (!co_await std::move(draining)) break;
      }
      ++chunks_sent;
      protocol::ChunkHeader header;
      header.file_id.assign(chunk->file.begin(), chunk->file.end());
      header.offset = chunk->offset;
      header.length = static_cast<std::uint32_t>(chunk->data->size());
      const Digest32 digest = chunk->digest ? *chunk->digest : blake3(std::span<const std::uint8_t>(*chunk->data));
      header.chunk_digest.assign(digest.begin(), digest.end());
      auto envelope = wrap(sequence, protocol::Payload(std::move(header)));
      auto wrote = co_await transport::write_control(connection, envelope);
      if (!wrote) break;
      const std::span<const std::uint8_t> bytes(*chunk->data);
      auto data = co_await transport::write_data(connection, bytes, sink, chunk->file);
      if (!data) break;
    } else if (auto* hold = std::get_if<Hold>(&step)) {
      auto holding = hold->until();
      co_await std::move(holding);
    } else if (std::holds_alternative<AwaitResult>(step)) {
      std::optional<char> kind;
      do {
        auto reading = read_one(connection);
        kind = co_await std::move(reading);
      } while (kind && *kind != 'r');
      if (!kind) break;
      ++answers.awaited;
    } else {
      const auto& commit = std::get<SentCommit>(step);
      protocol::FileCommit message;
      message.file_id.assign(commit.file.begin(), commit.file.end());
      message.size = commit.size;
      message.final_digest.assign(commit.digest.begin(), commit.digest.end());
      auto envelope = wrap(sequence, protocol::Payload(std::move(message)));
      auto wrote = co_await transport::write_control(connection, envelope);
      if (!wrote) break;
      if (window) {
        auto draining = drain_to(0);
        if (!co_await std::move(draining)) break;
      }
    }
  }
  for (;;) {
    auto reading = read_one(connection);
    if (!co_await std::move(reading)) break;
  }
  co_return answers;
}

}  // namespace tarnuvo::receive::testing
