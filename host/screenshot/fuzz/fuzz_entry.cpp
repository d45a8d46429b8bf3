#include "fuzz_entry.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnuvo/screenshot/annotation_styles.hpp"

namespace tarnuvo::screenshot::fuzz {
namespace {

void check(bool property) {
  if (!property) std::abort();
}

// Numbers too large for a double read as infinite; the writer cannot spell
// them, so the round trip holds only without them.
bool AllFinite(const ui::json::Value& value) {
  if (value.type == ui::json::Value::Type::number) return value.integer || std::isfinite(value.number);
  for (const auto& item : value.array) {
    if (!AllFinite(item)) return false;
  }
  for (const auto& member : value.object) {
    if (!AllFinite(member.value)) return false;
  }
  return true;
}

}  // namespace

void run_input(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = DecodeAnnotationStyles(text);
  if (!decoded) {
    check(decoded.error().kind == ScreenshotErrorKind::styles_malformed);
    return;
  }
  for (int i = 0; i < kAnnotationToolCount; ++i) {
    auto tool = static_cast<AnnotationTool>(i);
    const AnnotationStyle& style = decoded->styles[static_cast<std::size_t>(i)];
    check(style.size >= MinAnnotationSize(tool) && style.size <= MaxAnnotationSize(tool));
    check(style.colorIndex >= 0 && style.colorIndex < kPaletteSize);
  }
  if (!AllFinite(decoded->document)) return;
  std::string written = ui::json::write(decoded->document);
  auto again = DecodeAnnotationStyles(written);
  check(again.has_value());
  check(again->styles == decoded->styles);
  // One more round reaches the writer's own spelling ("-0" reads as 0).
  std::string rewritten = ui::json::write(again->document);
  auto third = DecodeAnnotationStyles(rewritten);
  check(third.has_value() && third->styles == decoded->styles);
  check(ui::json::write(third->document) == rewritten);
}

}  // namespace tarnuvo::screenshot::fuzz
