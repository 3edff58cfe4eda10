// Reference track metadata and the sample tables: readers, derivations and builders.
#include <algorithm>
#include <queue>

#include "mp4_repair.h"

namespace norvante {

namespace {

// The last run of a sample-to-chunk table reaches up to this chunk number.
constexpr std::uint32_t kLastRunEnd = 999999;
// Chunks of runs with 0 samples per chunk, over the whole table: such chunks do not consume
// samples, so without a bound a damaged table could ask for billions of them.
constexpr std::uint64_t kMaxEmptyChunks = 999999;
// The largest value of a 32-bit field. _build_stco_box needs 64-bit entries above it, and the
// chunk lookups answer from this index on without searching.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

const Atom* stbl_of(const Atom& trak) {
  return trak.find_path({"mdia", "minf", "stbl"});
}
Atom* stbl_of(Atom& trak) {
  return trak.find_path({"mdia", "minf", "stbl"});
}

// Null when either the stbl or the table itself is missing, so the readers below need a single
// test for both.
const Atom* table_of(const Atom& trak, FourCC type) {
  const Atom* stbl = stbl_of(trak);
  return stbl ? stbl->find_child(type) : nullptr;
}

// Entries announced by a count, bounded by the whole entries that the payload holds.
std::uint64_t entries_present(std::uint64_t count, std::uint64_t payload_size, std::uint64_t first,
                              std::uint64_t width) {
  // The comparison keeps the unsigned subtraction from wrapping on a short payload. With a count
  // of 1000, 32 payload bytes, first 12 and width 4, room is 5 and so is the result, which keeps
  // the reserves and reads of the callers inside the payload.
  const std::uint64_t room = payload_size > first ? (payload_size - first) / width : 0;
  return std::min(count, room);
}

Atom full_box(FourCC type, const Bytes& fields) {
  Bytes payload(4, 0);  // version 0, flags 0
  payload.insert(payload.end(), fields.begin(), fields.end());
  return Atom(type, Payload(std::move(payload)));
}

void remove_children(Atom& parent, std::initializer_list<FourCC> types) {
  std::erase_if(parent.children, [&](const Atom& child) {
    return std::find(types.begin(), types.end(), child.type_code) != types.end();
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
FourCC handler_type_of(const Atom& trak) {
  const Atom* hdlr = trak.find_path({"mdia", "hdlr"});
  // The handler type fills payload bytes 8 to 11, hence the minimum of 12. A track whose hdlr is
  // missing or shorter counts as video.
  if (hdlr && hdlr->data.size() >= 12) return FourCC::from_bytes(hdlr->data.bytes().data() + 8);
  return "vide";
}

// The time scales set here are fallbacks: 90000 for video and 44100 for every other handler. They
// stand when parse_metadata finds no mdhd of at least 20 bytes.
TrackInfo::TrackInfo(int id, FourCC handler, const Atom* trak)
    : track_id(id),
      handler_type(handler),
      trak_atom(trak),
      timescale(handler == FourCC("vide") ? 90000 : 44100) {}

void TrackInfo::parse_metadata() {
  if (!trak_atom) return;
  if (const Atom* mdhd = trak_atom->find_path({"mdia", "mdhd"}); mdhd && mdhd->data.size() >= 20) {
    const Bytes& payload = mdhd->data.bytes();
    // Version 1 stores its two times in 64 bits each, which moves the time scale from byte 12 to
    // byte 20. The size test above does not cover bytes 20 to 23, so this read is checked and a
    // short header is an error.
    if (payload[0] == 1) {
      const auto value = be::u32_at(payload, 20);
      if (!value)
        throw InvalidDataError(
            "La cabecera 'mdhd' de versión 1 de la referencia es demasiado corta para su escala de "
            "tiempo.");
      timescale = *value;
    } else {
      timescale = be::read_u32(payload.data() + 12);
    }
  }
  if (const Atom* stsd = trak_atom->find_path({"mdia", "minf", "stbl", "stsd"});
      stsd && stsd->data.size() >= 16) {
    // Version and flags, the entry count and the first entry's size take four bytes each, so the
    // first entry's type is at byte 12. Later entries are not looked at.
    codec_type = FourCC::from_bytes(stsd->data.bytes().data() + 12);
    is_h265 = *codec_type == FourCC("hvc1") || *codec_type == FourCC("hev1");
  }
  if (const Atom* stts = trak_atom->find_path({"mdia", "minf", "stbl", "stts"});
      stts && stts->data.size() >= 16) {
    const std::uint32_t delta = be::read_u32(stts->data.bytes().data() + 12);
    // Only the first run's delta is taken. A delta of 0 leaves the default in place, since
    // _trim_track would otherwise give the whole track a duration of 0.
    if (delta > 0) default_sample_delta = delta;
  }
}

void MP4RepairEngine::extract_reference_metadata() {
  if (!path_exists(reference_path))
    throw NotFoundError("No se encontró el archivo de referencia: " + reference_path);
  // What an earlier call found is dropped before parsing, so a reference that fails to parse
  // leaves no moov, ftyp or track of the previous one behind.
  ref_moov = nullptr;
  ref_ftyp = nullptr;
  tracks.clear();
  ref_atoms = MP4Parser::parse_file(reference_path);
  ref_moov = MP4Parser::find_moov(ref_atoms);
  ref_ftyp = MP4Parser::find_ftyp(ref_atoms);
  if (!ref_moov)
    throw InvalidDataError("El archivo de referencia no contiene un bloque 'moov' válido.");
  const auto traks = ref_moov->find_all("trak");
  if (traks.empty())
    throw InvalidDataError("El bloque 'moov' de referencia no tiene pistas ('trak').");
  // Ids are positions counted from 1 in the order find_all gives, not the ids stored in the track
  // headers. Deep repair subtracts 1 to get back to the position.
  int track_id = 1;
  for (const Atom* trak : traks) {
    TrackInfo info(track_id++, handler_type_of(*trak), trak);
    info.parse_metadata();
    tracks.push_back(info);
  }
}

// ---------------------------------------------------------------------------------------------
std::vector<std::uint32_t> MP4RepairEngine::_get_track_sizes(const Atom& trak) {
  std::vector<std::uint32_t> sizes;
  const Atom* stsz = table_of(trak, "stsz");
  if (!stsz || stsz->data.size() < 12) return sizes;
  const Bytes& payload = stsz->data.bytes();
  // The count is at byte 8 and the four-byte sizes start at byte 12.
  const std::uint64_t count =
      entries_present(be::read_u32(payload.data() + 8), payload.size(), 12, 4);
  sizes.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i)
    sizes.push_back(be::read_u32(payload.data() + 12 + 4 * i));
  return sizes;
}

std::vector<StscEntry> MP4RepairEngine::_get_track_stsc(const Atom& trak) {
  std::vector<StscEntry> entries;
  const Atom* stsc = table_of(trak, "stsc");
  if (!stsc || stsc->data.size() < 8) return entries;
  const Bytes& payload = stsc->data.bytes();
  const std::uint64_t count =
      entries_present(be::read_u32(payload.data() + 4), payload.size(), 8, 12);
  entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // An entry is three 32-bit numbers: the first chunk of the run, counted from 1, the samples in
    // each of its chunks, and the sample description index.
    const std::uint8_t* entry = payload.data() + 8 + 12 * i;
    entries.push_back({be::read_u32(entry), be::read_u32(entry + 4), be::read_u32(entry + 8)});
  }
  return entries;
}

std::vector<std::uint64_t> MP4RepairEngine::_get_track_stco(const Atom& trak) {
  std::vector<std::uint64_t> offsets;
  const Atom* stbl = stbl_of(trak);
  if (!stbl) return offsets;
  const Atom* table = stbl->find_child("co64");
  std::uint64_t width = 8;
  // A usable co64 wins over stco. One too short to hold its count is treated as missing, and the
  // 32-bit table is tried instead.
  if (!table || table->data.size() < 8) {
    table = stbl->find_child("stco");
    width = 4;
    if (!table || table->data.size() < 8) return offsets;
  }
  const Bytes& payload = table->data.bytes();
  const std::uint64_t count =
      entries_present(be::read_u32(payload.data() + 4), payload.size(), 8, width);
  offsets.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = payload.data() + 8 + width * i;
    offsets.push_back(width == 8 ? be::read_u64(entry) : be::read_u32(entry));
  }
  return offsets;
}

// Deals the samples out to chunks in order and adds up their bytes. Sizes {10, 20, 30, 40, 50}
// with runs of 2 samples from chunk 1 and 1 sample from chunk 3 give {30, 70, 50}. It stops when
// the samples run out, whatever the last run's end.
std::vector<std::uint64_t> MP4RepairEngine::_build_chunk_sizes(
    const std::vector<std::uint32_t>& sizes, const std::vector<StscEntry>& stsc_entries) {
  std::vector<std::uint64_t> chunk_sizes;
  if (sizes.empty() || stsc_entries.empty()) return chunk_sizes;
  const std::uint64_t n = sizes.size();
  std::uint64_t cursor = 0;
  // Counted across all runs, not per run. Once the bound is reached, the break below leaves only
  // the current run, and a later run that does hold samples still gets its turn.
  std::uint64_t empty_chunks = 0;
  for (std::size_t e = 0; e < stsc_entries.size() && cursor < n; ++e) {
    const std::uint64_t first = stsc_entries[e].first_chunk;
    const std::uint64_t spc = stsc_entries[e].samples_per_chunk;
    // A run ends just before the next entry's first chunk. If that chunk is not larger than this
    // run's own, the run yields no chunks.
    const std::uint64_t end =
        e + 1 < stsc_entries.size() ? stsc_entries[e + 1].first_chunk : kLastRunEnd;
    for (std::uint64_t chunk = first; chunk < end && cursor < n; ++chunk) {
      if (spc == 0) {
        // A chunk of no samples: it takes nothing and the cursor stays.
        if (empty_chunks == kMaxEmptyChunks) break;
        ++empty_chunks;
        chunk_sizes.push_back(0);
        continue;
      }
      // The last chunk may be only partly filled, so it is cut at n. The cursor still advances by
      // the full spc, and passing n ends both loops.
      const std::uint64_t stop = std::min(n, cursor + spc);
      std::uint64_t total = 0;
      for (std::uint64_t i = cursor; i < stop; ++i)
        total += sizes[i];
      chunk_sizes.push_back(total);
      cursor += spc;
    }
  }
  return chunk_sizes;
}

// chunk_idx counts from 0 while first_chunk counts from 1. With runs of 2 samples from chunk 1 and
// 1 sample from chunk 3, index 1 is chunk 2 and gives 2, and index 2 gives 1. The first matching
// entry in list order wins, and a chunk in no run gives 1.
std::uint32_t MP4RepairEngine::_get_samples_in_chunk(std::uint64_t chunk_idx,
                                                     const std::vector<StscEntry>& stsc_entries) {
  // Every run ends at or below 0xFFFFFFFF, so a larger number lies in none.
  if (chunk_idx >= kMax32) return 1;
  const std::uint64_t chunk_number = chunk_idx + 1;
  for (std::size_t e = 0; e < stsc_entries.size(); ++e) {
    const std::uint64_t end =
        e + 1 < stsc_entries.size() ? stsc_entries[e + 1].first_chunk : kLastRunEnd;
    if (stsc_entries[e].first_chunk <= chunk_number && chunk_number < end)
      return stsc_entries[e].samples_per_chunk;
  }
  return 1;
}

// The same answer as _get_samples_in_chunk for every index, without scanning the entries once per
// index: the indexes are visited in ascending order while a heap keyed by list position holds the
// runs that have begun. A run at the top whose end is at or below the current chunk number can be
// dropped for good, since later numbers are larger; the top that survives has begun, has not
// ended, and comes first in list order among the runs that still hold the chunk.
std::vector<std::uint32_t> MP4RepairEngine::_get_samples_in_chunks(
    const std::vector<std::uint64_t>& chunk_indexes, const std::vector<StscEntry>& stsc_entries) {
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    // The position in stsc_entries, which ranks the runs in the heap and leads back to the sample
    // count.
    std::size_t entry = 0;
  };
  std::vector<Run> runs;
  runs.reserve(stsc_entries.size());
  for (std::size_t e = 0; e < stsc_entries.size(); ++e) {
    const std::uint64_t first = stsc_entries[e].first_chunk;
    const std::uint64_t end =
        e + 1 < stsc_entries.size() ? stsc_entries[e + 1].first_chunk : kLastRunEnd;
    // Runs that hold no chunk are left out. For first chunks 5, 1, 8 the runs are [5, 1), [1, 8)
    // and [8, 999999): the first is dropped, and index 6, chunk 7, is answered by the second
    // entry, as the linear search would.
    if (first < end) runs.push_back({first, end, e});
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });

