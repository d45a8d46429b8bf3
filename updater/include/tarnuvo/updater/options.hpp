#pragma once
// The updater's arguments: the hand-off file that stands in for an empty
// command line, the options of one run, and the readers of option values.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/updater/error.hpp"

namespace tarnuvo::updater {

inline constexpr std::size_t kHandoffLimit = 65'536;
inline constexpr std::size_t kMaxOptions = 24;
inline constexpr std::size_t kMaxOptionValue = 4'096;

// Full option name ("--package") to its value. Reading an option removes it;
// what is left once a subcommand has read its options was not one of them.
using OptionMap = std::map<std::string, std::string, std::less<>>;

// Reads the hand-off file, deletes it, and returns its lines: the first is
// "apply", the rest alternate between option names and values.
UpdateResult<std::vector<std::string>> read_handoff(const std::filesystem::path& path);

// Lines end with LF; a CR right before the LF is dropped; a final LF starts
// no further line.
std::vector<std::string> split_handoff_lines(std::string_view text);

// Name and value pairs after the subcommand into an option map.
UpdateResult<OptionMap> parse_options(std::span<const std::string> arguments);

// `name` is given without its dashes.
std::optional<std::string> take_option(OptionMap& options, std::string_view name);
UpdateResult<std::string> take_text_option(OptionMap& options, std::string_view name);
UpdateResult<std::uint64_t> take_u64_option(OptionMap& options, std::string_view name);
// A POSIX absolute path.
UpdateResult<std::filesystem::path> take_path_option(OptionMap& options, std::string_view name);

// Every option must have been read.
UpdateResult<void> require_no_options_left(const OptionMap& options);

// One or more decimal digits after at most one "+", within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace tarnuvo::updater
