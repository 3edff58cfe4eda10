#include "repair/deep/learn_sound.h"

namespace norvante::deep {

LearnedSound learn_sound(const ByteSource& source, const std::vector<ByteRange>& gaps,
                         double video_seconds, const CancelToken* cancel) {
  (void)source;
  (void)gaps;
  (void)video_seconds;
  (void)cancel;
  return {};
}

}  // namespace norvante::deep