  // Positions are sorted rather than the indexes themselves, so each answer lands at its caller's
  // position. Unsorted or repeated indexes are therefore fine.
  std::vector<std::size_t> order(chunk_indexes.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return chunk_indexes[a] < chunk_indexes[b]; });

  // priority_queue keeps the greatest element on top, so the comparison is reversed to bring up
  // the earliest entry.
  const auto later_in_list = [](const Run& a, const Run& b) { return a.entry > b.entry; };
  std::priority_queue<Run, std::vector<Run>, decltype(later_in_list)> begun(later_in_list);
  // 1 is the answer for a chunk in no run, as in _get_samples_in_chunk.
  std::vector<std::uint32_t> counts(chunk_indexes.size(), 1);
  std::size_t next_run = 0;
  for (const std::size_t i : order) {
    // Every run ends at or below 0xFFFFFFFF, so a larger number lies in none.
    if (chunk_indexes[i] >= kMax32) continue;
    const std::uint64_t chunk_number = chunk_indexes[i] + 1;
    while (next_run < runs.size() && runs[next_run].first <= chunk_number)
      begun.push(runs[next_run++]);
    // Only the top needs testing: an ended run deeper in the heap does no harm until it surfaces,
    // and is dropped then.
    while (!begun.empty() && begun.top().end <= chunk_number)
      begun.pop();
    if (!begun.empty()) counts[i] = stsc_entries[begun.top().entry].samples_per_chunk;
  }
  return counts;
}

