#include "codecs/aac/aac.h"

#include <neaacdec.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "codecs/bit_reader.h"
#include "codecs/mpeg4_descriptor.h"
#include "io/bytes.h"
#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

// objectTypeIndication values of AAC: MPEG-4 audio and the three MPEG-2 AAC profiles.
constexpr std::array<std::uint8_t, 4> kAacObjectTypeIndications = {0x40, 0x66, 0x67, 0x68};
// Bytes after a decoder's input that it may look at while it reads its last bits.
constexpr std::size_t kDecoderInputPadding = 64;
// Syntax element ids of a raw data block (ISO/IEC 14496-3, table 4.85).
constexpr unsigned kSingleChannelElement = 0;
constexpr unsigned kChannelPairElement = 1;
constexpr unsigned kDataElement = 4;
constexpr unsigned kFillElement = 6;
constexpr unsigned kAnyElement = 0xFF;
constexpr unsigned kMaxChannels = 8;
// libfaad2's errors that the state earlier decodes left can cause (a channel count or element
// count over the limit, a channel layout changed, band replication not set up or out of step), as
// opposed to errors in the bytes' own syntax.
constexpr std::array<unsigned char, 8> kStateErrors = {12, 13, 19, 20, 21, 23, 24, 25};

struct AscFields {
  unsigned object_type = 0;
  unsigned frequency_index = 0;  // 15: an explicit frequency follows
  unsigned channel_configuration = 0;
};

std::optional<AscFields> read_asc(const Bytes& asc) {
  BitReader r(asc.data(), asc.size());
  AscFields fields;
  fields.object_type = r.bits(5);
  if (fields.object_type == 31) fields.object_type = 32 + r.bits(6);
  fields.frequency_index = r.bits(4);
  if (fields.frequency_index == 15) r.skip(24);
  fields.channel_configuration = r.bits(4);
  if (!r.ok()) return std::nullopt;
  return fields;
}

// A decoder set up for the configuration, or null when libfaad2 refuses it.
void* open_decoder(const Bytes& audio_specific_config) {
  NeAACDecHandle decoder = NeAACDecOpen();
  if (!decoder) return nullptr;
  NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(decoder);
  config->outputFormat = FAAD_FMT_16BIT;
  NeAACDecSetConfiguration(decoder, config);
  Bytes asc = audio_specific_config;
  unsigned long sample_rate = 0;
  unsigned char channels = 0;
  if (NeAACDecInit2(decoder, asc.data(), static_cast<unsigned long>(asc.size()), &sample_rate,
                    &channels) < 0) {
    NeAACDecClose(decoder);
    return nullptr;
  }
  return decoder;
}

class AacCodec final : public SoundCodec {
 public:
  std::string_view name() const override { return "AAC"; }
  SoundFraming framing() const override { return SoundFraming::kFrames; }
  std::optional<SoundFormat> read_format(ByteView entry) const override {
    // The entry holds its audio fields when it holds the child.
    const auto esds = audio_entry_child(entry, "esds");
    if (!esds) return std::nullopt;
    auto config = parse_esds_config(*esds);
    if (!config) return std::nullopt;
    SoundFormat format;
    format.codec = this;
    format.channels = be::read_u16(entry.data() + kAudioEntryChannels);
    format.decoder_config = std::move(*config);
    return format;
  }
  std::unique_ptr<SoundFrameReader> make_reader(const SoundFormat& format) const override {
    return AacFrameReader::create(format.decoder_config, format.channels);
  }
};

}  // namespace

Bytes aac_lc_config(unsigned frequency_index, unsigned channel_configuration) {
  constexpr unsigned kLowComplexity = 2;
  constexpr unsigned kSyncExtension = 0x2B7;
  constexpr unsigned kBandReplication = 5;
  // 5 bits of object type, 4 of index, 4 of configuration, 3 of GASpecificConfig (1024-sample
  // frames, no core coder, no extension), 11 of sync extension, 5 of extension object type, 1 of
  // "no band replication": 33 bits.
  const std::uint64_t bits = std::uint64_t{kLowComplexity} << 35 |
                             std::uint64_t{frequency_index & 15u} << 31 |
                             std::uint64_t{channel_configuration & 15u} << 27 |
                             std::uint64_t{kSyncExtension} << 13 | kBandReplication << 8;
  Bytes config(5);
  for (unsigned i = 0; i < config.size(); ++i)
    config[i] = static_cast<std::uint8_t>(bits >> (32 - 8 * i));
  return config;
}

namespace {

// A descriptor's tag and length, the length in four bytes as muxers write it.
void put_descriptor(Bytes& out, std::uint8_t tag, std::size_t length) {
  out.push_back(tag);
  out.push_back(static_cast<std::uint8_t>(0x80 | ((length >> 21) & 0x7F)));
  out.push_back(static_cast<std::uint8_t>(0x80 | ((length >> 14) & 0x7F)));
  out.push_back(static_cast<std::uint8_t>(0x80 | ((length >> 7) & 0x7F)));
  out.push_back(static_cast<std::uint8_t>(length & 0x7F));
}

void put_box_header(Bytes& out, std::uint32_t size, const char* type) {
  be::append_u32(out, size);
  out.insert(out.end(), type, type + 4);
}

}  // namespace

