/*
 * Serves small reads from one window, refilled from the requested position when the wanted bytes
 * are not wholly inside; a refill overwrites what earlier returned pointers show.
 */
#include "io/probe_reader.h"

#include <algorithm>

namespace norvante {

const std::uint8_t* ProbeReader::at(std::uint64_t pos, std::size_t want, std::size_t& got) {
  want = std::min(want, kWindowSize);
  if (pos < start_ || pos - start_ + want > length_) {
    start_ = pos;
    length_ = source_.read_at(pos, window_);
    bytes_read_ += length_;
  }
  const auto offset = static_cast<std::size_t>(pos - start_);
  got = std::min(want, length_ - std::min(length_, offset));
  return window_.data() + offset;
}

}  // namespace norvante
