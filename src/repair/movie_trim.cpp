#include "repair/movie_trim.h"

#include <algorithm>
#include <array>
#include <optional>

#include "isobmff/edit_list.h"
#include "isobmff/media_headers.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/deep/output_tables.h"

namespace norvante {

namespace {

using Verdict = MovieTrim::Verdict;

// Tables that describe samples one by one and that the trim does not cut: they are left out, as
// the deep repair leaves them out of the tables it builds.
constexpr std::array<FourCC, 6> kUncutTables = {FourCC("subs"), FourCC("saiz"), FourCC("saio"),
                                                FourCC("padb"), FourCC("stsh"), FourCC("stdp")};
// Fields of a full box before its entry count: version and flags.
constexpr std::size_t kFullBoxFields = 4;

// Where one trak's samples lie against the end of the file.
struct TrakSamples {
  Atom* trak = nullptr;
  bool readable = true;           // its tables can be read and cut
  std::uint64_t total = 0;        // samples its size table lists
  std::uint64_t present = 0;      // samples before the first one that is not wholly in the file
  bool cut = false;               // some sample is not wholly in the file
  std::uint64_t kept_chunks = 0;  // chunks holding the present samples
  std::uint32_t last_chunk_samples = 0;  // present samples of the last of them, when cut inside it
};

// Sample-to-chunk runs in the order a reader walks them: strictly ascending first chunks from 1.
bool runs_in_order(const std::vector<StscEntry>& runs) {
  for (std::size_t e = 0; e < runs.size(); ++e)
    if (runs[e].first_chunk == 0 || (e > 0 && runs[e].first_chunk <= runs[e - 1].first_chunk))
      return false;
  return true;
}

TrakSamples locate_samples(Atom& trak, std::uint64_t file_size) {
  TrakSamples s;
  s.trak = &trak;
  const Atom* stbl = sample_table_of(trak);
  if (!stbl) return s;
  const Atom* stsz = stbl->find_child("stsz");
  if (!stsz) {
    s.readable = stbl->find_child("stz2") == nullptr;
    return s;
  }
  const auto sizes = SampleSizeTable::read(*stsz);
  const std::vector<StscEntry> runs = sample_to_chunk_of(trak);
  if (!sizes || !runs_in_order(runs)) {
    s.readable = false;
    return s;
  }
  const std::uint32_t constant = sizes->constant_size;
  s.total = constant != 0 ? sizes->sample_count : sizes->entries.size();
  const std::vector<std::uint64_t> offsets = chunk_offsets_of(trak);

  std::uint64_t sample = 0;
  std::size_t run = 0;
  for (std::uint64_t k = 0; k < offsets.size() && sample < s.total; ++k) {
    const std::uint64_t chunk_number = k + 1;
    while (run + 1 < runs.size() && runs[run + 1].first_chunk <= chunk_number)
      ++run;
    const std::uint64_t in_chunk =
        runs.empty() || chunk_number < runs[run].first_chunk ? 0 : runs[run].samples_per_chunk;
    const std::uint64_t take = std::min(in_chunk, s.total - sample);
    std::uint64_t pos = offsets[k];
    // How many of the chunk's samples lie wholly in the file.
    std::uint64_t fit = 0;
    if (constant != 0) {
      fit = pos <= file_size ? std::min(take, (file_size - pos) / constant) : 0;
    } else {
      while (fit < take) {
        const std::uint32_t size = sizes->entries[static_cast<std::size_t>(sample + fit)];
        if (pos > file_size || size > file_size - pos) break;
        pos += size;
        ++fit;
      }
    }
    sample += fit;
    if (fit < take) {
      s.cut = true;
      s.present = sample;
      s.kept_chunks = fit > 0 ? chunk_number : k;
      s.last_chunk_samples = fit > 0 && fit < in_chunk ? static_cast<std::uint32_t>(fit) : 0;
      return s;
    }
  }
  // Samples that no chunk holds are not past the end of the file; they are kept as they are.
  s.present = s.total;
  return s;
}

// The payload of a table of runs (sample count, value) cut to its first samples samples. The
// entry count stands at count_at, after count_at bytes kept as they are. The sum of count times
// value over what is kept goes to value_sum (the media duration, for decoding times).
Bytes cut_runs(ByteView payload, std::size_t count_at, std::uint64_t samples,
               std::uint64_t* value_sum = nullptr) {
  if (payload.size() < count_at + 4) return Bytes(payload.begin(), payload.end());
  const std::uint64_t listed = be::read_u32(payload.data() + count_at);
  const std::uint64_t entries =
      std::min<std::uint64_t>(listed, (payload.size() - count_at - 4) / 8);
  Bytes cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(count_at + 4));
  std::uint32_t kept = 0;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < entries && samples > 0; ++i) {
    const std::uint8_t* entry = payload.data() + count_at + 4 + 8 * i;
    const auto take =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(be::read_u32(entry), samples));
    if (take == 0) continue;
    const std::uint32_t value = be::read_u32(entry + 4);
    be::append_u32(cut, take);
    be::append_u32(cut, value);
    sum += std::uint64_t{take} * value;
    samples -= take;
    ++kept;
  }
  be::write_u32(cut.data() + count_at, kept);
  if (value_sum) *value_sum = sum;
  return cut;
}

