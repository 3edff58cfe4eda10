// Deep repair, the engine's side: what the reference teaches about each track, the walk over the
// damaged media data, and the output with the reference's movie box and rebuilt sample tables.
#include "mp4_repair_deep.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "mp4_repair.h"

namespace norvante {

namespace {

using deep::SoundCoding;
using deep::SoundFormat;
using deep::SoundSample;
using deep::VideoFormat;
using deep::VideoSample;

// Largest value a 32-bit box field can hold. It decides when headers and edit lists go to version
// 1 and caps run lengths, chunk counts and composition offsets.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// Bytes of a visual sample entry before its child boxes (header, reserved, data reference index,
// and the 70 bytes of visual fields).
constexpr std::size_t kVisualEntryChildren = 86;
// Audio sample entry: where its version lies and where its child boxes begin per version.
constexpr std::size_t kAudioEntryVersion = 16;
// This and the other entry offsets count from the start of the entry's own 8-byte box header, not
// from its body.
constexpr std::size_t kAudioEntryChannels = 24;
constexpr std::size_t kAudioEntrySampleSize = 26;
// Indexed by the entry's version, so a version above 2 must be caught before the lookup. Version 1
// adds 16 bytes to the 36 of version 0, and version 2 adds 36.
constexpr std::array<std::size_t, 3> kAudioEntryChildren = {36, 52, 72};
// The reference's PCM chunk pattern is taken from this many chunks at most.
constexpr std::size_t kMaxPatternChunks = 4096;
// Child boxes inside a sample entry are looked for this deep (QuickTime's wave box nests).
constexpr int kMaxEntryDepth = 4;
// Where the walk's progress maps onto the repair's percentage, and the write's.
constexpr double kWalkFirstPercent = 15.0;
constexpr double kWalkLastPercent = 90.0;
constexpr double kWriteLastPercent = 99.0;
// The media data is copied in pieces of this size so that progress can be shown.
constexpr std::uint64_t kCopyPiece = 256ull * 1024 * 1024;
// Layout passes of the movie box: the chunk-offset width settles in at most two.
constexpr int kLayoutPasses = 4;
// Sample tables of the reference that describe its samples and are rebuilt or left out.
constexpr std::array<FourCC, 18> kSampleTables = {
    FourCC("stts"), FourCC("ctts"), FourCC("cslg"), FourCC("stss"), FourCC("stps"), FourCC("sdtp"),
    FourCC("stsh"), FourCC("stsz"), FourCC("stz2"), FourCC("stsc"), FourCC("stco"), FourCC("co64"),
    FourCC("sbgp"), FourCC("sgpd"), FourCC("subs"), FourCC("saiz"), FourCC("saio"), FourCC("padb")};

std::string format_fixed(double value, int decimals) {
  // snprintf cuts the text at 63 characters, so a huge value gives a shortened text and not an
  // overrun.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The first sample entry of the track's sample description.
std::optional<ByteView> first_sample_entry(const Atom& trak) {
  const Atom* stsd = trak.find_path({"mdia", "minf", "stbl", "stsd"});
  // The payload holds 4 bytes of version and flags and a 4-byte entry count, so the first entry
  // starts at 8; 16 bytes also cover that entry's size and type.
  if (!stsd || stsd->data.size() < 16) return std::nullopt;
  const ByteView payload = stsd->data.view();
  const std::uint32_t size = be::read_u32(payload.data() + 8);
  // The entry's size includes its own header. One that runs past the payload is refused, so
  // callers may index freely up to the size of the returned view, after checking it against the
  // fields they need.
  if (size < 16 || size > payload.size() - 8) return std::nullopt;
  return payload.subspan(8, size);
}

// The body of the first child box of type inside [from, end) of an entry, looking inside wave.
std::optional<ByteView> entry_child(ByteView region, std::size_t from, FourCC type, int depth = 0) {
  std::size_t at = from;
  while (at + 8 <= region.size()) {
    const std::uint32_t size = be::read_u32(region.data() + at);
    // A size below 8 would stall the walk or step into the same header again, and a larger one
    // than what is left would read past the region. The special sizes 0 and 1 therefore also end
    // the search with nothing found.
    if (size < 8 || size > region.size() - at) return std::nullopt;
    const FourCC child = FourCC::from_bytes(region.data() + at + 4);
    const ByteView body = region.subspan(at + 8, size - 8);
    if (child == type) return body;
    // The depth limit bounds the recursion on nested wave boxes. When a wave box holds no match,
    // the search goes on with its next sibling.
    if (child == FourCC("wave") && depth < kMaxEntryDepth)
      if (auto inner = entry_child(body, 0, type, depth + 1)) return inner;
    at += size;
  }
  return std::nullopt;
}

// Chooses the parser by the codec of the first sample entry. Any other codec, or a missing
// configuration box, gives none, which makes learn_walk_config give none and the deep repair
// decline.
std::optional<VideoFormat> video_format_of(const Atom& trak) {
  const auto entry = first_sample_entry(trak);
  // Without the full visual fields the child search would begin beyond the end of the entry.
  if (!entry || entry->size() < kVisualEntryChildren) return std::nullopt;
  const FourCC codec = FourCC::from_bytes(entry->data() + 4);
  if (codec == FourCC("avc1") || codec == FourCC("avc3")) {
    if (const auto avcc = entry_child(*entry, kVisualEntryChildren, "avcC"))
      return deep::parse_avcc(*avcc);
  } else if (codec == FourCC("hvc1") || codec == FourCC("hev1")) {
    if (const auto hvcc = entry_child(*entry, kVisualEntryChildren, "hvcC"))
      return deep::parse_hvcc(*hvcc);
  }
  return std::nullopt;
}

// Bytes of one PCM frame (a sample of every channel) by the sample entry's codec and version.
std::uint32_t pcm_bytes_per_frame(ByteView entry, FourCC codec, unsigned version) {
  // The caller must have checked that the entry has at least 36 bytes; only the version-dependent
  // fields further on are checked here.
  const std::uint32_t channels = be::read_u16(entry.data() + kAudioEntryChannels);
  const std::uint32_t sample_bits = be::read_u16(entry.data() + kAudioEntrySampleSize);
  // Version 1 stores the bytes per frame at 44 to 47, hence the 48. A zero there is ignored and
  // the size is worked out from the sample bits below.
  if (version == 1 && entry.size() >= 48) {
    const std::uint32_t per_frame = be::read_u32(entry.data() + 44);
    if (per_frame > 0) return per_frame;
  }
  // Version 2 keeps the real channel count and bit depth in its own 32-bit fields, so the 16-bit
  // ones read above are not used for it.
  if (version == 2 && entry.size() >= 72) {
    const std::uint32_t v2_channels = be::read_u32(entry.data() + 48);
    const std::uint32_t bits = be::read_u32(entry.data() + 56);
    const std::uint32_t packet_bytes = be::read_u32(entry.data() + 64);
    const std::uint32_t packet_frames = be::read_u32(entry.data() + 68);
    // A packet of one frame states the frame size directly, padding included.
    if (packet_frames == 1 && packet_bytes > 0) return packet_bytes;
    // Only whole-byte samples can be multiplied out: 24 bits in 2 channels give 3 * 2 = 6 bytes.
    // Otherwise the result is 0, which the caller takes as an unusable format.
    if (bits % 8 == 0 && bits > 0 && v2_channels > 0 && v2_channels <= 64)
      return bits / 8 * v2_channels;
    return 0;
  }
  // Rounds up to whole bytes: 16 bits take 2 bytes and 20 bits take 3, so 16-bit stereo has frames
  // of 4 bytes.
  std::uint32_t sample_bytes = (sample_bits + 7) / 8;
  // These codecs fix the sample width themselves, so they override the size field: in24 stereo is
  // 6 bytes a frame even if the field says 16 bits.
  if (codec == FourCC("in24")) sample_bytes = 3;
  if (codec == FourCC("in32") || codec == FourCC("fl32")) sample_bytes = 4;
  if (codec == FourCC("fl64")) sample_bytes = 8;
  if (codec == FourCC("raw ") || codec == FourCC("ulaw") || codec == FourCC("alaw"))
    sample_bytes = 1;
  return sample_bytes * channels;
}

// Fills in the coding only once everything it needs has been found; each early return leaves it at
// its default. For AAC the result carries the decoder configuration, for PCM the frame size and
// the byte length of the reference's chunks.
SoundFormat sound_format_of(const Atom& trak) {
  SoundFormat format;
  const auto entry = first_sample_entry(trak);
  // 36 bytes cover the version, channel and sample size fields read here and in
  // pcm_bytes_per_frame.
  if (!entry || entry->size() < kAudioEntryChildren[0]) return format;
  const FourCC codec = FourCC::from_bytes(entry->data() + 4);
  const unsigned version = be::read_u16(entry->data() + kAudioEntryVersion);
  format.channels = be::read_u16(entry->data() + kAudioEntryChannels);
  // For an unknown version the children are taken to start at the end of the entry, so the search
  // for esds finds nothing.
  const std::size_t children = version <= 2 ? kAudioEntryChildren[version] : entry->size();
  if (codec == FourCC("mp4a")) {
    if (children > entry->size()) return format;
    // In QuickTime files esds can sit inside a wave box, which entry_child also looks into.
    const auto esds = entry_child(*entry, children, "esds");
    if (!esds) return format;
    if (auto config = deep::parse_esds_config(*esds)) {
      format.coding = SoundCoding::kAac;
      format.audio_specific_config = std::move(*config);
    }
    return format;
  }
  static constexpr std::array<FourCC, 11> kPcmCodecs = {
      FourCC("sowt"), FourCC("twos"), FourCC("in24"), FourCC("in32"),
      FourCC("fl32"), FourCC("fl64"), FourCC("lpcm"), FourCC("raw "),
      FourCC("ulaw"), FourCC("alaw"), FourCC("ipcm")};
  if (std::find(kPcmCodecs.begin(), kPcmCodecs.end(), codec) == kPcmCodecs.end()) return format;
  const std::uint32_t frame = pcm_bytes_per_frame(*entry, codec, version);
  // A zero frame size must not get through: _try_deep_repair divides by it when it counts table
  // samples.
  if (frame == 0 || frame > 1024) return format;
  format.coding = SoundCoding::kPcm;
  format.bytes_per_frame = frame;
  // Each PCM table sample is one frame, so a chunk's bytes are its sample count times the frame
  // size: 1024 samples of 4 bytes make 4096. The counts come from stsc, and stco only says how
  // many chunks there are.
  const auto stsc = MP4RepairEngine::_get_track_stsc(trak);
  const std::size_t chunks =
      std::min(MP4RepairEngine::_get_track_stco(trak).size(), kMaxPatternChunks);
  for (std::size_t k = 0; k < chunks; ++k)
    format.chunk_bytes.push_back(std::uint64_t{MP4RepairEngine::_get_samples_in_chunk(k, stsc)} *
                                 frame);
  return format;
}

// The delta most samples of the track have (the first one on a tie), or none without stts.
std::optional<std::uint32_t> typical_delta(const Atom& trak) {
  const Atom* stts = trak.find_path({"mdia", "minf", "stbl", "stts"});
  if (!stts || stts->data.size() < 8) return std::nullopt;
  const ByteView p = stts->data.view();
  // The entry count is limited to the 8-byte entries that really fit after the 8-byte head,
  // whatever the box declares.
  const std::uint64_t count =
      std::min<std::uint64_t>(be::read_u32(p.data() + 4), (p.size() - 8) / 8);
  std::map<std::uint32_t, std::uint64_t> weight;
  std::optional<std::uint32_t> best;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t samples = be::read_u32(p.data() + 8 + 8 * i);
    const std::uint32_t delta = be::read_u32(p.data() + 12 + 8 * i);
    // A zero delta is never a candidate, since it would give the rebuilt track no duration. A
    // table with nothing else gives none, and the caller falls back to the track's default delta.
    if (delta == 0) continue;
    weight[delta] += samples;
    // Weights add up over separate runs: (100, 1001), (1, 1500), (50, 1001) gives 1001 a weight of
    // 150 against 1. The strict comparison leaves the delta in place that reached the larger total
    // first.
    if (!best || weight[delta] > weight[*best]) best = delta;
  }
  return best;
}

// Version 1 has 64-bit creation and modification times, which move the time scale from byte 12 to
// byte 20. Zero stands for a missing or short header: the deep repair then declines for video and
// leaves the sound track out of the learning.
std::uint32_t media_timescale(const Atom& trak) {
  const Atom* mdhd = trak.find_path({"mdia", "mdhd"});
  if (!mdhd || mdhd->data.size() < 24) return 0;
  const ByteView p = mdhd->data.view();
  return p[0] == 1 ? be::u32_at(p, 20).value_or(0) : be::read_u32(p.data() + 12);
}

// The time scale lies at the same places as in mdhd. Zero makes the deep repair decline, as edits
// and track durations could not be converted.
std::uint32_t movie_timescale(const Atom& moov) {
  const Atom* mvhd = moov.find_child("mvhd");
  if (!mvhd || mvhd->data.size() < 20) return 0;
  const ByteView p = mvhd->data.view();
  return p[0] == 1 ? be::u32_at(p, 20).value_or(0) : be::read_u32(p.data() + 12);
}

// The identifier stored in the tkhd box, which tref boxes refer to. It is not the position that
// _try_deep_repair uses to pick a trak.
std::optional<std::uint32_t> track_id_of(const Atom& trak) {
  const Atom* tkhd = trak.find_child("tkhd");
  if (!tkhd) return std::nullopt;
  const ByteView p = tkhd->data.view();
  if (p.empty()) return std::nullopt;
  return p[0] == 1 ? be::u32_at(p, 20) : be::u32_at(p, 12);
}

// value in units of from, converted to units of to, rounded to the nearest.
std::uint64_t rescale(std::uint64_t value, std::uint32_t from, std::uint32_t to) {
  if (from == 0) return 0;
  // Splitting off the whole units keeps rest * to below 2^64, as both are under 2^32. With 50
  // units of 30 going to 1000: whole 1, rest 20, so 1000 + (20000 + 15) / 30 = 1667.
  const std::uint64_t whole = value / from;
  const std::uint64_t rest = value % from;
  return whole * to + (rest * to + from / 2) / from;
}

Atom full_box(FourCC type, const Bytes& fields, std::uint8_t version = 0) {
  // The three zeros are the box's flags; the fields follow right after them.
  Bytes payload = {version, 0, 0, 0};
  payload.insert(payload.end(), fields.begin(), fields.end());
  return Atom(type, Payload(std::move(payload)));
}

// Runs of equal values as (count, value) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_of(const std::vector<std::uint32_t>& v) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (std::uint32_t value : v) {
    // A run that has reached the 32-bit limit is closed and a new one begins with the same value.
    // For example 512, 512, 0, 512 becomes (2, 512), (1, 0), (1, 512).
    if (!runs.empty() && runs.back().second == value && runs.back().first < kMax32) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, value);
    }
  }
  return runs;
}

