// AAC in MP4 (mp4a with an MPEG-4 or MPEG-2 AAC object type): the AudioSpecificConfig inside the
// esds box, and the length of raw AAC frames (no ADTS header) through libfaad2, which reports the
// bytes each decode call consumed: for a frame of the encoder's own output that is the frame's
// size. This is the only part of the program that links libfaad2.
#pragma once

#include <memory>
#include <optional>

#include "codecs/aac/raw_block.h"
#include "codecs/codec.h"

namespace norvante::codecs {

// The AudioSpecificConfig inside an esds payload (the box body, read by mpeg4_descriptor.h), none
// when it has none or its object type is not AAC.
std::optional<Bytes> parse_esds_config(ByteView payload);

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
