#include "codecs/prores/prores.h"

#include <cstring>

#include "io/probe_reader.h"
#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

// A frame header holds at least its fixed fields; with both quantisation matrices it is 148 bytes.
constexpr std::uint32_t kMinFrameHeader = 20;
constexpr std::uint32_t kMaxFrameHeader = 1024;
// Interlace mode in bits 3..2 of the frame flags: 0 progressive, 1 and 2 the two field orders.
constexpr std::uint8_t kInterlaceMask = 0x0C;
constexpr std::uint8_t kInterlaceModes = 3;
// A picture header is at least 8 bytes: its own size, the picture's size, slice count and sizes.
constexpr std::uint32_t kMinPictureHeader = 8;
// No ProRes frame is larger: 8K 4444 XQ is under 40 MB.
constexpr std::uint64_t kMaxFrameBytes = 256ull * 1024 * 1024;

// The picture headers of a frame: picture_at is where the first one begins. The pictures must fit
// inside the frame and each must be at least its own header.
bool pictures_fit(const PictureBytes& bytes, const ProresFrameFront& front) {
  std::uint64_t at = 8 + std::uint64_t{front.header_size};
  const int pictures = front.interlaced ? 2 : 1;
  for (int i = 0; i < pictures; ++i) {
    const ByteView header = bytes(at, 5);
    if (header.size() < 5) return false;
    const std::uint32_t header_size = header[0] >> 3;
    const std::uint32_t picture_size = be::read_u32(header.data() + 1);
    if (header_size < kMinPictureHeader || picture_size < header_size) return false;
    if (picture_size > front.frame_size - at) return false;
    at += picture_size;
  }
  return true;
}

class ProresPictureReader final : public PictureReader {
 public:
  ProresPictureReader(std::uint16_t width, std::uint16_t height) : width_(width), height_(height) {}
  std::size_t header_bytes() const override { return kProresFrameFront; }
  bool plausible_start(const std::uint8_t* data, std::size_t available) const override {
    if (available < kProresFrameFront) return false;
    const auto front = read_prores_front(data, available);
    return front && fits(*front);
  }
  PictureProbe measure(const PictureBytes& bytes, std::uint64_t available) override {
    const ByteView head = bytes(0, kProresFrameFront);
    const auto front = read_prores_front(head.data(), head.size());
    if (!front || !fits(*front)) return {};
    if (front->frame_size > available) return {PictureProbe::Kind::kTruncated, front->frame_size};
    if (!pictures_fit(bytes, *front)) return {};
    return {PictureProbe::Kind::kWhole, front->frame_size};
  }
  std::uint64_t max_picture_bytes() const override { return kMaxFrameBytes; }

 private:
  bool fits(const ProresFrameFront& front) const {
    return (width_ == 0 || front.width == width_) && (height_ == 0 || front.height == height_);
  }
  std::uint16_t width_;
  std::uint16_t height_;
};

class ProresCodec final : public PictureCodec {
 public:
  std::string_view name() const override { return "ProRes"; }
  std::unique_ptr<PictureReader> make_picture_reader(const VideoFormat& format) const override {
    return std::make_unique<ProresPictureReader>(format.width, format.height);
  }
  // Every ProRes sample is one frame that opens with its own size and 'icpf': the front alone
  // tells a frame from other bytes, and its size must be the sample's.
  SampleStructure check_sample(const VideoFormat& format, ProbeReader& probe, std::uint64_t pos,
                               std::uint64_t size) const override {
    std::size_t got = 0;
    const std::uint8_t* front = probe.at(pos, kProresFrameFront, got);
    const auto frame = read_prores_front(front, got);
    const bool fits = frame && frame->frame_size == size &&
                      (format.width == 0 || frame->width == format.width) &&
                      (format.height == 0 || frame->height == format.height);
    return fits ? SampleStructure::kIntact : SampleStructure::kBroken;
  }
};

}  // namespace

std::optional<ProresFrameFront> read_prores_front(const std::uint8_t* data, std::size_t size) {
  if (size < kProresFrameFront || std::memcmp(data + 4, "icpf", 4) != 0) return std::nullopt;
  ProresFrameFront front;
  front.frame_size = be::read_u32(data);
  front.header_size = be::read_u16(data + 8);
  front.width = be::read_u16(data + 16);
  front.height = be::read_u16(data + 18);
  const std::uint8_t interlace = (data[20] & kInterlaceMask) >> 2;
  front.interlaced = interlace != 0;
  front.top_field_first = interlace == 1;
  front.chroma_format = data[20] >> 6;
  front.frame_rate_code = data[21] & 0x0F;
  front.alpha_info = data[25] & 0x0F;
  if (interlace >= kInterlaceModes) return std::nullopt;
  if (front.header_size < kMinFrameHeader || front.header_size > kMaxFrameHeader)
    return std::nullopt;
  if (front.width == 0 || front.height == 0) return std::nullopt;
  if (front.frame_size > kMaxFrameBytes ||
      front.frame_size < 8 + front.header_size + kMinPictureHeader)
    return std::nullopt;
  return front;
}

std::optional<StreamTiming> prores_frame_rate(std::uint8_t frame_rate_code) {
  // Codes 1 to 11: 24000/1001, 24, 25, 30000/1001, 30, 50, 60000/1001, 60, 100, 120000/1001, 120.
  static constexpr StreamTiming kRates[] = {
      {24000, 1001}, {24, 1}, {25, 1},  {30000, 1001},  {30, 1}, {50, 1},
      {60000, 1001}, {60, 1}, {100, 1}, {120000, 1001}, {120, 1}};
  if (frame_rate_code == 0 || frame_rate_code > std::size(kRates)) return std::nullopt;
  return kRates[frame_rate_code - 1];
}

std::uint32_t whole_prores_frame(ByteView data, std::uint16_t width, std::uint16_t height) {
  ProresPictureReader reader(width, height);
  const PictureProbe probe = reader.measure(
      [&](std::uint64_t offset, std::size_t want) {
        if (offset >= data.size()) return ByteView{};
        return data.subspan(offset, std::min<std::uint64_t>(want, data.size() - offset));
      },
      data.size());
  return probe.kind == PictureProbe::Kind::kWhole ? static_cast<std::uint32_t>(probe.size) : 0;
}

const VideoCodec& prores_codec() {
  static const ProresCodec codec;
  return codec;
}

}  // namespace norvante::codecs
