// The layout of uncompressed sound told from its bytes alone, without a sample entry: the sample
// width and byte order by the smoothness of the samples (recorded sound changes little from one
// sample to the next; bytes read in the wrong width or order look like noise), and the channel
// count by the lags at which the interleaved samples are alike (each channel is smooth in itself).
// What the bytes do not show is not guessed: channels that are copies of one another look like one
// channel at twice the rate, and are told as ambiguous.
//
// Thread-safety: an evidence object belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "io/bytes.h"

namespace norvante::codecs {

// Signed integer PCM.
struct PcmLayout {
  unsigned sample_bytes = 2;  // 2 or 3
  bool little_endian = true;
  unsigned channels = 1;  // 1 to kMaxPcmChannels
  unsigned frame_bytes() const { return sample_bytes * channels; }
};

inline constexpr unsigned kMaxPcmChannels = 8;

// The sample rates PCM is recorded at.
inline constexpr std::array<std::uint32_t, 13> kPcmSampleRates = {
    8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

struct PcmLayoutFinding {
  enum class Kind {
    kNoSound,    // no reading of the bytes is smooth: they are no PCM sound (or silence)
    kLayout,     // one reading is: layout
    kAmbiguous,  // sound, but its width, order or channel count is not shown
  };
  Kind kind = Kind::kNoSound;
  PcmLayout layout;
};

// What chunks of PCM show of their layout, gathered chunk by chunk.
class PcmLayoutEvidence {
 public:
  // Samples looked at in all: seconds of sound.
  static constexpr std::uint64_t kMaxBytes = 2 * 1024 * 1024;
  // A chunk of sound, starting on a frame's first byte.
  void add(ByteView chunk);
  // Whether enough samples have been looked at to tell.
  bool enough() const { return bytes_ >= kMaxBytes; }
  PcmLayoutFinding finding() const;

 private:
  // The readings tried: width and byte order.
  static constexpr std::size_t kReadings = 4;
  // Lags of the interleaved samples compared: twice the most channels, and one.
  static constexpr std::size_t kMaxLag = 2 * kMaxPcmChannels + 1;
  struct Sums {
    double energy = 0;
    double samples = 0;
    std::array<double, kMaxLag + 1> difference{};  // by lag
    std::array<double, kMaxLag + 1> pairs{};       // by lag: the differences summed
    // Of lag 1, by the position's parity in its chunk: the two channels of a pair read as one.
    std::array<double, 2> step_by_parity{};
  };
  std::array<Sums, kReadings> sums_{};
  std::uint64_t bytes_ = 0;
};

// The sample entry (header included) a QuickTime muxer writes for the layout at the rate: "sowt"
// or "twos" (version 0) for 16 bits, "in24" (version 1, with a "wave" box that holds its byte
// order) for 24; a "chan" box for one or two channels.
Bytes pcm_sample_entry(const PcmLayout& layout, std::uint32_t sample_rate);

}  // namespace norvante::codecs