// One track of the output: its samples (offset, size, count of table samples in it).
struct OutputSample {
  // Position in the damaged file; the place in the output is worked out only during layout.
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  // Stays 1 for video and coded sound. A PCM stretch counts one per frame, so 4096 bytes at 4
  // bytes a frame are 1024 table samples.
  std::uint32_t frames = 1;
};

// What one output track's tables are built from. It is filled once from the walk's findings, then
// make_chunks runs, and write_tables reads it unchanged on every layout pass.
struct TrackTables {
  std::vector<OutputSample> samples;
  std::uint32_t constant_size = 0;  // PCM: every table sample has this size
  // One delta serves the whole track, since write_tables puts out a single stts run.
  std::uint32_t delta = 1;
  std::vector<std::uint32_t> composition;  // empty: no ctts
  std::vector<std::uint32_t> sync;         // 1-based; written when write_sync
  bool write_sync = false;
  std::uint32_t description_index = 1;
  // Chunks: runs of samples that follow each other in the file.
  std::vector<std::uint64_t> chunk_offsets;  // source positions
  // Runs parallel to chunk_offsets: both get an entry at the same time, in make_chunks.
  std::vector<std::uint32_t> chunk_samples;  // table samples per chunk

  // Summed in 64 bits so that the caller can compare the total with the 32-bit limit before
  // write_tables narrows it.
  std::uint64_t table_samples() const {
    std::uint64_t n = 0;
    for (const OutputSample& s : samples)
      n += s.frames;
    return n;
  }
  // Call it once, after the last sample is added: it appends to the chunk lists without clearing
  // them. Samples at 1000 (200 bytes), 1200 (300 bytes) and 1800 give a chunk at 1000 with two
  // samples and one at 1800.
  void make_chunks() {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const OutputSample& s = samples[i];
      // The check of i comes first because chunk_samples is still empty for the first sample. The
      // last condition starts a new chunk where the 32-bit count would overflow.
      const bool continues = i > 0 && samples[i - 1].offset + samples[i - 1].size == s.offset &&
                             chunk_samples.back() <= kMax32 - s.frames;
      if (continues) {
        chunk_samples.back() += s.frames;
      } else {
        chunk_offsets.push_back(s.offset);
        chunk_samples.push_back(s.frames);
      }
    }
  }
};

