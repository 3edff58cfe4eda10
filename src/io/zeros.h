// Runs of zero bytes: preallocated files and interrupted recordings hold long stretches of zeros in
// which nothing can begin, so the scans and walks pass over them at memory speed instead of testing
// every position.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvante {

// How many of the size bytes at data are zero before the first that is not (size when all are).
// Compares whole blocks against a zero page, so a long run costs little more than reading it.
std::size_t zero_run_length(const std::uint8_t* data, std::size_t size);

}  // namespace norvante
