/*
 * Reads the Opus configuration from the 'dOps' child of a sound sample entry and keeps the whole
 * payload as the decoder configuration. Framing is reported as undelimited, and there is no frame
 * reader to go with it.
 */
#include "codecs/opus/opus.h"

#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

// dOps: version, output channel count, pre-skip, input sample rate, gain, mapping family.
constexpr std::size_t kDopsBytes = 11;

class OpusCodec final : public SoundCodec {
 public:
  std::string_view name() const override { return "Opus"; }
  SoundFraming framing() const override { return SoundFraming::kUndelimited; }
  std::optional<SoundFormat> read_format(ByteView entry) const override {
    if (entry.size() < kAudioEntryChildren[0]) return std::nullopt;
    const auto dops = sample_entry_child(entry, kAudioEntryChildren[0], "dOps");
    if (!dops || dops->size() < kDopsBytes) return std::nullopt;
    SoundFormat format;
    format.codec = this;
    format.channels = (*dops)[1];
    // Version, channel count and the two-byte pre-skip come first, 1 + 1 + 2 = 4 bytes; the size
    // test above covers this read.
    format.sample_rate = be::read_u32(dops->data() + 4);
    format.decoder_config.assign(dops->begin(), dops->end());
    return format;
  }
  // Null for every format, so a caller must test the result before using it.
  std::unique_ptr<SoundFrameReader> make_reader(const SoundFormat&) const override {
    return nullptr;
  }
};

}  // namespace

const SoundCodec& opus_codec() {
  static const OpusCodec codec;
  return codec;
}

}  // namespace norvante::codecs