// Replaces the trak's sample tables with the ones of tables (chunk offsets as given).
void write_tables(Atom& trak, const TrackTables& t, const std::vector<std::uint64_t>& offsets) {
  Atom* stbl = trak.find_path({"mdia", "minf", "stbl"});
  if (!stbl) return;
  // Removing the old tables first lets each layout pass replace what the pass before wrote. The
  // sample description is not in the list and stays, so description_index still points at the
  // reference's entries.
  std::erase_if(stbl->children, [](const Atom& child) {
    return std::find(kSampleTables.begin(), kSampleTables.end(), child.type_code) !=
           kSampleTables.end();
  });
  const std::uint64_t n = t.table_samples();
  Bytes stts;
  // All samples share one delta, so a single run is enough; a track without samples gets a table
  // with no entries.
  be::append_u32(stts, n > 0 ? 1 : 0);
  if (n > 0) {
    be::append_u32(stts, static_cast<std::uint32_t>(n));
    be::append_u32(stts, t.delta);
  }
  stbl->children.push_back(full_box("stts", stts));
  // Written as version 0, whose offsets are unsigned, so the values must already be shifted to be
  // non-negative.
  if (!t.composition.empty()) {
    const auto runs = runs_of(t.composition);
    Bytes ctts;
    be::append_u32(ctts, static_cast<std::uint32_t>(runs.size()));
    for (const auto& [count, value] : runs) {
      be::append_u32(ctts, count);
      be::append_u32(ctts, value);
    }
    stbl->children.push_back(full_box("ctts", ctts));
  }
  // The box is written even if sync is empty, because a track without stss declares every sample a
  // sync sample.
  if (t.write_sync) {
    Bytes stss;
    be::append_u32(stss, static_cast<std::uint32_t>(t.sync.size()));
    for (std::uint32_t number : t.sync)
      be::append_u32(stss, number);
    stbl->children.push_back(full_box("stss", stss));
  }
  Bytes stsc;
  // An entry holds until the next one begins, so only changes are stored: chunks of 30, 30 and 12
  // samples give (1, 30) and (3, 12). Chunk numbers start at 1.
  std::vector<std::array<std::uint32_t, 2>> entries;  // first chunk, samples per chunk
  for (std::size_t k = 0; k < t.chunk_samples.size(); ++k)
    if (entries.empty() || entries.back()[1] != t.chunk_samples[k])
      entries.push_back({static_cast<std::uint32_t>(k + 1), t.chunk_samples[k]});
  be::append_u32(stsc, static_cast<std::uint32_t>(entries.size()));
  for (const auto& entry : entries) {
    be::append_u32(stsc, entry[0]);
    be::append_u32(stsc, entry[1]);
    be::append_u32(stsc, t.description_index);
  }
  stbl->children.push_back(full_box("stsc", stsc));
  Bytes stsz;
  be::append_u32(stsz, t.constant_size);
  be::append_u32(stsz, static_cast<std::uint32_t>(n));
  // A size of 0 in the field above announces one size per sample. That matches the count n only
  // because samples without a constant size have frames equal to 1.
  if (t.constant_size == 0)
    for (const OutputSample& s : t.samples)
      be::append_u32(stsz, s.size);
  stbl->children.push_back(full_box("stsz", stsz));
  stbl->children.push_back(MP4RepairEngine::_build_stco_box(offsets));
}

