#include "repair/reference_guided/reference_guided.h"

#include <algorithm>
#include <limits>
#include <set>

#include "codecs/registry.h"
#include "io/input_file.h"
#include "io/probe_reader.h"
#include "isobmff/media_headers.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "isobmff/track_view.h"
#include "isobmff/track_writer.h"
#include "repair/rebuilt_file.h"
#include "repair/track_verdicts.h"

namespace norvante {

namespace {

// One chunk of a trak of the reference.
struct ChunkRecord {
  std::size_t trak = 0;         // which of the traks taking part (video, sound, then the others)
  std::uint64_t chunk_idx = 0;  // position in the trak's chunk size list
  std::uint64_t size = 0;
  std::uint64_t ref_off = 0;  // offset in the reference, 0 when the offset list is shorter
  std::uint64_t out_off = 0;  // absolute offset in the output
};

// A trak of the working copy as the reference has it, read once.
struct ReferenceTrak {
  std::size_t at = 0;  // position among the movie box's children
  TrackView view;
  std::vector<std::uint64_t> chunk_sizes;
  std::vector<std::uint64_t> kept_chunks;  // chunk indexes among the kept records, record order
  // The samples kept of the last kept chunk when the payload ends inside it (0: it is whole).
  std::uint32_t last_chunk_samples = 0;
  bool stays = true;

  ReferenceTrak(std::size_t position, const Atom& trak)
      : at(position), view(TrackView::read(trak)), chunk_sizes(view.chunk_sizes()) {}

  // The first count sample sizes.
  std::vector<std::uint32_t> first_sizes(std::uint64_t count) const {
    const std::vector<std::uint32_t>& sizes = view.listed_sizes();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizes.size()));
    return {sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(n)};
  }
};

constexpr std::size_t kNoTrak = static_cast<std::size_t>(-1);
// The premise check looks for a cancellation once per this many samples.
constexpr std::size_t kCancelCheckSamples = 1024;
// The traks taking part: the video trak, the sound trak, then every other, in movie order.
constexpr std::size_t kVideo = 0;
constexpr std::size_t kSound = 1;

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

// Every chunk of every trak, in the order of their reference offsets. Stable: at one reference
// offset a video chunk stays before a sound chunk, both before the other traks' chunks, and the
// chunks of one trak keep their order. The damaged media data holds every trak's chunks as the
// reference lays them out, so chunks of other traks take their room in it too.
std::vector<ChunkRecord> chunks_by_reference_offset(const std::vector<ReferenceTrak>& traks) {
  std::vector<ChunkRecord> records;
  for (std::size_t t = 0; t < traks.size(); ++t) {
    const ReferenceTrak& trak = traks[t];
    for (std::uint64_t k = 0; k < trak.chunk_sizes.size(); ++k) {
      const std::uint64_t ref_off =
          k < trak.view.chunk_offsets.size() ? trak.view.chunk_offsets[k] : 0;
      records.push_back({t, k, trak.chunk_sizes[k], ref_off, 0});
    }
  }
  std::stable_sort(records.begin(), records.end(), [](const ChunkRecord& a, const ChunkRecord& b) {
    return a.ref_off < b.ref_off;
  });
  return records;
}

// The leading samples of the trak's chunk that fit in room bytes: their count and their bytes.
std::pair<std::uint32_t, std::uint64_t> leading_samples_fitting(const ReferenceTrak& trak,
                                                                std::uint64_t chunk,
                                                                std::uint64_t room) {
  std::vector<std::uint64_t> before(static_cast<std::size_t>(chunk));
  for (std::uint64_t k = 0; k < chunk; ++k)
    before[static_cast<std::size_t>(k)] = k;
  const std::uint64_t first = trak.view.samples_in(before);
  const std::uint64_t in_chunk = trak.view.samples_in({chunk});
  const std::vector<std::uint32_t>& sizes = trak.view.listed_sizes();
  const std::uint32_t constant = trak.view.constant_size();
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  for (std::uint64_t i = first; i < first + in_chunk; ++i) {
    std::uint64_t size = constant;
    if (!constant) {
      if (i >= sizes.size()) break;
      size = sizes[static_cast<std::size_t>(i)];
    }
    if (size > room - bytes || count == UINT32_MAX) break;
    bytes += size;
    ++count;
  }
  return {count, bytes};
}