Atom MP4RepairEngine::_build_stco_box(const std::vector<std::uint64_t>& offsets) {
  const std::uint64_t largest =
      offsets.empty() ? 0 : *std::max_element(offsets.begin(), offsets.end());
  // One offset above 4294967295 makes every entry 64 bits wide, because a table has a single
  // width. An empty list gives an stco with a count of 0.
  const bool wide = largest > kMax32;
  Bytes fields;
  fields.reserve(4 + offsets.size() * (wide ? 8 : 4));
  be::append_u32(fields, static_cast<std::uint32_t>(offsets.size()));
  for (std::uint64_t offset : offsets) {
    if (wide) {
      be::append_u64(fields, offset);
    } else {
      be::append_u32(fields, static_cast<std::uint32_t>(offset));
    }
  }
  return full_box(wide ? FourCC("co64") : FourCC("stco"), fields);
}

void MP4RepairEngine::_trim_track(Atom& trak, const std::vector<std::uint32_t>& sizes,
                                  const TrackInfo& track_info) {
  Atom* stbl = stbl_of(trak);
  if (!stbl) return;
  Bytes stsz_fields;
  stsz_fields.reserve(8 + 4 * sizes.size());
  // A constant size of 0 means that the sizes follow one by one.
  be::append_u32(stsz_fields, 0);
  be::append_u32(stsz_fields, static_cast<std::uint32_t>(sizes.size()));
  for (std::uint32_t size : sizes)
    be::append_u32(stsz_fields, size);
  Bytes stts_fields;
  // A single run gives every sample the same delta.
  be::append_u32(stts_fields, 1);
  be::append_u32(stts_fields, static_cast<std::uint32_t>(sizes.size()));
  be::append_u32(stts_fields, track_info.default_sample_delta);

  // Widened before multiplying, so that long tracks do not wrap at 32 bits. 300 samples of delta
  // 3000 give 900000, which is 10 seconds at a time scale of 90000.
  const std::uint64_t duration = std::uint64_t{sizes.size()} * track_info.default_sample_delta;
  if (Atom* mdia = trak.find_child("mdia"))
    write_header_duration(mdia->find_child("mdhd"), duration);

  // The old tables go before the new ones are added; the other way round, this would remove the
  // new ones too.
  remove_children(*stbl, {"stsz", "stts"});
  stbl->children.push_back(full_box("stsz", stsz_fields));
  stbl->children.push_back(full_box("stts", stts_fields));
}

void MP4RepairEngine::_update_trak_stco(Atom& trak,
                                        const std::vector<std::uint64_t>& stco_offsets) {
  Atom* stbl = stbl_of(trak);
  if (!stbl) return;
  Atom table = _build_stco_box(stco_offsets);
  // Both kinds are removed because the new table may differ in width from the old one. A co64 left
  // beside a new stco would be the one _get_track_stco reads.
  remove_children(*stbl, {"stco", "co64"});
  stbl->children.push_back(std::move(table));
}

}  // namespace norvante
