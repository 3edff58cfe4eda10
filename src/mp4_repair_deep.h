// Deep repair: codec-aware reconstruction of a recording cut off mid-write. The walker reads the
// damaged media data from the payload start and finds each video access unit (H.264 or H.265,
// length-prefixed NAL units), each AAC frame and each run of PCM audio, guided by what the
// reference says of its tracks; the engine then writes the reference's movie box with sample
// tables rebuilt from what was found.
//
// Everything here that reads bytes of the damaged file treats them as untrusted: reads go through
// bounded windows, no read leaves a buffer, every step of the walk advances, and no allocation
// depends on a size or count read from the data. The types are internal to the engine; they are
// declared here so that the tests, the fuzz target and the benchmark can drive them.
//
// Thread-safety: a walker, its reader and its decoders belong to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mp4_parser.h"

namespace norvante::deep {

// ---------------------------------------------------------------------------------------------
// Bits of a raw byte sequence payload (RBSP), most significant bit first. A read past the end
// yields zeros and marks the reader as failed; callers check ok() once after a group of reads.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t bits(unsigned count);  // count <= 32
  bool flag() { return bits(1) != 0; }
  // Exp-Golomb codes; more than 31 leading zeros fail.
  std::uint32_t ue();
  std::int32_t se();
  void skip(std::uint64_t count);
  bool ok() const { return ok_; }
  std::uint64_t bits_left() const { return ok_ ? size_ * 8 - pos_ : 0; }
  // Whether what is left is the RBSP trailing bits: a one followed by zeros to the end.
  bool at_trailing_bits() const;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t pos_ = 0;
  bool ok_ = true;
};

// Copies a NAL unit's payload with its emulation prevention bytes (00 00 03) removed, up to
// max_out bytes of output.
Bytes unescape_rbsp(const std::uint8_t* data, std::size_t size, std::size_t max_out);
// The same into a caller's buffer; returns the bytes written.
std::size_t unescape_rbsp_into(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                               std::size_t max_out);

// ---------------------------------------------------------------------------------------------
// Parameter sets: only the fields that slice headers and picture order counts need.
struct AvcSps {
  std::uint32_t id = 0;
  bool separate_colour_plane = false;
  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t poc_type = 0;
  std::uint32_t log2_max_poc_lsb = 4;
  bool delta_pic_order_always_zero = false;
  std::int32_t offset_for_non_ref_pic = 0;
  std::int32_t offset_for_top_to_bottom_field = 0;
  std::vector<std::int32_t> offset_for_ref_frame;
  bool frame_mbs_only = true;
  std::uint32_t pic_size_in_mbs = 0;  // macroblocks of a frame
  bool operator==(const AvcSps&) const = default;
};
struct AvcPps {
  std::uint32_t id = 0;
  std::uint32_t sps_id = 0;
  bool bottom_field_pic_order_in_frame_present = false;
  bool operator==(const AvcPps&) const = default;
};
struct HevcSps {
  std::uint32_t id = 0;
  bool separate_colour_plane = false;
  std::uint32_t log2_max_poc_lsb = 4;
  std::uint32_t pic_size_in_ctbs = 0;
  bool operator==(const HevcSps&) const = default;
};
struct HevcPps {
  std::uint32_t id = 0;
  std::uint32_t sps_id = 0;
  bool dependent_slice_segments_enabled = false;
  bool output_flag_present = false;
  std::uint32_t num_extra_slice_header_bits = 0;
  bool operator==(const HevcPps&) const = default;
};

// Each takes a whole NAL unit, header included, as stored (emulation prevention still in).
std::optional<AvcSps> parse_avc_sps(ByteView nal);
std::optional<AvcPps> parse_avc_pps(ByteView nal);
std::optional<HevcSps> parse_hevc_sps(ByteView nal);
std::optional<HevcPps> parse_hevc_pps(ByteView nal);

// What the reference's sample description says of its video coding.
struct VideoFormat {
  bool h265 = false;
  unsigned nal_length_size = 4;       // 1, 2 or 4
  std::vector<Bytes> parameter_sets;  // NAL units from avcC / hvcC, header included
};
// The avcC or hvcC payload (the box body); none when it cannot be read.
std::optional<VideoFormat> parse_avcc(ByteView payload);
std::optional<VideoFormat> parse_hvcc(ByteView payload);

