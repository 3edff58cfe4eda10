// The tables of a deep repair's output that have an entry per sample, made from the walk's compact
// lists as the movie box is written (isobmff/generated_table.h): the sizes of the video samples,
// the numbers of its keyframes, and the sizes of one sound track's samples. A movie box of
// millions of samples then costs no more memory than the lists.
//
// Each box reads the list it is made from when it is written: the list must outlive the box and
// stay as it is.
#pragma once

#include <cstdint>

#include "isobmff/atom.h"
#include "repair/deep/found_samples.h"

namespace norvante::deep {

// The stsz of the video samples (their count must fit 32 bits).
Atom video_size_table(const VideoSampleList& video);
// The stss listing the keyframes among the video samples, keyframes of them.
Atom keyframe_table(const VideoSampleList& video, std::uint64_t keyframes);
// The stsz of the samples of one sound track, count of them among sound.
Atom sound_size_table(const SoundSampleList& sound, std::uint32_t track, std::uint64_t count);

}  // namespace norvante::deep
