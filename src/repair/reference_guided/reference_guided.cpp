#include "repair/reference_guided/reference_guided.h"

#include <algorithm>
#include <set>

#include "io/input_file.h"
#include "io/probe_reader.h"
#include "isobmff/media_headers.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/deep/output_tables.h"
#include "repair/rebuilt_file.h"

namespace norvante {

namespace {

// One chunk of the reference's video or sound track.
struct ChunkRecord {
  FourCC track;
  std::uint64_t chunk_idx = 0;  // position in the track's chunk size list
  std::uint64_t size = 0;
  std::uint64_t ref_off = 0;  // offset in the reference, 0 when the offset list is shorter
  std::uint64_t out_off = 0;  // absolute offset in the output
};

// The tables of one rebuilt trak of the working copy, as the reference has them.
struct ReferenceTrack {
  std::vector<std::uint32_t> sizes;
  std::vector<StscEntry> stsc;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> chunk_sizes;
  // A sample size table without entries that gives every sample one size, as uncompressed sound
  // (PCM in QuickTime files) has it: the size and the sample count. Zero when it has entries.
  std::uint32_t constant_size = 0;
  std::uint32_t constant_count = 0;

  static ReferenceTrack read(const Atom* trak) {
    ReferenceTrack track;
    if (!trak) return track;
    track.sizes = sample_sizes_of(*trak);
    track.stsc = sample_to_chunk_of(*trak);
    track.offsets = chunk_offsets_of(*trak);
    const Atom* stsz = sample_table_box(*trak, "stsz");
    const auto table = stsz ? SampleSizeTable::read(*stsz) : std::nullopt;
    if (track.sizes.empty() && table && table->constant_size != 0 && table->sample_count != 0) {
      track.constant_size = table->constant_size;
      track.constant_count = table->sample_count;
    }
    // The sample count is only a claim of the file, so a constant-size track's chunk list stops
    // at the chunks that the reference has offsets for: no other chunk lies in it.
    track.chunk_sizes = track.constant_size
                            ? build_constant_chunk_sizes(track.constant_size, track.constant_count,
                                                         track.stsc, track.offsets.size())
                            : build_chunk_sizes(track.sizes, track.stsc);
    return track;
  }

  // The samples in the given chunks.
  std::uint64_t samples_in(const std::vector<std::uint64_t>& chunks) const {
    std::uint64_t count = 0;
    for (const std::uint32_t in_chunk : samples_in_chunks(chunks, stsc))
      count += in_chunk;
    return count;
  }
  // The first count sample sizes.
  std::vector<std::uint32_t> first_sizes(std::uint64_t count) const {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizes.size()));
    return {sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(n)};
  }
};

constexpr std::size_t kNoTrak = static_cast<std::size_t>(-1);
// The premise check looks for a cancellation once per this many samples.
constexpr std::size_t kCancelCheckSamples = 1024;

// Position of the first trak child of the given handler type, or kNoTrak. With several traks of
// one handler type, the first in movie order is the one rebuilt; the pipeline describes it by the
// first TrackInfo of that type, which is the same trak.
std::size_t find_trak(const Atom& moov, FourCC handler) {
  for (std::size_t i = 0; i < moov.children.size(); ++i) {
    const Atom& child = moov.children[i];
    if (child.type_code == FourCC("trak") && handler_type_of(child) == handler) return i;
  }
  return kNoTrak;
}

// Every chunk of both tracks, in the order of their reference offsets. Stable: at one reference
// offset a video chunk stays before a sound chunk, and the chunks of one track keep their order.
std::vector<ChunkRecord> chunks_by_reference_offset(const ReferenceTrack& video,
                                                    const ReferenceTrack& sound) {
  std::vector<ChunkRecord> records;
  records.reserve(video.chunk_sizes.size() + sound.chunk_sizes.size());
  const auto append = [&](FourCC track, const ReferenceTrack& tables) {
    for (std::uint64_t k = 0; k < tables.chunk_sizes.size(); ++k) {
      const std::uint64_t ref_off = k < tables.offsets.size() ? tables.offsets[k] : 0;
      records.push_back({track, k, tables.chunk_sizes[k], ref_off, 0});
    }
  };
  append("vide", video);
  append("soun", sound);
  std::stable_sort(records.begin(), records.end(), [](const ChunkRecord& a, const ChunkRecord& b) {
    return a.ref_off < b.ref_off;
  });
  return records;
}

