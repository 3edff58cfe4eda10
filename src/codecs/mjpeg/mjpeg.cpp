#include "codecs/mjpeg/mjpeg.h"

#include <cstring>

#include "io/probe_reader.h"
#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kStartOfScan = 0xDA;
constexpr std::uint8_t kFirstRestart = 0xD0;
constexpr std::uint8_t kLastRestart = 0xD7;
constexpr std::uint8_t kApp1 = 0xE1;
// Start-of-frame markers are C0..CF except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
// conditioning).
constexpr std::uint8_t kFirstStartOfFrame = 0xC0;
constexpr std::uint8_t kLastStartOfFrame = 0xCF;
// The entropy-coded data is searched in pieces of this size.
constexpr std::size_t kScanPiece = 64 * 1024;
// No JPEG picture of a recording is larger.
constexpr std::uint64_t kMaxPictureBytes = 64ull * 1024 * 1024;
// Fill bytes (0xFF) before a marker that are accepted at most.
constexpr int kMaxFill = 16;
// The 'mjpg' application segment of an mjpa field: 4 reserved bytes, the tag, the field size,
// the padded field size and the offset of the next field.
constexpr std::size_t kMjpaTag = 4;
constexpr std::size_t kMjpaNextField = 16;
constexpr std::size_t kMjpaSegmentBytes = 20;

bool start_of_frame(std::uint8_t marker) {
  return marker >= kFirstStartOfFrame && marker <= kLastStartOfFrame && marker != 0xC4 &&
         marker != 0xC8 && marker != 0xCC;
}

// One field (a picture of its own) measured from its start of image.
struct Field {
  PictureProbe probe;
  std::uint64_t next_field = 0;  // mjpa: where the next field starts, 0 when none
};

class JpegMeasure {
 public:
  JpegMeasure(const PictureBytes& bytes, std::uint64_t available, std::uint16_t width,
              std::uint16_t height)
      : bytes_(bytes), available_(available), width_(width), height_(height) {}

  // The field that starts at offset start.
  Field field(std::uint64_t start) {
    Field field;
    const ByteView soi = bytes_(start, 2);
    if (soi.size() < 2 || soi[0] != kMarker || soi[1] != kStartOfImage) return field;
    std::uint64_t pos = start + 2;
    bool frame_seen = false;
    bool scan_seen = false;
    while (true) {
      if (pos - start > kMaxPictureBytes) return field;
      ByteView m = bytes_(pos, 4 + kMaxFill);
      int fill = 0;
      while (fill + 1 < static_cast<int>(m.size()) && m[fill] == kMarker &&
             m[fill + 1] == kMarker && fill < kMaxFill)
        ++fill;
      if (m.size() < static_cast<std::size_t>(fill) + 2) return truncated(field, pos);
      if (m[fill] != kMarker) return field;
      const std::uint8_t marker = m[fill + 1];
      pos += fill;
      if (marker == kEndOfImage) {
        if (!frame_seen || !scan_seen) return field;
        field.probe = {PictureProbe::Kind::kWhole, pos + 2 - start};
        return field;
      }
      if (marker == kStartOfImage || marker == 0x00 ||
          (marker >= kFirstRestart && marker <= kLastRestart))
        return field;
      if (m.size() < static_cast<std::size_t>(fill) + 4) return truncated(field, pos);
      const std::uint32_t length = be::read_u16(m.data() + fill + 2);
      if (length < 2) return field;
      if (start_of_frame(marker)) {
        // precision, height, width
        const ByteView sof = bytes_(pos + 4, 5);
        if (sof.size() < 5) return truncated(field, pos);
        const std::uint16_t lines = be::read_u16(sof.data() + 1);
        const std::uint16_t columns = be::read_u16(sof.data() + 3);
        if (width_ != 0 && columns != width_) return field;
        if (height_ != 0 && lines != height_ && lines != (height_ + 1) / 2 && lines != height_ / 2)
          return field;
        frame_seen = true;
      }
      if (marker == kApp1 && length >= 2 + kMjpaSegmentBytes) {
        const ByteView app = bytes_(pos + 4, kMjpaSegmentBytes);
        if (app.size() == kMjpaSegmentBytes && std::memcmp(app.data() + kMjpaTag, "mjpg", 4) == 0)
          field.next_field = be::read_u32(app.data() + kMjpaNextField);
      }
      pos += 2 + std::uint64_t{length};
      if (marker == kStartOfScan) {
        if (!frame_seen) return field;
        scan_seen = true;
        const auto end = entropy_end(pos);
        if (!end) return truncated(field, pos);
        pos = *end;
      }
    }
  }

 private:
  // The position of the marker that ends the entropy-coded data from pos on; none when the data
  // ends first.
  std::optional<std::uint64_t> entropy_end(std::uint64_t pos) {
    while (pos < available_) {
      const ByteView piece = bytes_(pos, kScanPiece);
      if (piece.empty()) return std::nullopt;
      const auto* hit =
          static_cast<const std::uint8_t*>(std::memchr(piece.data(), kMarker, piece.size()));
      if (!hit) {
        pos += piece.size();
        continue;
      }
      const std::uint64_t at = pos + static_cast<std::uint64_t>(hit - piece.data());
      const ByteView pair = bytes_(at, 2);
      if (pair.size() < 2) return std::nullopt;
      const std::uint8_t next = pair[1];
      if (next == 0x00 || (next >= kFirstRestart && next <= kLastRestart)) {
        pos = at + 2;
        continue;
      }
      if (next == kMarker) {  // fill before a marker
        pos = at + 1;
        continue;
      }
      return at;
    }
    return std::nullopt;
  }

