// Where the damaged file's media data lies: the payload start (the byte after the first mdat tag
// in its first 4 MiB) and, for deep repair, where that media data ends.
#pragma once

#include <cstdint>
#include <string>

#include "io/input_file.h"

namespace norvante {

struct DamagedMedia {
  std::uint64_t size = 0;           // the damaged file's size when it was measured
  std::uint64_t payload_start = 0;  // where its media data is taken to begin
  // size less the payload start; negative when the file is shorter than the payload start.
  std::int64_t payload_size = 0;
};

// Measures the damaged file and locates its payload.
DamagedMedia locate_damaged_media(const std::string& path);

// The payload start: after the first "mdat" in the first 4 MiB of the file (12 bytes after it when
// the size field before it is 1 and the window holds those bytes, else 4), or 32 when there is
// none or it begins in the first four bytes.
std::uint64_t locate_payload_start(const InputFile& file, std::uint64_t file_size);

// The end of the media data that begins at payload_start: the end its header declares when that
// lies inside the file and a box begins there (the movie box after the media) or nothing but zeros
// and holes follow it (a movie box lost to zeros); otherwise the end of the file. A declared end
// with media after it is not the media's end: bytes were inserted into the media data.
std::uint64_t media_data_end(const InputFile& file, std::uint64_t payload_start,
                             std::uint64_t size);

}  // namespace norvante
