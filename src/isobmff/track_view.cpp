/*
 * Collects a trak's header fields and sample tables into one TrackView, whose methods then answer
 * questions on sizes, chunks and timing without returning to the tree. TrackView::read skips boxes
 * that are absent and leaves their members at the defaults, so an incomplete track still gives a
 * view. Two free functions look beyond the trak, at the movie header and at the movie fragments.
 */
#include "isobmff/track_view.h"

#include <map>

#include "isobmff/fragments.h"
#include "isobmff/media_headers.h"
#include "isobmff/track.h"

namespace norvante {

namespace {

// A media header shorter than this has no room for its duration (version 0: bytes 16..19).
constexpr std::size_t kMediaHeaderWithDuration = 24;
// The movie header's time scale needs this many payload bytes.
constexpr std::size_t kMovieHeaderWithTimescale = 20;

// Entries announced by a count, bounded by the whole entries that the payload holds.
std::uint64_t entries_present(std::uint64_t count, std::uint64_t payload_size, std::uint64_t first,
                              std::uint64_t width) {
  const std::uint64_t room = payload_size > first ? (payload_size - first) / width : 0;
  return std::min(count, room);
}

std::vector<CompositionRun> read_composition(const Atom& ctts) {
  std::vector<CompositionRun> runs;
  if (ctts.data.size() < 8) return runs;
  const ByteView p = ctts.data.view();
  const std::uint64_t count = entries_present(be::read_u32(p.data() + 4), p.size(), 8, 8);
  runs.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i)
    runs.push_back({be::read_u32(p.data() + 8 + 8 * i), be::read_u32(p.data() + 12 + 8 * i)});
  return runs;
}

std::vector<std::uint32_t> read_sync_samples(const Atom& stss) {
  std::vector<std::uint32_t> numbers;
  if (stss.data.size() < 8) return numbers;
  const ByteView p = stss.data.view();
  const std::uint64_t count = entries_present(be::read_u32(p.data() + 4), p.size(), 8, 4);
  numbers.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i)
    numbers.push_back(be::read_u32(p.data() + 8 + 4 * i));
  return numbers;
}

// listed_sizes returns a reference, so it needs a list that outlives the call when there is no
// size table.
const std::vector<std::uint32_t> kNoSizes;

}  // namespace

TrackView TrackView::read(const Atom& trak) {
  TrackView view;
  view.handler = handler_type_of(trak);
  if (const Atom* tkhd = trak.find_child("tkhd")) view.track_id = header_track_id(*tkhd);
  if (const Atom* mdhd = media_header_of(trak)) {
    view.media_header_size = mdhd->data.size();
    view.timescale = header_timescale(*mdhd);
  }
  view.sample_entry = sample_entry_code(trak);
  const Atom* stbl = sample_table_of(trak);
  // The handler, track id, media header fields and sample entry code are already filled in, so a
  // trak without a sample table still reports them.
  if (!stbl) return view;
  view.has_sample_table = true;
  if (const Atom* stsz = stbl->find_child("stsz")) view.sizes = SampleSizeTable::read(*stsz);
  if (const Atom* stsc = stbl->find_child("stsc")) view.chunk_runs = read_sample_to_chunk(*stsc);
  view.chunk_offsets = chunk_offsets_of(trak);
  const Atom* co64 = stbl->find_child("co64");
  // The size test matches the one in chunk_offsets_of, so the flag tells which table the offsets
  // came from.
  view.wide_chunk_offsets = co64 && co64->data.size() >= 8;
  if (const Atom* stts = stbl->find_child("stts")) {
    view.times = read_time_to_sample(*stts);
    // Read by position: 4 bytes of version and flags, 4 of entry count and 4 of the first run's
    // sample count come before it. The count is not consulted, so first_delta can be set while
    // times is empty.
    if (stts->data.size() >= 16) view.first_delta = be::read_u32(stts->data.bytes().data() + 12);
  }
  if (const Atom* ctts = stbl->find_child("ctts")) {
    // Set apart from the runs, so that a ctts without readable entries can be told from no ctts.
    view.has_composition = true;
    view.composition = read_composition(*ctts);
  }
  if (const Atom* stss = stbl->find_child("stss")) view.sync_samples = read_sync_samples(*stss);
  return view;
}