// Rewrites the trak's edit list for a media whose presentation ends at presentation_end (media
// units): empty edits stay, the first edit into the media keeps its rate and gets media_time (the
// reference's when none is given) and the presentation from there to the end as its length;
// later edits into the media are left out. Returns the length of the edits in movie units, or
// none when the trak keeps no edit list.
std::optional<std::uint64_t> rewrite_edits(Atom& trak, std::uint64_t presentation_end,
                                           std::uint32_t media_scale, std::uint32_t movie_scale,
                                           std::optional<std::int64_t> media_time) {
  Atom* edts = trak.find_child("edts");
  if (!edts) return std::nullopt;
  Atom* elst = edts->find_child("elst");
  // Takes out the whole edts box and gives none, on which the caller uses the plain media duration
  // for the track. The elst and edts pointers must not be used after it.
  const auto drop = [&] {
    std::erase_if(trak.children,
                  [](const Atom& child) { return child.type_code == FourCC("edts"); });
    return std::nullopt;
  };
  if (!elst || elst->data.size() < 8) return drop();
  const ByteView p = elst->data.view();
  const unsigned version = p[0];
  // An entry is a duration, a time and a 4-byte rate: 8 + 8 + 4 bytes in version 1, 4 + 4 + 4 in
  // version 0.
  const std::size_t width = version == 1 ? 20 : 12;
  const std::uint64_t count =
      std::min<std::uint64_t>(be::read_u32(p.data() + 4), (p.size() - 8) / width);
  struct Edit {
    std::uint64_t duration;
    std::int64_t time;
    std::uint32_t rate;
  };
  std::vector<Edit> edits;
  bool media_edit_done = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = p.data() + 8 + width * i;
    Edit edit{version == 1 ? be::read_u64(e) : be::read_u32(e),
              version == 1 ? static_cast<std::int64_t>(be::read_u64(e + 8))
                           : static_cast<std::int32_t>(be::read_u32(e + 4)),
              be::read_u32(e + (version == 1 ? 16 : 8))};
    // A media time of -1 marks an empty edit, a pause before the media. Its duration is in movie
    // units and the movie time scale does not change, so it can stay as it is.
    if (edit.time == -1) {
      edits.push_back(edit);
      continue;
    }
    if (media_edit_done) continue;
    media_edit_done = true;
    // After the check for empty edits, another negative start is raised to 0, so the unsigned
    // conversion below cannot wrap.
    edit.time = std::max<std::int64_t>(0, media_time.value_or(edit.time));
    const auto start = static_cast<std::uint64_t>(edit.time);
    // A start at or past the end gives length 0. Example: end 90000, start 1001, media scale
    // 30000, movie scale 1000 gives 88999 media units, or 2967 movie units.
    edit.duration =
        rescale(presentation_end > start ? presentation_end - start : 0, media_scale, movie_scale);
    edits.push_back(edit);
  }
  // With only empty edits left, the list would present none of the media, so the track goes
  // without one.
  if (!media_edit_done) return drop();
  // Version 1 when the reference has it or a value no longer fits the 32-bit fields.
  const bool wide =
      version == 1 || std::any_of(edits.begin(), edits.end(), [](const Edit& e) {
        return e.duration > kMax32 || e.time > std::numeric_limits<std::int32_t>::max();
      });
  // The flags come from the old payload, which p still views, so elst may be given its new data
  // only after this.
  Bytes payload = {static_cast<std::uint8_t>(wide ? 1 : 0), p[1], p[2], p[3]};
  be::append_u32(payload, static_cast<std::uint32_t>(edits.size()));
  std::uint64_t total = 0;
  for (const Edit& edit : edits) {
    if (wide) {
      be::append_u64(payload, edit.duration);
      be::append_u64(payload, static_cast<std::uint64_t>(edit.time));
    } else {
      be::append_u32(payload, static_cast<std::uint32_t>(edit.duration));
      // Going through the signed 32-bit type keeps the -1 of an empty edit as all one bits.
      be::append_u32(payload, static_cast<std::uint32_t>(static_cast<std::int32_t>(edit.time)));
    }
    be::append_u32(payload, edit.rate);
    total += edit.duration;
  }
  elst->data = Payload(std::move(payload));
  // Includes the empty edits, so a delayed track's duration counts the delay too.
  return total;
}

