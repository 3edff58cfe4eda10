// The tables of the frame scan's output that hold an entry per sample (sizes, keyframe numbers,
// chunk offsets), made from the compact sample list while the movie box is written instead of
// held: the same bytes as the in-memory builders of sample_tables.h give.
#pragma once

#include <cstdint>

#include "isobmff/atom.h"
#include "repair/samples/sample_list.h"

namespace norvante {

// stsz: constant size 0, the count, then each sample's size.
Atom frame_size_table(const FrameSampleList& samples);
// stss: the 1-based numbers of the keyframes; the single number 1 when there is none.
Atom frame_sync_table(const FrameSampleList& samples);
// stco, or co64 when the last offset does not fit 32 bits: one chunk per sample, the samples back
// to back from first_offset in list order.
Atom frame_chunk_offset_table(const FrameSampleList& samples, std::uint64_t first_offset);

}  // namespace norvante
