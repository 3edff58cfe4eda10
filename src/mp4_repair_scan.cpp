// The frame scanner.
#include <stdexcept>

#include "mp4_repair.h"

namespace norvante {

std::string FrameSample::to_string() const {
  // offset prints as src_off and out_offset as out_off, both in decimal. The keyframe flag is
  // spelled out as True or False, where std::to_string would give 1 or 0.
  return "<FrameSample track=" + std::to_string(track_id) + " src_off=" + std::to_string(offset) +
         " out_off=" + std::to_string(out_offset) + " size=" + std::to_string(size) +
         " key=" + (is_keyframe ? "True" : "False") + ">";
}

std::vector<FrameSample> MP4RepairEngine::_scan_video_frames(const TrackInfo&, std::uint64_t) {
  throw std::logic_error("the frame scanner is not built yet");
}

}  // namespace norvante
