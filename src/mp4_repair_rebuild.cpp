// The frame-scan repair: movie rebuild and output writer.
#include <stdexcept>

#include "mp4_repair.h"

namespace norvante {

void MP4RepairEngine::_repair_standalone_scan(const TrackInfo&, std::uint64_t) {
  throw std::logic_error("the frame-scan repair is not built yet");
}

Atom MP4RepairEngine::_rebuild_moov(const TrackInfo&, const std::vector<FrameSample>&) {
  throw std::logic_error("the movie rebuild is not built yet");
}

void MP4RepairEngine::_write_output_file(Atom&, std::vector<FrameSample>&) {
  throw std::logic_error("the output writer is not built yet");
}

}  // namespace norvante