Bytes aac_sample_entry(const Bytes& audio_specific_config, unsigned channels,
                       std::uint32_t sample_rate, const AacBitRates& rates) {
  constexpr std::uint8_t kEsTag = 0x03;
  constexpr std::uint8_t kDecoderConfigTag = 0x04;
  constexpr std::uint8_t kDecoderSpecificTag = 0x05;
  constexpr std::uint8_t kSyncLayerTag = 0x06;
  constexpr std::uint8_t kMpeg4Audio = 0x40;
  constexpr std::uint8_t kAudioStream = 0x05 << 2 | 1;  // stream type 5, reserved bit set
  constexpr std::uint8_t kPredefinedSyncLayer = 0x02;
  constexpr std::size_t kDescriptorHeader = 5;
  constexpr std::uint32_t kBitRateBoxSize = 20;

  const std::size_t specific = audio_specific_config.size();
  const std::size_t decoder_config = 13 + kDescriptorHeader + specific;
  const std::size_t es = 3 + kDescriptorHeader + decoder_config + kDescriptorHeader + 1;
  Bytes esds;
  be::append_u32(esds, 0);  // version and flags
  put_descriptor(esds, kEsTag, es);
  be::append_u16(esds, 0);  // ES_ID: 0 as stored in a file
  esds.push_back(0);        // no dependency, URL or clock reference
  put_descriptor(esds, kDecoderConfigTag, decoder_config);
  esds.push_back(kMpeg4Audio);
  esds.push_back(kAudioStream);
  esds.push_back(static_cast<std::uint8_t>(rates.buffer_bytes >> 16));
  be::append_u16(esds, rates.buffer_bytes & 0xFFFF);
  be::append_u32(esds, rates.max_bit_rate);
  be::append_u32(esds, rates.average_bit_rate);
  put_descriptor(esds, kDecoderSpecificTag, specific);
  esds.insert(esds.end(), audio_specific_config.begin(), audio_specific_config.end());
  put_descriptor(esds, kSyncLayerTag, 1);
  esds.push_back(kPredefinedSyncLayer);

  const auto esds_size = static_cast<std::uint32_t>(8 + esds.size());
  const std::uint32_t entry_size =
      static_cast<std::uint32_t>(kAudioEntryChildren[0]) + esds_size + kBitRateBoxSize;
  Bytes entry;
  entry.reserve(entry_size);
  put_box_header(entry, entry_size, "mp4a");
  entry.insert(entry.end(), 6, 0);  // reserved
  be::append_u16(entry, 1);         // data reference index
  be::append_u16(entry, 0);         // version
  be::append_u16(entry, 0);         // revision
  be::append_u32(entry, 0);         // vendor
  be::append_u16(entry, channels);
  be::append_u16(entry, 16);  // sample size
  be::append_u16(entry, 0);   // compression id
  be::append_u16(entry, 0);   // packet size
  be::append_u32(entry, sample_rate <= 0xFFFF ? sample_rate << 16 : 0);
  put_box_header(entry, esds_size, "esds");
  entry.insert(entry.end(), esds.begin(), esds.end());
  put_box_header(entry, kBitRateBoxSize, "btrt");
  be::append_u32(entry, rates.buffer_bytes);
  be::append_u32(entry, rates.max_bit_rate);
  be::append_u32(entry, rates.average_bit_rate);
  return entry;
}

std::optional<Bytes> parse_esds_config(ByteView p) {
  const auto object_type = esds_object_type(p);
  if (!object_type || std::find(kAacObjectTypeIndications.begin(), kAacObjectTypeIndications.end(),
                                *object_type) == kAacObjectTypeIndications.end())
    return std::nullopt;
  return esds_decoder_specific_info(p);
}