// Keeps the longest leading run of records that fits in the payload; it ends at the first record
// that does not fit, even when a later one would. Returns the bytes kept.
std::uint64_t keep_fitting_prefix(std::vector<ChunkRecord>& records,
                                  std::int64_t corrupt_payload_size) {
  std::uint64_t total = 0;
  std::size_t kept = 0;
  if (corrupt_payload_size >= 0) {
    const auto room = static_cast<std::uint64_t>(corrupt_payload_size);
    while (kept < records.size() && records[kept].size <= room - total)
      total += records[kept++].size;
  }
  records.resize(kept);
  return total;
}

// The chunk indexes of one track among the kept records, in record order.
std::vector<std::uint64_t> kept_chunks_of(const std::vector<ChunkRecord>& records, FourCC track) {
  std::vector<std::uint64_t> chunks;
  for (const ChunkRecord& record : records)
    if (record.track == track) chunks.push_back(record.chunk_idx);
  return chunks;
}

// Drops the trailing sample-to-chunk entries whose first chunk lies beyond the chunk_count chunks
// that a rebuilt trak keeps. Readers refuse a table whose last run begins past the last chunk
// (ffmpeg: "contradictionary STSC and STCO"). Only a trailing run of such entries goes: every
// chunk up to chunk_count keeps the entry that described it, since a run ends where the next
// entry begins and the dropped entries begin beyond chunk_count.
void cut_stsc_to_chunks(Atom& trak, std::uint64_t chunk_count) {
  Atom* stbl = sample_table_of(trak);
  Atom* stsc = stbl ? stbl->find_child("stsc") : nullptr;
  if (!stsc) return;
  std::vector<StscEntry> entries = read_sample_to_chunk(*stsc);
  const std::size_t present = entries.size();
  while (!entries.empty() && entries.back().first_chunk > chunk_count)
    entries.pop_back();
  if (entries.size() == present) return;
  const Bytes& old = stsc->data.bytes();  // at least 8 bytes: entries were read from it
  *stsc = sample_to_chunk_box(entries, old[0], be::read_u24(old.data() + 1));
}

// trim_track for a track whose samples all have one size: its sample size table keeps that form,
// with the new count, instead of listing count equal entries.
void trim_constant_size_track(Atom& trak, std::uint32_t size, std::uint32_t count,
                              const TrackInfo& track_info) {
  Atom* stbl = sample_table_of(trak);
  if (!stbl) return;
  write_duration(media_header_of(trak), std::uint64_t{count} * track_info.default_sample_delta);
  stbl->remove_children({"stsz", "stts"});
  stbl->children.push_back(SampleSizeTable{size, count, {}}.box());
  const TimeToSampleEntry timing{count, track_info.default_sample_delta};
  stbl->children.push_back(time_to_sample_box({&timing, 1}));
}

// Entry i of a chunk-offset table is where chunk i of the track lies, so each table lists its
// kept chunks in chunk order. That is also the sorted order whenever the reference stores a
// track's chunks in ascending order, as every muxer does; where it does not, sorted order would
// point chunks at one another's data.
std::vector<std::size_t> records_in_chunk_order(const std::vector<ChunkRecord>& records,
                                                FourCC track) {
  std::vector<std::size_t> order;
  for (std::size_t r = 0; r < records.size(); ++r)
    if (records[r].track == track) order.push_back(r);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return records[a].chunk_idx < records[b].chunk_idx;
  });
  return order;
}