// One NAL unit as the walker sees it.
struct NalUnit {
  unsigned type = 0;
  bool vcl = false;                 // a slice (segment)
  bool first_in_picture = false;    // VCL: the picture's first slice
  bool starts_access_unit = false;  // non-VCL: begins a new access unit after a slice
  bool keyframe = false;            // IDR (H.264) or IRAP (H.265) slice
  bool reference = true;            // H.264: nal_ref_idc is not 0
  unsigned temporal_id = 0;         // H.265
  std::uint32_t pps_id = 0;
  std::uint32_t frame_num = 0;
  std::uint32_t poc_lsb = 0;
  std::int32_t delta_poc_bottom = 0;
  std::array<std::int32_t, 2> delta_poc{};
  bool field_pic = false;
  bool bottom_field = false;
};

struct PictureOrder {
  std::uint32_t period = 0;
  std::int64_t count = 0;
};

// Knows the stream's parameter sets, tells whether bytes are a NAL unit of this stream, and
// follows the picture order counts in decoding order.
class VideoParser {
 public:
  explicit VideoParser(const VideoFormat& format);
  // At least one picture parameter set whose sequence parameter set is known.
  bool usable() const;
  unsigned length_size() const { return length_size_; }
  bool h265() const { return h265_; }
  // The NAL unit of nal_size bytes whose first available bytes are at nal (header first), or
  // none when they are not a valid unit of this stream.
  std::optional<NalUnit> inspect(const std::uint8_t* nal, std::size_t available,
                                 std::uint64_t nal_size) const;
  // The header byte(s) alone: forbidden bit, type and layer fields.
  bool plausible_header(const std::uint8_t* nal, std::size_t available) const;
  // Takes in a parameter set found in the stream (ignored when it does not parse).
  void learn(const std::uint8_t* nal, std::size_t size);
  // The order of the picture whose first slice is unit; call once per picture, in decoding order.
  PictureOrder picture_order(const NalUnit& unit);
  void note_end_of_sequence();

 private:
  std::optional<NalUnit> inspect_avc(const std::uint8_t* nal, std::size_t available,
                                     std::uint64_t nal_size) const;
  std::optional<NalUnit> inspect_hevc(const std::uint8_t* nal, std::size_t available,
                                      std::uint64_t nal_size) const;

  bool h265_;
  unsigned length_size_;
  std::array<std::optional<AvcSps>, 32> avc_sps_{};
  std::array<std::optional<AvcPps>, 256> avc_pps_{};
  std::array<std::optional<HevcSps>, 16> hevc_sps_{};
  std::array<std::optional<HevcPps>, 64> hevc_pps_{};
  // Picture order state.
  std::uint32_t period_ = 0;
  std::int64_t prev_msb_ = 0;
  std::int64_t prev_lsb_ = 0;
  std::int64_t prev_frame_num_ = 0;
  std::int64_t prev_frame_num_offset_ = 0;
  bool seen_picture_ = false;
  bool after_end_of_sequence_ = false;
};

// ---------------------------------------------------------------------------------------------
// Sound coding learned from the reference.
enum class SoundCoding { kNone, kAac, kPcm };
struct SoundFormat {
  SoundCoding coding = SoundCoding::kNone;
  Bytes audio_specific_config;             // AAC: from the esds decoder specific info
  unsigned channels = 0;                   // from the sample entry
  std::uint32_t bytes_per_frame = 0;       // PCM: bytes of one sample of every channel
  std::vector<std::uint64_t> chunk_bytes;  // PCM: the reference's chunk sizes, in file order
};
// The AudioSpecificConfig inside an esds payload (the box body), none when it has none.
std::optional<Bytes> parse_esds_config(ByteView payload);

// Finds the length of raw AAC frames (no ADTS header) through libfaad2, which reports the bytes
// each decode call consumed: for a frame of the encoder's own output that is the frame's size.
class AacFrameReader {
 public:
  // None when the decoder does not accept the configuration.
  static std::unique_ptr<AacFrameReader> create(const Bytes& audio_specific_config,
                                                unsigned channels);
  ~AacFrameReader();
  AacFrameReader(const AacFrameReader&) = delete;
  AacFrameReader& operator=(const AacFrameReader&) = delete;

