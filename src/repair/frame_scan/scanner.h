// The frame scanner: H.264 and H.265 NAL units found in the damaged file's media data, behind
// 4-byte lengths or Annex B start codes, turned into samples.
#pragma once

#include <cstdint>

#include "codecs/nal/nal.h"
#include "io/byte_source.h"
#include "repair/cancel.h"
#include "repair/samples/sample_list.h"

namespace norvante {

// A scan that would make more samples than this (a week of video at 30 frames per second) throws
// RepairError(kTooManyFrames) instead of growing its list without end.
inline constexpr std::size_t kMaxFrameSamples = 18'144'000;

// The frame scan over the length bytes of source that begin at start: length-prefixed NAL units
// first, start codes only when those give nothing. headers says what each first header byte means
// (the codec's table). The bytes are read through one window of window_size bytes (5 at least) at
// a time, with the same result as a scan of the whole stretch held in memory; holes of the source
// and long runs of zeros, where nothing can begin, are passed over without testing each position.
// Sample offsets are absolute positions in source; every sample is of track_id. A cancelled token
// ends the scan with RepairError(kCancelled) at the next window. With units (a usable parser of the
// reference's stream), both passes take only units the parser finds valid: slices
// whose headers name parameter sets the stream has, other units whole and well formed; parameter
// sets met on the way are learned. A length-prefix pass whose only units run past the payload
// (one cut off by its end) counts as finding nothing.
FrameSampleList scan_frame_samples(const ByteSource& source, std::uint64_t start,
                                   std::uint64_t length, const codecs::NalHeaderTable& headers,
                                   int track_id, std::size_t window_size,
                                   std::size_t max_samples = kMaxFrameSamples,
                                   const CancelToken* cancel = nullptr,
                                   codecs::NalParser* units = nullptr);

}  // namespace norvante