// Offsets count from the movie box as written, whose chunk-offset tables size themselves: the
// kept chunks lie back to back from the head in record order.
std::uint64_t lay_out_chunks(ReferenceLayout& layout, std::vector<ChunkRecord>& records,
                             const std::vector<std::pair<Atom*, FourCC>>& traks) {
  std::vector<std::vector<std::size_t>> in_chunk_order;
  for (const auto& [trak, track] : traks)
    in_chunk_order.push_back(records_in_chunk_order(records, track));
  const std::uint64_t around = layout.ftyp.size() + mdat_header(layout.kept_total).size();
  return settle_layout(around, layout.moov, [&](std::uint64_t head) {
    std::uint64_t position = head;
    for (ChunkRecord& record : records) {
      record.out_off = position;
      position += record.size;
    }
    for (std::size_t t = 0; t < traks.size(); ++t) {
      std::vector<std::uint64_t> offsets;
      offsets.reserve(in_chunk_order[t].size());
      for (const std::size_t r : in_chunk_order[t])
        offsets.push_back(records[r].out_off);
      replace_chunk_offsets(*traks[t].first, chunk_offset_box(offsets));
    }
  });
}

// Where the samples of a trak's chunks lie, by its own tables: [offset, offset + size) of each
// chunk that holds samples.
std::vector<ByteRange> chunk_extents(const Atom& trak) {
  const ReferenceTrack tables = ReferenceTrack::read(&trak);
  std::vector<ByteRange> extents;
  const std::size_t chunks = std::min(tables.offsets.size(), tables.chunk_sizes.size());
  for (std::size_t k = 0; k < chunks; ++k)
    if (tables.chunk_sizes[k] > 0)
      extents.push_back({tables.offsets[k], tables.offsets[k] + tables.chunk_sizes[k]});
  return extents;
}

// The first trak other than the rebuilt ones whose samples would lie outside [begin, end) of the
// output, or kNoTrak. Such a trak keeps the reference's chunk offsets, which only mean something
// where they land in the media data written.
std::size_t first_stray_trak(const Atom& moov, std::size_t video_at, std::size_t sound_at,
                             std::uint64_t begin, std::uint64_t end) {
  for (std::size_t i = 0; i < moov.children.size(); ++i) {
    const Atom& child = moov.children[i];
    if (i == video_at || i == sound_at || child.type_code != FourCC("trak")) continue;
    for (const ByteRange& extent : chunk_extents(child))
      if (extent.begin < begin || extent.end > end || extent.end < extent.begin) return i;
  }
  return kNoTrak;
}

// The track ids of the traks a movie box holds.
std::set<std::uint32_t> track_ids_of(const Atom& moov) {
  std::set<std::uint32_t> ids;
  for (const Atom* trak : moov.find_all("trak"))
    if (const Atom* tkhd = trak->find_child("tkhd"))
      if (const auto id = header_track_id(*tkhd)) ids.insert(*id);
  return ids;
}

}  // namespace

void trim_track(Atom& trak, const std::vector<std::uint32_t>& sizes, const TrackInfo& track_info) {
  Atom* stbl = sample_table_of(trak);
  if (!stbl) return;
  const auto count = static_cast<std::uint32_t>(sizes.size());
  write_duration(media_header_of(trak),
                 std::uint64_t{sizes.size()} * track_info.default_sample_delta);
  stbl->remove_children({"stsz", "stts"});
  stbl->children.push_back(SampleSizeTable{0, count, sizes}.box());
  const TimeToSampleEntry timing{count, track_info.default_sample_delta};
  stbl->children.push_back(time_to_sample_box({&timing, 1}));
}