// Keeps the longest leading run of records that fits in the payload; it ends at the first record
// that does not fit, even when a later one would. Where that record is a chunk of cut_trak, its
// leading samples that fit are kept as well (the sound of a sound-only recording lies in few large
// chunks, and one cut off mid-write still holds the start of its last). Returns the bytes kept.
std::uint64_t keep_fitting_prefix(std::vector<ChunkRecord>& records,
                                  std::int64_t corrupt_payload_size,
                                  std::vector<ReferenceTrak>& traks,
                                  std::size_t cut_trak = kNoTrak) {
  std::uint64_t total = 0;
  std::size_t kept = 0;
  if (corrupt_payload_size >= 0) {
    const auto room = static_cast<std::uint64_t>(corrupt_payload_size);
    while (kept < records.size() && records[kept].size <= room - total)
      total += records[kept++].size;
    if (kept < records.size() && records[kept].trak == cut_trak) {
      ReferenceTrak& trak = traks[cut_trak];
      const auto [count, bytes] =
          leading_samples_fitting(trak, records[kept].chunk_idx, room - total);
      if (count > 0) {
        trak.last_chunk_samples = count;
        records[kept].size = bytes;
        total += records[kept++].size;
      }
    }
  }
  records.resize(kept);
  return total;
}

// Entry i of a chunk-offset table is where chunk i of the track lies, so each table lists its
// kept chunks in chunk order. That is also the sorted order whenever the reference stores a
// track's chunks in ascending order, as every muxer does; where it does not, sorted order would
// point chunks at one another's data.
std::vector<std::size_t> records_in_chunk_order(const std::vector<ChunkRecord>& records,
                                                std::size_t trak) {
  std::vector<std::size_t> order;
  for (std::size_t r = 0; r < records.size(); ++r)
    if (records[r].trak == trak) order.push_back(r);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return records[a].chunk_idx < records[b].chunk_idx;
  });
  return order;
}

// Offsets count from the movie box as written, whose chunk-offset tables size themselves: the
// kept chunks lie back to back from the head in record order, whatever their trak; each trak that
// stays lists its own.
std::uint64_t lay_out_chunks(ReferenceLayout& layout, std::vector<ChunkRecord>& records,
                             const std::vector<ReferenceTrak>& traks) {
  std::vector<std::vector<std::size_t>> in_chunk_order;
  for (std::size_t t = 0; t < traks.size(); ++t)
    in_chunk_order.push_back(records_in_chunk_order(records, t));
  const std::uint64_t around = layout.ftyp.size() + mdat_header(layout.kept_total).size();
  return settle_layout(around, layout.moov, [&](std::uint64_t head) {
    std::uint64_t position = head;
    for (ChunkRecord& record : records) {
      record.out_off = position;
      position += record.size;
    }
    for (std::size_t t = 0; t < traks.size(); ++t) {
      if (!traks[t].stays) continue;
      std::vector<std::uint64_t> offsets;
      offsets.reserve(in_chunk_order[t].size());
      for (const std::size_t r : in_chunk_order[t])
        offsets.push_back(records[r].out_off);
      replace_chunk_offsets(layout.moov.children[traks[t].at], chunk_offset_box(offsets));
    }
  });
}

// trim_track for a track whose samples all have one size: its sample size table keeps that form,
// with the new count, instead of listing count equal entries.
void trim_constant_size_track(Atom& trak, std::uint32_t size, std::uint32_t count,
                              std::uint64_t kept_chunks, std::uint32_t last_chunk_samples,
                              const TrackInfo& track_info) {
  if (!sample_table_of(trak)) return;
  write_duration(media_header_of(trak), std::uint64_t{count} * track_info.default_sample_delta);
  retime_prefix(trak, PrefixCut{count, kept_chunks, last_chunk_samples},
                SampleSizeTable{size, count, {}}.box(), {count, track_info.default_sample_delta});
}