// A list of 1-based sample numbers (stss, stps) cut to those of the first samples samples.
Bytes cut_sample_numbers(ByteView payload, std::uint64_t samples) {
  if (payload.size() < kFullBoxFields + 4) return Bytes(payload.begin(), payload.end());
  const std::uint64_t listed = be::read_u32(payload.data() + kFullBoxFields);
  const std::uint64_t entries =
      std::min<std::uint64_t>(listed, (payload.size() - kFullBoxFields - 4) / 4);
  Bytes cut(payload.begin(), payload.begin() + kFullBoxFields + 4);
  std::uint32_t kept = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint32_t number = be::read_u32(payload.data() + kFullBoxFields + 4 + 4 * i);
    if (number == 0 || number > samples) continue;
    be::append_u32(cut, number);
    ++kept;
  }
  be::write_u32(cut.data() + kFullBoxFields, kept);
  return cut;
}

// A chunk-offset table (stco or co64) with the given offsets, its version and flags as they were.
Bytes chunk_offset_payload(ByteView old, bool wide, const std::vector<std::uint64_t>& offsets) {
  Bytes payload(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(
                                               std::min<std::size_t>(old.size(), kFullBoxFields)));
  payload.resize(kFullBoxFields, 0);
  be::append_u32(payload, static_cast<std::uint32_t>(offsets.size()));
  for (const std::uint64_t offset : offsets) {
    if (wide) {
      be::append_u64(payload, offset);
    } else {
      be::append_u32(payload, static_cast<std::uint32_t>(offset));
    }
  }
  return payload;
}

// The trak's chunk-offset table, the one chunk_offsets_of reads.
Atom* chunk_offset_table(Atom& trak) {
  Atom* stbl = sample_table_of(trak);
  if (!stbl) return nullptr;
  Atom* table = stbl->find_child("co64");
  if (table && table->data.size() >= 8) return table;
  return stbl->find_child("stco");
}

