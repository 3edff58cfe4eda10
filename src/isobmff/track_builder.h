// Building a movie box for a recording whose settings are known but whose samples are not yet:
// the movie header, a trak around a sample entry with sample tables that hold no sample (to be
// filled once the samples are found), and a file-type box as an encoder writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isobmff/atom.h"

namespace norvante {

// One track of such a movie.
struct NewTrack {
  std::uint32_t track_id = 1;   // tkhd's track id, from 1
  FourCC handler;               // "vide" or "soun"
  std::uint32_t timescale = 0;  // the media time scale
  Atom sample_entry;            // the one sample entry of its stsd, as a box of its own
  std::uint16_t width = 0;      // video: the picture size the track header gives
  std::uint16_t height = 0;
  bool with_edit_list = false;  // an edit list of one edit into the media from its start,
                                // for a writer that sets its length and start later
};

// A version-0 movie header of the time scale, duration 0, rate and volume 1, the identity
// matrix, and next_track_id.
Atom make_movie_header(std::uint32_t timescale, std::uint32_t next_track_id);
// The trak described: tkhd (enabled, in the movie; a sound track at full volume), mdia with mdhd
// (language undetermined), hdlr, and minf with the media's header (vmhd or smhd), a dinf whose
// one data reference is the file itself, and stbl with the sample entry and empty tables.
Atom make_trak(const NewTrack& track);
// Replaces every table of the trak's sample table that describes samples one by one (sizes,
// times, chunks, composition offsets, sync samples, dependencies, groups, ...) by empty sample
// sizes, times, sample-to-chunk runs and chunk offsets, keeping the sample descriptions; nothing
// happens without a sample table.
void empty_sample_tables(Atom& trak);
// A file-type box of the brand, minor version and compatible brands.
Atom make_file_type(FourCC major, std::uint32_t minor, const std::vector<FourCC>& compatible);

}  // namespace norvante
