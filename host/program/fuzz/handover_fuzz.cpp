// libFuzzer target over what a later start writes to the running instance:
// the stream of frames as the server cuts it, and the paths record inside.
//
// Input layout: the whole input is the stream a connection sends.
// Properties (a failure aborts): every frame cut lies within the stream and
// takes its header and announced length; a paths record gives at most 1000
// non-empty paths of valid UTF-8 without NUL, and encoding them again gives
// a record that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/host/handover_frames.hpp"
#include "tarnuvo/host/send_arguments.hpp"

namespace {

using namespace tarnuvo::host;

void require(bool property) {
  if (!property) std::abort();
}

void paths_record(std::string_view payload) {
  const auto paths = parsePathsRecord(kPathsRecordTag, payload);
  require(paths.size() <= kMaxSendPaths);
  for (const auto& path : paths) {
    require(!path.empty());
    require(path.find('\0') == std::string::npos);
    require(tarnuvo::utf8::is_valid(path));
  }
  if (paths.empty()) return;
  const auto again = encodePathsRecord(paths);
  require(again.has_value());
  require(parsePathsRecord(kPathsRecordTag, *again) == paths);
  // Another tag is never read as paths.
  require(parsePathsRecord(kActivateTag, payload).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const FrameCut cut = cutFrame(stream);
    if (cut.kind != FrameCut::Kind::frame) {
      require(cut.kind == FrameCut::Kind::too_long || stream.size() < kFrameHeaderBytes + kMaxRecordBytes);
      break;
    }
    require(cut.consumed == kFrameHeaderBytes + cut.payload.size() && cut.consumed <= stream.size());
    require(cut.payload.data() == stream.data() + kFrameHeaderBytes);
    if (cut.tag == kPathsRecordTag) paths_record(cut.payload);
    stream.remove_prefix(cut.consumed);
  }
  return 0;
}
