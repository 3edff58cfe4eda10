// Deep repair's output side: the sample tables rebuilt from what the walk found, the edit list and
// track references of a trak fitted to the recovered media, and the timing taken from the
// reference.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "isobmff/atom.h"

namespace norvante::deep {

// The tables of one output track. The samples themselves are not held: each is counted into its
// chunk as it is added, and the tables with an entry per sample (sizes, keyframes) are boxes the
// caller makes from its own compact list, produced as they are written.
struct OutputTrack {
  std::uint32_t constant_size = 0;  // PCM: every table sample has this size
  Atom size_table;                  // the stsz, unless constant_size
  std::uint32_t delta = 1;
  std::vector<std::uint32_t> durations;    // per table sample when not all delta (fragments)
  std::vector<std::uint32_t> composition;  // empty: no ctts
  Atom sync_table;                         // the stss, written when write_sync
  bool write_sync = false;
  std::uint32_t description_index = 1;
  // Chunks: runs of samples that follow each other in the file.
  std::vector<std::uint64_t> chunk_offsets;  // source positions
  std::vector<std::uint32_t> chunk_samples;  // table samples per chunk

  // Adds a sample at offset of size bytes that holds frames table samples (PCM runs hold many),
  // in the chunk of the sample before when it follows it in the file.
  void add_sample(std::uint64_t offset, std::uint32_t size, std::uint32_t frames);
  std::uint64_t samples() const { return samples_; }
  std::uint64_t table_samples() const { return table_samples_; }
  // The lowest position of a sample and the highest end of one (samples() > 0).
  std::uint64_t lowest_offset() const { return lowest_offset_; }
  std::uint64_t highest_end() const { return highest_end_; }

 private:
  std::uint64_t samples_ = 0;
  std::uint64_t table_samples_ = 0;
  std::uint64_t last_end_ = 0;  // of the sample added last
  std::uint64_t lowest_offset_ = 0;
  std::uint64_t highest_end_ = 0;
};

// Replaces the trak's sample tables with the track's (chunk offsets as given), leaving out every
// table of the reference that describes its own samples.
void write_tables(Atom& trak, const OutputTrack& track, const std::vector<std::uint64_t>& offsets);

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

// The delta most samples of the track have (the first one on a tie), or none without stts.
std::optional<std::uint32_t> typical_delta(const Atom& trak);
// The media time scale of the trak (0 when its mdhd is shorter than 24 bytes), and the movie's.
std::uint32_t media_timescale(const Atom& trak);
std::uint32_t movie_timescale(const Atom& moov);

}  // namespace norvante::deep
