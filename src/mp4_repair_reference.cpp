// Reference-guided reconstruction: the reference's movie box cut down to the chunks that the
// damaged payload holds, on the premise that the damaged file's media data lies chunk for chunk
// like the reference's, followed by a straight copy of the start of that payload.
#include <algorithm>

#include "mp4_repair.h"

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
struct TrackTables {
  std::vector<std::uint32_t> sizes;
  std::vector<StscEntry> stsc;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> chunk_sizes;
  // A sample size table without entries that gives every sample one size, as uncompressed sound
  // (PCM in QuickTime files) has it: the size and the sample count. Zero when it has entries.
  std::uint32_t constant_size = 0;
  std::uint32_t constant_count = 0;

  static TrackTables read(const Atom* trak) {
    TrackTables tables;
    if (!trak) return tables;
    tables.sizes = MP4RepairEngine::_get_track_sizes(*trak);
    tables.stsc = MP4RepairEngine::_get_track_stsc(*trak);
    tables.offsets = MP4RepairEngine::_get_track_stco(*trak);
    const Atom* stsz = trak->find_path({"mdia", "minf", "stbl", "stsz"});
    if (tables.sizes.empty() && stsz && stsz->data.size() >= 12) {
      const Bytes& payload = stsz->data.bytes();
      tables.constant_size = be::read_u32(payload.data() + 4);
      tables.constant_count = be::read_u32(payload.data() + 8);
      if (tables.constant_size == 0 || tables.constant_count == 0)
        tables.constant_size = tables.constant_count = 0;
    }
    return tables;
  }
};

// The chunk sizes of a track whose samples all have one size, by the runs of its sample-to-chunk
// table as _build_chunk_sizes takes them. The sample count is only a claim of the file, so the
// list stops at the chunks that the reference has offsets for: no other chunk lies in it.
std::vector<std::uint64_t> constant_size_chunks(const TrackTables& tables) {
  constexpr std::uint64_t kLastRunEnd = 999999;
  std::vector<std::uint64_t> chunk_sizes;
  const std::uint64_t count = tables.constant_count;
  const std::size_t max_chunks = tables.offsets.size();
  std::uint64_t cursor = 0;
  for (std::size_t e = 0; e < tables.stsc.size() && cursor < count; ++e) {
    const std::uint64_t spc = tables.stsc[e].samples_per_chunk;
    const std::uint64_t end =
        e + 1 < tables.stsc.size() ? tables.stsc[e + 1].first_chunk : kLastRunEnd;
    for (std::uint64_t chunk = tables.stsc[e].first_chunk; chunk < end && cursor < count; ++chunk) {
      if (chunk_sizes.size() == max_chunks) return chunk_sizes;
      chunk_sizes.push_back(std::min(spc, count - cursor) * tables.constant_size);
      cursor += spc;
    }
  }
  return chunk_sizes;
}

// _trim_track for a track whose samples all have one size: its sample size table keeps that form,
// with the new count, instead of listing count equal entries.
void trim_constant_size_track(Atom& trak, std::uint32_t size, std::uint32_t count,
                              const TrackInfo& track_info) {
  MP4RepairEngine::_trim_track(trak, {}, track_info);  // appends an empty stsz and stts
  Atom* stbl = trak.find_path({"mdia", "minf", "stbl"});
  if (!stbl) return;
  Bytes& stsz = stbl->children[stbl->children.size() - 2].data.mutable_bytes();
  be::write_u32(stsz.data() + 4, size);
  be::write_u32(stsz.data() + 8, count);
  be::write_u32(stbl->children.back().data.mutable_bytes().data() + 8, count);
  if (Atom* mdia = trak.find_child("mdia"))
    write_header_duration(mdia->find_child("mdhd"),
                          std::uint64_t{count} * track_info.default_sample_delta);
}

void append_records(std::vector<ChunkRecord>& records, FourCC track, const TrackTables& tables) {
  for (std::uint64_t k = 0; k < tables.chunk_sizes.size(); ++k) {
    const std::uint64_t ref_off = k < tables.offsets.size() ? tables.offsets[k] : 0;
    records.push_back({track, k, tables.chunk_sizes[k], ref_off, 0});
  }
}

constexpr std::size_t kNoTrak = static_cast<std::size_t>(-1);

// Position of the first trak child of the given handler type, or kNoTrak.
std::size_t find_trak(const Atom& moov, FourCC handler) {
  for (std::size_t i = 0; i < moov.children.size(); ++i) {
    const Atom& child = moov.children[i];
    if (child.type_code == FourCC("trak") && handler_type_of(child) == handler) return i;
  }
  return kNoTrak;
}