// Cuts the trak's tables to its present samples; returns its media duration (the kept samples'
// decoding times), or none when that cannot be told.
std::optional<std::uint64_t> cut_trak_tables(const TrakSamples& s) {
  Atom& trak = *s.trak;
  Atom* stbl = sample_table_of(trak);
  Atom* stts = stbl ? stbl->find_child("stts") : nullptr;
  if (!stts) return std::nullopt;
  const std::uint64_t n = s.present;

  std::uint64_t duration = 0;
  stts->data = Payload(cut_runs(stts->data.view(), kFullBoxFields, n, &duration));
  if (Atom* ctts = stbl->find_child("ctts"))
    ctts->data = Payload(cut_runs(ctts->data.view(), kFullBoxFields, n));
  for (Atom* group : stbl->find_all("sbgp")) {
    const ByteView p = group->data.view();
    // The grouping type, and with version 1 its parameter, stand before the entry count.
    const std::size_t count_at = kFullBoxFields + 4 + (!p.empty() && p[0] == 1 ? 4 : 0);
    group->data = Payload(cut_runs(p, count_at, n));
  }
  for (const FourCC type : {FourCC("stss"), FourCC("stps")})
    if (Atom* numbers = stbl->find_child(type))
      numbers->data = Payload(cut_sample_numbers(numbers->data.view(), n));
  if (Atom* sdtp = stbl->find_child("sdtp"); sdtp && sdtp->data.size() > kFullBoxFields + n) {
    const ByteView p = sdtp->data.view();
    sdtp->data =
        Payload(Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(kFullBoxFields + n)));
  }

  Atom* stsz = stbl->find_child("stsz");
  SampleSizeTable sizes = *SampleSizeTable::read(*stsz);
  sizes.sample_count = static_cast<std::uint32_t>(n);
  if (sizes.constant_size == 0) sizes.entries.resize(static_cast<std::size_t>(n));
  const Bytes old_stsz = stsz->data.bytes();
  *stsz = sizes.box();
  std::copy_n(old_stsz.begin(), kFullBoxFields, stsz->data.mutable_bytes().begin());

  if (Atom* stsc = stbl->find_child("stsc")) {
    std::vector<StscEntry> runs = read_sample_to_chunk(*stsc);
    while (!runs.empty() && runs.back().first_chunk > s.kept_chunks)
      runs.pop_back();
    if (s.last_chunk_samples > 0 && !runs.empty()) {
      const auto last_chunk = static_cast<std::uint32_t>(s.kept_chunks);
      if (runs.back().first_chunk == last_chunk) {
        runs.back().samples_per_chunk = s.last_chunk_samples;
      } else {
        runs.push_back({last_chunk, s.last_chunk_samples, runs.back().sample_description_index});
      }
    }
    const Bytes& old = stsc->data.bytes();
    if (old.size() >= kFullBoxFields)
      *stsc = sample_to_chunk_box(runs, old[0], be::read_u24(old.data() + 1));
  }

  if (Atom* table = chunk_offset_table(trak)) {
    std::vector<std::uint64_t> offsets = read_chunk_offsets(*table);
    offsets.resize(std::min<std::size_t>(offsets.size(), static_cast<std::size_t>(s.kept_chunks)));
    table->data = Payload(
        chunk_offset_payload(table->data.view(), table->type_code == FourCC("co64"), offsets));
  }
  std::erase_if(stbl->children, [](const Atom& child) {
    return std::find(kUncutTables.begin(), kUncutTables.end(), child.type_code) !=
           kUncutTables.end();
  });
  return duration;
}

// The media time where the trak's first edit into its media begins (0 without one).
std::uint64_t first_media_time(const Atom& trak) {
  const Atom* elst = trak.find_path({"edts", "elst"});
  const auto list = elst ? EditList::read(*elst) : std::nullopt;
  if (!list) return 0;
  for (const EditListEntry& edit : list->entries)
    if (edit.media_time >= 0) return static_cast<std::uint64_t>(edit.media_time);
  return 0;
}

// The duration field of a tkhd (version 1: 64 bits at 28, else 32 bits at 20), 0 when short.
std::uint64_t track_duration_of(const Atom& trak) {
  const Atom* tkhd = trak.find_child("tkhd");
  if (!tkhd) return 0;
  const ByteView p = tkhd->data.view();
  if (!p.empty() && p[0] == 1) return be::u64_at(p, 28).value_or(0);
  return be::u32_at(p, 20).value_or(0);
}

// Durations of a cut trak: its media's, then its edit list's or track's in the movie time scale.
// False when a time scale is missing.
bool set_trak_durations(Atom& trak, std::uint64_t media_duration, std::uint32_t movie_scale) {
  const std::uint32_t media_scale = deep::media_timescale(trak);
  if (media_scale == 0) return false;
  widen_and_write_header_duration(media_header_of(trak), media_duration);
  // As deep repair does: the presentation ends the first edit's media time after the media's end.
  const std::uint64_t presentation_end = media_duration + first_media_time(trak);
  const auto edited =
      deep::rewrite_edits(trak, presentation_end, media_scale, movie_scale, std::nullopt);
  widen_and_write_header_duration(
      trak.find_child("tkhd"), edited.value_or(rescale(media_duration, media_scale, movie_scale)));
  return true;
}

