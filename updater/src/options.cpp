/*
 * Reads a hand-off file into lines, and turns arguments into a map of options that a subcommand
 * empties as it reads them. parse_options builds the map, the take functions remove what they
 * return, and require_no_options_left then refuses whatever was not asked for. That last call has
 * to come after the takes, or it would refuse valid options.
 */
#include "tarnuvo/updater/options.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::updater {

// Closes and deletes the file before judging its length and first line, so those refusals cannot
// be retried with the same file. The returned list still begins with apply.
UpdateResult<std::vector<std::string>> read_handoff(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(UpdateError::io_errno("open_handoff"));

  // One byte past the limit tells an over-long file from one at the limit.
  std::string text(kHandoffLimit + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(UpdateError::invalid("hand-off file unreadable"));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  if (!utf8::is_valid(text)) return fail(UpdateError::invalid("hand-off file is not UTF-8"));

  fd.reset();
  // A hand-off is used once, even when it turns out to be unusable below.
  if (::unlink(path.c_str()) != 0) return fail(UpdateError::io_errno("delete_handoff"));
  if (filled > kHandoffLimit) return fail(UpdateError::of(UpdateErrorKind::limit, "hand-off file too long"));

  auto lines = split_handoff_lines(text);
  if (lines.empty() || lines.front() != "apply") {
    return fail(UpdateError::invalid("hand-off does not start with apply"));
  }
  return lines;
}

// A carriage return is cut only in front of a newline: "apply\r\nx\r" gives "apply" and "x\r". A
// final newline adds no empty line, but blank lines in between are kept.
std::vector<std::string> split_handoff_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Arguments come in name and value pairs, and names keep their dashes as keys. No arguments give
// an empty map.
UpdateResult<OptionMap> parse_options(std::span<const std::string> arguments) {
  OptionMap options;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const auto& name = arguments[i];
    if (name.size() < 2 || !name.starts_with("--")) return fail(UpdateError::invalid("option name"));
    if (options.size() >= kMaxOptions) return fail(UpdateError::invalid("too many options"));
    if (i + 1 >= arguments.size()) return fail(UpdateError::invalid("option without value"));
    const auto& value = arguments[i + 1];
    if (value.size() > kMaxOptionValue) return fail(UpdateError::invalid("option value too long"));
    // emplace leaves an existing entry alone, so a repeat is noticed instead of silently losing a
    // value.
    if (!options.emplace(name, value).second) return fail(UpdateError::invalid("option repeated"));
  }
  return options;
}

// The name is given without dashes. Taking the same option twice finds nothing the second time.
std::optional<std::string> take_option(OptionMap& options, std::string_view name) {
  auto it = options.find("--" + std::string(name));
  if (it == options.end()) return std::nullopt;
  std::string value = std::move(it->second);
  options.erase(it);
  return value;
}

UpdateResult<std::string> take_text_option(OptionMap& options, std::string_view name) {
  auto value = take_option(options, name);
  if (!value) return fail(UpdateError::invalid("option missing"));
  return std::move(*value);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which would wrap: after 1844674407370955161 a digit 5 still fits
    // and gives the maximum, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

UpdateResult<std::uint64_t> take_u64_option(OptionMap& options, std::string_view name) {
  auto text = take_option(options, name);
  if (!text) return fail(UpdateError::invalid("option missing"));
  auto value = parse_u64(*text);
  if (!value) return fail(UpdateError::invalid("not an unsigned number"));
  return *value;
}

UpdateResult<std::filesystem::path> take_path_option(OptionMap& options, std::string_view name) {
  auto text = take_option(options, name);
  if (!text) return fail(UpdateError::invalid("option missing"));
  // A relative path would depend on the working directory of the process.
  if (!text->starts_with('/')) return fail(UpdateError::invalid("path not absolute"));
  return std::filesystem::path(*text);
}

UpdateResult<void> require_no_options_left(const OptionMap& options) {
  if (!options.empty()) return fail(UpdateError::invalid("option not taken by the subcommand"));
  return {};
}

}  // namespace tarnuvo::updater
