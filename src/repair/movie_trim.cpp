#include "repair/movie_trim.h"

#include <algorithm>
#include <array>
#include <optional>

#include "isobmff/media_headers.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "isobmff/track_view.h"
#include "isobmff/track_writer.h"

namespace norvante {

namespace {

using Verdict = MovieTrim::Verdict;

// Where one trak's samples lie against the end of the file.
struct TrakSamples {
  Atom* trak = nullptr;
  TrackView view;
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
  s.view = TrackView::read(trak);
  const TrackView& view = s.view;
  if (!view.has_sample_table) return s;
  const Atom* stbl = sample_table_of(trak);
  if (!stbl->find_child("stsz")) {
    s.readable = stbl->find_child("stz2") == nullptr;
    return s;
  }
  const auto& sizes = view.sizes;
  const std::vector<StscEntry>& runs = view.chunk_runs;
  if (!sizes || !runs_in_order(runs)) {
    s.readable = false;
    return s;
  }
  const std::uint32_t constant = sizes->constant_size;
  s.total = constant != 0 ? sizes->sample_count : sizes->entries.size();
  const std::vector<std::uint64_t>& offsets = view.chunk_offsets;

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
bool set_trak_durations(Atom& trak, const TrackView& view, std::uint64_t media_duration,
                        std::uint32_t movie_scale) {
  const std::uint32_t media_scale = view.duration_timescale();
  if (media_scale == 0) return false;
  widen_and_write_header_duration(media_header_of(trak), media_duration);
  // As deep repair does: the presentation ends the first edit's media time after the media's end.
  const std::uint64_t presentation_end =
      media_duration +
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, first_media_time(trak)));
  const auto edited = rewrite_edits(trak, presentation_end, media_scale, movie_scale, std::nullopt);
  widen_and_write_header_duration(
      trak.find_child("tkhd"), edited.value_or(rescale(media_duration, media_scale, movie_scale)));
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

  const std::uint32_t movie_scale = movie_timescale(moov);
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
    const PrefixCut cut{s.present, s.kept_chunks, s.last_chunk_samples};
    const auto media_duration = cut_to_prefix(*s.trak, s.view, cut);
    if (!media_duration || !set_trak_durations(*s.trak, s.view, *media_duration, movie_scale))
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
    if (!shift_chunk_offsets(*s.trak, top.moov->end(), delta)) return cannot_trim();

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
