// The recognizers of the deep walk: one per way a recording's media delimits itself.
// Length-prefixed NAL units (H.264, H.265), self-delimited pictures (ProRes, JPEG), self-delimited
// sound frames (AAC, MP3, ALAC), PCM runs, packets only the container delimits (Opus), and the
// samples of timed data no codec reads (bounded by a constant size, a length field, or items of
// a key, a type and a size). The walk's driver asks them what begins at a position and trusts
// nothing else of the codecs.
//
// The contract every recognizer keeps:
//  - a hit is a unit or frame that begins at the position asked about and lies wholly inside the
//    bytes available, [pos, end): never one that would run past the end, whatever a codec's
//    reader claims;
//  - "needs more" is a unit or frame that begins there and runs past the end (a recording cut off
//    inside it); its size is what the unit claims, and nothing of it is taken as media;
//  - "none": nothing of the recognizer's framing begins there.
// Limits they enforce: a video unit or picture larger than the size bound it is given (a multiple
// of the reference's largest sample, or 64 MiB when that is unknown) is none; a sound frame is at
// most its reader's largest frame; a PCM run stops before a run of zeros or a hole unless video
// follows it at a size the reference has; a unit that opens an access unit ahead of its slices is
// found by a step over sound only where a unit follows it; no recognizer reads more than a window
// at a time.
//
// Every byte looked at is untrusted: reads go through a bounded window, and no allocation depends
// on a size read from the data.
//
// Thread-safety: a recognizer, like the walk it serves, belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "codecs/codec.h"
#include "io/byte_source.h"

namespace norvante::deep {

// The walked bytes [start, end) of a source seen through two windows, so that a look ahead of the
// walk does not push out the bytes at the walk's own position. A look-up outside both refills one
// at the position asked for: the one it continues, keeping the bytes it already holds from there
// on (no byte of a forward walk is read twice), else the one used least recently. Refills grow
// while the walk reads on through them and start small again after a jump, so a walk that steps
// from unit header to unit header reads the headers, not the media data between them.
class MediaWindow {
 public:
  // Every look-up asks for at most this much.
  static constexpr std::size_t kWindowSize = 1024 * 1024;

  MediaWindow(const ByteSource& source, std::uint64_t end) : source_(&source), end_(end) {}
  // A window over bytes in memory (a sample read whole), looked at in place.
  explicit MediaWindow(ByteView bytes) : memory_(bytes), end_(bytes.size()) {}
  // Looks at other bytes in memory from now on.
  void view(ByteView bytes) {
    memory_ = bytes;
    end_ = bytes.size();
    ++generation_;
  }
  // Changes whenever the bytes looked at change, so that a recognizer's last answer is not
  // reused for other bytes.
  std::uint64_t generation() const { return generation_; }
  // The end of the bytes available; a look-up past it gets nothing.
  std::uint64_t end() const { return end_; }
  // Bytes available from pos on.
  std::uint64_t available(std::uint64_t pos) const { return pos < end_ ? end_ - pos : 0; }
  // The first position at or after pos that may hold data (past a hole of the source).
  std::uint64_t next_data(std::uint64_t pos) const {
    return source_ ? source_->next_data(pos) : pos;
  }
  // The bytes at pos; got is how many of the want asked for are there (fewer near the end). The
  // pointer stays valid until a later look-up refills the window it points into.
  const std::uint8_t* at(std::uint64_t pos, std::size_t want, std::size_t& got);
  // How many zero bytes begin at pos, counted up to limit (holes of the source count as zeros
  // and are not read).
  std::uint64_t zeros_at(std::uint64_t pos, std::uint64_t limit);
  // Where in [from, limit) the first run of at least min_run zero bytes (or a hole) begins; the
  // end when the bytes end first with fewer; limit when there is none.
  std::uint64_t zero_run_within(std::uint64_t from, std::uint64_t limit, std::uint64_t min_run);

 private:
  struct Slot {
    Bytes buffer;
    std::uint64_t start = 0;
    std::size_t length = 0;
    std::size_t read_size = 0;
    std::uint64_t used = 0;
  };
  Slot& refill(std::uint64_t pos, std::size_t needed, std::uint64_t present);

  const ByteSource* source_ = nullptr;  // null: the bytes are memory_
  ByteView memory_;
  std::uint64_t end_;
  std::uint64_t generation_ = 0;
  std::array<Slot, 2> slots_;
  std::uint64_t clock_ = 0;
};

// What a recognizer found at a position.
struct Recognition {
  enum class Kind {
    kNone,       // nothing of the framing begins there
    kNeedsMore,  // a unit begins there and runs past the end of the bytes available
    kHit,        // a unit of size bytes, wholly inside the bytes available
  };
  Kind kind = Kind::kNone;
  std::uint64_t size = 0;

