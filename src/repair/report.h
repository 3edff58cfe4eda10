// What a repair did: the method that wrote the output, the methods that declined before it, what
// it recovered, and a picture of the damaged file showing where each byte went.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "isobmff/fourcc.h"
#include "repair/decoding_report.h"

namespace norvante {

enum class MethodId { kHeaderRestoration, kDeepRepair, kReferenceGuided, kFrameScan };

// Where a stretch of the damaged file went.
enum class ByteFate : std::uint8_t {
  kVideo,    // recovered as video samples
  kSound,    // recovered as sound samples
  kKept,     // copied into the output as it was (header restoration, reference-guided layout)
  kSkipped,  // left out of the output
};
inline constexpr std::size_t kByteFateCount = 4;

// The damaged file from its first to its last byte in a fixed number of cells, each counting its
// bytes by fate. Adding a range costs work in proportion to the cells it covers, whatever its
// length, so a map of millions of samples stays small and fast.
class RecoveryMap {
 public:
  static constexpr std::size_t kCells = 1024;
  using Cell = std::array<std::uint64_t, kByteFateCount>;

  RecoveryMap() = default;
  explicit RecoveryMap(std::uint64_t file_size);
  void add(std::uint64_t begin, std::uint64_t end, ByteFate fate);
  std::uint64_t file_size() const { return file_size_; }
  // Cell i covers the bytes [cell_begin(i), cell_begin(i + 1)).
  std::uint64_t cell_begin(std::size_t i) const;
  const std::vector<Cell>& cells() const { return cells_; }

 private:
  std::uint64_t file_size_ = 0;
  std::vector<Cell> cells_;
};

struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// What deep repair recovered of one sound track of the reference.
struct SoundTrackReport {
  FourCC codec;              // the sample entry's code
  std::uint64_t frames = 0;  // table samples recovered
  bool recovered = true;     // false: its coding cannot be walked, its sound was not looked for
};

// What came back of one track of the reference. Every method lists every track of its
// reference, movie order, so that the summary and the report can name each one.
struct TrackVerdict {
  enum class Fate : std::uint8_t {
    kRecovered,     // its samples were rebuilt from the damaged data (samples counts them)
    kKept,          // carried into the output as the damaged file held it (a timecode's sample,
                    // a track whose index survived)
    kNotRecovered,  // looked for and nothing of it came back, or its coding cannot be walked
    kLeftOut,       // not looked for: the method does not rebuild tracks of its kind
  };
  // Why a track is not in the output (with kNotRecovered or kLeftOut).
  enum class Reason : std::uint8_t {
    kNone,
    kCodingNotWalkable,  // no codec of the registry walks its coding, or its frames do not
                         // delimit themselves (Opus)
    kSamplesNotBounded,  // its samples cannot be told apart exactly in the damaged data
    kNotFound,           // looked for, and no sample of it was found in the damaged data
    kMethodKeepsNoSuch,  // the method writes no track of its kind
  };
  std::size_t index = 0;  // the trak's position among the reference's traks
  FourCC handler;         // 'vide', 'soun', 'tmcd', 'meta', 'text', 'sbtl', ...
  FourCC codec;           // its first sample entry's code ("????" when it has none)
  Fate fate = Fate::kLeftOut;
  Reason reason = Reason::kNone;
  std::uint64_t samples = 0;  // samples in the output's tables (PCM sound: table samples)
};

// Where deep repair took the recording's settings from: the reference, or without one the
// damaged file itself.
enum class SettingsOrigin : std::uint8_t {
  kReference,
  kOwnMovie,     // the damaged file's own movie box (its sample descriptions)
  kInitSegment,  // the initialisation segment of a fragmented recording
  kMedia,        // the media data alone (parameter sets in the stream, pictures' own headers)
};

struct RepairReport {
  // Skipped stretches listed at most; the rest still count in skipped_bytes and on the map.
  static constexpr std::size_t kMaxListedRanges = 1000;

  std::optional<MethodId> method;  // the method that wrote the output
  std::vector<MethodId> declined;  // the methods that ran before it and did not apply
  std::string output_path;
  std::uint64_t damaged_size = 0;
  std::uint64_t video_frames = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t sound_frames = 0;              // of every sound track
  std::vector<SoundTrackReport> sound_tracks;  // deep repair: each sound track, movie order
  double duration_seconds = 0.0;
  std::uint64_t skipped_bytes = 0;  // bytes of the damaged media data left out
  std::uint64_t kept_bytes = 0;     // bytes of the damaged file that went into the output
  std::vector<ByteRange> skipped;   // the first of those stretches, in file order
  // For the first skipped stretches inside the media, the output's video sample (index in
  // decoding order) that follows each: where the output resumes after a stretch left out. The
  // decoding check looks at the pictures there.
  std::vector<std::uint64_t> resume_samples;
  std::vector<FourCC> dropped_tracks;  // handler types of reference tracks left out
  // Every track of the reference and what came back of it, movie order (empty when the method
  // used no reference: header restoration lists the damaged file's own tracks instead).
  std::vector<TrackVerdict> tracks;
  // Header restoration: the movie box's tables pointed past the end of the file and were cut to
  // the samples wholly present.
  bool tables_trimmed = false;
  std::uint64_t samples_kept = 0;     // with tables_trimmed: the samples the tables still list
  std::uint64_t samples_dropped = 0;  // and those cut off
  // Deep repair without a reference: where the settings came from; with kMedia, the video
  // coding found, whether the picture rate was stated by the stream (false: one was assumed), and
  // the sound found beside the pictures whose settings could not be shown, which is left out
  // (empty when there was none, or when it was rebuilt).
  SettingsOrigin settings_origin = SettingsOrigin::kReference;
  std::string learned_video;
  bool picture_rate_assumed = false;
  std::string sound_left_out;
  RecoveryMap map;
  // What the decoding check found of the output, once a front end ran it after the repair.
  std::optional<DecodingReport> decoding;

  // Records [begin, end) of the damaged file as having gone to fate, on the map and, when skipped,
  // in the list of skipped stretches (skipped_bytes is the method's own count); any other fate
  // counts in kept_bytes.
  void record(std::uint64_t begin, std::uint64_t end, ByteFate fate);
  // Notes that the output's video resumes at video_sample after a skipped stretch (once per sample,
  // at most kMaxListedRanges).
  void note_resume(std::uint64_t video_sample);
};

}  // namespace norvante
