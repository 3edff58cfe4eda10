// What H.264 and H.265 share: NAL units as the readers see them, the per-stream parser interface,
// the meaning of header bytes to the frame scan, and the payload checks both standards use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "io/bytes.h"
#include "io/probe_reader.h"

namespace norvante::codecs {

struct StreamTiming;

// One NAL unit as the deep walk sees it.
struct NalUnit {
  unsigned type = 0;
  bool vcl = false;                    // a slice (segment)
  bool first_in_picture = false;       // VCL: the picture's first slice
  bool starts_access_unit = false;     // non-VCL: begins a new access unit after a slice
  bool access_unit_delimiter = false;  // always begins a new access unit
  bool parameter_set = false;          // a sequence or picture parameter set, learned when met
  bool ends_sequence = false;          // the picture order starts again after it
  bool keyframe = false;               // IDR (H.264) or IRAP (H.265) slice
  bool reference = true;               // H.264: nal_ref_idc is not 0
  unsigned temporal_id = 0;            // H.265
  std::uint32_t pps_id = 0;
  std::uint32_t frame_num = 0;
  std::uint32_t poc_lsb = 0;
  std::int32_t delta_poc_bottom = 0;
  std::array<std::int32_t, 2> delta_poc{};
  bool field_pic = false;
  bool bottom_field = false;
};

// Pictures of one period share a picture order count origin.
struct PictureOrder {
  std::uint32_t period = 0;
  std::int64_t count = 0;
};

// One stream's parser: knows the stream's parameter sets, tells whether bytes are a NAL unit of
// this stream, and follows the picture order counts in decoding order.
//
// Thread-safety: a parser belongs to one thread.
class NalParser {
 public:
  virtual ~NalParser() = default;
  // At least one picture parameter set whose sequence parameter set is known.
  virtual bool usable() const = 0;
  // Bytes of the length field before each unit.
  virtual unsigned length_size() const = 0;
  // Whether a unit whose first header byte is this one is a slice.
  virtual bool vcl_header(std::uint8_t first_header_byte) const = 0;
  // The header byte(s) alone: forbidden bit, type and layer fields.
  virtual bool plausible_header(const std::uint8_t* nal, std::size_t available) const = 0;
  // The NAL unit of nal_size bytes whose first available bytes are at nal (header first), or
  // none when they are not a valid unit of this stream.
  virtual std::optional<NalUnit> inspect(const std::uint8_t* nal, std::size_t available,
                                         std::uint64_t nal_size) const = 0;
  // Takes in a parameter set found in the stream (ignored when it does not parse).
  virtual void learn(const std::uint8_t* nal, std::size_t size) = 0;
  // The order of the picture whose first slice is unit; call once per picture, in decoding order.
  virtual PictureOrder picture_order(const NalUnit& unit) = 0;
  virtual void note_end_of_sequence() = 0;
};

// What a NAL unit header byte means to each pass of the frame scan.
inline constexpr std::uint8_t kLengthPassUnit = 1;  // accepted after a 4-byte length
inline constexpr std::uint8_t kStartPassUnit = 2;   // recorded after a start code
inline constexpr std::uint8_t kKeyframeUnit = 4;    // a random-access picture (IDR, CRA, BLA)
inline constexpr std::uint8_t kForbiddenZeroBit = 0x80;
using NalHeaderTable = std::array<std::uint8_t, 256>;

// Bytes of a slice header read for validation; far more than the fields read need.
inline constexpr std::size_t kSliceHeaderBytes = 96;
// Parameter sets and SEI are validated whole; larger ones are not units of a recording.
inline constexpr std::size_t kMaxParameterSetBytes = 64 * 1024;
// Bounds of the fields that size a picture, far above any level's limit.
inline constexpr std::uint32_t kMaxPictureUnits = 1u << 16;
inline constexpr std::uint32_t kMaxLog2FieldBits = 16;  // log2 of frame_num / POC lsb ranges

// A complete SEI payload: messages of type and size coded in 0xFF steps, each inside the payload,
// ending with the trailing bits.
bool valid_sei_rbsp(const std::uint8_t* p, std::size_t size);
// Filler data: 0xFF bytes ended by the trailing bits.
bool valid_filler(const std::uint8_t* p, std::size_t size);
// The RBSP of a NAL unit after its header of header_size bytes, bounded to max_out bytes.
std::size_t rbsp_of(const std::uint8_t* nal, std::size_t size, std::size_t header_size,
                    std::uint8_t* out, std::size_t max_out);
// Whether the size bytes at pos are an exact chain of NAL units as MP4 samples store them: each
// unit behind a big-endian length field of length_size bytes, at least header_size bytes long, with
// a header (its first header_size bytes) that valid_header accepts, and the last unit ending at the
// sample's last byte. Reads only the length fields and headers, through probe.
bool nal_chain_intact(ProbeReader& probe, std::uint64_t pos, std::uint64_t size,
                      unsigned length_size, unsigned header_size,
                      bool (*valid_header)(const std::uint8_t* header));

// A picture duration of delta units of a clock of timescale units per second, in lowest terms;
// none when either is 0 or the reduced figures do not fit 32 bits.
std::optional<StreamTiming> reduced_timing(std::uint64_t timescale, std::uint64_t delta);

// The parameter sets of an avcC / hvcC array: each behind a 16-bit length, count of them from
// at; none when one runs past the payload.
bool read_length_prefixed_sets(ByteView payload, std::size_t& at, unsigned count,
                               std::vector<Bytes>& sets);

}  // namespace norvante::codecs