  bool hit() const { return kind == Kind::kHit; }
  bool needs_more() const { return kind == Kind::kNeedsMore; }
  // A hit or a unit that needs more: something of the framing begins there.
  bool begins() const { return kind != Kind::kNone; }
};

// The one interface of the walk's recognizers.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // What begins at pos, under the contract above.
  virtual Recognition recognize(std::uint64_t pos) = 0;
};

// ---------------------------------------------------------------------------------------------
// Video. A unit is a NAL unit with its length field, or a whole self-delimited picture (which
// counts as the keyframe slice that begins its picture).
struct VideoUnit {
  Recognition found;
  codecs::NalUnit nal;
  // A unit that may begin a picture: an access unit's first unit, or a picture's first slice.
  bool begins_picture() const {
    return nal.starts_access_unit || (nal.vcl && nal.first_in_picture);
  }
  // A unit that may begin a stretch of video found after bytes that fit nothing.
  bool may_resync() const { return nal.vcl || nal.starts_access_unit; }
  // A unit that opens an access unit ahead of its slices (a parameter set, SEI, a delimiter):
  // the rest of its access unit lies right after it, since a sample's units lie together, so
  // sound or anything else there means this is no unit.
  bool needs_unit_after() const { return !nal.vcl && nal.starts_access_unit; }
};

// Video units larger than these are none: whole ones, and ones cut off by the end of the data.
struct UnitBounds {
  std::uint64_t whole = 0;
  std::uint64_t cut = 0;
};

class VideoRecognizer : public Recognizer {
 public:
  Recognition recognize(std::uint64_t pos) override { return unit_at(pos).found; }
  // The unit at pos and what it is.
  virtual VideoUnit unit_at(std::uint64_t pos) = 0;
  // The cheap test on a unit's first bytes: what could begin a unit, nothing said of its end.
  virtual bool header_at(std::uint64_t pos) = 0;
  // NAL units: the size the unit at pos claims, length field included, when its first bytes pass
  // the cheap test; none otherwise, and always for pictures.
  virtual std::optional<std::uint64_t> claimed_size_at(std::uint64_t pos) {
    (void)pos;
    return std::nullopt;
  }
  // Whether the stream can be walked: NAL-unit codings need parameter sets they can read, or
  // none at all (then the stream carries them).
  virtual bool usable() const { return true; }
  // Told of every unit the walk takes, in order: NAL units learn parameter sets from it.
  virtual void taken(std::uint64_t pos, const VideoUnit& unit) {
    (void)pos;
    (void)unit;
  }
  // Pictures whose units are self-delimited need no grouping: each unit is a picture.
  virtual bool self_delimited() const { return false; }
  // The order of the picture whose first unit is this; called once per picture, decoding order.
  virtual codecs::PictureOrder picture_order(const codecs::NalUnit& first) = 0;
};

// The bounds for a recording whose reference's largest video sample is this (0: unknown): a
// multiple of it, at most 64 MiB.
UnitBounds video_unit_bounds(std::uint32_t largest_sample);

// The recognizer of the format's video (null when its coding has neither NAL units nor
// pictures); units larger than the bounds are none (the bound of a NAL unit counts its body).
std::unique_ptr<VideoRecognizer> make_video_recognizer(MediaWindow& window,
                                                       const codecs::VideoFormat& format,
                                                       const UnitBounds& bounds);

// ---------------------------------------------------------------------------------------------
// Sound of self-delimited frames, through the codec's reader. Strict: the codec's stricter test,
// for frames looked for among bytes that fit nothing.
class SoundFrameRecognizer : public Recognizer {
 public:
  SoundFrameRecognizer(MediaWindow& window, std::unique_ptr<codecs::SoundFrameReader> reader)
      : window_(window), reader_(std::move(reader)) {}
  Recognition recognize(std::uint64_t pos) override { return frame_at(pos, false); }
  Recognition frame_at(std::uint64_t pos, bool strict);

 private:
  MediaWindow& window_;
  std::unique_ptr<codecs::SoundFrameReader> reader_;
};

// What a PCM run or a step over undelimited sound needs to know of what follows it; the walk's
// driver answers with every recognizer it has.
class Landmarks {
 public:
  virtual ~Landmarks() = default;
  // A unit that begins a picture, or a whole picture, at pos (nothing said of what follows it).
  virtual bool picture_begins_at(std::uint64_t pos) = 0;
  // The strong test: a unit that begins a picture and is followed by media, or a picture.
  virtual bool video_starts_at(std::uint64_t pos) = 0;
  // Video at pos followed by media that checks out in full.
  virtual bool confirmed_video_at(std::uint64_t pos) = 0;
  // Where a run of the track's sound may end: video, the movie box that ends the media data, or a
  // frame of another track.
  virtual bool run_may_end_at(std::uint64_t pos) = 0;
  // The size of a top-level movie box at pos (the media data ends there), or 0.
  virtual std::uint64_t movie_box_at(std::uint64_t pos) = 0;
  // Whether the data goes on at pos as media of the recording (or ends there): a unit, a frame,
  // sound stepped over to a picture.
  virtual bool media_follows(std::uint64_t pos) = 0;
};

