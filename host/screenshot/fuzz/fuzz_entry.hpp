#pragma once
// One fuzz input through the annotation styles decoder. Shared by the
// libFuzzer target and the test that replays the committed corpus; a broken
// property aborts the process.
//
// The input is the styles file's text. What decodes gives every tool a size
// within its limits and an index within the palette, and the document
// written back decodes to the same styles, the writer's spelling being
// stable from the second writing on;
// what fails, fails as a malformed styles file.
#include <cstddef>
#include <cstdint>

namespace tarnuvo::screenshot::fuzz {

void run_input(const std::uint8_t* data, std::size_t size);

}  // namespace tarnuvo::screenshot::fuzz
