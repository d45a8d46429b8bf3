#pragma once
// One fuzz input through the checks on clipboard data from other programs.
// Shared by the libFuzzer target and the test that replays the committed
// corpus; a broken property aborts the process.
//
// Input layout: the first byte chooses the reader (even: text/uri-list,
// odd: a BMP file from image/bmp), the rest is its input. Properties:
// every path is absolute, strict UTF-8, without NUL and listed once, and
// no more paths come out than entries were counted; a BMP accepted yields a
// DIB that wraps back into a file naming the same size, with its pixel
// offset inside the file.
#include <cstddef>
#include <cstdint>

namespace tarnuvo::host::fuzz {

void run_input(const std::uint8_t* data, std::size_t size);

}  // namespace tarnuvo::host::fuzz