// Drops the trailing sample-to-chunk entries whose first chunk lies beyond the chunk_count chunks
// that a rebuilt trak keeps. Readers refuse a table whose last run begins past the last chunk
// (ffmpeg: "contradictionary STSC and STCO"). Only a trailing run of such entries goes: every
// chunk up to chunk_count keeps the entry that described it, since a run ends where the next
// entry begins and the dropped entries begin beyond chunk_count.
void cut_stsc_to_chunks(Atom& trak, std::uint64_t chunk_count) {
  Atom* stbl = trak.find_path({"mdia", "minf", "stbl"});
  Atom* stsc = stbl ? stbl->find_child("stsc") : nullptr;
  if (!stsc) return;
  std::vector<StscEntry> entries = MP4RepairEngine::_get_track_stsc(trak);
  const std::size_t present = entries.size();
  while (!entries.empty() && entries.back().first_chunk > chunk_count)
    entries.pop_back();
  if (entries.size() == present) return;
  Bytes payload(stsc->data.bytes().begin(), stsc->data.bytes().begin() + 4);  // version, flags
  be::append_u32(payload, static_cast<std::uint32_t>(entries.size()));
  for (const StscEntry& entry : entries) {
    be::append_u32(payload, entry.first_chunk);
    be::append_u32(payload, entry.samples_per_chunk);
    be::append_u32(payload, entry.sample_description_index);
  }
  stsc->data = Payload(std::move(payload));
}

bool has_wide_offsets(const Atom& trak) {
  const Atom* stbl = trak.find_path({"mdia", "minf", "stbl"});
  return stbl && stbl->find_child("co64");
}

}  // namespace