std::optional<ReferenceLayout> layout_reference_guided_repair(const ReferenceMovie& reference,
                                                              const TrackInfo& video_track,
                                                              const TrackInfo* audio_track,
                                                              std::int64_t corrupt_payload_size) {
  if (!reference.moov) return std::nullopt;
  ReferenceLayout layout;
  layout.moov = independent_copy(*reference.moov);
  layout.ftyp = output_ftyp_bytes(reference.ftyp);
  Atom& moov = layout.moov;

  std::size_t video_at = find_trak(moov, "vide");
  std::size_t sound_at = find_trak(moov, "soun");
  if (video_at == kNoTrak) return std::nullopt;
  const ReferenceTrack video = ReferenceTrack::read(&moov.children[video_at]);
  const ReferenceTrack sound =
      ReferenceTrack::read(sound_at != kNoTrak ? &moov.children[sound_at] : nullptr);
  if (video.sizes.size() <= 1 || video.offsets.empty()) return std::nullopt;

  std::vector<ChunkRecord> records = chunks_by_reference_offset(video, sound);
  layout.kept_total = keep_fitting_prefix(records, corrupt_payload_size);
  if (records.empty() || layout.kept_total == 0) return std::nullopt;
  const std::vector<std::uint64_t> video_chunks = kept_chunks_of(records, "vide");
  const std::vector<std::uint64_t> sound_chunks = kept_chunks_of(records, "soun");

  const std::vector<std::uint32_t> video_sizes = video.first_sizes(video.samples_in(video_chunks));
  layout.video_samples = video_sizes.size();
  trim_track(moov.children[video_at], video_sizes, video_track);
  cut_stsc_to_chunks(moov.children[video_at], video_chunks.size());
  if (sound_at != kNoTrak && !sound_chunks.empty()) {
    // The pipeline passes the sound track whenever the reference has one; a caller that does not
    // still gets the trak's own timing.
    std::optional<TrackInfo> own_info;
    if (!audio_track) {
      own_info.emplace(0, FourCC("soun"), &moov.children[sound_at]);
      own_info->parse_metadata();
    }
    const TrackInfo& sound_info = audio_track ? *audio_track : *own_info;
    Atom& trak = moov.children[sound_at];
    if (sound.constant_size) {
      const auto count = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(sound.samples_in(sound_chunks), sound.constant_count));
      layout.sound_samples = count;
      trim_constant_size_track(trak, sound.constant_size, count, sound_info);
    } else {
      const std::vector<std::uint32_t> sizes = sound.first_sizes(sound.samples_in(sound_chunks));
      layout.sound_samples = sizes.size();
      trim_track(trak, sizes, sound_info);
    }
    cut_stsc_to_chunks(trak, sound_chunks.size());
  } else if (sound_at != kNoTrak) {
    moov.children.erase(moov.children.begin() + static_cast<std::ptrdiff_t>(sound_at));
    if (video_at > sound_at) --video_at;
    sound_at = kNoTrak;
    layout.sound_dropped = true;
  }

  // Other traks whose samples would lie outside the media data written are left out, with the
  // references to them, and the layout is made again for the smaller movie box (whose head moves
  // the media data).
  while (true) {
    std::vector<std::pair<Atom*, FourCC>> traks = {{&moov.children[video_at], "vide"}};
    if (sound_at != kNoTrak) traks.emplace_back(&moov.children[sound_at], "soun");
    layout.head_size = lay_out_chunks(layout, records, traks);
    const std::size_t stray = first_stray_trak(moov, video_at, sound_at, layout.head_size,
                                               layout.head_size + layout.kept_total);
    if (stray == kNoTrak) break;
    layout.dropped_tracks.push_back(handler_type_of(moov.children[stray]));
    moov.children.erase(moov.children.begin() + static_cast<std::ptrdiff_t>(stray));
    if (video_at > stray) --video_at;
    if (sound_at != kNoTrak && sound_at > stray) --sound_at;
    const std::set<std::uint32_t> kept_ids = track_ids_of(moov);
    for (Atom* trak : moov.find_all("trak"))
      deep::prune_track_references(*trak, kept_ids);
  }
  return layout;
}

