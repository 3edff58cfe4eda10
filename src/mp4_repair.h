// The repair engine: one repair of one damaged MP4/MOV file, guided by a healthy reference recorded
// by the same device. Three methods run in a fixed order (header restoration, reference-guided
// reconstruction, frame-scan repair) and the first that applies writes the output file.
//
// Thread-safety: an engine serves one repair on one thread; it starts no thread and holds no lock.
// The progress callback runs synchronously on the thread that calls repair().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mp4_parser.h"

namespace norvante {

// The engine's own failures, each with the message the user reads. Platform failures are FileError.
class RepairError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The data of an input cannot serve the repair.
class InvalidDataError : public RepairError {
 public:
  using RepairError::RepairError;
};
// An input does not exist.
class NotFoundError : public RepairError {
 public:
  using RepairError::RepairError;
};

// Receives a message and a percentage: 0..100 is the progress to show with the message, a
// negative value means a message without a progress value.
using ProgressCallback = std::function<void(const std::string& message, double percent)>;

// ---------------------------------------------------------------------------------------------
// Handler type of a trak: bytes 8..11 of the payload of mdia/hdlr when it has at least 12 bytes,
// otherwise "vide".
FourCC handler_type_of(const Atom& trak);

// What the engine knows of one track of the reference.
struct TrackInfo {
  int track_id = 1;                  // 1-based position among the trak children of the moov
  FourCC handler_type;               // "vide", "soun", ...
  const Atom* trak_atom = nullptr;   // the trak inside the reference tree (not a copy)
  std::uint32_t timescale = 90000;   // 90000 for video, else 44100, until read from mdhd
  std::optional<FourCC> codec_type;  // type of the first sample entry of stsd
  std::uint32_t default_sample_delta = 3000;
  bool is_h265 = false;

  TrackInfo(int id, FourCC handler, const Atom* trak);
  // Replaces the defaults with what the trak's boxes hold; a missing or short box keeps them.
  // Throws InvalidDataError for a version-1 media header too short for its time scale.
  void parse_metadata();
};

// One sample-to-chunk entry.
struct StscEntry {
  std::uint32_t first_chunk = 0;
  std::uint32_t samples_per_chunk = 0;
  std::uint32_t sample_description_index = 0;
  bool operator==(const StscEntry&) const = default;
};

// One sample found by the frame scanner.
struct FrameSample {
  std::uint64_t offset = 0;      // absolute position in the damaged file
  std::uint64_t out_offset = 0;  // absolute position in the output, set by the writer
  std::uint32_t size = 0;
  bool is_keyframe = false;
  int track_id = 1;

  FrameSample(std::uint64_t off, std::uint32_t sz, bool key = false, int track = 1)
      : offset(off), size(sz), is_keyframe(key), track_id(track) {}
  // "<FrameSample track=1 src_off=40 out_off=0 size=100 key=True>"
  std::string to_string() const;
  bool operator==(const FrameSample&) const = default;
};

// The frame scan over the length bytes of source that begin at start: length-prefixed NAL units
// first, start codes only when those give nothing. The bytes are read through one window of
// window_size bytes (5 at least) at a time, with the same result as a scan of the whole stretch
// held in memory. Sample offsets are absolute positions in source. A scan that would make more
// than max_samples samples (a week of video at 30 frames per second by default) throws
// InvalidDataError instead of growing its list without end.
inline constexpr std::size_t kMaxFrameSamples = 18'144'000;
std::vector<FrameSample> scan_frame_samples(const PayloadSource& source, std::uint64_t start,
                                            std::uint64_t length, bool is_h265, int track_id,
                                            std::size_t window_size,
                                            std::size_t max_samples = kMaxFrameSamples);

// ---------------------------------------------------------------------------------------------
// Framing shared by the rebuilding methods.

// The 32-byte file-type box written when the reference has none.
Bytes default_ftyp_box();
// The file-type box of an output: the reference's serialized, or the default one.
Bytes output_ftyp_bytes(const Atom* ref_ftyp);
// The media-data header for a payload of payload_size bytes (8 bytes, or 16 with a 64-bit size).
Bytes mdat_header(std::uint64_t payload_size);
// Writes a duration into the duration field of an mvhd, tkhd or mdhd: version 1 as 64 bits, any
// other version as 32 bits. A header that is absent or shorter than its minimum stays as it is.
// Throws InvalidDataError when the value does not fit a 32-bit field or a version-1 header ends
// inside its 64-bit field.
void write_header_duration(Atom* header, std::uint64_t duration);

// What reference-guided reconstruction writes, laid out before any file is opened: the file-type
// box, the movie box with its rebuilt tables, then a media-data header and kept_total bytes of the
// damaged payload. head_size is the output position of the payload's first byte.
struct ReferenceLayout {
  Bytes ftyp;
  Atom moov;
  std::uint64_t kept_total = 0;
  std::uint64_t head_size = 0;
};

// ---------------------------------------------------------------------------------------------
class MP4RepairEngine {
 public:
  MP4RepairEngine(std::string corrupt_path, std::string reference_path, std::string output_path,
                  ProgressCallback progress_callback = nullptr);
  MP4RepairEngine(const MP4RepairEngine&) = delete;
  MP4RepairEngine& operator=(const MP4RepairEngine&) = delete;