// Rebuilds a video or sound trak for its kept chunks; returns its sample count.
std::uint64_t rebuild_trak(Atom& trak, const ReferenceTrak& tables, const TrackInfo& info) {
  std::uint64_t nominal = tables.view.samples_in(tables.kept_chunks);
  if (tables.last_chunk_samples > 0)
    nominal =
        nominal - tables.view.samples_in({tables.kept_chunks.back()}) + tables.last_chunk_samples;
  if (const std::uint32_t size = tables.view.constant_size()) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(nominal, tables.view.constant_count()));
    trim_constant_size_track(trak, size, count, tables.kept_chunks.size(),
                             tables.last_chunk_samples, info);
    return count;
  }
  const std::vector<std::uint32_t> sizes = tables.first_sizes(nominal);
  trim_track(trak, sizes, info, tables.kept_chunks.size(), tables.last_chunk_samples);
  return sizes.size();
}

// Whether the main trak has tables the method can cut: chunk offsets, and two samples or more with
// listed sizes (or, for sound, PCM's one size for all).
bool has_table_to_cut(const TrackView& view, bool constant_size_allowed) {
  if (view.chunk_offsets.empty()) return false;
  if (view.listed_sizes().size() > 1) return true;
  return constant_size_allowed && view.constant_size() > 0 && view.constant_count() > 1;
}

// Whether chunks (indexes, in any order) are exactly the first chunks.size() chunks.
bool is_leading_run(std::vector<std::uint64_t> chunks) {
  std::sort(chunks.begin(), chunks.end());
  for (std::size_t k = 0; k < chunks.size(); ++k)
    if (chunks[k] != k) return false;
  return true;
}

// A trak other than the rebuilt ones keeps the samples of its chunks that the media written holds,
// at the places they have there: the reference's first chunks, cut to them with their own timing.
// False when it cannot stay: none of its chunks is kept, or the kept ones are not its first.
bool cut_other_trak(Atom& trak, const ReferenceTrak& tables) {
  if (tables.chunk_sizes.empty()) return true;  // no sample lies anywhere: nothing to place
  if (tables.kept_chunks.empty() || !is_leading_run(tables.kept_chunks)) return false;
  if (tables.kept_chunks.size() == tables.chunk_sizes.size()) return true;
  const std::uint64_t total = tables.view.constant_size() ? tables.view.constant_count()
                                                          : tables.view.listed_sizes().size();
  const PrefixCut cut{std::min(total, tables.view.samples_in(tables.kept_chunks)),
                      tables.kept_chunks.size(), 0};
  const auto duration = cut_to_prefix(trak, tables.view, cut);
  if (!duration) return false;
  write_duration(media_header_of(trak), *duration);
  return true;
}

// The first trak of the handler type in the layout's movie box: the one rebuilt.
const Atom* rebuilt_trak(const ReferenceLayout& layout, FourCC handler) {
  for (const Atom& child : layout.moov.children)
    if (child.type_code == FourCC("trak") && handler_type_of(child) == handler) return &child;
  return nullptr;
}

// How many samples each chunk of a track holds, in chunk order.
std::vector<std::uint32_t> samples_of_each_chunk(const TrackView& view) {
  std::vector<std::uint64_t> chunk_indexes(view.chunk_offsets.size());
  for (std::size_t k = 0; k < chunk_indexes.size(); ++k)
    chunk_indexes[k] = k;
  return samples_in_chunks(chunk_indexes, view.chunk_runs);
}

}  // namespace

