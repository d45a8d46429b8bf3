/*
 * Keeps a size and a colour index for each annotation tool and mirrors them in a JSON file.
 * Constructing the store fills in the defaults and then reads the file; after that a setter
 * changes the style in memory and Save rewrites the file. The parsed document is kept beside the
 * styles, so top-level members that this code does not know survive a rewrite. A file that exists
 * but cannot be read or decoded turns saving off, while styles can still be changed in memory.
 */
#include "tarnuvo/screenshot/annotation_styles.hpp"

#include <QDebug>

#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/ui/core/small_file.hpp"
#include "tarnuvo/ui/core/support_paths.hpp"

namespace tarnuvo::screenshot {
namespace {

namespace json = ui::json;

// Whether a number anywhere in `value` is infinite or not a number.
bool HoldsNonFiniteNumber(const json::Value& value) {
  // Values held as integers are finite by nature, so only the double form is tested.
  if (value.type == json::Value::Type::number && !value.integer && !std::isfinite(value.number)) return true;
  for (const json::Value& item : value.array) {
    if (HoldsNonFiniteNumber(item)) return true;
  }
  for (const json::Member& member : value.object) {
    if (HoldsNonFiniteNumber(member.value)) return true;
  }
  return false;
}

// A value outside the enumeration falls back to slot 0, so indexing styles_ with the result stays
// in bounds.
std::size_t ToolIndex(AnnotationTool tool) {
  auto value = static_cast<std::int32_t>(tool);
  if (value < 0 || value >= kAnnotationToolCount) return 0;
  return static_cast<std::size_t>(value);
}

// A member's value as a signed 32-bit integer; anything else counts as
// missing. A number is taken by its value, however it is spelled ("1e1" is
// 10), since the writer spells whole numbers as integers: a member written
// back must read as it did.
std::optional<std::int32_t> Int32Member(const json::Value& object, std::string_view name) {
  const json::Value* value = object.find(name);
  if (!value || value->type != json::Value::Type::number) return std::nullopt;
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value->integer) {
    std::int64_t n = *value->integer;
    if (n < kMin || n > kMax) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  double n = value->number;
  // The range is checked before the cast because converting an out-of-range double to an integer
  // is undefined. 1e1 gives 10, while 1.5 and 3e9 count as missing.
  if (!std::isfinite(n) || std::trunc(n) != n || n < kMin || n > kMax) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

}  // namespace

std::filesystem::path AnnotationStylesPath() { return ui::support_directory() / kAnnotationStylesFileName; }

AnnotationStyle DefaultAnnotationStyle(AnnotationTool tool) {
  switch (tool) {
    case AnnotationTool::arrow:
    case AnnotationTool::brush: return {4, 0};
    case AnnotationTool::mosaic:
    case AnnotationTool::text: return {18, 0};
    default: return {3, 0};
  }
}

AnnotationStyleStore::AnnotationStyleStore(std::filesystem::path file, FileSystem& fs)
    : file_(std::move(file)), fs_(&fs) {
  // An empty object rather than a null value, so that the first Save has a place to add its member
  // when no file exists yet.
  document_ = json::Value::makeObject({});
  Load();
}

Result<DecodedAnnotationStyles, ScreenshotError> DecodeAnnotationStyles(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(ScreenshotError{ScreenshotErrorKind::styles_malformed, parsed.error()});
  // Valid JSON with another top-level type, such as [], is refused too, with no parser detail to
  // pass on.
  if (parsed->type != json::Value::Type::object) {
    return fail(ScreenshotError{ScreenshotErrorKind::styles_malformed, {}});
  }
  DecodedAnnotationStyles out;
  for (int i = 0; i < kAnnotationToolCount; ++i) {
    auto tool = static_cast<AnnotationTool>(i);
    AnnotationStyle& style = out.styles[static_cast<std::size_t>(i)];
    // The default goes in first, so a missing or mistyped field falls back by itself and does not
    // spoil its neighbour or the other tools.
    style = DefaultAnnotationStyle(tool);
    const json::Value* member = parsed->find(ToolName(tool));
    if (!member || member->type != json::Value::Type::object) continue;
    if (auto size = Int32Member(*member, "size")) style.size = ClampAnnotationSize(tool, *size);
    // The unsigned cast folds both bounds into one test: -1 becomes 4294967295 and fails it. A bad
    // index is dropped, whereas a bad size is clamped.
    if (auto index = Int32Member(*member, "colorIndex"); index && static_cast<std::uint32_t>(*index) <= 5) {
      style.colorIndex = *index;
    }
  }
  // Moved only after the loop, because member points into the parsed value.
  out.document = std::move(*parsed);
  return out;
}

void AnnotationStyleStore::Load() {
  // Set before the file is touched, so that each early return or fault below leaves usable styles.
  for (int i = 0; i < kAnnotationToolCount; ++i) {
    styles_[static_cast<std::size_t>(i)] = DefaultAnnotationStyle(static_cast<AnnotationTool>(i));
  }
  auto text = ui::read_small_file(file_, kAnnotationStylesFileLimit);
  if (!text) {
    // No file is the normal first state, not a fault: writing stays allowed and Save creates the
    // file.
    if (text.error().kind == ui::CoreErrorKind::not_found) return;
    loadFault_ = ScreenshotError{ScreenshotErrorKind::styles_unreadable, text.error()};
  } else if (auto decoded = DecodeAnnotationStyles(*text); !decoded) {
    loadFault_ = decoded.error();
  } else {
    styles_ = decoded->styles;
    document_ = std::move(decoded->document);
  }
  if (loadFault_) {
    // Without this, the next change would replace a file whose content was never taken in, and
    // whatever it held would be lost.
    writable_ = false;
    qWarning("annotation styles: %s; using the defaults and leaving the file alone",
             loadFault_->describe().c_str());
  }
}

AnnotationStyle AnnotationStyleStore::GetStyle(AnnotationTool tool) const { return styles_[ToolIndex(tool)]; }

void AnnotationStyleStore::SetStyleSize(int size, AnnotationTool tool) {
  AnnotationStyle& style = styles_[ToolIndex(tool)];
  // Compared after clamping, so asking for more than the limit while already at the limit does not
  // rewrite the file.
  int clamped = ClampAnnotationSize(tool, size);
  if (clamped == style.size) return;
  style.size = clamped;
  Save(tool);
}

void AnnotationStyleStore::SetStyleColorIndex(int colorIndex, AnnotationTool tool) {
  // An index outside 0 to 5 is ignored rather than moved to the nearest valid one.
  if (colorIndex < 0 || colorIndex > 5) return;
  AnnotationStyle& style = styles_[ToolIndex(tool)];
  if (colorIndex == style.colorIndex) return;
  style.colorIndex = colorIndex;
  Save(tool);
}

void AnnotationStyleStore::Save(AnnotationTool tool) {
  if (!writable_) return;
  std::size_t index = ToolIndex(tool);
  const AnnotationStyle& style = styles_[index];
  // Named from the slot, not from the argument, so an out-of-range tool is written under the same
  // tool whose style was changed.
  std::string name(ToolName(static_cast<AnnotationTool>(index)));
  // The tool's object is built anew with these two fields; other keys inside it are not carried
  // over.
  json::Value member = json::Value::makeObject({
      {"size", json::Value::makeInteger(style.size)},
      {"colorIndex", json::Value::makeInteger(style.colorIndex)},
  });
  // Repeated names read as their last member, so that one is replaced.
  json::Member* target = nullptr;
  for (json::Member& existing : document_.object) {
    if (existing.name == name) target = &existing;
  }
  if (target) {
    target->value = std::move(member);
  } else {
    document_.object.push_back({std::move(name), std::move(member)});
  }
  // The outcome is not looked at here; the write below decides whether a fault is recorded.
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  // A number too large for a double reads as infinite; the writer would
  // turn it into null, so the member would not be written back as read:
  // such a file is left as it is.
  std::string text = json::write(document_);
  // The text must decode again before it may replace the file, since a file that fails to decode
  // would turn saving off at the next load.
  if (HoldsNonFiniteNumber(document_) || !DecodeAnnotationStyles(text)) {
    writeFault_ = ScreenshotError{ScreenshotErrorKind::styles_write_failed, {}};
    qWarning("annotation styles: a member cannot be written back; leaving the file alone");
    return;
  }
  // Mode 0600 lets only the owner read and write the file.
  auto written = atomic_write_file(file_, text, 0600, *fs_);
  if (!written) {
    writeFault_ = ScreenshotError{ScreenshotErrorKind::styles_write_failed, written.error()};
    qWarning("annotation styles: %s", writeFault_->describe().c_str());
    return;
  }
  // A successful write clears the fault left by an earlier failed one.
  writeFault_.reset();
}

}  // namespace tarnuvo::screenshot
