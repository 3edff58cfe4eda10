// Typed views of the sample table boxes the engine reads and rebuilds: sample sizes (stsz),
// sample-to-chunk (stsc), chunk offsets (stco / co64), decoding times (stts), sync samples (stss)
// and composition offsets (ctts). Each box's reader and builder sit side by side. Readers take what
// the payload holds: a count is never trusted beyond the whole entries that are there.
//
// Also the derivations over those tables: chunk sizes and samples per chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "isobmff/atom.h"

namespace norvante {

// ---------------------------------------------------------------------------------------------
// stsz
struct SampleSizeTable {
  std::uint32_t constant_size = 0;     // every sample has this size when not 0
  std::uint32_t sample_count = 0;      // as declared
  std::vector<std::uint32_t> entries;  // the listed sizes that the payload holds

  // None when the payload is shorter than its fixed fields (12 bytes).
  static std::optional<SampleSizeTable> read(const Atom& stsz);
  // Version 0: the constant size, the count, and the entries when the constant size is 0.
  Atom box() const;
};
// The listed sample sizes of a trak's stsz (empty without one).
std::vector<std::uint32_t> sample_sizes_of(const Atom& trak);
// The largest sample of a trak's stsz: its constant size when it has one (a table of one sample,
// or of samples all of one size, is written that way), else the largest listed; 0 without one.
std::uint32_t largest_sample_size_of(const Atom& trak);

// ---------------------------------------------------------------------------------------------
// stsc
struct StscEntry {
  std::uint32_t first_chunk = 0;
  std::uint32_t samples_per_chunk = 0;
  std::uint32_t sample_description_index = 0;
  bool operator==(const StscEntry&) const = default;
};
std::vector<StscEntry> read_sample_to_chunk(const Atom& stsc);
Atom sample_to_chunk_box(std::span<const StscEntry> entries, std::uint8_t version = 0,
                         std::uint32_t flags = 0);
std::vector<StscEntry> sample_to_chunk_of(const Atom& trak);

// ---------------------------------------------------------------------------------------------
// stco / co64
std::vector<std::uint64_t> read_chunk_offsets(const Atom& table);
// stco, or co64 when an offset does not fit 32 bits.
Atom chunk_offset_box(const std::vector<std::uint64_t>& offsets);
// A table of count zero entries, 32 or 64 bits wide: the size of the final table before its
// offsets are known.
Atom zero_chunk_offset_box(std::size_t count, bool wide);
// The trak's chunk offsets: its co64 when that has its fixed fields, else its stco.
std::vector<std::uint64_t> chunk_offsets_of(const Atom& trak);
// Whether the trak's sample table holds a co64.
bool has_wide_chunk_offsets(const Atom& trak);
// Replaces the trak's chunk-offset table (stco or co64) with table.
void replace_chunk_offsets(Atom& trak, Atom table);

// ---------------------------------------------------------------------------------------------
// stts
struct TimeToSampleEntry {
  std::uint32_t sample_count = 0;
  std::uint32_t sample_delta = 0;
};
std::vector<TimeToSampleEntry> read_time_to_sample(const Atom& stts);
Atom time_to_sample_box(std::span<const TimeToSampleEntry> entries);

// ---------------------------------------------------------------------------------------------
// stss: 1-based numbers of the sync samples.
Atom sync_sample_box(std::span<const std::uint32_t> sample_numbers);

// ---------------------------------------------------------------------------------------------
// ctts (version 0): runs of (sample count, offset).
Atom composition_offset_box(std::span<const std::pair<std::uint32_t, std::uint32_t>> runs);

// ---------------------------------------------------------------------------------------------
// Chunks. A sample-to-chunk table's last run is taken to reach chunk number kLastRunEnd.
inline constexpr std::uint32_t kLastRunEnd = 999999;

// The byte size of each chunk, by the runs of the sample-to-chunk table over the sample sizes, up
// to the last sample. Runs of 0 samples per chunk give chunks of size 0 (at most 999,999 of them
// over the whole table, since such chunks consume no sample).
std::vector<std::uint64_t> build_chunk_sizes(const std::vector<std::uint32_t>& sizes,
                                             const std::vector<StscEntry>& stsc_entries);
// The same for a track whose samples all have one size, for count samples, stopping at max_chunks
// chunks.
std::vector<std::uint64_t> build_constant_chunk_sizes(std::uint32_t size, std::uint64_t count,
                                                      const std::vector<StscEntry>& stsc_entries,
                                                      std::size_t max_chunks);
// Samples in the chunk of 0-based index chunk_idx: the run that holds its number, first in list
// order, or 1 when none does.
std::uint32_t samples_in_chunk(std::uint64_t chunk_idx, const std::vector<StscEntry>& stsc_entries);
// samples_in_chunk for each of many chunk indexes, in one pass over the entries.
std::vector<std::uint32_t> samples_in_chunks(const std::vector<std::uint64_t>& chunk_indexes,
                                             const std::vector<StscEntry>& stsc_entries);

}  // namespace norvante
