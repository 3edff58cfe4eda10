#include "repair/deep/output_tables.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "isobmff/edit_list.h"
#include "isobmff/media_headers.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"

namespace norvante::deep {

namespace {

// Sample tables of the reference that describe its samples and are rebuilt or left out.
constexpr std::array<FourCC, 18> kSampleTables = {
    FourCC("stts"), FourCC("ctts"), FourCC("cslg"), FourCC("stss"), FourCC("stps"), FourCC("sdtp"),
    FourCC("stsh"), FourCC("stsz"), FourCC("stz2"), FourCC("stsc"), FourCC("stco"), FourCC("co64"),
    FourCC("sbgp"), FourCC("sgpd"), FourCC("subs"), FourCC("saiz"), FourCC("saio"), FourCC("padb")};

// Runs of equal values as (count, value) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_of(const std::vector<std::uint32_t>& v) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (std::uint32_t value : v) {
    if (!runs.empty() && runs.back().second == value && runs.back().first < kMax32) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, value);
    }
  }
  return runs;
}

}  // namespace

void OutputTrack::add_sample(std::uint64_t offset, std::uint32_t size, std::uint32_t frames) {
  const bool continues =
      samples_ > 0 && last_end_ == offset && chunk_samples.back() <= kMax32 - frames;
  if (continues) {
    chunk_samples.back() += frames;
  } else {
    chunk_offsets.push_back(offset);
    chunk_samples.push_back(frames);
  }
  lowest_offset_ = samples_ == 0 ? offset : std::min(lowest_offset_, offset);
  highest_end_ = samples_ == 0 ? offset + size : std::max(highest_end_, offset + size);
  ++samples_;
  table_samples_ += frames;
  last_end_ = offset + size;
}

void write_tables(Atom& trak, const OutputTrack& t, const std::vector<std::uint64_t>& offsets) {
  Atom* stbl = sample_table_of(trak);
  if (!stbl) return;
  std::erase_if(stbl->children, [](const Atom& child) {
    return std::find(kSampleTables.begin(), kSampleTables.end(), child.type_code) !=
           kSampleTables.end();
  });
  const std::uint64_t n = t.table_samples();
  std::vector<TimeToSampleEntry> timing;
  if (!t.durations.empty() && t.durations.size() == n) {
    for (const auto& [count, delta] : runs_of(t.durations))
      timing.push_back({count, delta});
  } else if (n > 0) {
    timing.push_back({static_cast<std::uint32_t>(n), t.delta});
  }
  stbl->children.push_back(time_to_sample_box(timing));
  if (!t.composition.empty())
    stbl->children.push_back(composition_offset_box(runs_of(t.composition)));
  if (t.write_sync) stbl->children.push_back(t.sync_table);
  std::vector<StscEntry> entries;
  for (std::size_t k = 0; k < t.chunk_samples.size(); ++k)
    if (entries.empty() || entries.back().samples_per_chunk != t.chunk_samples[k])
      entries.push_back(
          {static_cast<std::uint32_t>(k + 1), t.chunk_samples[k], t.description_index});
  stbl->children.push_back(sample_to_chunk_box(entries));
  if (t.constant_size == 0) {
    stbl->children.push_back(t.size_table);
  } else {
    stbl->children.push_back(
        SampleSizeTable{t.constant_size, static_cast<std::uint32_t>(n), {}}.box());
  }
  stbl->children.push_back(chunk_offset_box(offsets));
}

std::optional<std::uint64_t> rewrite_edits(Atom& trak, std::uint64_t presentation_end,
                                           std::uint32_t media_scale, std::uint32_t movie_scale,
                                           std::optional<std::int64_t> media_time) {
  Atom* edts = trak.find_child("edts");
  if (!edts) return std::nullopt;
  Atom* elst = edts->find_child("elst");
  const auto drop = [&] {
    trak.remove_children({"edts"});
    return std::nullopt;
  };
  std::optional<EditList> list = elst ? EditList::read(*elst) : std::nullopt;
  if (!list) return drop();
  std::vector<EditListEntry> edits;
  bool media_edit_done = false;
  for (EditListEntry edit : list->entries) {
    if (edit.media_time == -1) {
      edits.push_back(edit);
      continue;
    }
    if (media_edit_done) continue;
    media_edit_done = true;
    edit.media_time = std::max<std::int64_t>(0, media_time.value_or(edit.media_time));
    const auto start = static_cast<std::uint64_t>(edit.media_time);
    edit.segment_duration =
        rescale(presentation_end > start ? presentation_end - start : 0, media_scale, movie_scale);
    edits.push_back(edit);
  }
  if (!media_edit_done) return drop();
  // Version 1 when the reference has it or a value no longer fits the 32-bit fields.
  const bool wide =
      list->version == 1 || std::any_of(edits.begin(), edits.end(), [](const EditListEntry& e) {
        return e.segment_duration > kMax32 ||
               e.media_time > std::numeric_limits<std::int32_t>::max();
      });
  list->entries = std::move(edits);
  elst->data = Payload(list->payload(wide));
  std::uint64_t total = 0;
  for (const EditListEntry& edit : list->entries)
    total += edit.segment_duration;
  return total;
}

void prune_track_references(Atom& trak, const std::set<std::uint32_t>& kept_ids) {
  Atom* tref = trak.find_child("tref");
  if (!tref) return;
  const ByteView p = tref->data.view();
  Bytes rebuilt;
  std::size_t at = 0;
  while (at + 8 <= p.size()) {
    const std::uint32_t size = be::read_u32(p.data() + at);
    if (size < 8 || size > p.size() - at) break;
    Bytes ids;
    for (std::size_t i = at + 8; i + 4 <= at + size; i += 4) {
      const std::uint32_t id = be::read_u32(p.data() + i);
      if (kept_ids.count(id)) be::append_u32(ids, id);
    }
    if (!ids.empty()) {
      be::append_u32(rebuilt, static_cast<std::uint32_t>(8 + ids.size()));
      rebuilt.insert(rebuilt.end(), p.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     p.begin() + static_cast<std::ptrdiff_t>(at + 8));
      rebuilt.insert(rebuilt.end(), ids.begin(), ids.end());
    }
    at += size;
  }
  if (rebuilt.empty()) {
    trak.remove_children({"tref"});
  } else {
    tref->data = Payload(std::move(rebuilt));
  }
}

std::optional<std::uint32_t> typical_delta(const Atom& trak) {
  const Atom* stts = sample_table_box(trak, "stts");
  if (!stts) return std::nullopt;
  std::map<std::uint32_t, std::uint64_t> weight;
  std::optional<std::uint32_t> best;
  for (const TimeToSampleEntry& entry : read_time_to_sample(*stts)) {
    if (entry.sample_delta == 0) continue;
    weight[entry.sample_delta] += entry.sample_count;
    if (!best || weight[entry.sample_delta] > weight[*best]) best = entry.sample_delta;
  }
  return best;
}

std::uint32_t media_timescale(const Atom& trak) {
  const Atom* mdhd = media_header_of(trak);
  if (!mdhd || mdhd->data.size() < 24) return 0;
  return header_timescale(*mdhd).value_or(0);
}

std::uint32_t movie_timescale(const Atom& moov) {
  const Atom* mvhd = moov.find_child("mvhd");
  if (!mvhd || mvhd->data.size() < 20) return 0;
  return header_timescale(*mvhd).value_or(0);
}

}  // namespace norvante::deep