// Moves the chunk offsets of the trak that lie at or after from by delta; false when one would no
// longer fit its table.
bool move_chunk_offsets(Atom& trak, std::uint64_t from, std::int64_t delta) {
  Atom* table = chunk_offset_table(trak);
  if (!table || delta == 0) return true;
  const bool wide = table->type_code == FourCC("co64");
  std::vector<std::uint64_t> offsets = read_chunk_offsets(*table);
  for (std::uint64_t& offset : offsets) {
    if (offset < from) continue;
    const std::uint64_t moved = offset + static_cast<std::uint64_t>(delta);  // modulo 2^64
    if (delta > 0 && (moved < offset || (!wide && moved > kMax32))) return false;
    offset = moved;
  }
  table->data = Payload(chunk_offset_payload(table->data.view(), wide, offsets));
  return true;
}

struct TopLevel {
  std::optional<BoxHeader> moov;
  std::optional<BoxHeader> last;
};

// The top-level boxes' headers: the first movie box, and the last box.
TopLevel top_level_boxes(ByteStream& stream) {
  TopLevel found;
  const std::uint64_t end = stream.seek_end();
  stream.seek(0);
  while (const auto header = MP4Parser::read_header(stream, end)) {
    if (!found.moov && header->type == FourCC("moov")) found.moov = header;
    found.last = header;
    stream.seek(header->end());
  }
  return found;
}

MovieTrim cannot_trim() {
  MovieTrim trim;
  trim.verdict = Verdict::kCannotTrim;
  return trim;
}

}  // namespace

MovieTrim trim_movie_to_present_data(ByteStream& stream, std::uint64_t file_size) {
  MovieTrim trim;
  const TopLevel top = top_level_boxes(stream);
  if (!top.moov) return trim;
  if (top.moov->end() > file_size) return cannot_trim();
  stream.seek(top.moov->offset);
  std::vector<Atom> parsed = MP4Parser::parse_stream(stream, top.moov->offset + 1);
  if (parsed.empty()) return trim;
  Atom& moov = parsed.front();

  std::vector<TrakSamples> traks;
  bool any_cut = false;
  for (Atom* trak : moov.find_all("trak")) {
    traks.push_back(locate_samples(*trak, file_size));
    any_cut = any_cut || traks.back().cut;
  }
  if (!any_cut) return trim;

  const std::uint32_t movie_scale = deep::movie_timescale(moov);
  if (movie_scale == 0) return cannot_trim();
  for (const TrakSamples& s : traks) {
    if (!s.readable) return cannot_trim();
    if (handler_type_of(*s.trak) == FourCC("vide") && s.total > 0 && s.present == 0)
      return cannot_trim();
    trim.samples_kept += s.present;
    trim.samples_dropped += s.total - s.present;
  }
  if (trim.samples_kept == 0) return cannot_trim();
  for (const TrakSamples& s : traks) {
    if (!s.cut) continue;
    const auto media_duration = cut_trak_tables(s);
    if (!media_duration || !set_trak_durations(*s.trak, *media_duration, movie_scale))
      return cannot_trim();
  }
  std::uint64_t movie_duration = 0;
  for (const TrakSamples& s : traks)
    movie_duration = std::max(movie_duration, track_duration_of(*s.trak));
  widen_and_write_header_duration(moov.find_child("mvhd"), movie_duration);

  // The media data after the movie box moves with the change of its size; the tables' widths do
  // not change, so neither does that size once the offsets have moved.
  const auto delta =
      static_cast<std::int64_t>(moov.serialized_size()) - static_cast<std::int64_t>(top.moov->size);
  for (const TrakSamples& s : traks)
    if (!move_chunk_offsets(*s.trak, top.moov->end(), delta)) return cannot_trim();

  trim.verdict = Verdict::kTrimmed;
  trim.moov_offset = top.moov->offset;
  trim.moov_end = top.moov->end();
  trim.moov = moov.to_bytes();
  // The box that the end of the file cuts short gets the size that reaches it.
  if (top.last && top.last->end() > file_size && top.last->offset >= trim.moov_end) {
    const BoxHeader& last = *top.last;
    CopyPatch patch;
    if (last.header_size == 16) {
      patch.pos = last.offset + 8;
      patch.bytes.resize(8);
      be::write_u64(patch.bytes.data(), file_size - last.offset);
    } else {
      patch.pos = last.offset;
      patch.bytes.resize(4);
      be::write_u32(patch.bytes.data(), static_cast<std::uint32_t>(file_size - last.offset));
    }
    trim.patches.push_back(std::move(patch));
  }
  return trim;
}

}  // namespace norvante
