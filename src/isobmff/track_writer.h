// Editing a track's samples: one writer that turns the samples a track keeps or gets anew into its
// sample tables, and the one place that decides what becomes of every table of the trak that
// describes samples one by one (sizes, times, composition offsets, sync samples, dependencies,
// groups, ...) when its samples change. Also the boxes around the tables that a change of samples
// makes stale: the edit list and the track references.
//
// Four kinds of change, one column each of the table in track_writer.cpp:
//   kKeptPrefix     the track keeps its own first samples with their own timing
//   kRetimedPrefix  the track keeps its own first samples, timed anew by one delta
//   kScanned        the samples are new, found without timing: one delta, keyframes known
//   kWalked         the samples are new, each with its timing, composition and sync as found
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "isobmff/atom.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track_view.h"

namespace norvante {

enum class TrackEdit { kKeptPrefix, kRetimedPrefix, kScanned, kWalked };

// What becomes of one sample-describing table of the trak under an edit.
enum class TableFate {
  kRebuilt,  // made anew by the writer from the samples
  kCut,      // cut to the samples kept
  kFitted,   // cut to the samples when it describes them all; dropped otherwise
  kKept,     // left as the reference has it
  kDropped,  // left out
};
TableFate table_fate(FourCC type, TrackEdit edit);

// ---------------------------------------------------------------------------------------------
// New samples. One stored sample of a track: where it lies in the source, its size, and what the
// tables say of each of the frames table samples it holds (uncompressed sound stores many).
struct TrackSample {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t frames = 1;
  std::uint32_t duration = 0;     // of each of its table samples
  std::uint32_t composition = 0;  // composition offset
  bool sync = false;
};

// A track's samples in decoding order, walked from the start as often as the writer needs. The
// tables with an entry per sample are made from it while the movie box is written, so it must
// live until then; it is walked on the thread that writes.
class SampleSequence {
 public:
  class Cursor {
   public:
    virtual ~Cursor() = default;
    // The next sample into sample; false at the end.
    virtual bool next(TrackSample& sample) = 0;
  };
  virtual ~SampleSequence() = default;
  virtual std::unique_ptr<Cursor> walk() const = 0;
};

// A sequence over any range of records (a vector, a span, a compact list whose copies share its
// storage), each described as a TrackSample by describe. The range is held by value.
template <class Range, class Describe>
class RangeSamples final : public SampleSequence {
 public:
  RangeSamples(Range range, Describe describe)
      : range_(std::move(range)), describe_(std::move(describe)) {}
  std::unique_ptr<Cursor> walk() const override {
    return std::make_unique<RangeCursor>(range_, describe_);
  }

 private:
  class RangeCursor final : public Cursor {
   public:
    RangeCursor(const Range& range, const Describe& describe)
        : it_(range.begin()), end_(range.end()), describe_(describe) {}
    bool next(TrackSample& sample) override {
      if (it_ == end_) return false;
      sample = describe_(*it_);
      ++it_;
      return true;
    }

   private:
    decltype(std::declval<const Range&>().begin()) it_;
    decltype(std::declval<const Range&>().end()) end_;
    const Describe& describe_;
  };
  Range range_;
  Describe describe_;
};
template <class Range, class Describe>
std::shared_ptr<const SampleSequence> sample_sequence(Range range, Describe describe) {
  return std::make_shared<RangeSamples<Range, Describe>>(std::move(range), std::move(describe));
}

// How the writer lays the new tables out.
struct TableForm {
  std::uint64_t table_samples = 0;  // the frames of all samples: the count the tables declare
  std::uint32_t constant_size = 0;  // every table sample has this size (uncompressed sound)
  std::uint32_t description_index = 1;
  bool chunk_per_sample = false;  // else samples that follow each other in the source share one
  bool composition = false;       // a ctts of the samples' composition offsets
  enum class Sync { kNone, kListed, kListedOrFirst } sync = Sync::kNone;
};

// Where the chunks go in the output: packed back to back from first in sample order, or keeping
// their distances in the source, first standing for source position source_start.
struct ChunkPlacement {
  bool packed = true;
  std::uint64_t first = 0;
  std::uint64_t source_start = 0;
};

// Replaces the trak's sample tables by the samples' under a kScanned or kWalked edit: the stale
// tables go by their fates, and the new ones are appended (scanned: stsz, stts, stsc, stss; walked:
// stts, ctts, stss, stsc, stsz), followed by a chunk-offset table placed as given (zero-filled
// 32-bit entries without a placement: the size of the final table before the layout is known).
// Nothing happens without a sample table.
void write_sample_tables(Atom& trak, TrackEdit edit, std::shared_ptr<const SampleSequence> samples,
                         const TableForm& form, const std::optional<ChunkPlacement>& placement);
// Replaces only the chunk-offset table (stco, or co64 when the largest offset needs it).
void place_chunks(Atom& trak, std::shared_ptr<const SampleSequence> samples, const TableForm& form,
                  const ChunkPlacement& placement);

// ---------------------------------------------------------------------------------------------
// Kept samples: a track cut down to its first samples.
struct PrefixCut {
  std::uint64_t samples = 0;             // the samples kept
  std::uint64_t chunks = 0;              // the chunks holding them
  std::uint32_t last_chunk_samples = 0;  // the kept samples of the last chunk, when cut inside it
};

// A kKeptPrefix edit: every table of the trak cut to the prefix or dropped by its fate (the chunk
// offsets to the chunks kept). Returns the kept samples' media duration, or none without a
// time-to-sample table (then nothing changed).
std::optional<std::uint64_t> cut_to_prefix(Atom& trak, const TrackView& view, const PrefixCut& cut);

// A kRetimedPrefix edit: the sizes table and a time-to-sample table are given (appended, in that
// order, after the tables kept), the sample-to-chunk runs beginning past the chunks kept go, and
// the other tables follow their fates.
void retime_prefix(Atom& trak, const PrefixCut& cut, Atom sizes, const TimeToSampleEntry& timing);

// Moves the trak's chunk offsets that lie at or after from by delta (the media data behind a
// movie box whose size changed), keeping the table's width; false when one would no longer fit.
bool shift_chunk_offsets(Atom& trak, std::uint64_t from, std::int64_t delta);

// ---------------------------------------------------------------------------------------------
// Around the tables.

// Where the presentation of the trak's media begins: the media time of its first edit into the
// media, 0 without an edit list.
std::int64_t first_media_time(const Atom& trak);

// Rewrites the trak's edit list for a media whose presentation ends at presentation_end (media
// units): empty edits stay, the first edit into the media keeps its rate and gets media_time (the
// reference's when none is given) and the presentation from there to the end as its length;
// later edits into the media are left out. Returns the length of the edits in movie units, or
// none when the trak keeps no edit list.
std::optional<std::uint64_t> rewrite_edits(Atom& trak, std::uint64_t presentation_end,
                                           std::uint32_t media_scale, std::uint32_t movie_scale,
                                           std::optional<std::int64_t> media_time);

// Drops references to tracks that are not in the output; an empty tref goes.
void prune_track_references(Atom& trak, const std::set<std::uint32_t>& kept_ids);
// The track ids of the traks a movie box holds.
std::set<std::uint32_t> track_ids_of(const Atom& moov);

}  // namespace norvante
