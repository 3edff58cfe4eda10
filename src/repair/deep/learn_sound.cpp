/*
 * Gives every caller a value-initialized LearnedSound, whatever the gaps or picture length,
 * without reading the source or polling cancel.
 */
#include "repair/deep/learn_sound.h"

namespace norvante::deep {

LearnedSound learn_sound(const ByteSource& source, const std::vector<SoundGap>& gaps,
                         double picture_seconds, const CancelToken* cancel) {
  (void)source;
  (void)gaps;
  (void)picture_seconds;
  (void)cancel;
  return {};
}

}  // namespace norvante::deep
