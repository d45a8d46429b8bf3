/*
 * Checks, stores and loads the display name of the local device, and carries out a rename. The
 * name file holds a marker line and then the name; names are validated both when written and when
 * read back. A rename writes the file first, then updates the context, the advertisement revision
 * and the engine state under one mutex, and tells the relays last. A failed write therefore leaves
 * the name in memory as it was.
 */
#include "tarnuvo/commands/device_name.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/common/grapheme.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/relay/relay_writer.hpp"
#include "tarnuvo/state/command_result.hpp"
#include "tarnuvo/state/diagnostics.hpp"

namespace tarnuvo::commands {

namespace {

// A file larger than this cannot be a name file.
constexpr std::size_t kMaxNameFileBytes = 4096;

// Renames one at a time, so that the file, the context and the state end
// with the same name.
std::mutex& rename_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool forbidden_in_name(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x061C;
}

Result<std::string, CommandError> invalid_name() { return fail(CommandError::of(CommandErrorKind::invalid_device_name)); }
Result<std::string, CommandError> storage_failure() { return fail(CommandError::of(CommandErrorKind::device_name_storage)); }
Result<std::string, CommandError> storage_failure(IoError cause) {
  return fail(CommandError::io(CommandErrorKind::device_name_storage, std::move(cause)));
}

// `missing` and `failed` must stay apart: a missing file is created from the proposed name, while
// one that cannot be read is reported and left alone.
enum class NameFileRead { read, missing, failed };

// Reads at most `kMaxNameFileBytes` + 1 bytes of the name file; a failed
// call leaves its error in `cause`.
NameFileRead read_name_file(const std::filesystem::path& path, std::string& text, std::optional<IoError>& cause) {
  // With O_NOFOLLOW a symbolic link in place of the file makes the open fail with an error other
  // than ENOENT, so it counts as `failed` and not as `missing`.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return NameFileRead::missing;
    cause = last_io_error("open_device_name");
    return NameFileRead::failed;
  }
  text.clear();
  char buffer[1024];
  // A file of exactly 4096 bytes still gets one more read, which returns 0 and ends in `read`. A
  // longer one leaves the loop and fails with no `cause`, since no system call went wrong.
  while (text.size() <= kMaxNameFileBytes) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      cause = last_io_error("read_device_name");
      return NameFileRead::failed;
    }
    if (n == 0) return NameFileRead::read;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return NameFileRead::failed;
}

}  // namespace

// Returns the name without white space at its ends, so callers must go on with the result and not
// with their input. Decoding the whole text first lets the trimming work on characters while
// `starts` maps them back to bytes.
Result<std::string, CommandError> validate_device_name(std::string_view text) {
  std::vector<std::size_t> starts;  // byte offset of each scalar, then the end
  std::vector<char32_t> scalars;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    const std::optional<char32_t> c = utf8::decode_next(text, pos);
    // This runs before the trimming, so a tab or newline at either end is refused and not trimmed
    // away.
    if (!c || forbidden_in_name(*c)) return invalid_name();
    scalars.push_back(*c);
  }
  // The closing offset keeps `starts[last]` valid when nothing is trimmed at the end, and
  // `starts[0]` valid for empty text. For two spaces, "é" and a space the offsets are 0, 1, 2, 4,
  // 5; `first` is 2 and `last` is 3, which gives the two bytes from 2 to 4.
  starts.push_back(text.size());
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && utf8::is_white_space(scalars[first])) ++first;
  while (last > first && utf8::is_white_space(scalars[last - 1])) --last;
  const std::string_view name = text.substr(starts[first], starts[last] - starts[first]);
  // The limits hold for the trimmed name, so surrounding spaces do not count. Text of nothing but
  // white space ends up empty here.
  if (name.empty() || name.size() > kMaxDeviceNameBytes) return invalid_name();
  if (grapheme::count(name) > kMaxDeviceNameClusters) return invalid_name();
  return std::string(name);
}

Result<std::string, CommandError> store_device_name(const std::filesystem::path& support, std::string_view name,
                                                    FileSystem& fs) {
  auto valid = validate_device_name(name);
  if (!valid) return valid;
  std::error_code ec;
  // A directory that already exists is not an error here, so this also serves later renames.
  std::filesystem::create_directories(support, ec);
  if (ec) return storage_failure(IoError::from_errno("create_support_directory", ec.value()));
  std::string contents(kDeviceNameMarker);
  contents += '\n';
  contents += *valid;
  contents += '\n';
  auto written = atomic_write_file(support / kDeviceNameFileName, contents, 0600, fs);
  if (!written) return storage_failure(std::move(written.error()));
  return valid;
}

Result<std::string, CommandError> load_device_name(const std::filesystem::path& support, std::string_view proposed,
                                                   FileSystem& fs) {
  std::string text;
  std::optional<IoError> cause;
  switch (read_name_file(support / kDeviceNameFileName, text, cause)) {
    case NameFileRead::missing: return store_device_name(support, proposed, fs);
    case NameFileRead::failed: return cause ? storage_failure(std::move(*cause)) : storage_failure();
    case NameFileRead::read: break;
  }
  if (!utf8::is_valid(text)) return storage_failure();
  // The strict length test guarantees that the byte after the marker exists before it is compared
  // with a newline.
  if (text.size() <= kDeviceNameMarker.size() || !text.starts_with(kDeviceNameMarker) ||
      text[kDeviceNameMarker.size()] != '\n') {
    return storage_failure();
  }
  std::string_view name = std::string_view(text).substr(kDeviceNameMarker.size() + 1);
  // Takes off the single newline that storing adds. A second one would stay in the name and be
  // refused by the validation.
  if (name.ends_with('\n')) name.remove_suffix(1);
  auto valid = validate_device_name(name);
  // A bad name in the file is a storage fault, not the user's input, so it is not reported as an
  // invalid name.
  if (!valid) return storage_failure();
  return valid;
}

state::DashboardCommandResult update_local_device_display_name(std::shared_ptr<state::EngineContext> context,
                                                               std::string_view name) {
  using enum state::DashboardErrorCode;
  if (!context) return state::unchanged_command_result(device_name_unavailable);
  std::unique_lock serial(rename_mutex());
  auto stored = store_device_name(context->support_directory, name, state::file_system_of(*context));
  if (!stored) {
    // Only a refused name is reported as such; the other failures of storing share one answer.
    return state::unchanged_command_result(stored.error().kind == CommandErrorKind::invalid_device_name ? invalid_device_name
                                                                                : device_name_unavailable);
  }
  context->display_name.set(*stored);
  // Raised after the new name is set, so that whoever reacts to the revision does not pick up the
  // old name.
  context->advertisement_revision.fetch_add(1);
  auto result = state::run_state_command([&](state::EngineState& engine) {
    engine.local_display_name = *stored;
    state::append_diagnostic_line(engine, "DISCOVERY local_display_name_updated");
    return state::CommandChange{true, std::nullopt, false};
  });
  // Released before the relay call, so that relay work does not hold up another rename.
  serial.unlock();
  // Registered relays learn the new name too.
  relay::relay_display_name_changed(context);
  return result;
}

}  // namespace tarnuvo::commands