  // The size of the frame that starts at data, or 0 when the bytes are not a frame of this
  // stream. size is what is available; a frame is never longer than max_frame_bytes().
  // Strict: the frame must open with the layout's first channel element, instance 0, after at
  // most a fill element (an encoder's first frame carries its name in one).
  std::uint32_t frame_size(const std::uint8_t* data, std::size_t size, bool strict = false);

  static constexpr std::size_t kMaxFrameBytesPerChannel = 768;  // 6144 bits
  std::size_t max_frame_bytes() const { return kMaxFrameBytesPerChannel * channel_bound_; }

 private:
  AacFrameReader(void* decoder, Bytes audio_specific_config, unsigned first_element,
                 unsigned channel_bound)
      : decoder_(decoder),
        audio_specific_config_(std::move(audio_specific_config)),
        first_element_(first_element),
        channel_bound_(channel_bound) {}
  bool opens_like_a_frame(const std::uint8_t* data, std::size_t size) const;

  void* decoder_;  // null after a failed decode, until the next call opens a new one
  Bytes audio_specific_config_;
  unsigned first_element_;  // syntax element id a frame of this layout starts with
  unsigned channel_bound_;
  Bytes scratch_;
};

// ---------------------------------------------------------------------------------------------
// Where the walker reads from: a file or bytes in memory.
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // Reads up to dst.size() bytes at pos; fewer only where the source ends.
  virtual std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const = 0;
};
class FileMediaSource final : public MediaSource {
 public:
  explicit FileMediaSource(const InputFile& file) : file_(file) {}
  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override {
    return file_.read_at(pos, dst);
  }

 private:
  const InputFile& file_;
};
class MemoryMediaSource final : public MediaSource {
 public:
  explicit MemoryMediaSource(ByteView bytes) : bytes_(bytes) {}
  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override;

 private:
  ByteView bytes_;
};

// ---------------------------------------------------------------------------------------------
// What the walk is told about the recording.
struct WalkConfig {
  VideoFormat video;
  SoundFormat sound;
  bool sound_first = false;                // the reference's first chunk is sound
  std::uint32_t largest_video_sample = 0;  // the reference's, 0 when unknown
  // Samples one walk keeps at most: a week of video at 30 pictures per second, and as many sound
  // frames as a week of AAC at 96 kHz needs. Each costs 16 to 32 bytes of memory, so data crafted
  // of minimal pictures or frames would otherwise cost a multiple of its size.
  std::size_t max_video_samples = 18'144'000;
  std::size_t max_sound_samples = 4 * 18'144'000;
};

struct VideoSample {
  std::uint64_t offset = 0;  // position in the damaged file
  std::uint32_t size = 0;
  bool keyframe = false;
  std::uint32_t period = 0;  // pictures of one period share a picture order count origin
  std::int64_t order = 0;    // picture order count inside its period
};
// AAC: one frame per entry. PCM: one run of whole frames per entry.
struct SoundSample {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

struct WalkResult {
  std::vector<VideoSample> video;  // decoding order, starting at the first keyframe
  std::vector<SoundSample> sound;  // file order
  std::uint64_t keyframes = 0;
  std::uint64_t skipped_bytes = 0;  // walked bytes that are in no recovered sample
  bool sound_ok = false;            // the sound format could be walked
};

// Called now and then with the number of bytes walked so far.
using WalkProgress = std::function<void(std::uint64_t walked)>;

// What the reference's video trak (and sound trak, when given) teach the walk: the video coding
// with its parameter sets, the sound coding, and the interleaving. None when the video is not
// H.264 or H.265 with a readable avcC / hvcC.
std::optional<WalkConfig> learn_walk_config(const Atom& video_trak, const Atom* sound_trak);

// Walks [start, end) of the source. Never throws on bad data; errors of the source pass through.
WalkResult walk_media(const MediaSource& source, std::uint64_t start, std::uint64_t end,
                      const WalkConfig& config, const WalkProgress& progress = nullptr);

// Composition offsets, in frames, that play the samples in picture order: entry i is
// rank(i) - i + shift, with shift the smallest value that keeps every entry at or above 0.
// The second element is that shift.
std::pair<std::vector<std::uint32_t>, std::uint32_t> composition_offsets(
    const std::vector<VideoSample>& video);

}  // namespace norvante::deep
