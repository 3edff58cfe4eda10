/*
 * Converts the sample tables of an MP4 track between box payloads and plain vectors, and works out
 * from them how samples fall into chunks. Readers limit the announced count through
 * entries_present, so a truncated table yields just its whole entries, and a payload too short for
 * its fixed fields yields none. Lookups that take a trak find the box first and then hand it to
 * the matching reader. The chunk functions combine sample sizes or counts with the sample-to-chunk
 * runs, whose ends come from run_end. No state is kept between calls, and replace_chunk_offsets is
 * the one function that changes the tree it is given.
 */
#include "isobmff/sample_tables.h"

#include <algorithm>
#include <queue>

#include "isobmff/track.h"

namespace norvante {

namespace {

// Chunks of runs with 0 samples per chunk, over the whole table: such chunks do not consume
// samples, so without a bound a damaged table could ask for billions of them.
constexpr std::uint64_t kMaxEmptyChunks = 999999;

// Entries announced by a count, bounded by the whole entries that the payload holds.
std::uint64_t entries_present(std::uint64_t count, std::uint64_t payload_size, std::uint64_t first,
                              std::uint64_t width) {
  // The comparison keeps the unsigned subtraction from wrapping, and the division drops a partial
  // last entry. With a count of 1000, a 30-byte payload, entries from 8 and a width of 12, the
  // room is 22 / 12 = 1, so one entry is read. Callers reserve memory by this result, not by the
  // announced count.
  const std::uint64_t room = payload_size > first ? (payload_size - first) / width : 0;
  return std::min(count, room);
}

// The end (exclusive chunk number) of run e of the table.
std::uint64_t run_end(const std::vector<StscEntry>& entries, std::size_t e) {
  // An entry stores only where its run begins, so the next entry's first chunk ends it and the
  // last run stays open up to kLastRunEnd. Entries out of order can give an end at or below the
  // start, which is a run without chunks.
  return e + 1 < entries.size() ? entries[e + 1].first_chunk : kLastRunEnd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
std::optional<SampleSizeTable> SampleSizeTable::read(const Atom& stsz) {
  if (stsz.data.size() < 12) return std::nullopt;
  const Bytes& payload = stsz.data.bytes();
  SampleSizeTable table;
  table.constant_size = be::read_u32(payload.data() + 4);
  // Kept as announced even when fewer entries follow: with a constant size the table normally
  // lists none, and this count is then the only record of how many samples there are.
  table.sample_count = be::read_u32(payload.data() + 8);
  const std::uint64_t count = entries_present(table.sample_count, payload.size(), 12, 4);
  table.entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i)
    table.entries.push_back(be::read_u32(payload.data() + 12 + 4 * i));
  return table;
}

Atom SampleSizeTable::box() const {
  Bytes fields;
  fields.reserve(8 + (constant_size == 0 ? 4 * entries.size() : 0));
  be::append_u32(fields, constant_size);
  be::append_u32(fields, sample_count);
  // Individual sizes are written only when there is no constant size. The count written above is
  // the sample_count field, not entries.size(), so whoever fills the table by hand must keep the
  // two in step.
  if (constant_size == 0)
    for (std::uint32_t size : entries)
      be::append_u32(fields, size);
  return full_box("stsz", fields);
}

std::vector<std::uint32_t> sample_sizes_of(const Atom& trak) {
  const Atom* stsz = sample_table_box(trak, "stsz");
  if (!stsz) return {};
  auto table = SampleSizeTable::read(*stsz);
  // Only listed sizes are returned. A track whose samples share a constant size usually gives an
  // empty vector here, and build_constant_chunk_sizes is the counterpart for that case.
  return table ? std::move(table->entries) : std::vector<std::uint32_t>{};
}

std::uint32_t largest_sample_size_of(const Atom& trak) {
  const Atom* stsz = sample_table_box(trak, "stsz");
  const auto table = stsz ? SampleSizeTable::read(*stsz) : std::nullopt;
  // A table of no samples answers 0 even if it names a constant size; otherwise a constant size
  // takes precedence over listed entries.
  if (!table || table->sample_count == 0) return 0;
  if (table->constant_size > 0) return table->constant_size;
  return table->entries.empty() ? 0
                                : *std::max_element(table->entries.begin(), table->entries.end());
}

// ---------------------------------------------------------------------------------------------
std::vector<StscEntry> read_sample_to_chunk(const Atom& stsc) {
  std::vector<StscEntry> entries;
  if (stsc.data.size() < 8) return entries;
  const Bytes& payload = stsc.data.bytes();
  const std::uint64_t count =
      entries_present(be::read_u32(payload.data() + 4), payload.size(), 8, 12);
  entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = payload.data() + 8 + 12 * i;
    entries.push_back({be::read_u32(entry), be::read_u32(entry + 4), be::read_u32(entry + 8)});
  }
  return entries;
}

Atom sample_to_chunk_box(std::span<const StscEntry> entries, std::uint8_t version,
                         std::uint32_t flags) {
  // Version and flags come from the caller, so a rebuilt table can carry over those of the box it
  // replaces. Flags are 24 bits, big-endian: 0x010203 becomes 01 02 03, and the top byte of the
  // argument is dropped.
  Bytes payload = {version, static_cast<std::uint8_t>(flags >> 16),
                   static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  payload.reserve(8 + 12 * entries.size());
  be::append_u32(payload, static_cast<std::uint32_t>(entries.size()));
  for (const StscEntry& entry : entries) {
    be::append_u32(payload, entry.first_chunk);
    be::append_u32(payload, entry.samples_per_chunk);
    be::append_u32(payload, entry.sample_description_index);
  }
  return Atom("stsc", Payload(std::move(payload)));
}

std::vector<StscEntry> sample_to_chunk_of(const Atom& trak) {
  const Atom* stsc = sample_table_box(trak, "stsc");
  return stsc ? read_sample_to_chunk(*stsc) : std::vector<StscEntry>{};
}

// ---------------------------------------------------------------------------------------------
std::vector<std::uint64_t> read_chunk_offsets(const Atom& table) {
  std::vector<std::uint64_t> offsets;
  if (table.data.size() < 8) return offsets;
  // The box type alone decides the entry width; any type but co64 is read as 32-bit offsets.
  const std::uint64_t width = table.type_code == FourCC("co64") ? 8 : 4;
  const Bytes& payload = table.data.bytes();
  const std::uint64_t count =
      entries_present(be::read_u32(payload.data() + 4), payload.size(), 8, width);
  offsets.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = payload.data() + 8 + width * i;
    offsets.push_back(width == 8 ? be::read_u64(entry) : be::read_u32(entry));
  }
  return offsets;
}

Atom chunk_offset_box(const std::vector<std::uint64_t>& offsets) {
  const std::uint64_t largest =
      offsets.empty() ? 0 : *std::max_element(offsets.begin(), offsets.end());
  // A box has a single entry width, so one offset above kMax32 turns the whole table into co64.
  // The box size therefore depends on the values as well as on their number.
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

Atom zero_chunk_offset_box(std::size_t count, bool wide) {
  // The zero fill already supplies version, flags and every offset, leaving only the count to
  // write. Three wide entries take 8 + 3 * 8 = 32 bytes.
  Bytes payload(8 + count * (wide ? 8 : 4), 0);
  be::write_u32(payload.data() + 4, static_cast<std::uint32_t>(count));
  return Atom(wide ? FourCC("co64") : FourCC("stco"), Payload(std::move(payload)));
}

std::vector<std::uint64_t> chunk_offsets_of(const Atom& trak) {
  const Atom* stbl = sample_table_of(trak);
  if (!stbl) return {};
  const Atom* table = stbl->find_child("co64");
  // A co64 too short to hold its count is passed over in favour of an stco. One that holds a count
  // is used even if that count is 0.
  if (!table || table->data.size() < 8) {
    table = stbl->find_child("stco");
    if (!table) return {};
  }
  return read_chunk_offsets(*table);
}

bool has_wide_chunk_offsets(const Atom& trak) {
  // Tests only that the box is there, not how long it is or whether its offsets need 64 bits.
  return sample_table_box(trak, "co64") != nullptr;
}

void replace_chunk_offsets(Atom& trak, Atom table) {
  Atom* stbl = sample_table_of(trak);
  if (!stbl) return;
  // Both kinds are removed before the new table is added, so a change of width cannot leave two
  // tables behind. The other order would remove the new table too.
  stbl->remove_children({"stco", "co64"});
  stbl->children.push_back(std::move(table));
}

// ---------------------------------------------------------------------------------------------
std::vector<TimeToSampleEntry> read_time_to_sample(const Atom& stts) {
  std::vector<TimeToSampleEntry> entries;
  if (stts.data.size() < 8) return entries;
  const ByteView p = stts.data.view();
  const std::uint64_t count = entries_present(be::read_u32(p.data() + 4), p.size(), 8, 8);
  entries.reserve(static_cast<std::size_t>(count));
  // Each entry stays a run of samples with one duration; runs are not expanded to single samples.
  for (std::uint64_t i = 0; i < count; ++i)
    entries.push_back({be::read_u32(p.data() + 8 + 8 * i), be::read_u32(p.data() + 12 + 8 * i)});
  return entries;
}

Atom time_to_sample_box(std::span<const TimeToSampleEntry> entries) {
  Bytes fields;
  fields.reserve(4 + 8 * entries.size());
  be::append_u32(fields, static_cast<std::uint32_t>(entries.size()));
  for (const TimeToSampleEntry& entry : entries) {
    be::append_u32(fields, entry.sample_count);
    be::append_u32(fields, entry.sample_delta);
  }
  return full_box("stts", fields);
}

// ---------------------------------------------------------------------------------------------
Atom sync_sample_box(std::span<const std::uint32_t> sample_numbers) {
  // An empty span still makes a box, with a count of 0. In the file format that says no sample is
  // a sync sample, whereas a missing stss says that all are.
  Bytes fields;
  fields.reserve(4 + 4 * sample_numbers.size());
  be::append_u32(fields, static_cast<std::uint32_t>(sample_numbers.size()));
  for (std::uint32_t number : sample_numbers)
    be::append_u32(fields, number);
  return full_box("stss", fields);
}

Atom composition_offset_box(std::span<const std::pair<std::uint32_t, std::uint32_t>> runs) {
  Bytes fields;
  fields.reserve(4 + 8 * runs.size());
  be::append_u32(fields, static_cast<std::uint32_t>(runs.size()));
  // Runs are written as given; neighbours with equal offsets are not merged.
  for (const auto& [count, offset] : runs) {
    be::append_u32(fields, count);
    be::append_u32(fields, offset);
  }
  return full_box("ctts", fields);
}

// ---------------------------------------------------------------------------------------------
std::vector<std::uint64_t> build_chunk_sizes(const std::vector<std::uint32_t>& sizes,
                                             const std::vector<StscEntry>& stsc_entries) {
  std::vector<std::uint64_t> chunk_sizes;
  if (sizes.empty() || stsc_entries.empty()) return chunk_sizes;
  const std::uint64_t n = sizes.size();
  std::uint64_t cursor = 0;
  std::uint64_t empty_chunks = 0;
  // The walk ends when the samples run out, which is what stops the open-ended last run. Sizes 10,
  // 20, 30, 40, 50 with a single run of 2 samples per chunk give 30, 70 and 50.
  for (std::size_t e = 0; e < stsc_entries.size() && cursor < n; ++e) {
    const std::uint64_t spc = stsc_entries[e].samples_per_chunk;
    const std::uint64_t end = run_end(stsc_entries, e);
    for (std::uint64_t chunk = stsc_entries[e].first_chunk; chunk < end && cursor < n; ++chunk) {
      // Reaching the limit leaves only the current run, so later runs that do hold samples still
      // get their chunks.
      if (spc == 0) {
        // A chunk of no samples: it takes nothing and the cursor stays.
        if (empty_chunks == kMaxEmptyChunks) break;
        ++empty_chunks;
        chunk_sizes.push_back(0);
        continue;
      }
      // The last chunk may be only partly filled. The cursor still advances by the full spc, and
      // passing n ends both loops.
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

std::vector<std::uint64_t> build_constant_chunk_sizes(std::uint32_t size, std::uint64_t count,
                                                      const std::vector<StscEntry>& stsc_entries,
                                                      std::size_t max_chunks) {
  std::vector<std::uint64_t> chunk_sizes;
  std::uint64_t cursor = 0;
  for (std::size_t e = 0; e < stsc_entries.size() && cursor < count; ++e) {
    const std::uint64_t spc = stsc_entries[e].samples_per_chunk;
    const std::uint64_t end = run_end(stsc_entries, e);
    for (std::uint64_t chunk = stsc_entries[e].first_chunk; chunk < end && cursor < count;
         ++chunk) {
      // This bound also ends runs of 0 samples per chunk, which add zeros without moving the
      // cursor. A result of exactly max_chunks entries may therefore be cut short.
      if (chunk_sizes.size() == max_chunks) return chunk_sizes;
      // Computed in 64 bits, where the product of two 32-bit values fits. Ten samples of size 4 at
      // 4 per chunk give 16, 16 and 8.
      chunk_sizes.push_back(std::min(spc, count - cursor) * size);
      cursor += spc;
    }
  }
  return chunk_sizes;
}

std::uint32_t samples_in_chunk(std::uint64_t chunk_idx,
                               const std::vector<StscEntry>& stsc_entries) {
  // Every run ends at or below 0xFFFFFFFF, so a larger number lies in none.
  if (chunk_idx >= kMax32) return 1;
  // Indexes count from 0 but the table numbers chunks from 1. With runs starting at chunks 1 and
  // 5, index 3 is chunk 4 in the first run and index 4 is chunk 5 in the second. The first match
  // in list order wins, and 1 is the answer when no run matches.
  const std::uint64_t chunk_number = chunk_idx + 1;
  for (std::size_t e = 0; e < stsc_entries.size(); ++e)
    if (stsc_entries[e].first_chunk <= chunk_number && chunk_number < run_end(stsc_entries, e))
      return stsc_entries[e].samples_per_chunk;
  return 1;
}

// The same answer as samples_in_chunk for every index, without scanning the entries once per
// index: the indexes are visited in ascending order while a heap keyed by list position holds the
// runs that have begun. A run at the top whose end is at or below the current chunk number can be
// dropped for good, since later numbers are larger; the top that survives has begun, has not
// ended, and comes first in list order among the runs that still hold the chunk.
std::vector<std::uint32_t> samples_in_chunks(const std::vector<std::uint64_t>& chunk_indexes,
                                             const std::vector<StscEntry>& stsc_entries) {
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::size_t entry = 0;
  };
  std::vector<Run> runs;
  runs.reserve(stsc_entries.size());
  for (std::size_t e = 0; e < stsc_entries.size(); ++e) {
    const std::uint64_t first = stsc_entries[e].first_chunk;
    const std::uint64_t end = run_end(stsc_entries, e);
    // A run that ends at or before its start could never match in samples_in_chunk either, so
    // leaving it out changes no answer.
    if (first < end) runs.push_back({first, end, e});
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });

  // Sorting positions instead of the indexes themselves lets each answer go back to its place in
  // the caller's order; duplicates are fine.
  std::vector<std::size_t> order(chunk_indexes.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return chunk_indexes[a] < chunk_indexes[b]; });

  // A priority_queue keeps its greatest element on top, so the comparison is reversed to bring up
  // the lowest list position. First chunks 1, 10, 4 make runs 1 to 9 and 4 onward overlap; for
  // chunk 6 the earlier entry must win, as it does in samples_in_chunk.
  const auto later_in_list = [](const Run& a, const Run& b) { return a.entry > b.entry; };
  std::priority_queue<Run, std::vector<Run>, decltype(later_in_list)> begun(later_in_list);
  std::vector<std::uint32_t> counts(chunk_indexes.size(), 1);
  std::size_t next_run = 0;
  for (const std::size_t i : order) {
    // Every run ends at or below 0xFFFFFFFF, so a larger number lies in none.
    if (chunk_indexes[i] >= kMax32) continue;
    const std::uint64_t chunk_number = chunk_indexes[i] + 1;
    while (next_run < runs.size() && runs[next_run].first <= chunk_number)
      begun.push(runs[next_run++]);
    // Only the top needs checking: an ended run further down cannot affect the answer until it
    // surfaces, and it is dropped then.
    while (!begun.empty() && begun.top().end <= chunk_number)
      begun.pop();
    if (!begun.empty()) counts[i] = stsc_entries[begun.top().entry].samples_per_chunk;
  }
  return counts;
}

}  // namespace norvante