void trim_track(Atom& trak, const std::vector<std::uint32_t>& sizes, const TrackInfo& track_info,
                std::optional<std::uint64_t> kept_chunks, std::uint32_t last_chunk_samples) {
  if (!sample_table_of(trak)) return;
  const auto count = static_cast<std::uint32_t>(sizes.size());
  write_duration(media_header_of(trak),
                 std::uint64_t{sizes.size()} * track_info.default_sample_delta);
  // Without a chunk count the sample-to-chunk runs are all kept.
  const PrefixCut cut{count, kept_chunks.value_or(std::numeric_limits<std::uint64_t>::max()),
                      last_chunk_samples};
  retime_prefix(trak, cut, SampleSizeTable{0, count, sizes}.box(),
                {count, track_info.default_sample_delta});
}

std::optional<ReferenceLayout> layout_reference_guided_repair(const ReferenceMovie& reference,
                                                              const TrackInfo* video_track,
                                                              const TrackInfo* audio_track,
                                                              std::int64_t corrupt_payload_size) {
  if (!reference.moov) return std::nullopt;
  ReferenceLayout layout;
  layout.moov = independent_copy(*reference.moov);
  layout.ftyp = output_ftyp_bytes(reference.ftyp);
  Atom& moov = layout.moov;

  const std::size_t found_video = find_trak(moov, "vide");
  // A video trak is rebuilt only with the track that describes it.
  const std::size_t video_at = video_track ? found_video : kNoTrak;
  const std::size_t sound_at = find_trak(moov, "soun");
  // A recording with video is rebuilt around its pictures; one without any (a voice memo, an .m4a)
  // around its sound.
  if (video_at == kNoTrak && (found_video != kNoTrak || sound_at == kNoTrak)) return std::nullopt;
  layout.main_is_sound = video_at == kNoTrak;
  // The video trak and the sound trak (an empty stand-in for either that is missing), then the
  // others.
  std::vector<ReferenceTrak> traks;
  for (const std::size_t at : {video_at, sound_at}) {
    if (at != kNoTrak) {
      traks.emplace_back(at, moov.children[at]);
    } else {
      traks.emplace_back(kNoTrak, Atom("trak"));
      traks.back().stays = false;
    }
  }
  if (!has_table_to_cut(traks[layout.main_is_sound ? kSound : kVideo].view, layout.main_is_sound))
    return std::nullopt;
  for (std::size_t i = 0; i < moov.children.size(); ++i)
    if (moov.children[i].type_code == FourCC("trak") && i != video_at && i != sound_at)
      traks.emplace_back(i, moov.children[i]);

  std::vector<ChunkRecord> records = chunks_by_reference_offset(traks);
  layout.kept_total = keep_fitting_prefix(records, corrupt_payload_size, traks,
                                          layout.main_is_sound ? kSound : kNoTrak);
  if (records.empty() || layout.kept_total == 0) return std::nullopt;
  for (const ChunkRecord& record : records)
    traks[record.trak].kept_chunks.push_back(record.chunk_idx);

  if (video_at != kNoTrak)
    layout.video_samples = rebuild_trak(moov.children[video_at], traks[kVideo], *video_track);
  if (sound_at != kNoTrak && !traks[kSound].kept_chunks.empty()) {
    // The pipeline passes the sound track whenever the reference has one; a caller that does not
    // still gets the trak's own timing.
    std::optional<TrackInfo> own_info;
    if (!audio_track) {
      own_info.emplace(0, FourCC("soun"), &moov.children[sound_at]);
      own_info->parse_metadata();
    }
    layout.sound_samples = rebuild_trak(moov.children[sound_at], traks[kSound],
                                        audio_track ? *audio_track : *own_info);
  } else if (sound_at != kNoTrak) {
    traks[kSound].stays = false;
    layout.sound_dropped = true;
  }
  // The recording's main content must come back: a file of timecode and sound alone is no repair
  // of a video, and one without a sound frame none of a voice memo.
  if ((layout.main_is_sound ? layout.sound_samples : layout.video_samples) == 0)
    return std::nullopt;
  for (std::size_t t = kSound + 1; t < traks.size(); ++t) {
    traks[t].stays = cut_other_trak(moov.children[traks[t].at], traks[t]);
    if (!traks[t].stays) layout.dropped_tracks.push_back(traks[t].view.handler);
  }

  // The traks left out go, with the references to them; the positions of the others follow.
  std::vector<bool> leave(moov.children.size(), false);
  for (const ReferenceTrak& trak : traks)
    if (!trak.stays && trak.at != kNoTrak) leave[trak.at] = true;
  std::vector<std::size_t> moved(moov.children.size(), kNoTrak);
  std::vector<Atom> children;
  for (std::size_t i = 0; i < moov.children.size(); ++i) {
    if (leave[i]) continue;
    moved[i] = children.size();
    children.push_back(std::move(moov.children[i]));
  }
  moov.children = std::move(children);
  for (ReferenceTrak& trak : traks)
    if (trak.stays) trak.at = moved[trak.at];
  const std::set<std::uint32_t> kept_ids = track_ids_of(moov);
  if (!layout.dropped_tracks.empty() || layout.sound_dropped)
    for (Atom* trak : moov.find_all("trak"))
      prune_track_references(*trak, kept_ids);

  layout.head_size = lay_out_chunks(layout, records, traks);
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
  const Atom* trak = rebuilt_trak(layout, "vide");
  if (!trak) return true;
  const TrackView view = TrackView::read(*trak);
  const std::vector<std::uint32_t>& sizes = view.listed_sizes();
  const std::vector<std::uint64_t>& chunks = view.chunk_offsets;
  const std::vector<std::uint32_t> per_chunk = samples_of_each_chunk(view);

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

bool damaged_sound_fits_reference(const ReferenceLayout& layout, const TrackInfo& sound_track,
                                  const ByteSource& damaged, std::uint64_t payload_start,
                                  const CancelToken* cancel) {
  if (!sound_track.trak_atom) return true;
  const auto entry = first_sample_entry(*sound_track.trak_atom);
  if (!entry) return true;
  const auto format = codecs::CodecRegistry::built_in().read_sound_format(*entry);
  if (!format || !format->codec || format->codec->framing() != codecs::SoundFraming::kFrames)
    return true;  // PCM and packets the container alone bounds: nothing to check against
  const std::unique_ptr<codecs::SoundFrameReader> reader = format->codec->make_reader(*format);
  if (!reader) return true;
  const Atom* trak = rebuilt_trak(layout, "soun");
  if (!trak) return true;
  const TrackView view = TrackView::read(*trak);
  const std::vector<std::uint32_t>& sizes = view.listed_sizes();
  const std::vector<std::uint64_t>& chunks = view.chunk_offsets;
  const std::vector<std::uint32_t> per_chunk = samples_of_each_chunk(view);

  // The first and the last frame of every chunk are measured: a chunk laid out otherwise than the
  // reference's puts the frames after it out of step, and a frame read out of step is no frame.
  // The bodies of the frames between them are copied without being read.
  Bytes frame;
  const auto is_frame = [&](std::uint64_t at, std::uint32_t size) {
    if (size == 0 || size > reader->max_frame_bytes()) return size == 0;
    frame.resize(size);
    if (damaged.read_at(at, frame) < size) return false;
    const std::uint32_t measured = reader->frame_size(frame.data(), frame.size(), false);
    return measured > 0 && measured <= size;
  };
  std::size_t sample = 0;
  for (std::size_t k = 0; k < chunks.size() && sample < sizes.size(); ++k) {
    if (cancel && k % kCancelCheckSamples == 0) cancel->throw_if_cancelled();
    if (chunks[k] < layout.head_size) return false;
    std::uint64_t at = payload_start + (chunks[k] - layout.head_size);
    const std::size_t first = sample;
    const std::size_t end = std::min<std::size_t>(sizes.size(), sample + per_chunk[k]);
    for (; sample < end; ++sample) {
      if ((sample == first || sample + 1 == end) && !is_frame(at, sizes[sample])) return false;
      at += sizes[sample];
    }
  }
  return true;
}

ReferenceGuidedPlan plan_reference_guided(const ReferenceMovie& reference,
                                          const TrackInfo* video_track,
                                          const TrackInfo* audio_track,
                                          const std::string& damaged_path,
                                          const DamagedMedia& damaged, const CancelToken* cancel) {
  ReferenceGuidedPlan plan;
  plan.layout =
      layout_reference_guided_repair(reference, video_track, audio_track, damaged.payload_size);
  if (!plan.layout) {
    plan.refusal = GuidedRefusal::kNothingFits;
    return plan;
  }
  plan.file = InputFile::open(damaged_path);
  // The premise of the method, tested before anything is written: data laid out otherwise than
  // the reference's would give a file that does not play. A sound-only recording is tested on its
  // sound.
  const bool fits =
      plan.layout->main_is_sound
          ? !audio_track || damaged_sound_fits_reference(*plan.layout, *audio_track, *plan.file,
                                                         damaged.payload_start, cancel)
          : damaged_video_fits_reference(*plan.layout, *video_track, *plan.file,
                                         damaged.payload_start, cancel);
  if (!fits) {
    plan.layout.reset();
    plan.refusal = GuidedRefusal::kLayoutDiffers;
  }
  return plan;
}

std::optional<ReferenceLayout> reconstruct_from_reference(
    const ReferenceMovie& reference, const TrackInfo* video_track, const TrackInfo* audio_track,
    const std::string& damaged_path, const DamagedMedia& damaged, const std::string& output_path,
    const CancelToken* cancel, const ProgressLog* log) {
  ReferenceGuidedPlan plan =
      plan_reference_guided(reference, video_track, audio_track, damaged_path, damaged, cancel);
  if (!plan.layout) return std::nullopt;
  std::optional<ReferenceLayout>& layout = plan.layout;
  const std::shared_ptr<InputFile>& file = plan.file;
  // The tables index every kept byte: a damaged file that has become shorter since it was
  // measured cannot give them all, and the output is not made.
  write_rebuilt_file(
      output_path, layout->ftyp, layout->moov, layout->kept_total,
      [&](OutputFile& out) { out.copy_exact(*file, damaged.payload_start, layout->kept_total); },
      cancel, 0, log);
  return std::move(layout);
}

Outcome ReferenceGuidedRepair::run(RepairContext& context, RepairReport& report) {
  const DamagedMedia& damaged = context.damaged();
  const TrackInfo* video = context.has_video() ? &context.video_track() : nullptr;
  const std::optional<ReferenceLayout> layout = reconstruct_from_reference(
      context.reference(), video, context.sound_track(), context.request().damaged_path, damaged,
      context.request().output_path, context.cancel_token(), &context.log());
  if (!layout) return Outcome::kDeclined;

  const std::uint64_t kept_end = damaged.payload_start + layout->kept_total;
  report.damaged_size = damaged.size;
  report.map = RecoveryMap(damaged.size);
  report.record(damaged.payload_start, kept_end, ByteFate::kKept);
  report.record(kept_end, damaged.size, ByteFate::kSkipped);
  report.skipped_bytes = damaged.size > kept_end ? damaged.size - kept_end : 0;
  report.video_frames = layout->video_samples;
  report.sound_frames = layout->sound_samples;
  // The recording lasts as long as its main track: the pictures, or the sound of a sound-only one.
  const TrackInfo* main = video ? video : context.sound_track();
  const std::uint64_t main_samples = video ? layout->video_samples : layout->sound_samples;
  if (main && main->timescale > 0)
    report.duration_seconds =
        static_cast<double>(main_samples) * main->default_sample_delta / main->timescale;
  if (layout->sound_dropped) report.dropped_tracks.push_back("soun");
  for (const FourCC handler : layout->dropped_tracks)
    report.dropped_tracks.push_back(handler);
  report.tracks =
      track_verdicts(*context.reference().moov, layout->moov, TrackVerdict::Reason::kNotFound);
  return Outcome::kWritten;
}

}  // namespace norvante