bool damaged_video_fits_reference(const ReferenceLayout& layout, const TrackInfo& video_track,
                                  const ByteSource& damaged, std::uint64_t payload_start,
                                  const CancelToken* cancel) {
  const codecs::VideoCodec* codec = video_track.video_codec;
  if (!codec || !video_track.trak_atom) return true;
  const auto entry = first_sample_entry(*video_track.trak_atom);
  const auto format = entry ? codec->read_format(*entry) : std::nullopt;
  if (!format) return true;  // the stored form of the units is unknown: nothing to check against

  // The video samples as the output's tables list them, each at its place in the damaged file: the
  // output's media data is a straight copy of the damaged payload from its start.
  const Atom* trak = nullptr;
  for (const Atom& child : layout.moov.children)
    if (child.type_code == FourCC("trak") && handler_type_of(child) == FourCC("vide")) {
      trak = &child;
      break;
    }
  if (!trak) return true;
  const std::vector<std::uint32_t> sizes = sample_sizes_of(*trak);
  const std::vector<std::uint64_t> chunks = chunk_offsets_of(*trak);
  std::vector<std::uint64_t> chunk_indexes(chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k)
    chunk_indexes[k] = k;
  const std::vector<std::uint32_t> per_chunk =
      samples_in_chunks(chunk_indexes, sample_to_chunk_of(*trak));

  ProbeReader probe(damaged);
  std::size_t sample = 0;
  for (std::size_t k = 0; k < chunks.size() && sample < sizes.size(); ++k) {
    if (chunks[k] < layout.head_size) return false;
    std::uint64_t at = payload_start + (chunks[k] - layout.head_size);
    for (std::uint32_t n = 0; n < per_chunk[k] && sample < sizes.size(); ++n, ++sample) {
      if (cancel && sample % kCancelCheckSamples == 0) cancel->throw_if_cancelled();
      switch (codec->check_sample(*format, probe, at, sizes[sample])) {
        case codecs::SampleStructure::kIntact:
          break;
        case codecs::SampleStructure::kBroken:
          return false;
        case codecs::SampleStructure::kNotChecked:
          return true;
      }
      at += sizes[sample];
    }
  }
  return true;
}

std::optional<ReferenceLayout> reconstruct_from_reference(
    const ReferenceMovie& reference, const TrackInfo& video_track, const TrackInfo* audio_track,
    const std::string& damaged_path, const DamagedMedia& damaged, const std::string& output_path,
    const CancelToken* cancel, const ProgressLog* log) {
  std::optional<ReferenceLayout> layout =
      layout_reference_guided_repair(reference, video_track, audio_track, damaged.payload_size);
  if (!layout) return std::nullopt;
  const auto file = InputFile::open(damaged_path);
  // The premise of the method, tested before anything is written: data laid out otherwise than
  // the reference's would give a file that does not play.
  if (!damaged_video_fits_reference(*layout, video_track, *file, damaged.payload_start, cancel))
    return std::nullopt;
  // The tables index every kept byte: a damaged file that has become shorter since it was
  // measured cannot give them all, and the output is not made.
  write_rebuilt_file(
      output_path, layout->ftyp, layout->moov, layout->kept_total,
      [&](OutputFile& out) { out.copy_exact(*file, damaged.payload_start, layout->kept_total); },
      cancel, 0, log);
  return layout;
}

Outcome ReferenceGuidedRepair::run(RepairContext& context, RepairReport& report) {
  const DamagedMedia& damaged = context.damaged();
  const std::optional<ReferenceLayout> layout = reconstruct_from_reference(
      context.reference(), context.video_track(), context.sound_track(),
      context.request().damaged_path, damaged, context.request().output_path,
      context.cancel_token(), &context.log());
  if (!layout) return Outcome::kDeclined;

  const std::uint64_t kept_end = damaged.payload_start + layout->kept_total;
  report.damaged_size = damaged.size;
  report.map = RecoveryMap(damaged.size);
  report.record(damaged.payload_start, kept_end, ByteFate::kKept);
  report.record(kept_end, damaged.size, ByteFate::kSkipped);
  report.skipped_bytes = damaged.size > kept_end ? damaged.size - kept_end : 0;
  report.video_frames = layout->video_samples;
  report.sound_frames = layout->sound_samples;
  const TrackInfo& video = context.video_track();
  if (video.timescale > 0)
    report.duration_seconds =
        static_cast<double>(layout->video_samples) * video.default_sample_delta / video.timescale;
  if (layout->sound_dropped) report.dropped_tracks.push_back("soun");
  for (const FourCC handler : layout->dropped_tracks)
    report.dropped_tracks.push_back(handler);
  return Outcome::kWritten;
}

}  // namespace norvante
