#include "repair/walk/learn_video.h"

#include <algorithm>
#include <array>
#include <memory>

#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "codecs/mjpeg/mjpeg.h"
#include "codecs/prores/prores.h"
#include "isobmff/track.h"

namespace norvante::deep {

namespace {

using codecs::NalParser;
using codecs::NalUnit;
using codecs::StreamTiming;
using codecs::VideoCodec;
using codecs::VideoFormat;

// The media data looked at: a stream that carries its parameter sets shows them before its first
// keyframe, which lies near the start of the data. It is read in growing pieces and never beyond.
constexpr std::uint64_t kLookBytes = 32ull * 1024 * 1024;
constexpr std::size_t kFirstPiece = 1024 * 1024;
// Units from a stream's first parameter set to its keyframe's first slice: parameter sets, SEI and
// delimiters. More is no stream of a recording.
constexpr unsigned kMaxUnitsBeforeKeyframe = 64;
// The sizes of the length fields before each unit, in the order they are tried.
constexpr std::array<unsigned, 3> kLengthSizes = {4, 2, 1};
// Bytes of a unit's front that tell whether it may open a stream's parameter sets: the header and
// the three bytes of profile and level of an H.264 sequence parameter set.
constexpr std::size_t kOpeningBytes = 4;
// Bytes a position needs after it before it is tried while more may come: the front of a unit or
// of a picture.
constexpr std::size_t kLookahead =
    std::max({kOpeningBytes, codecs::kJpegFront, codecs::kProresFrameFront});
// Bytes between cancellation checks of the search.
constexpr std::size_t kCancelStride = 256 * 1024;

// Sample entry fields as ffmpeg writes them for a picture track: 72 pixels per inch both ways, one
// frame per sample, no compressor name, 24-bit colour, no colour table.
constexpr std::uint32_t kResolution72Dpi = 0x00480000;
constexpr std::uint16_t kColourDepth = 0x0018;
constexpr std::uint16_t kColourAndAlphaDepth = 0x0020;
constexpr std::size_t kCompressorNameBytes = 32;
// ffmpeg's muxer raises a video time scale below 10000 by doubling it (25 pictures a second make
// 12800 units and 512 a picture): the media time scale of the learned track.
constexpr std::uint32_t kMinTimescale = 10000;
// A stream that states no picture rate is taken at 25 pictures a second, the rate ffmpeg assumes
// for a raw H.264 or H.265 stream that does not state one (12800 units, 512 a picture).
constexpr StreamTiming kAssumedTiming = {12800, 512};

// Where a sample entry is written: an ISO file's fields, or QuickTime's (ffmpeg's vendor code
// and normal temporal and spatial quality), as ffmpeg writes MP4 and MOV.
enum class EntryStyle { kIso, kQuickTime };
constexpr std::uint32_t kNormalQuality = 0x200;

// The visual sample entry body (after its header) for a picture of width x height, then the
// child boxes.
Bytes visual_entry_body(EntryStyle style, std::uint16_t width, std::uint16_t height,
                        std::uint16_t depth, const Bytes& children) {
  Bytes body(6, 0);                 // reserved
  be::append_u16(body, 1);          // data reference index
  body.resize(body.size() + 4, 0);  // version, revision
  if (style == EntryStyle::kQuickTime) {
    body.insert(body.end(), {'F', 'F', 'M', 'P'});
    be::append_u32(body, kNormalQuality);
    be::append_u32(body, kNormalQuality);
  } else {
    body.resize(body.size() + 12, 0);
  }
  be::append_u16(body, width);
  be::append_u16(body, height);
  be::append_u32(body, kResolution72Dpi);
  be::append_u32(body, kResolution72Dpi);
  be::append_u32(body, 0);  // reserved
  be::append_u16(body, 1);  // frames per sample
  body.resize(body.size() + kCompressorNameBytes, 0);
  be::append_u16(body, depth);
  be::append_u16(body, 0xFFFF);  // pre-defined: -1
  body.insert(body.end(), children.begin(), children.end());
  return body;
}

Bytes child_box(FourCC type, const Bytes& body) {
  Bytes out = box_header(type, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

StreamTiming media_timing(StreamTiming timing) {
  while (timing.timescale < kMinTimescale && timing.delta <= kMax32 / 2) {
    timing.timescale *= 2;
    timing.delta *= 2;
  }
  return timing;
}

// The NAL codings whose parameter sets a stream may carry, and what tells their units apart.
struct NalCoding {
  const VideoCodec* codec;
  unsigned header_size;
  // Whether a unit's first bytes (available of them) start a stream's parameter sets: the unit
  // a chain is followed from.
  bool (*opens_sets)(const std::uint8_t* nal, std::size_t available);
  // The kinds of parameter set: 0 video, 1 sequence, 2 picture, -1 other units.
  int (*set_kind)(const std::uint8_t* header);
  // Whether a unit belongs to another layer or view, carried beside the base one: stepped over.
  bool (*other_layer)(const std::uint8_t* header);
};

bool avc_opens_sets(const std::uint8_t* nal, std::size_t available) {
  return codecs::avc_sps_front_plausible(nal, available);
}
int avc_set_kind(const std::uint8_t* h) {
  const unsigned type = h[0] & 0x1F;
  return type == 7 ? 1 : type == 8 ? 2 : -1;
}
// Extensions of scalable, multi-view and 3D coding: sequence parameter set extensions, prefix
// units, subset sequence parameter sets, auxiliary and extension slices.
bool avc_other_layer(const std::uint8_t* h) {
  const unsigned type = h[0] & 0x1F;
  return (h[0] & 0x80) == 0 &&
         (type == 13 || type == 14 || type == 15 || (type >= 19 && type <= 21));
}
bool hevc_other_layer(const std::uint8_t* h) {
  const unsigned layer = ((h[0] & 1u) << 5) | (h[1] >> 3);
  return (h[0] & 0x80) == 0 && layer != 0 && (h[1] & 7u) != 0;
}
// A video or sequence parameter set of the base layer.
bool hevc_opens_sets(const std::uint8_t* nal, std::size_t available) {
  if (available < 2) return false;
  const unsigned type = (nal[0] >> 1) & 0x3F;
  return (nal[0] & 0x81) == 0 && nal[1] == 0x01 && (type == 32 || type == 33);
}
int hevc_set_kind(const std::uint8_t* h) {
  const unsigned type = (h[0] >> 1) & 0x3F;
  return type >= 32 && type <= 34 ? static_cast<int>(type - 32) : -1;
}

// The parameter sets of one stream up to its first keyframe, as found.
struct FoundStream {
  const NalCoding* coding = nullptr;
  unsigned length_size = 4;
  std::array<std::vector<Bytes>, 3> sets;  // video, sequence and picture parameter sets
  std::uint32_t keyframe_pps = 0;          // the picture parameter set of the keyframe
};

// The media data from start, read in growing pieces up to its end or kLookBytes.
class Window {
 public:
  Window(const ByteSource& source, std::uint64_t start, std::uint64_t end)
      : source_(source), start_(start), span_(end - start), limit_(std::min(span_, kLookBytes)) {
    // Growing never moves what was read.
    bytes_.reserve(static_cast<std::size_t>(limit_));
  }
  const Bytes& bytes() const { return bytes_; }
  // Bytes of the media data from the window's start: the window holds the first of them.
  std::uint64_t span() const { return span_; }
  // No more bytes will come: the window holds all it may.
  bool complete() const { return complete_; }
  // Reads the next piece; false when complete.
  bool grow() {
    if (complete_) return false;
    const std::uint64_t want = std::min<std::uint64_t>(
        limit_, std::max<std::uint64_t>(kFirstPiece, std::uint64_t{bytes_.size()} * 2));
    const std::size_t have = bytes_.size();
    bytes_.resize(static_cast<std::size_t>(want));
    const std::size_t got =
        source_.read_at(start_ + have, std::span(bytes_).subspan(have, bytes_.size() - have));
    bytes_.resize(have + got);
    if (bytes_.size() >= limit_ || got < want - have) complete_ = true;
    return true;
  }

 private:
  const ByteSource& source_;
  std::uint64_t start_;
  std::uint64_t span_;
  std::uint64_t limit_;
  Bytes bytes_;
  bool complete_ = false;
};

// The first whole picture of a picture coding, at offset in the window.
struct FoundPicture {
  const VideoCodec* codec = nullptr;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// What the search found first.
struct Found {
  std::optional<FoundStream> stream;
  std::optional<FoundPicture> picture;
};

enum class Chain { kNone, kFound, kNeedMore };

bool reads_whole(const NalCoding& coding, ByteView nal, int kind) {
  if (coding.codec == &codecs::h264_codec())
    return kind != 1 || codecs::read_avc_stream_info(nal).has_value();
  if (kind == 0) return codecs::read_hevc_vps_info(nal).has_value();
  return kind != 1 || codecs::read_hevc_stream_info(nal).has_value();
}

// Follows the units from the length field at pos in the window: a chain of valid units of the
// coding, each behind a length field of length_size bytes, from a parameter set to the first
// slice of a keyframe whose parameter sets the chain holds.
Chain follow_chain(const Window& window, std::size_t pos, const NalCoding& coding,
                   unsigned length_size, FoundStream& found) {
  const Bytes& data = window.bytes();
  const Chain short_of_bytes = window.complete() ? Chain::kNone : Chain::kNeedMore;
  VideoFormat format;
  format.codec = coding.codec;
  format.nal_length_size = length_size;
  const std::unique_ptr<NalParser> parser = coding.codec->make_parser(format);
  found = FoundStream{};
  found.coding = &coding;
  found.length_size = length_size;
  for (unsigned units = 0; units <= kMaxUnitsBeforeKeyframe; ++units) {
    if (data.size() - pos < length_size + coding.header_size) return short_of_bytes;
    const std::uint64_t size = be::read_uint(data.data() + pos, length_size);
    const std::uint8_t* nal = data.data() + pos + length_size;
    const std::size_t available = data.size() - pos - length_size;
    if (size < coding.header_size || size > window.span() - pos - length_size) return Chain::kNone;
    if (units == 0 && !coding.opens_sets(nal, available)) return Chain::kNone;
    if (units > 0 && coding.other_layer(nal)) {
      if (available < size) return short_of_bytes;
      pos += length_size + static_cast<std::size_t>(size);
      continue;
    }
    const int kind = coding.set_kind(nal);
    // Slices are judged by their headers, the other units whole.
    const bool slice = parser->vcl_header(nal[0]);
    if (!slice && size > codecs::kMaxParameterSetBytes) return Chain::kNone;
    const std::size_t needed = static_cast<std::size_t>(
        slice ? std::min<std::uint64_t>(size, codecs::kSliceHeaderBytes) : size);
    if (available < needed) return short_of_bytes;
    const auto unit = parser->inspect(nal, available, size);
    if (!unit) return Chain::kNone;
    if (kind >= 0) {
      const ByteView set(nal, static_cast<std::size_t>(size));
      if (!reads_whole(coding, set, kind)) return Chain::kNone;
      parser->learn(nal, set.size());
      auto& sets = found.sets[static_cast<std::size_t>(kind)];
      if (std::find_if(sets.begin(), sets.end(), [&](const Bytes& known) {
            return std::equal(known.begin(), known.end(), set.begin(), set.end());
          }) == sets.end())
        sets.emplace_back(set.begin(), set.end());
    } else if (unit->vcl) {
      // A chain from parameter sets runs into its keyframe; a stream whose sets come before
      // other pictures too is met again at its next keyframe.
      if (!unit->keyframe || !unit->first_in_picture) return Chain::kNone;
      found.keyframe_pps = unit->pps_id;
      return Chain::kFound;
    }
    pos += length_size + static_cast<std::size_t>(size);
  }
  return Chain::kNone;
}

const NalCoding& avc_coding() {
  static const NalCoding coding{&codecs::h264_codec(), 1, avc_opens_sets, avc_set_kind,
                                avc_other_layer};
  return coding;
}
const NalCoding& hevc_coding() {
  static const NalCoding coding{&codecs::h265_codec(), 2, hevc_opens_sets, hevc_set_kind,
                                hevc_other_layer};
  return coding;
}

// A picture coding's reader of pictures of any size.
struct PictureSearch {
  const VideoCodec* codec;
  std::unique_ptr<codecs::PictureReader> reader;
};

PictureSearch picture_search(const VideoCodec& codec) {
  VideoFormat format;
  format.codec = &codec;
  return {&codec, codec.make_picture_reader(format)};
}

// Whether a whole picture of the coding starts at offset at of the window.
Chain measure_picture(const Window& window, std::size_t at, PictureSearch& search,
                      FoundPicture& found) {
  const Bytes& data = window.bytes();
  const std::size_t available = data.size() - at;
  if (!search.reader->plausible_start(data.data() + at, available)) return Chain::kNone;
  const codecs::PictureProbe probe = search.reader->measure(
      [&](std::uint64_t offset, std::size_t want) {
        if (offset >= available) return ByteView{};
        return ByteView(data).subspan(at + static_cast<std::size_t>(offset),
                                      std::min<std::uint64_t>(want, available - offset));
      },
      available);
  if (probe.kind == codecs::PictureProbe::Kind::kTruncated)
    return window.complete() ? Chain::kNone : Chain::kNeedMore;
  if (probe.kind != codecs::PictureProbe::Kind::kWhole || probe.size > available)
    return Chain::kNone;
  found = {search.codec, at, static_cast<std::size_t>(probe.size)};
  return Chain::kFound;
}

// The first stream in the window that describes itself: parameter sets before a keyframe, or a
// whole picture of a coding whose pictures carry their own headers.
Found find_stream(Window& window, const CancelToken* cancel) {
  const NalCoding* codings[] = {&avc_coding(), &hevc_coding()};
  PictureSearch pictures[] = {picture_search(codecs::mjpeg_codec()),
                              picture_search(codecs::prores_codec())};
  std::size_t at = 0;  // the position tried: a unit's header, or a picture's first byte
  std::size_t next_check = 0;
  while (true) {
    const Bytes& data = window.bytes();
    const std::size_t front = window.complete() ? kOpeningBytes : kLookahead;
    bool need_more = false;
    for (; at + front <= data.size(); ++at) {
      if (at >= next_check) {
        if (cancel) cancel->throw_if_cancelled();
        next_check = at + kCancelStride;
      }
      for (const NalCoding* coding : codings) {
        if (!coding->opens_sets(data.data() + at, data.size() - at)) continue;
        for (const unsigned length_size : kLengthSizes) {
          if (at < length_size) continue;
          FoundStream found;
          const Chain chain = follow_chain(window, at - length_size, *coding, length_size, found);
          if (chain == Chain::kFound) return {found, std::nullopt};
          if (chain == Chain::kNeedMore) need_more = true;
        }
      }
      for (PictureSearch& search : pictures) {
        FoundPicture found;
        const Chain chain = measure_picture(window, at, search, found);
        if (chain == Chain::kFound) return {std::nullopt, found};
        if (chain == Chain::kNeedMore) need_more = true;
      }
      if (need_more) break;
    }
    if (!window.grow()) return {};
    if (cancel) cancel->throw_if_cancelled();
  }
}

// The sequence parameter set the keyframe's picture parameter set names.
template <typename ReadPps, typename ReadSps>
std::optional<ByteView> keyframe_sps(const FoundStream& found, ReadPps read_pps, ReadSps read_sps) {
  for (const Bytes& pps : found.sets[2]) {
    const auto picture = read_pps(pps);
    if (!picture || picture->id != found.keyframe_pps) continue;
    for (const Bytes& sps : found.sets[1]) {
      const auto sequence = read_sps(sps);
      if (sequence && sequence->sps_id == picture->sps_id) return ByteView(sps);
    }
  }
  return std::nullopt;
}

std::optional<LearnedVideo> describe(const FoundStream& found) {
  LearnedVideo video;
  std::optional<StreamTiming> timing;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes config;
  if (found.coding->codec == &codecs::h264_codec()) {
    const auto sps = keyframe_sps(
        found, [](const Bytes& nal) { return codecs::parse_avc_pps(nal); },
        [](const Bytes& nal) { return codecs::read_avc_stream_info(nal); });
    if (!sps) return std::nullopt;
    const auto info = codecs::read_avc_stream_info(*sps);
    const auto avcc = codecs::make_avcc(found.sets[1], found.sets[2], found.length_size);
    if (!info || !avcc) return std::nullopt;
    video.coding = "H.264";
    width = info->width;
    height = info->height;
    timing = info->timing;
    config = child_box("avcC", *avcc);
    video.sample_entry.type_code = FourCC("avc3");
  } else {
    const auto sps = keyframe_sps(
        found, [](const Bytes& nal) { return codecs::parse_hevc_pps(nal); },
        [](const Bytes& nal) { return codecs::read_hevc_stream_info(nal); });
    if (!sps) return std::nullopt;
    const auto info = codecs::read_hevc_stream_info(*sps);
    const auto hvcc =
        codecs::make_hvcc(found.sets[0], found.sets[1], found.sets[2], found.length_size);
    if (!info || !hvcc) return std::nullopt;
    video.coding = "H.265";
    width = info->width;
    height = info->height;
    timing = info->timing;
    // Without VUI timing, the video parameter set may state the rate.
    for (const Bytes& vps : found.sets[0]) {
      if (timing) break;
      if (const auto stated = codecs::read_hevc_vps_info(vps)) timing = stated->timing;
    }
    config = child_box("hvcC", *hvcc);
    video.sample_entry.type_code = FourCC("hev1");
  }
  if (width > 0xFFFF || height > 0xFFFF) return std::nullopt;
  video.width = static_cast<std::uint16_t>(width);
  video.height = static_cast<std::uint16_t>(height);
  video.sample_entry.data =
      visual_entry_body(EntryStyle::kIso, video.width, video.height, kColourDepth, config);
  video.timing_shown = timing.has_value();
  const StreamTiming media = timing ? media_timing(*timing) : kAssumedTiming;
  video.timescale = media.timescale;
  video.sample_delta = media.delta;
  return video;
}

// ffmpeg's "fiel" box: one field, or two with the first the top or the bottom one.
Bytes field_box(bool interlaced, bool top_field_first) {
  const std::uint16_t fields = !interlaced ? 0x0100 : top_field_first ? 0x0209 : 0x020E;
  Bytes body;
  be::append_u16(body, fields);
  return child_box("fiel", body);
}

std::optional<LearnedVideo> describe(const Window& window, const FoundPicture& found) {
  const ByteView picture = ByteView(window.bytes()).subspan(found.offset, found.size);
  LearnedVideo video;
  std::optional<StreamTiming> timing;
  std::uint16_t depth = kColourDepth;
  Bytes children;
  if (found.codec == &codecs::mjpeg_codec()) {
    // A JPEG picture states no rate. Its lines are a whole picture's: the fields of an interlaced
    // recording ("mjpa") are not told apart here.
    const auto frame = codecs::read_jpeg_frame(picture);
    if (!frame) return std::nullopt;
    video.coding = "JPEG";
    video.width = frame->width;
    video.height = frame->height;
    children = field_box(false, false);
    video.sample_entry.type_code = FourCC("jpeg");
  } else {
    const auto front = codecs::read_prores_front(picture.data(), picture.size());
    if (!front || (front->chroma_format != 2 && front->chroma_format != 3)) return std::nullopt;
    video.coding = "ProRes";
    video.width = front->width;
    video.height = front->height;
    timing = codecs::prores_frame_rate(front->frame_rate_code);
    if (front->alpha_info != 0) depth = kColourAndAlphaDepth;
    children = field_box(front->interlaced, front->top_field_first);
    // The frame header shows the chroma format, which tells 4:4:4 frames (4444 and 4444 XQ) from
    // 4:2:2 ones (Proxy, LT, standard and HQ); the profile within each family is a matter of data
    // rate that the header does not state, and the decoder reads every frame of a family alike.
    video.sample_entry.type_code = front->chroma_format == 3 ? FourCC("ap4h") : FourCC("apcn");
  }
  video.sample_entry.data =
      visual_entry_body(EntryStyle::kQuickTime, video.width, video.height, depth, children);
  video.timing_shown = timing.has_value();
  const StreamTiming media = timing ? media_timing(*timing) : kAssumedTiming;
  video.timescale = media.timescale;
  video.sample_delta = media.delta;
  return video;
}

}  // namespace

std::optional<LearnedVideo> learn_video(const ByteSource& source, std::uint64_t start,
                                        std::uint64_t end, const CancelToken* cancel) {
  if (cancel) cancel->throw_if_cancelled();
  end = std::min(end, source.size());
  if (start >= end) return std::nullopt;
  Window window(source, start, end);
  if (!window.grow()) return std::nullopt;
  const Found found = find_stream(window, cancel);
  if (found.stream) return describe(*found.stream);
  if (found.picture) return describe(window, *found.picture);
  return std::nullopt;
}

}  // namespace norvante::deep