  std::string corrupt_path;
  std::string reference_path;
  std::string output_path;
  ProgressCallback progress_callback;

  std::vector<Atom> ref_atoms;  // the reference's top-level boxes
  Atom* ref_moov = nullptr;     // node of ref_atoms
  Atom* ref_ftyp = nullptr;     // node of ref_atoms
  std::vector<TrackInfo> tracks;

  // Opt-in codec-aware reconstruction of recordings cut off mid-write (video and sound frames
  // rebuilt from the damaged media data). Off: the three methods run exactly as they always do.
  bool deep_repair = false;

  // Through the callback, or printed on standard output without one.
  void log(const std::string& message, double percent = -1.0) const;
  // Runs the methods in order; returns when one wrote the output, throws otherwise.
  void repair();

  // Header restoration: true when it wrote the output file.
  bool _try_fix_corrupted_moov_header();
  // Where the damaged file's media data is taken to begin.
  std::uint64_t _locate_mdat_start(std::uint64_t file_size);

  // Reference track metadata: fills ref_atoms, ref_moov, ref_ftyp and tracks, or throws.
  void extract_reference_metadata();

  // Reference-guided reconstruction: true when it wrote the output, false when it declines.
  bool _try_reference_guided_repair(const TrackInfo& video_track, const TrackInfo* audio_track,
                                    std::uint64_t mdat_start, std::int64_t corrupt_payload_size);
  // Its steps up to the writing: none when the method declines.
  std::optional<ReferenceLayout> _layout_reference_guided_repair(
      const TrackInfo& video_track, const TrackInfo* audio_track,
      std::int64_t corrupt_payload_size) const;

  // Deep repair: rebuilds video and sound of a recording cut off mid-write from its media data.
  // True when it wrote the output; false when it found no video (nothing is written then).
  bool _try_deep_repair(const TrackInfo& video_track, const TrackInfo* audio_track,
                        std::uint64_t mdat_start, std::chrono::steady_clock::time_point started);

  // Frame-scan repair: writes the output or throws.
  void _repair_standalone_scan(const TrackInfo& video_track, std::uint64_t mdat_start);
  // The damaged file's size when _scan_video_frames read it: the writer fails when the file has
  // become shorter since, instead of writing samples whose bytes are gone.
  std::optional<std::uint64_t> scanned_corrupt_size;
  std::vector<FrameSample> _scan_video_frames(const TrackInfo& video_track,
                                              std::uint64_t mdat_start);
  Atom _rebuild_moov(const TrackInfo& video_track, const std::vector<FrameSample>& video_samples);
  void _write_output_file(Atom& moov_atom, std::vector<FrameSample>& video_samples);

  // Sample tables. They work only on their arguments.
  static std::vector<std::uint32_t> _get_track_sizes(const Atom& trak);
  static std::vector<StscEntry> _get_track_stsc(const Atom& trak);
  static std::vector<std::uint64_t> _get_track_stco(const Atom& trak);
  static std::vector<std::uint64_t> _build_chunk_sizes(const std::vector<std::uint32_t>& sizes,
                                                       const std::vector<StscEntry>& stsc_entries);
  static std::uint32_t _get_samples_in_chunk(std::uint64_t chunk_idx,
                                             const std::vector<StscEntry>& stsc_entries);
  // _get_samples_in_chunk for each of many chunk indexes, in one pass over the entries.
  static std::vector<std::uint32_t> _get_samples_in_chunks(
      const std::vector<std::uint64_t>& chunk_indexes, const std::vector<StscEntry>& stsc_entries);
  static Atom _build_stco_box(const std::vector<std::uint64_t>& offsets);
  static void _trim_track(Atom& trak, const std::vector<std::uint32_t>& sizes,
                          const TrackInfo& track_info);
  static void _update_trak_stco(Atom& trak, const std::vector<std::uint64_t>& stco_offsets);

 private:
  // The highest percentage reported so far: after a deep walk that found no video, the later
  // steps report without a percentage rather than move the progress back.
  mutable double highest_percent_ = -1.0;
};

}  // namespace norvante
