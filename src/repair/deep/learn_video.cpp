/*
 * Returns an empty optional for every range, without reading the source, so callers must handle
 * having no learned video.
 */
#include "repair/deep/learn_video.h"

namespace norvante::deep {

std::optional<LearnedVideo> learn_video(const ByteSource& source, std::uint64_t start,
                                        std::uint64_t end, const CancelToken* cancel) {
  (void)source;
  (void)start;
  (void)end;
  (void)cancel;
  return std::nullopt;
}

}  // namespace norvante::deep