// ---------------------------------------------------------------------------------------------
std::unique_ptr<AacFrameReader> AacFrameReader::create(const Bytes& audio_specific_config,
                                                       unsigned channels) {
  const auto fields = read_asc(audio_specific_config);
  if (!fields) return nullptr;
  // General audio object types whose frames are plain raw data blocks: Main, LC, SSR, LTP, and
  // LC with SBR or PS carried in fill elements.
  const unsigned type = fields->object_type;
  if (!(type >= 1 && type <= 5) && type != 29) return nullptr;

  // The channel layout: a configuration of 0 leaves it to a program configuration, and the sample
  // entry's channel count then tells mono and stereo (one channel element, as configurations 1 and
  // 2 have), so that frames are screened and measured by their syntax instead of each byte going to
  // the decoder.
  unsigned layout = fields->channel_configuration;
  if (layout == 0 && (channels == 1 || channels == 2)) layout = channels;
  // The element a frame of this channel layout starts with.
  unsigned first_element = kAnyElement;
  unsigned channel_bound = kMaxChannels;
  switch (layout) {
    case 0:
      break;
    case 1:
      first_element = kSingleChannelElement;
      channel_bound = 1;
      break;
    case 2:
      first_element = kChannelPairElement;
      channel_bound = 2;
      break;
    default:
      first_element = kSingleChannelElement;
      channel_bound = std::min(kMaxChannels, fields->channel_configuration + 1);
      break;
  }
  if (channels > 0 && layout == 0) channel_bound = std::min(kMaxChannels, channels);

  void* decoder = open_decoder(audio_specific_config);
  if (!decoder) return nullptr;
  auto reader = std::unique_ptr<AacFrameReader>(
      new AacFrameReader(decoder, audio_specific_config, first_element, channel_bound));
  reader->parser_ = RawBlockParser::create(type, fields->frequency_index, layout);
  return reader;
}

AacFrameReader::~AacFrameReader() {
  if (decoder_) NeAACDecClose(static_cast<NeAACDecHandle>(decoder_));
}

// The first bits of a frame of this layout: an optional fill element, then the first channel
// element with instance tag 0 and a reserved bit of 0 in its stream information (ISO/IEC 14496-3,
// 4.4.2). Most bytes fail here, before the decoder is asked.
bool AacFrameReader::opens_like_a_frame(const std::uint8_t* data, std::size_t size) const {
  BitReader r(data, size);
  unsigned element = r.bits(3);
  if (element == kFillElement) {
    std::uint32_t count = r.bits(4);
    if (count == 15) count += r.bits(8) - 1;
    r.skip(8ull * count);
    element = r.bits(3);
  }
  if (element != first_element_ || r.bits(4) != 0) return false;
  if (element == kChannelPairElement && r.flag()) return r.bits(1) == 0 && r.ok();  // common
  r.skip(8);  // global gain of the first channel
  return r.bits(1) == 0 && r.ok();
}

std::uint32_t AacFrameReader::frame_size(const std::uint8_t* data, std::size_t size, bool strict) {
  if (size == 0) return 0;
  if (strict && first_element_ != kAnyElement && !opens_like_a_frame(data, size)) return 0;
  // A frame opens with its first channel element, or with data or fill elements before it (an
  // encoder's first frame often carries its name in one).
  const unsigned element = data[0] >> 5;
  if (first_element_ != kAnyElement && element != first_element_ && element != kDataElement &&
      element != kFillElement)
    return 0;
  const std::size_t n = std::min(size, max_frame_bytes());
  // The syntax gives the length of a plain frame without decoding it. Frames looked for among
  // bytes that fit nothing are still decoded: there the decoder's own checks have the last word.
  if (parser_) {
    const RawBlockMeasure measure = parser_->measure(data, n);
    if (measure.kind == RawBlockMeasure::Kind::kNotFrame) return 0;
    if (measure.kind == RawBlockMeasure::Kind::kFrame && !strict) return measure.size;
  }
  return decoded_size(data, n);
}

std::uint32_t AacFrameReader::decoded_size(const std::uint8_t* data, std::size_t n) {
  // The decoder gets its own copy with zeros behind it: it never reads our buffers, and the
  // zeros end any element that would run past the available bytes.
  scratch_.assign(n + kDecoderInputPadding, 0);
  std::memcpy(scratch_.data(), data, n);
  // Bytes that decoded in part before they failed can leave libfaad2's decoder with a channel
  // layout or band replication state in which it refuses later good frames. Setting a decoder up
  // costs far more than a decode, and most bytes fail on their syntax before any of that state
  // changes, so the decoder is kept; a refusal the state can cause is tried again on a new one.
  bool fresh = false;
  for (;;) {
    if (!decoder_) {
      decoder_ = open_decoder(audio_specific_config_);
      if (!decoder_) return 0;
      fresh = true;
    }
    NeAACDecFrameInfo info{};
    NeAACDecDecode(static_cast<NeAACDecHandle>(decoder_), &info, scratch_.data(),
                   static_cast<unsigned long>(n));
    if (info.error == 0 && info.bytesconsumed > 0 && info.bytesconsumed <= n)
      return static_cast<std::uint32_t>(info.bytesconsumed);
    const bool state_refusal =
        std::find(kStateErrors.begin(), kStateErrors.end(), info.error) != kStateErrors.end();
    if (!state_refusal || fresh) {
      if (state_refusal) {
        NeAACDecClose(static_cast<NeAACDecHandle>(decoder_));
        decoder_ = nullptr;
      }
      return 0;
    }
    NeAACDecClose(static_cast<NeAACDecHandle>(decoder_));
    decoder_ = nullptr;
  }
}

const SoundCodec& aac_codec() {
  static const AacCodec codec;
  return codec;
}

}  // namespace norvante::codecs