  Field truncated(Field field, std::uint64_t pos) const {
    if (pos + 4 >= available_ || pos >= available_)
      field.probe = {PictureProbe::Kind::kTruncated, available_};
    return field;
  }

  const PictureBytes& bytes_;
  std::uint64_t available_;
  std::uint16_t width_;
  std::uint16_t height_;
};

class JpegPictureReader final : public PictureReader {
 public:
  JpegPictureReader(std::uint16_t width, std::uint16_t height) : width_(width), height_(height) {}
  std::size_t header_bytes() const override { return kJpegFront; }
  bool plausible_start(const std::uint8_t* data, std::size_t available) const override {
    return available >= kJpegFront && data[0] == kMarker && data[1] == kStartOfImage &&
           data[2] == kMarker && data[3] >= 0xC0 && data[3] != kMarker;
  }
  PictureProbe measure(const PictureBytes& bytes, std::uint64_t available) override {
    JpegMeasure jpeg(bytes, available, width_, height_);
    const Field first = jpeg.field(0);
    if (first.probe.kind != PictureProbe::Kind::kWhole || first.next_field == 0) return first.probe;
    // An mjpa sample: the second field where the first one's segment places it.
    if (first.next_field < first.probe.size || first.next_field >= kMaxPictureBytes)
      return first.probe;
    if (first.next_field >= available) return {PictureProbe::Kind::kTruncated, available};
    const Field second = jpeg.field(first.next_field);
    if (second.probe.kind == PictureProbe::Kind::kNone) return first.probe;
    if (second.probe.kind == PictureProbe::Kind::kTruncated) return second.probe;
    return {PictureProbe::Kind::kWhole, first.next_field + second.probe.size};
  }
  std::uint64_t max_picture_bytes() const override { return kMaxPictureBytes; }

 private:
  std::uint16_t width_;
  std::uint16_t height_;
};

class MjpegCodec final : public PictureCodec {
 public:
  std::string_view name() const override { return "Motion JPEG"; }
  std::unique_ptr<PictureReader> make_picture_reader(const VideoFormat& format) const override {
    return std::make_unique<JpegPictureReader>(format.width, format.height);
  }
  // Every Motion JPEG sample opens with a start-of-image marker followed by another marker. Its
  // end is not checked: some writers pad a picture after its end-of-image marker.
  SampleStructure check_sample(const VideoFormat&, ProbeReader& probe, std::uint64_t pos,
                               std::uint64_t size) const override {
    std::size_t got = 0;
    const std::uint8_t* front = probe.at(pos, kJpegFront, got);
    const bool opens = size >= kJpegFront && got == kJpegFront && front[0] == 0xFF &&
                       front[1] == 0xD8 && front[2] == 0xFF;
    return opens ? SampleStructure::kIntact : SampleStructure::kBroken;
  }
};

}  // namespace

std::uint32_t whole_jpeg_picture(ByteView data, std::uint16_t width, std::uint16_t height) {
  JpegPictureReader reader(width, height);
  const PictureProbe probe = reader.measure(
      [&](std::uint64_t offset, std::size_t want) {
        if (offset >= data.size()) return ByteView{};
        return data.subspan(offset, std::min<std::uint64_t>(want, data.size() - offset));
      },
      data.size());
  return probe.kind == PictureProbe::Kind::kWhole ? static_cast<std::uint32_t>(probe.size) : 0;
}

std::optional<JpegFrame> read_jpeg_frame(ByteView data) {
  if (data.size() < 4 || data[0] != kMarker || data[1] != kStartOfImage) return std::nullopt;
  std::size_t pos = 2;
  while (true) {
    int fill = 0;
    while (pos + 1 < data.size() && data[pos] == kMarker && data[pos + 1] == kMarker &&
           fill < kMaxFill) {
      ++pos;
      ++fill;
    }
    if (data.size() - pos < 4 || data[pos] != kMarker) return std::nullopt;
    const std::uint8_t marker = data[pos + 1];
    // The frame header comes before any scan, and segments other than it carry no picture.
    if (marker == kStartOfScan || marker == kEndOfImage || marker == kStartOfImage ||
        marker == 0x00 || (marker >= kFirstRestart && marker <= kLastRestart))
      return std::nullopt;
    const std::size_t length = be::read_u16(data.data() + pos + 2);
    if (length < 2 || data.size() - pos - 2 < length) return std::nullopt;
    if (start_of_frame(marker)) {
      // precision, lines, columns, components
      if (length < 8) return std::nullopt;
      JpegFrame frame;
      frame.height = be::read_u16(data.data() + pos + 5);
      frame.width = be::read_u16(data.data() + pos + 7);
      frame.components = data[pos + 9];
      if (frame.width == 0 || frame.height == 0 || frame.components == 0 ||
          length != 8 + 3u * frame.components)
        return std::nullopt;
      return frame;
    }
    pos += 2 + length;
  }
}

const VideoCodec& mjpeg_codec() {
  static const MjpegCodec codec;
  return codec;
}

}  // namespace norvante::codecs