// PCM: runs of whole frames between pieces of video. A run has no syntax of its own; it is told
// by the video after it, at a size the reference's chunks have, else at the first video within the
// longest chunk, else (the last run) up to the end.
class PcmRecognizer : public Recognizer {
 public:
  // The last run of PCM sound, which may run to the end of the data, is at most this long.
  static constexpr std::uint64_t kMaxLastRunBytes = 1024 * 1024;

  // next_is_pcm: another PCM track's run may follow this one's directly.
  PcmRecognizer(MediaWindow& window, Landmarks& landmarks, const codecs::SoundFormat& format,
                bool next_is_pcm);
  Recognition recognize(std::uint64_t pos) override;
  // Tells the recognizer its run at the position asked last was taken.
  void taken();
  // The reference's most frequent chunk sizes; without any (settings learned from the damaged
  // file, whose tables are lost), those of the runs taken so far that a picture ended.
  const std::vector<std::uint64_t>& sizes() const { return sizes_; }
  std::uint32_t frame_bytes() const { return frame_; }

 private:
  std::uint64_t run_at(std::uint64_t pos);
  // The whole frames from pos up to the first run of zeros (or hole) before limit.
  std::uint64_t before_zeros(std::uint64_t pos, std::uint64_t limit);

  MediaWindow& window_;
  Landmarks& landmarks_;
  const codecs::SoundFormat& format_;
  std::uint32_t frame_;
  bool next_is_pcm_;
  std::vector<std::uint64_t> sizes_;
  std::uint64_t max_run_ = 0;
  std::uint64_t chunks_ = 0;
  // Without the reference's sizes, the sizes are learned from the runs taken: how often each was.
  bool learning_sizes_ = false;
  std::map<std::uint64_t, std::uint64_t> learned_;
  std::uint64_t last_run_ = 0;  // the run last measured when a picture ends it, else 0
};

// Packets only the container delimits (Opus): a chunk of them is stepped over to the first
// picture within the bound after it that is followed by media. A hit's size is the bytes stepped
// over; none of them is recovered.
class UndelimitedRecognizer : public Recognizer {
 public:
  UndelimitedRecognizer(MediaWindow& window, Landmarks& landmarks, VideoRecognizer& video,
                        std::uint64_t chunk_bound)
      : window_(window), landmarks_(landmarks), video_(video), bound_(chunk_bound) {}
  Recognition recognize(std::uint64_t pos) override;
  // The first position in [from, from + bound) where a picture begins (one cut off by the end of
  // the data too); verified: a whole first unit followed by media (which may itself be sound
  // stepped over, to a picture found without that check), or by a unit where its access unit goes
  // on after it. None when there is none.
  std::optional<std::uint64_t> picture_within(std::uint64_t from, bool verified);
  // Whether the media ends within a chunk's bound from from on: the end of the bytes, or zeros
  // or a hole where the recording stopped.
  bool ends_within(std::uint64_t from);

 private:
  MediaWindow& window_;
  Landmarks& landmarks_;
  VideoRecognizer& video_;
  std::uint64_t bound_;
  // The last search of each kind, which a check of what follows a unit and the walk's next step
  // both make.
  std::array<std::uint64_t, 2> last_from_ = {UINT64_MAX, UINT64_MAX};
  std::array<std::optional<std::uint64_t>, 2> last_found_;
};

// ---------------------------------------------------------------------------------------------
// A track of timed data (telemetry, per-frame metadata, text) that no codec walks: the walk steps
// over its chunks by the structure of its samples, so that they end no stretch of media and pass
// for no other track's, and lists the samples it bounds.
struct DataFormat {
  enum class Framing : std::uint8_t {
    kNone,            // its samples cannot be bounded: its bytes fit nothing
    kConstantSize,    // every sample has sample_size bytes
    kLengthPrefixed,  // a 2-byte big-endian length, then that many bytes (timed text)
    kKeyLengthValue,  // items of a 4-character key, a type, a size and a repeat count (GPMF)
  };
  Framing framing = Framing::kNone;
  std::uint32_t sample_size = 0;        // kConstantSize
  std::uint32_t largest_sample = 0;     // the reference's; 0 when unknown
  std::uint32_t samples_per_chunk = 1;  // the most the reference has in a chunk
};

// The sample of timed data at pos, by its format's structure: a hit is a sample that lies wholly
// inside the bytes available and is at most bound bytes long; none otherwise, a sample that would
// run past the end included (cut-off data is not taken). A sample of items is one item holding
// others, which must tile it exactly; timed text is its length field, its text and the boxes that
// style it (at most eight).
Recognition data_sample_at(MediaWindow& window, std::uint64_t pos, const DataFormat& format,
                           std::uint64_t bound);

}  // namespace norvante::deep
