// A movie box whose sample tables point past the end of its file: the media data of a file whose
// movie box comes first (a "fast start" file) cut short by an interrupted copy or download. Every
// trak is cut down to the samples wholly present in the file, the durations follow, and the bytes
// after the movie box keep their places relative to one another.
#pragma once

#include <cstdint>
#include <vector>

#include "io/byte_stream.h"
#include "io/bytes.h"

namespace norvante {

// Bytes laid over the copy of the file (a box's size field, a restored type).
struct CopyPatch {
  std::uint64_t pos = 0;
  Bytes bytes;
};

struct MovieTrim {
  enum class Verdict {
    kWhole,       // every sample lies inside the file: nothing to do
    kTrimmed,     // the tables were cut down: write the file as below
    kCannotTrim,  // the tables point past the end and cannot be cut down consistently
  };
  Verdict verdict = Verdict::kWhole;
  // With kTrimmed: the file with [moov_offset, moov_end) replaced by moov, and the patches (in the
  // file's positions, outside that range, in ascending order) laid over the rest.
  std::uint64_t moov_offset = 0;
  std::uint64_t moov_end = 0;
  Bytes moov;
  std::vector<CopyPatch> patches;
  std::uint64_t samples_kept = 0;
  std::uint64_t samples_dropped = 0;
};

// Looks at the first top-level movie box of the stream (a file of file_size bytes) and the samples
// its traks index. Where some sample does not lie wholly inside the file, each trak keeps the
// samples before its first such one: sample sizes, times, composition offsets, sync samples,
// sample-to-chunk runs and chunk offsets are cut to them, media durations are the kept samples'
// times in each media time scale, edit lists and track durations follow in the movie's time scale,
// and the movie's duration is its longest track. Chunk offsets after the movie box move by the
// change of its size, and a last top-level box cut short by the end of the file gets the size that
// reaches it. kCannotTrim when the movie box itself is cut short, a video trak would keep no
// sample, nothing would be kept, or the tables cannot be cut consistently (compact sample sizes,
// sample-to-chunk runs out of order, a missing time table, a time scale of 0).
MovieTrim trim_movie_to_present_data(ByteStream& stream, std::uint64_t file_size);

}  // namespace norvante