const std::vector<std::uint32_t>& TrackView::listed_sizes() const {
  return sizes ? sizes->entries : kNoSizes;
}

std::uint32_t TrackView::constant_size() const {
  // Listed entries win over a constant size, and a declared count of 0 makes the constant
  // meaningless. The result 0 tells callers to use the list.
  return sizes && sizes->entries.empty() && sizes->sample_count != 0 ? sizes->constant_size : 0;
}

std::uint32_t TrackView::constant_count() const {
  // A constant size other than 0 implies that sizes holds a table, so no further check is needed.
  return constant_size() != 0 ? sizes->sample_count : 0;
}

std::vector<std::uint64_t> TrackView::chunk_sizes() const {
  // The count of a constant-size table has no entries behind it, so a tiny box may announce
  // billions of samples. The number of chunk offsets limits the result.
  if (const std::uint32_t size = constant_size())
    return build_constant_chunk_sizes(size, constant_count(), chunk_runs, chunk_offsets.size());
  return build_chunk_sizes(listed_sizes(), chunk_runs);
}

std::uint64_t TrackView::samples_in(const std::vector<std::uint64_t>& chunks) const {
  std::uint64_t count = 0;
  // A chunk that lies in no run adds 1, and an index given twice is counted twice.
  for (const std::uint32_t in_chunk : samples_in_chunks(chunks, chunk_runs))
    count += in_chunk;
  return count;
}

std::optional<std::uint32_t> TrackView::typical_delta() const {
  std::map<std::uint32_t, std::uint64_t> weight;
  std::optional<std::uint32_t> best;
  for (const TimeToSampleEntry& entry : times) {
    if (entry.sample_delta == 0) continue;
    weight[entry.sample_delta] += entry.sample_count;
    // Only the delta just increased can overtake the best, so one comparison per run is enough.
    // Runs of 3 at 1000, 5 at 1001 and 4 at 1000 end with weights 7 and 5, and 1000 wins; on a tie
    // the earlier best stays.
    if (!best || weight[entry.sample_delta] > weight[*best]) best = entry.sample_delta;
  }
  return best;
}

// Description indexes count from 1, so 0 is treated like a missing run.
std::uint32_t TrackView::description_index() const {
  return !chunk_runs.empty() && chunk_runs[0].sample_description_index > 0
             ? chunk_runs[0].sample_description_index
             : 1;
}

std::uint32_t TrackView::duration_timescale() const {
  return media_header_size >= kMediaHeaderWithDuration ? timescale.value_or(0) : 0;
}

std::uint32_t movie_timescale(const Atom& moov) {
  const Atom* mvhd = moov.find_child("mvhd");
  if (!mvhd || mvhd->data.size() < kMovieHeaderWithTimescale) return 0;
  return header_timescale(*mvhd).value_or(0);
}

std::optional<std::uint32_t> fragment_sample_delta(const std::vector<Atom>& top_level,
                                                   const Atom& moov, std::uint32_t track_id) {
  const std::vector<TrackExtends> defaults = read_track_extends(moov);
  for (const Atom& box : top_level) {
    if (box.type_code != FourCC("moof")) continue;
    const auto fragments = read_movie_fragment(box.to_bytes(), 0, defaults);
    if (!fragments) continue;
    for (const TrackFragment& fragment : *fragments)
      if (fragment.track_id == track_id && !fragment.samples.empty()) {
        // Only the first fragment of this track that has samples is asked in each moof. If its
        // first duration is 0, the break moves on to the next moof.
        if (fragment.samples.front().duration > 0) return fragment.samples.front().duration;
        break;
      }
  }
  // The track's default duration is the last resort, used when no moof gave a duration above 0.
  for (const TrackExtends& trex : defaults)
    if (trex.track_id == track_id && trex.duration > 0) return trex.duration;
  return std::nullopt;
}

}  // namespace norvante
