// A trak read once: its handler, time scales, first sample entry and typed sample tables, so that
// whoever edits a track works from one reading instead of going back to the trak for each table.
// Readers take what the payloads hold: a count is never trusted beyond the whole entries that are
// there, so a view costs no more memory than the trak's own tables.
//
// Timing has one source here: a track's sample delta comes from its time-to-sample table, and
// where the movie box holds none (a fragmented recording, whose movie box only describes its
// tracks) from the fragments' defaults and runs (fragments.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "isobmff/atom.h"
#include "isobmff/sample_tables.h"

namespace norvante {

// One run of a composition-offset table (ctts): count samples with one offset, as stored.
struct CompositionRun {
  std::uint32_t sample_count = 0;
  std::uint32_t offset = 0;
};

struct TrackView {
  FourCC handler;                          // by the handler rule of handler_type_of
  std::optional<std::uint32_t> track_id;   // tkhd
  std::optional<std::uint32_t> timescale;  // mdhd, when its payload holds the field
  std::size_t media_header_size = 0;       // payload bytes of the mdhd (0 without one)
  bool has_sample_table = false;           // mdia/minf/stbl
  std::optional<FourCC> sample_entry;      // the first sample entry's type, as stsd states it

  std::optional<SampleSizeTable> sizes;  // stsz
  std::vector<StscEntry> chunk_runs;     // stsc
  std::vector<std::uint64_t> chunk_offsets;
  bool wide_chunk_offsets = false;           // the table read is a co64
  std::vector<TimeToSampleEntry> times;      // stts
  std::optional<std::uint32_t> first_delta;  // stts: the first entry's delta as stored, whatever
                                             // its entry count says; none below 16 bytes
  std::vector<CompositionRun> composition;   // ctts
  bool has_composition = false;
  std::optional<std::vector<std::uint32_t>> sync_samples;  // stss: 1-based numbers

  static TrackView read(const Atom& trak);

  // The listed sample sizes (empty when the table gives one size to all).
  const std::vector<std::uint32_t>& listed_sizes() const;
  // One size for every sample (0 when the sizes are listed or there is no table) and the count
  // the table then declares.
  std::uint32_t constant_size() const;
  std::uint32_t constant_count() const;
  // The byte size of each chunk (see build_chunk_sizes); a constant-size track's list stops at
  // the chunks the track has offsets for, since its count is only a claim.
  std::vector<std::uint64_t> chunk_sizes() const;
  // Samples in each of the given 0-based chunks, summed.
  std::uint64_t samples_in(const std::vector<std::uint64_t>& chunks) const;
  // The delta most samples have (the first on a tie), none without a positive delta.
  std::optional<std::uint32_t> typical_delta() const;
  // The sample description index of the first chunk run (1 when it names none).
  std::uint32_t description_index() const;
  // The media time scale where the media header can also take a duration (24 bytes or more),
  // else 0: a track whose durations cannot be written.
  std::uint32_t duration_timescale() const;
};

// The movie time scale (mvhd), 0 when the header is shorter than its fields.
std::uint32_t movie_timescale(const Atom& moov);

// The sample delta of the track of the given tkhd track id where its own tables hold none: the
// duration of its first sample in the first movie fragment among the top-level boxes that lists
// it (its trun, else its tfhd default, else the trex default), else the trex default alone. None
// when nothing gives a positive duration.
std::optional<std::uint32_t> fragment_sample_delta(const std::vector<Atom>& top_level,
                                                   const Atom& moov, std::uint32_t track_id);

}  // namespace norvante
