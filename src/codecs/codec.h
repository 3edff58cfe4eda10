// The codecs the engine knows, behind two interfaces: video codings (made of NAL units, as H.264
// and H.265, or of self-delimited pictures, as ProRes and Motion JPEG) and sound codings (coded
// frames such as AAC, MP3, ALAC, AC-3, E-AC-3 and FLAC, PCM, and packets that do not delimit
// themselves such as Opus). A codec is found through the registry by the code of a track's
// sample entry; adding one is one folder here and one line in the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "codecs/nal/nal.h"
#include "io/bytes.h"
#include "io/probe_reader.h"

namespace norvante::codecs {

class VideoCodec;
class SoundCodec;

// How a video coding's samples lie in the media data.
enum class VideoFraming {
  kNalUnits,  // length-prefixed NAL units, several to a picture
  kPictures,  // one self-delimited picture per sample, every one a keyframe
};

// What a sample entry says of a video coding.
struct VideoFormat {
  const VideoCodec* codec = nullptr;
  unsigned nal_length_size = 4;       // 1, 2 or 4
  std::vector<Bytes> parameter_sets;  // NAL units from the decoder configuration, header included
  std::uint16_t width = 0;            // the sample entry's picture size
  std::uint16_t height = 0;
};

// The picture rate a stream's own parameter sets state: a picture lasts delta units of a clock
// of timescale units per second.
struct StreamTiming {
  std::uint32_t timescale = 0;
  std::uint32_t delta = 0;
  bool operator==(const StreamTiming&) const = default;
};

// What a picture reader found at a position.
struct PictureProbe {
  enum class Kind {
    kNone,       // no picture of the stream starts there
    kWhole,      // a whole picture of size bytes
    kTruncated,  // a picture that starts there and runs past the available bytes
  };
  Kind kind = Kind::kNone;
  std::uint64_t size = 0;
};

// Up to want bytes of the data at offset from where a picture is measured (fewer near the end);
// each call may invalidate the bytes an earlier call gave.
using PictureBytes = std::function<ByteView(std::uint64_t offset, std::size_t want)>;

// Measures the self-delimited pictures of one stream.
//
// Thread-safety: a reader belongs to one thread.
class PictureReader {
 public:
  virtual ~PictureReader() = default;
  // Bytes the cheap test looks at.
  virtual std::size_t header_bytes() const = 0;
  // The cheap test on a picture's first bytes (available of them at data).
  virtual bool plausible_start(const std::uint8_t* data, std::size_t available) const = 0;
  // The picture that starts at offset 0 of bytes, of which available exist in all.
  virtual PictureProbe measure(const PictureBytes& bytes, std::uint64_t available) = 0;
  // No picture of the stream is longer.
  virtual std::uint64_t max_picture_bytes() const = 0;
};

// What a check of one stored sample's structure found.
enum class SampleStructure {
  kIntact,      // the bytes are built as a sample of the coding
  kBroken,      // they are not: other data, another coding, or samples laid out otherwise
  kNotChecked,  // the coding has no structure that a check could test
};

class VideoCodec {
 public:
  virtual ~VideoCodec() = default;
  virtual std::string_view name() const = 0;
  virtual VideoFraming framing() const { return VideoFraming::kNalUnits; }
  // The coding as the sample entry (header included) configures it; none when its decoder
  // configuration cannot be read.
  virtual std::optional<VideoFormat> read_format(ByteView sample_entry) const = 0;
  // NAL-unit codings: a parser for one stream of the format.
  virtual std::unique_ptr<NalParser> make_parser(const VideoFormat& format) const = 0;
  // NAL-unit codings: what each first NAL header byte means to the frame scan.
  virtual const NalHeaderTable& scan_headers() const = 0;