// Drops references to tracks that are not in the output; an empty tref goes.
void prune_track_references(Atom& trak, const std::set<std::uint32_t>& kept_ids) {
  Atom* tref = trak.find_child("tref");
  if (!tref) return;
  const ByteView p = tref->data.view();
  Bytes rebuilt;
  std::size_t at = 0;
  while (at + 8 <= p.size()) {
    const std::uint32_t size = be::read_u32(p.data() + at);
    // A broken size ends the walk; the references read up to here are still kept.
    if (size < 8 || size > p.size() - at) break;
    Bytes ids;
    // Each reference box is a list of 32-bit track identifiers after its header; leftover bytes
    // shorter than an identifier are dropped.
    for (std::size_t i = at + 8; i + 4 <= at + size; i += 4) {
      const std::uint32_t id = be::read_u32(p.data() + i);
      if (kept_ids.count(id)) be::append_u32(ids, id);
    }
    if (!ids.empty()) {
      // The size is made anew for the remaining identifiers, 8 + 4 = 12 bytes for one, while the
      // type is copied from the old header.
      be::append_u32(rebuilt, static_cast<std::uint32_t>(8 + ids.size()));
      rebuilt.insert(rebuilt.end(), p.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     p.begin() + static_cast<std::ptrdiff_t>(at + 8));
      rebuilt.insert(rebuilt.end(), ids.begin(), ids.end());
    }
    at += size;
  }
  if (rebuilt.empty()) {
    std::erase_if(trak.children,
                  [](const Atom& child) { return child.type_code == FourCC("tref"); });
  } else {
    tref->data = Payload(std::move(rebuilt));
  }
}

