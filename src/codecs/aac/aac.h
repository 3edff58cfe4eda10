// AAC in MP4 (mp4a with an MPEG-4 or MPEG-2 AAC object type): the AudioSpecificConfig inside the
// esds box, and the length of raw AAC frames (no ADTS header) through libfaad2, which reports the
// bytes each decode call consumed: for a frame of the encoder's own output that is the frame's
// size. This is the only part of the program that links libfaad2.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "codecs/aac/raw_block.h"
#include "codecs/codec.h"

namespace norvante::codecs {

// The AudioSpecificConfig inside an esds payload (the box body, read by mpeg4_descriptor.h), none
// when it has none or its object type is not AAC.
std::optional<Bytes> parse_esds_config(ByteView payload);

// The sampling frequencies of indices 0 to 11.
inline constexpr std::array<std::uint32_t, 12> kAacSampleRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
// Samples of one channel in a frame of AAC-LC.
inline constexpr std::uint32_t kAacFrameSamples = 1024;

// The AudioSpecificConfig of AAC-LC at the sampling-frequency index (0 to 11) and channel
// configuration (1 to 7), as an encoder writes it for plain AAC-LC: the object type, the index, the
// configuration, a frame of 1024 samples, and the extension that says no band replication follows
// (5 bytes).
Bytes aac_lc_config(unsigned frequency_index, unsigned channel_configuration);

// The bit rates of the decoder configuration, in bits per second, and its buffer size in bytes.
struct AacBitRates {
  std::uint32_t buffer_bytes = 0;
  std::uint32_t max_bit_rate = 0;
  std::uint32_t average_bit_rate = 0;
};

// The "mp4a" sample entry (header included) of a stream of the AudioSpecificConfig: version 0,
// the channel count, 16-bit samples, the sample rate in 16.16 (0 where it exceeds 16 bits), then
// an "esds" (ES_ID 0, MPEG-4 audio, the bit rates, the config, the sync layer's predefined 2) and a
// "btrt" with the same rates.
Bytes aac_sample_entry(const Bytes& audio_specific_config, unsigned channels,
                       std::uint32_t sample_rate, const AacBitRates& rates);

class AacFrameReader final : public SoundFrameReader {
 public:
  // None when the decoder does not accept the configuration.
  static std::unique_ptr<AacFrameReader> create(const Bytes& audio_specific_config,
                                                unsigned channels);
  ~AacFrameReader() override;
  AacFrameReader(const AacFrameReader&) = delete;
  AacFrameReader& operator=(const AacFrameReader&) = delete;

  // The size of the frame that starts at data, or 0 when the bytes are not a frame of this
  // stream. size is what is available; a frame is never longer than max_frame_bytes().
  // Strict: the frame must open with the layout's first channel element, instance 0, after at
  // most a fill element (an encoder's first frame carries its name in one).
  std::uint32_t frame_size(const std::uint8_t* data, std::size_t size,
                           bool strict = false) override;

  // The bytes libfaad2 consumes decoding the frame at data (n bytes available), or 0 when it
  // fails: the judge where the syntax alone does not decide, and the cross-check of the syntax.
  std::uint32_t decoded_size(const std::uint8_t* data, std::size_t n);

  static constexpr std::size_t kMaxFrameBytesPerChannel = 768;  // 6144 bits
  std::size_t max_frame_bytes() const override { return kMaxFrameBytesPerChannel * channel_bound_; }

 private:
  AacFrameReader(void* decoder, Bytes audio_specific_config, unsigned first_element,
                 unsigned channel_bound)
      : decoder_(decoder),
        audio_specific_config_(std::move(audio_specific_config)),
        first_element_(first_element),
        channel_bound_(channel_bound) {}
  bool opens_like_a_frame(const std::uint8_t* data, std::size_t size) const;

  void* decoder_;  // null after a refusal its state may have caused, until the next call
  Bytes audio_specific_config_;
  unsigned first_element_;  // syntax element id a frame of this layout starts with
  unsigned channel_bound_;
  std::optional<RawBlockParser> parser_;  // none where the syntax is not read here
  Bytes scratch_;
};

const SoundCodec& aac_codec();

}  // namespace norvante::codecs
