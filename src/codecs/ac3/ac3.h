// AC-3 ('ac-3' with its 'dac3' box) and E-AC-3 ('ec-3' with its 'dec3' box). Every sync frame
// opens with the sync word 0x0B77 and says its own length: AC-3 by its sample-rate code and frame
// size code, E-AC-3 by its frame size field. A frame ends in a CRC-16 over all of it but the sync
// word, so a frame is taken only where that check holds.
//
// An MP4 sample of E-AC-3 holds six audio blocks of independent substream 0: one sync frame of
// six blocks or several shorter ones, each followed by the frames of its dependent substreams and
// of further independent substreams. The reader measures the whole sample.
#pragma once

#include <cstdint>
#include <optional>

#include "codecs/codec.h"

namespace norvante::codecs {

// What the fields at the start of a sync frame say.
struct Ac3SyncFrame {
  bool enhanced = false;      // E-AC-3 (bsid 11 to 16); AC-3 otherwise (bsid up to 8)
  unsigned stream_type = 0;   // E-AC-3: 0 and 2 independent, 1 dependent
  unsigned substream_id = 0;  // E-AC-3
  unsigned sample_rate_code = 0;
  unsigned channel_mode = 0;  // acmod
  unsigned blocks = 6;        // audio blocks of 256 samples
  std::uint32_t frame_bytes = 0;
};

// The sync frame header at data (six bytes at least, seven for AC-3); none when the bytes are not
// one.
std::optional<Ac3SyncFrame> read_ac3_sync_frame(const std::uint8_t* data, std::size_t size);

const SoundCodec& ac3_codec();
const SoundCodec& eac3_codec();

}  // namespace norvante::codecs