// Writes a duration into an mvhd, tkhd or mdhd. A version-0 header whose 32-bit field cannot hold
// it (a long recording at a fine time scale) is first rewritten as version 1, whose creation and
// modification times and duration are 64-bit (ISO/IEC 14496-12, 8.2.2, 8.3.2, 8.4.2).
void set_header_duration(Atom* header, std::uint64_t duration) {
  if (!header) return;
  const ByteView p = header->data.view();
  const bool tkhd = header->type_code == FourCC("tkhd");
  const std::size_t v0_fixed = 24;  // version, flags, two times, scale or id (+ reserved), duration
  // Only a version-0 header long enough to hold the fixed fields is widened. Each time grows by 4
  // bytes and so does the duration, making the payload 12 bytes longer: an mdhd goes from 24 to
  // 36.
  if (duration > kMax32 && p.size() >= v0_fixed + (tkhd ? 4u : 0u) && p[0] == 0) {
    Bytes widened = {1, p[1], p[2], p[3]};
    be::append_u64(widened, be::read_u32(p.data() + 4));  // creation time
    be::append_u64(widened, be::read_u32(p.data() + 8));  // modification time
    std::size_t at = 12;
    const std::size_t kept = tkhd ? 8 : 4;  // track id and reserved, or time scale
    widened.insert(widened.end(), p.begin() + static_cast<std::ptrdiff_t>(at),
                   p.begin() + static_cast<std::ptrdiff_t>(at + kept));
    at += kept + 4;  // past the 32-bit duration
    // Holds the place of the 64-bit duration, which write_header_duration fills in at the end.
    // What follows the duration is copied unchanged.
    be::append_u64(widened, 0);
    widened.insert(widened.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
    // The new payload must be complete by now, since p views the one being replaced.
    header->data = Payload(std::move(widened));
  }
  write_header_duration(header, duration);
}

// The end of the damaged file's media data: the end its header declares when that lies inside
// the file, otherwise the end of the file.
std::uint64_t media_end(const InputFile& file, std::uint64_t payload_start, std::uint64_t size) {
  // With fewer than 8 bytes ahead of the payload there is no room for a box header to read.
  if (payload_start < 8 || payload_start > size) return size;
  std::array<std::uint8_t, 16> head{};
  // Up to 16 bytes ahead are read, enough for both header forms: size and type (8 bytes), or size
  // 1, type and a 64-bit size (16 bytes).
  const std::uint64_t from = payload_start >= 16 ? payload_start - 16 : 0;
  const std::size_t got = file.read_at(from, std::span(head).first(payload_start - from));
  const std::uint8_t* before = head.data() + got;  // payload_start in head
  if (got >= 8 && std::memcmp(before - 4, "mdat", 4) == 0) {
    const std::uint32_t declared = be::read_u32(before - 8);
    // The sizes 0 (to the end of the file) and 1 (a 64-bit size follows) are no real lengths here,
    // so they lead to the end of the file.
    if (declared >= 8) {
      // The declared size counts from the start of the header: a payload at 48 with a size of 1008
      // ends at 40 + 1008 = 1048.
      const std::uint64_t end = payload_start - 8 + declared;
      if (end <= size) return end;
    }
  } else if (got >= 16 && std::memcmp(before - 12, "mdat", 4) == 0 &&
             be::read_u32(before - 16) == 1) {
    const std::uint64_t declared = be::read_u64(before - 8);
    // The 16 header bytes are taken off and the remainder compared with the bytes left, so a huge
    // declared size cannot overflow an addition.
    if (declared >= 16 && declared - 16 <= size - payload_start)
      return payload_start + declared - 16;
  }
  return size;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
namespace deep {

// Video is required, sound is optional: an unusable video description gives none, whereas an
// unusable sound one only leaves its coding at the default.
std::optional<WalkConfig> learn_walk_config(const Atom& video_trak, const Atom* sound_trak) {
  const auto video_format = video_format_of(video_trak);
  if (!video_format) return std::nullopt;
  WalkConfig config;
  config.video = *video_format;
  for (std::uint32_t sample_size : MP4RepairEngine::_get_track_sizes(video_trak))
    config.largest_video_sample = std::max(config.largest_video_sample, sample_size);
  if (sound_trak) {
    config.sound = sound_format_of(*sound_trak);
    const auto video_chunks = MP4RepairEngine::_get_track_stco(video_trak);
    const auto sound_chunks = MP4RepairEngine::_get_track_stco(*sound_trak);
    // Tells from the first chunk offsets which track the reference's media data starts with. Sound
    // also counts as first when the video has no chunks.
    config.sound_first =
        !sound_chunks.empty() && (video_chunks.empty() || sound_chunks[0] < video_chunks[0]);
  }
  return config;
}

}  // namespace deep

// Learns the formats from the reference, walks the damaged data, builds tables for what was found,
// fits them into a copy of the reference's movie box and writes the output. Each decline comes
// before the output file is opened, so after false the standard methods start with nothing written
// here. A failed read during the copy throws instead.
bool MP4RepairEngine::_try_deep_repair(const TrackInfo& video_track, const TrackInfo* audio_track,
                                       std::uint64_t mdat_start,
                                       std::chrono::steady_clock::time_point started) {
  const auto decline = [&] {
    log("Reparación profunda: no se encontró video reconocible en los datos dañados; se continúa "
        "con los métodos estándar.");
    return false;
  };
  if (!ref_moov || !video_track.trak_atom) return decline();
  const Atom& video_trak = *video_track.trak_atom;
  const std::uint32_t video_scale = media_timescale(video_trak);
  const std::uint32_t movie_scale = movie_timescale(*ref_moov);
  if (video_scale == 0 || movie_scale == 0) return decline();

  const Atom* sound_trak = audio_track ? audio_track->trak_atom : nullptr;
  std::uint32_t sound_scale = sound_trak ? media_timescale(*sound_trak) : 0;
  // Sound without a time scale is left out of the learning, since its durations could not be
  // converted.
  const auto learned = deep::learn_walk_config(video_trak, sound_scale ? sound_trak : nullptr);
  if (!learned) return decline();
  const deep::WalkConfig& config = *learned;

  const auto file = InputFile::open(corrupt_path);
  const std::uint64_t size = file->size();
  const std::uint64_t end = media_end(*file, mdat_start, size);
  // A start at or past the end gives an empty walk and not a wrapped difference.
  const std::uint64_t walk_size = end > mdat_start ? end - mdat_start : 0;
  const double megabytes = static_cast<double>(walk_size) / (1024.0 * 1024.0);
  log("Reparación profunda: analizando tramas de video y audio de los datos dañados...",
      kWalkFirstPercent);
  double shown = kWalkFirstPercent;
  const deep::WalkProgress progress = [&](std::uint64_t walked) {
    const double fraction =
        walk_size ? static_cast<double>(walked) / static_cast<double>(walk_size) : 1.0;
    const double percent = kWalkFirstPercent + (kWalkLastPercent - kWalkFirstPercent) * fraction;
    // Logs at steps of at least one percent; the end is left to the message before writing.
    // Halfway through the walk the figure is 15 + 75 * 0.5 = 52.5.
    if (percent < shown + 1.0 || walked >= walk_size) return;
    shown = percent;
    log("Reparación profunda: " + format_fixed(static_cast<double>(walked) / (1024.0 * 1024.0), 1) +
            " de " + format_fixed(megabytes, 1) + " MB analizados...",
        percent);
  };
  const deep::FileMediaSource source(*file);
  deep::WalkResult found = deep::walk_media(source, mdat_start, end, config, progress);
  // Everything below relies on at least one video sample, such as the layout's use of the first
  // one's offset.
  if (found.video.empty()) return decline();

  // The tables of each track.
  TrackTables video;
  video.delta = typical_delta(video_trak).value_or(video_track.default_sample_delta);
  const auto ref_video_stsc = _get_track_stsc(video_trak);
  // Description indices start at 1, so a 0 is ignored and the default of 1 stays.
  if (!ref_video_stsc.empty() && ref_video_stsc[0].sample_description_index > 0)
    video.description_index = ref_video_stsc[0].sample_description_index;
  for (std::size_t i = 0; i < found.video.size(); ++i) {
    const VideoSample& s = found.video[i];
    video.samples.push_back({s.offset, s.size, 1});
    if (s.keyframe) video.sync.push_back(static_cast<std::uint32_t>(i + 1));
  }
  const Atom* video_stbl = video_trak.find_path({"mdia", "minf", "stbl"});
  // Follows the reference: if it has no stss, its samples all count as sync samples and the output
  // says the same.
  video.write_sync = video_stbl && video_stbl->find_child("stss");
  std::optional<std::int64_t> video_media_time;
  if (video_stbl && video_stbl->find_child("ctts")) {
    // Offsets and shift come in whole frames and become media units through the delta: 2 frames at
    // 1001 are 2002. The product is formed in 64 bits and held to the 32-bit field.
    auto [offsets, shift] = deep::composition_offsets(found.video);
    for (std::uint32_t& offset : offsets)
      offset = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::uint64_t{offset} * video.delta, kMax32));
    video.composition = std::move(offsets);
    // Becomes the start of the edit into the media, so that presentation begins where the shifted
    // frames do.
    video_media_time = static_cast<std::int64_t>(std::uint64_t{shift} * video.delta);
  }
  video.make_chunks();

  TrackTables sound;
  const bool with_sound = audio_track && found.sound_ok && !found.sound.empty();
  std::uint64_t sound_frames = 0;
  if (with_sound) {
    const Atom& trak = *audio_track->trak_atom;
    sound.delta = typical_delta(trak).value_or(audio_track->default_sample_delta);
    const auto stsc = _get_track_stsc(trak);
    if (!stsc.empty() && stsc[0].sample_description_index > 0)
      sound.description_index = stsc[0].sample_description_index;
    if (config.sound.coding == SoundCoding::kPcm) {
      const std::uint32_t frame = config.sound.bytes_per_frame;
      const Atom* stsz = trak.find_path({"mdia", "minf", "stbl", "stsz"});
      // The common sample size follows the 4 bytes of version and flags; 0 means the reference
      // lists sizes one by one.
      const std::uint32_t stored =
          stsz && stsz->data.size() >= 12 ? be::read_u32(stsz->data.view().data() + 4) : 0;
      // Keeps the reference's own size if it has one, even where it differs from the frame size by
      // which samples are counted.
      sound.constant_size = stored > 0 ? stored : frame;
      for (const SoundSample& s : found.sound)
        sound.samples.push_back({s.offset, s.size, s.size / frame});
    } else {
      for (const SoundSample& s : found.sound)
        sound.samples.push_back({s.offset, s.size, 1});
    }
    sound_frames = sound.table_samples();
    // The sample counts in stts and stsz are 32-bit, so a larger total cannot be written.
    if (sound_frames > kMax32) return decline();
    sound.make_chunks();
  }

  // The movie box: the reference's, with only the recovered tracks.
  Atom moov = independent_copy(*ref_moov);
  std::vector<Atom*> traks;
  for (Atom& child : moov.children)
    if (child.type_code == FourCC("trak")) traks.push_back(&child);
  // Here track_id is used as a 1-based position among the trak boxes. An id of 0 turns into a huge
  // index and fails the range check.
  const auto index_of = [](const TrackInfo& info) {
    return static_cast<std::size_t>(info.track_id - 1);
  };
  if (index_of(video_track) >= traks.size()) return decline();
  const std::size_t video_index = index_of(video_track);
  const std::optional<std::size_t> sound_index =
      with_sound && index_of(*audio_track) < traks.size()
          ? std::optional<std::size_t>(index_of(*audio_track))
          : std::nullopt;
  const Atom* keep_video = traks[video_index];
  const Atom* keep_sound = sound_index ? traks[*sound_index] : nullptr;
  // Addresses identify the kept boxes because each element is tested in its original place before
  // it is moved. The mvex box goes because it announces movie fragments, and the output has a
  // single media box.
  std::erase_if(moov.children, [&](const Atom& child) {
    return (child.type_code == FourCC("trak") && &child != keep_video && &child != keep_sound) ||
           child.type_code == FourCC("mvex");
  });
  // Erasing shifts the children, so the earlier pointers may now point at other boxes; they are
  // collected again. The order is preserved, which lets the old indices tell video from sound.
  std::vector<Atom*> left;
  for (Atom& child : moov.children)
    if (child.type_code == FourCC("trak")) left.push_back(&child);
  Atom* out_video = nullptr;
  Atom* out_sound = nullptr;
  // If both indices name the same trak, one box is left where two are expected, and the repair
  // declines.
  if (left.size() == (sound_index ? 2u : 1u)) {
    const bool video_first = !sound_index || video_index < *sound_index;
    out_video = video_first ? left[0] : left[1];
    if (sound_index) out_sound = video_first ? left[1] : left[0];
  }
  if (!out_video) return decline();
  std::set<std::uint32_t> kept_ids;
  for (Atom* trak : {out_video, out_sound})
    if (trak)
      if (auto id = track_id_of(*trak)) kept_ids.insert(*id);

  // Durations, each in its header's own time scale.
  std::uint64_t movie_duration = 0;
  // The edits are rewritten before the tkhd duration is set, because their total is that duration;
  // without an edit list it is the media duration in movie units. The longest track is gathered
  // for the mvhd, which must therefore come after both calls.
  const auto set_durations = [&](Atom& trak, std::uint64_t media_duration, std::uint32_t scale,
                                 std::optional<std::int64_t> media_time) {
    if (Atom* mdia = trak.find_child("mdia"))
      set_header_duration(mdia->find_child("mdhd"), media_duration);
    // With composition offsets the presentation ends their shift after the media's end.
    const std::uint64_t presentation_end =
        media_duration + static_cast<std::uint64_t>(media_time.value_or(0));
    const auto edited = rewrite_edits(trak, presentation_end, scale, movie_scale, media_time);
    const std::uint64_t track_duration =
        edited.value_or(rescale(media_duration, scale, movie_scale));
    set_header_duration(trak.find_child("tkhd"), track_duration);
    movie_duration = std::max(movie_duration, track_duration);
    prune_track_references(trak, kept_ids);
  };
  // 300 frames with a delta of 1001 are 300300 units, or 10.01 s at a time scale of 30000.
  const std::uint64_t video_duration = std::uint64_t{video.samples.size()} * video.delta;
  set_durations(*out_video, video_duration, video_scale, video_media_time);
  const std::uint64_t sound_duration = sound_frames * sound.delta;
  // No start is given, so the sound keeps the start of the reference's own edit.
  if (out_sound) set_durations(*out_sound, sound_duration, sound_scale, std::nullopt);
  set_header_duration(moov.find_child("mvhd"), movie_duration);

  // Layout: the copied media runs from the first recovered sample to the end of the last.
  std::uint64_t copy_start = video.samples.front().offset;
  std::uint64_t copy_end = 0;
  for (const TrackTables* t : {&video, &sound}) {
    for (const OutputSample& s : t->samples) {
      copy_start = std::min(copy_start, s.offset);
      copy_end = std::max(copy_end, s.offset + s.size);
    }
  }
  // The range is copied whole, including bytes between samples that belong to no track. Every
  // sample thus moves by the same distance and the chunks stay valid.
  const std::uint64_t payload = copy_end - copy_start;
  const Bytes ftyp = output_ftyp_bytes(ref_ftyp);
  const Bytes mdat = mdat_header(payload);
  // A first guess, as the movie box still has the reference's tables. The passes below correct it.
  std::uint64_t head = ftyp.size() + moov.serialized_size() + mdat.size();
  // The offsets depend on the size of the movie box, and its size on the offsets' width. Each pass
  // writes tables for the current head and measures again; equal sizes mean the offsets just
  // written are right.
  for (int pass = 0; pass < kLayoutPasses; ++pass) {
    const auto placed = [&](const TrackTables& t) {
      std::vector<std::uint64_t> offsets;
      offsets.reserve(t.chunk_offsets.size());
      // With a head of 5000 and a copy start of 1000, a chunk at 1800 in the source lands at 5800.
      for (std::uint64_t source_offset : t.chunk_offsets)
        offsets.push_back(head + (source_offset - copy_start));
      return offsets;
    };
    write_tables(*out_video, video, placed(video));
    if (out_sound) write_tables(*out_sound, sound, placed(sound));
    const std::uint64_t laid_out = ftyp.size() + moov.serialized_size() + mdat.size();
    if (laid_out == head) break;
    head = laid_out;
  }

  log("Reparación profunda: escribiendo el archivo reparado...", kWalkLastPercent);
  OutputFile out(output_path);
  // The order must match the sum in head (ftyp, movie box, mdat header, then media), or the chunk
  // offsets would point elsewhere.
  out.write(ftyp);
  out.write(moov.to_bytes());
  out.write(mdat);
  std::uint64_t copied = 0;
  while (copied < payload) {
    const std::uint64_t piece = std::min(kCopyPiece, payload - copied);
    const std::uint64_t n = out.copy_from(*file, copy_start + copied, piece);
    copied += n;
    // A short copy means the source ended early; the check after the loop turns that into an
    // error.
    if (n < piece) break;
    if (copied < payload)
      log("Reparación profunda: escribiendo el archivo reparado...",
          kWalkLastPercent + (kWriteLastPercent - kWalkLastPercent) * static_cast<double>(copied) /
                                 static_cast<double>(payload));
  }
  if (copied != payload)
    throw FileError("File became shorter while it was being read", corrupt_path);
  // Reached only when the full payload was copied, so a cut-off output is not committed.
  out.commit();

  // The longer of the two tracks in seconds, for the closing message only; a sound scale of 0 is
  // kept out of the division.
  const double seconds =
      std::max(static_cast<double>(video_duration) / video_scale,
               sound_scale ? static_cast<double>(sound_duration) / sound_scale : 0.0);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  log("¡Reparación profunda completada en " + format_fixed(elapsed.count(), 2) + " s! " +
          std::to_string(video.samples.size()) + " fotogramas de video (" +
          std::to_string(found.keyframes) + " clave), " + std::to_string(sound_frames) +
          " tramas de sonido, " + format_fixed(seconds, 2) + " s de duración, " +
          std::to_string(found.skipped_bytes) + " bytes omitidos. Guardado en: " + output_path,
      100.0);
  return true;
}

}  // namespace norvante