  // Whether the size bytes at pos, read through probe, are one sample of this coding as a sample
  // entry of the given format stores them. Reference-guided reconstruction asks it for every video
  // sample it keeps and declines at the first kBroken, so an answer must be cheap and certain:
  //  - kBroken only for bytes that cannot be such a sample (never for a valid one, whatever its
  //    content); kIntact when the structure holds;
  //  - read only what the structure needs (length fields, headers, markers at known places),
  //    through probe, and never a whole sample's body: the payload is copied by the kernel, and
  //    the check must not read it a second time;
  //  - a coding with nothing to check answers kNotChecked without reading; that is the default.
  // NAL-unit codings (H.264, H.265) check for an exact chain of NAL units, each behind a length
  // field of format.nal_length_size bytes, with a valid unit header, the last ending at the
  // sample's last byte.
  virtual SampleStructure check_sample(const VideoFormat& format, ProbeReader& probe,
                                       std::uint64_t pos, std::uint64_t size) const {
    (void)format;
    (void)probe;
    (void)pos;
    (void)size;
    return SampleStructure::kNotChecked;
  }

  // Picture codings: a reader for one stream of the format; null for NAL-unit codings.
  virtual std::unique_ptr<PictureReader> make_picture_reader(const VideoFormat&) const {
    return nullptr;
  }
};

// A picture coding: one self-delimited picture per sample and no NAL units; the format is the
// sample entry's picture size. The codings say how their pictures are measured and checked.
class PictureCodec : public VideoCodec {
 public:
  VideoFraming framing() const override { return VideoFraming::kPictures; }
  std::optional<VideoFormat> read_format(ByteView sample_entry) const override;
  std::unique_ptr<NalParser> make_parser(const VideoFormat&) const override { return nullptr; }
  const NalHeaderTable& scan_headers() const override;
};

// How a sound coding's samples lie in the media data.
enum class SoundFraming {
  kFrames,       // self-delimiting coded frames, one sample each
  kPcm,          // runs of fixed-size frames, many samples per run
  kUndelimited,  // coded packets whose length only the container knows: not walkable
};

// What a sample entry says of a sound coding.
struct SoundFormat {
  const SoundCodec* codec = nullptr;
  Bytes decoder_config;                    // AAC: the AudioSpecificConfig; ALAC: its config
  unsigned channels = 0;                   // from the sample entry
  std::uint32_t bytes_per_frame = 0;       // PCM: bytes of one sample of every channel
  std::uint32_t sample_rate = 0;           // from the sample entry, when it says
  std::vector<std::uint64_t> chunk_bytes;  // PCM: the reference's chunk sizes, in file order

  // Whether frames of the two formats can look alike: the same codec and configuration.
  bool same_coding(const SoundFormat& other) const {
    return codec == other.codec && decoder_config == other.decoder_config &&
           channels == other.channels && bytes_per_frame == other.bytes_per_frame &&
           sample_rate == other.sample_rate;
  }
};

// Finds the length of each coded sound frame of one stream.
class SoundFrameReader {
 public:
  virtual ~SoundFrameReader() = default;
  // The size of the frame that starts at data, or 0 when the bytes are not a frame of this
  // stream. size is what is available. Strict: a stricter test for frames looked for among bytes
  // that fit nothing.
  virtual std::uint32_t frame_size(const std::uint8_t* data, std::size_t size, bool strict) = 0;
  // No frame of the stream is longer.
  virtual std::size_t max_frame_bytes() const = 0;
};

class SoundCodec {
 public:
  virtual ~SoundCodec() = default;
  virtual std::string_view name() const = 0;
  virtual SoundFraming framing() const = 0;
  // The coding as the sample entry (header included) configures it; none when the entry is not
  // one of this codec or cannot be read.
  virtual std::optional<SoundFormat> read_format(ByteView sample_entry) const = 0;
  // A frame reader for one stream; null for PCM, or when the configuration is refused.
  virtual std::unique_ptr<SoundFrameReader> make_reader(const SoundFormat& format) const = 0;
};

}  // namespace norvante::codecs