std::optional<ReferenceLayout> MP4RepairEngine::_layout_reference_guided_repair(
    const TrackInfo& video_track, const TrackInfo* audio_track,
    std::int64_t corrupt_payload_size) const {
  if (!ref_moov) return std::nullopt;
  ReferenceLayout layout;
  layout.moov = independent_copy(*ref_moov);
  layout.ftyp = output_ftyp_bytes(ref_ftyp);
  Atom& moov = layout.moov;

  // With several traks of one handler type, the first in movie order is the one rebuilt; the
  // pipeline describes it by the first TrackInfo of that type, which is the same trak.
  std::size_t video_at = find_trak(moov, "vide");
  std::size_t sound_at = find_trak(moov, "soun");
  if (video_at == kNoTrak) return std::nullopt;

  TrackTables video = TrackTables::read(&moov.children[video_at]);
  TrackTables sound = TrackTables::read(sound_at != kNoTrak ? &moov.children[sound_at] : nullptr);
  if (video.sizes.size() <= 1 || video.offsets.empty()) return std::nullopt;
  video.chunk_sizes = _build_chunk_sizes(video.sizes, video.stsc);
  sound.chunk_sizes = sound.constant_size ? constant_size_chunks(sound)
                                          : _build_chunk_sizes(sound.sizes, sound.stsc);

  std::vector<ChunkRecord> records;
  records.reserve(video.chunk_sizes.size() + sound.chunk_sizes.size());
  append_records(records, "vide", video);
  append_records(records, "soun", sound);
  // Stable: at one reference offset a video chunk stays before a sound chunk, and the chunks of
  // one track keep their order.
  std::stable_sort(records.begin(), records.end(), [](const ChunkRecord& a, const ChunkRecord& b) {
    return a.ref_off < b.ref_off;
  });

  // The kept prefix ends at the first record that does not fit, even when a later one would.
  std::uint64_t total = 0;
  std::size_t kept_count = 0;
  if (corrupt_payload_size >= 0) {
    const auto room = static_cast<std::uint64_t>(corrupt_payload_size);
    while (kept_count < records.size() && records[kept_count].size <= room - total)
      total += records[kept_count++].size;
  }
  if (kept_count == 0 || total == 0) return std::nullopt;
  records.resize(kept_count);

  std::vector<std::uint64_t> video_chunks;
  std::vector<std::uint64_t> sound_chunks;
  for (const ChunkRecord& record : records)
    (record.track == FourCC("vide") ? video_chunks : sound_chunks).push_back(record.chunk_idx);
  const auto sample_count = [](const std::vector<std::uint64_t>& chunks,
                               const std::vector<StscEntry>& stsc) {
    std::uint64_t count = 0;
    for (const std::uint32_t in_chunk : _get_samples_in_chunks(chunks, stsc))
      count += in_chunk;
    return count;
  };
  const auto first_sizes = [](const std::vector<std::uint32_t>& sizes, std::uint64_t count) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizes.size()));
    return std::vector<std::uint32_t>(sizes.begin(),
                                      sizes.begin() + static_cast<std::ptrdiff_t>(n));
  };

  _trim_track(moov.children[video_at],
              first_sizes(video.sizes, sample_count(video_chunks, video.stsc)), video_track);
  cut_stsc_to_chunks(moov.children[video_at], video_chunks.size());
  if (sound_at != kNoTrak) {
    if (!sound_chunks.empty()) {
      // The pipeline passes the sound track whenever the reference has one; a caller that does
      // not still gets the trak's own timing.
      std::optional<TrackInfo> own_info;
      if (!audio_track) {
        own_info.emplace(0, FourCC("soun"), &moov.children[sound_at]);
        own_info->parse_metadata();
      }
      const TrackInfo& sound_info = audio_track ? *audio_track : *own_info;
      if (sound.constant_size) {
        const auto count = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(sample_count(sound_chunks, sound.stsc), sound.constant_count));
        trim_constant_size_track(moov.children[sound_at], sound.constant_size, count, sound_info);
      } else {
        _trim_track(moov.children[sound_at],
                    first_sizes(sound.sizes, sample_count(sound_chunks, sound.stsc)), sound_info);
      }
      cut_stsc_to_chunks(moov.children[sound_at], sound_chunks.size());
    } else {
      moov.children.erase(moov.children.begin() + static_cast<std::ptrdiff_t>(sound_at));
      if (video_at > sound_at) --video_at;
      sound_at = kNoTrak;
    }
  }

  // Entry i of a chunk-offset table is where chunk i of the track lies, so each table lists its
  // kept chunks in chunk order. That is also the sorted order whenever the reference stores a
  // track's chunks in ascending order, as every muxer does; where it does not, sorted order would
  // point chunks at one another's data.
  std::vector<Atom*> laid_out = {&moov.children[video_at]};
  std::vector<FourCC> laid_out_track = {"vide"};
  if (sound_at != kNoTrak) {
    laid_out.push_back(&moov.children[sound_at]);
    laid_out_track.push_back("soun");
  }
  std::vector<std::vector<std::size_t>> in_chunk_order(laid_out.size());
  for (std::size_t t = 0; t < laid_out.size(); ++t) {
    for (std::size_t r = 0; r < records.size(); ++r)
      if (records[r].track == laid_out_track[t]) in_chunk_order[t].push_back(r);
    std::sort(
        in_chunk_order[t].begin(), in_chunk_order[t].end(),
        [&](std::size_t a, std::size_t b) { return records[a].chunk_idx < records[b].chunk_idx; });
  }

  // Offsets count from the movie box as written, whose chunk-offset tables they size themselves:
  // measure with the current widths, install, and measure again until no table changes width.
  // Offsets only grow from one pass to the next, so a table never narrows again and the layout
  // settles after at most three passes.
  for (std::size_t t = 0; t < laid_out.size(); ++t)
    _update_trak_stco(*laid_out[t], std::vector<std::uint64_t>(in_chunk_order[t].size(), 0));
  const std::uint64_t mdat_header_size = mdat_header(total).size();
  while (true) {
    std::vector<bool> measured_wide;
    for (const Atom* trak : laid_out)
      measured_wide.push_back(has_wide_offsets(*trak));
    layout.head_size = layout.ftyp.size() + moov.serialized_size() + mdat_header_size;
    std::uint64_t position = layout.head_size;
    for (ChunkRecord& record : records) {
      record.out_off = position;
      position += record.size;
    }
    bool settled = true;
    for (std::size_t t = 0; t < laid_out.size(); ++t) {
      std::vector<std::uint64_t> offsets;
      offsets.reserve(in_chunk_order[t].size());
      for (const std::size_t r : in_chunk_order[t])
        offsets.push_back(records[r].out_off);
      _update_trak_stco(*laid_out[t], offsets);
      settled = settled && has_wide_offsets(*laid_out[t]) == measured_wide[t];
    }
    if (settled) break;
  }
  layout.kept_total = total;
  return layout;
}

bool MP4RepairEngine::_try_reference_guided_repair(const TrackInfo& video_track,
                                                   const TrackInfo* audio_track,
                                                   std::uint64_t mdat_start,
                                                   std::int64_t corrupt_payload_size) {
  const std::optional<ReferenceLayout> layout =
      _layout_reference_guided_repair(video_track, audio_track, corrupt_payload_size);
  if (!layout) return false;
  const Bytes moov_bytes = layout->moov.to_bytes();
  const Bytes media_header = mdat_header(layout->kept_total);

  const auto damaged = InputFile::open(corrupt_path);
  OutputFile out(output_path);
  out.write(layout->ftyp);
  out.write(moov_bytes);
  out.write(media_header);
  // The tables index every kept byte: a damaged file that has become shorter since it was
  // measured cannot give them all, and the output is not made.
  if (out.copy_from(*damaged, mdat_start, layout->kept_total) != layout->kept_total)
    throw FileError("File became shorter while it was being read", corrupt_path);
  out.commit();
  return true;
}

}  // namespace norvante
