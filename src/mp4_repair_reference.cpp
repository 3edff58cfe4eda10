// Reference-guided reconstruction.
#include <stdexcept>

#include "mp4_repair.h"

namespace norvante {

bool MP4RepairEngine::_try_reference_guided_repair(const TrackInfo&, const TrackInfo*,
                                                   std::uint64_t, std::int64_t) {
  throw std::logic_error("reference-guided reconstruction is not built yet");
}

}  // namespace norvante
