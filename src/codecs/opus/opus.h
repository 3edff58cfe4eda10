// Opus in MP4 ('Opus' with its 'dOps' box). Each sample is one Opus packet without the
// self-delimiting framing, so the length of a packet is known to the container alone: the codec
// reads the configuration, and the deep walk cannot measure its packets in unindexed data.
#pragma once

#include "codecs/codec.h"

namespace norvante::codecs {

const SoundCodec& opus_codec();

}  // namespace norvante::codecs
