#include "isobmff/track_writer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "isobmff/edit_list.h"
#include "isobmff/generated_table.h"
#include "isobmff/media_headers.h"
#include "isobmff/track.h"

namespace norvante {

namespace {

using Fate = TableFate;

// Every table of a sample table box that describes samples one by one, and what becomes of it
// under each edit. Tables a prefix keeps are cut where their form is known and dropped where it
// is not; tables of the reference that a new list of samples cannot match are dropped when the
// samples come with their own timing and dependencies, and stay for samples scanned without them,
// which follow the reference's coding pattern from the recording's start. Composition offsets are
// kept only for samples they describe.
struct TableRule {
  FourCC type;
  std::array<Fate, 4> fates;  // by TrackEdit
};
constexpr std::array<TableRule, 19> kTableRules = {{
    //                kKeptPrefix    kRetimedPrefix  kScanned       kWalked
    {"stsz", {Fate::kCut, Fate::kRebuilt, Fate::kRebuilt, Fate::kRebuilt}},
    {"stz2", {Fate::kKept, Fate::kKept, Fate::kKept, Fate::kDropped}},
    {"stts", {Fate::kCut, Fate::kRebuilt, Fate::kRebuilt, Fate::kRebuilt}},
    {"ctts", {Fate::kCut, Fate::kFitted, Fate::kFitted, Fate::kRebuilt}},
    {"cslg", {Fate::kKept, Fate::kKept, Fate::kKept, Fate::kDropped}},
    {"stss", {Fate::kCut, Fate::kKept, Fate::kRebuilt, Fate::kRebuilt}},
    {"stps", {Fate::kCut, Fate::kKept, Fate::kKept, Fate::kDropped}},
    {"sdtp", {Fate::kCut, Fate::kKept, Fate::kKept, Fate::kDropped}},
    {"stsh", {Fate::kDropped, Fate::kKept, Fate::kKept, Fate::kDropped}},
    {"stsc", {Fate::kCut, Fate::kCut, Fate::kRebuilt, Fate::kRebuilt}},
    {"stco", {Fate::kCut, Fate::kRebuilt, Fate::kRebuilt, Fate::kRebuilt}},
    {"co64", {Fate::kCut, Fate::kRebuilt, Fate::kRebuilt, Fate::kRebuilt}},
    {"sbgp", {Fate::kCut, Fate::kKept, Fate::kKept, Fate::kDropped}},
    {"sgpd", {Fate::kKept, Fate::kKept, Fate::kKept, Fate::kDropped}},
    {"subs", {Fate::kDropped, Fate::kKept, Fate::kKept, Fate::kDropped}},
    {"saiz", {Fate::kDropped, Fate::kKept, Fate::kKept, Fate::kDropped}},
    {"saio", {Fate::kDropped, Fate::kKept, Fate::kKept, Fate::kDropped}},
    {"padb", {Fate::kDropped, Fate::kKept, Fate::kKept, Fate::kDropped}},
    {"stdp", {Fate::kDropped, Fate::kKept, Fate::kKept, Fate::kDropped}},
}};

// Fields of a full box before its entry count: version and flags.
constexpr std::size_t kFullBoxFields = 4;

// Removes the tables whose fate under edit is one of the given.
void remove_by_fate(Atom& stbl, TrackEdit edit, std::initializer_list<Fate> fates) {
  std::erase_if(stbl.children, [&](const Atom& child) {
    const Fate fate = table_fate(child.type_code, edit);
    return std::find(fates.begin(), fates.end(), fate) != fates.end();
  });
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

// The samples a table of runs describes (the entries its payload holds).
std::uint64_t samples_described(ByteView payload, std::size_t count_at) {
  if (payload.size() < count_at + 4) return 0;
  const std::uint64_t listed = be::read_u32(payload.data() + count_at);
  const std::uint64_t entries =
      std::min<std::uint64_t>(listed, (payload.size() - count_at - 4) / 8);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < entries; ++i)
    total += be::read_u32(payload.data() + count_at + 4 + 8 * i);
  return total;
}

// A ctts fitted to a track of samples samples: cut to them when it describes them all, dropped
// with its composition-to-decode box otherwise (a reader would give the undescribed samples no
// offset, and their presentation would run backwards).
void fit_composition(Atom& stbl, std::uint64_t samples) {
  Atom* ctts = stbl.find_child("ctts");
  if (!ctts) return;
  if (samples_described(ctts->data.view(), kFullBoxFields) >= samples) {
    ctts->data = Payload(cut_runs(ctts->data.view(), kFullBoxFields, samples));
    return;
  }
  stbl.remove_children({"ctts", "cslg"});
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

// The sample-to-chunk runs of a prefix: those beginning past its chunks go (readers refuse a
// table whose last run begins past the last chunk), and a last chunk cut inside gets a run of its
// own. Every chunk up to the last kept keeps the run that described it.
std::vector<StscEntry> runs_of_prefix(std::vector<StscEntry> runs, const PrefixCut& cut) {
  while (!runs.empty() && runs.back().first_chunk > cut.chunks)
    runs.pop_back();
  if (cut.last_chunk_samples > 0 && !runs.empty()) {
    const auto last_chunk = static_cast<std::uint32_t>(cut.chunks);
    if (runs.back().first_chunk == last_chunk) {
      runs.back().samples_per_chunk = cut.last_chunk_samples;
    } else {
      runs.push_back({last_chunk, cut.last_chunk_samples, runs.back().sample_description_index});
    }
  }
  return runs;
}

// Replaces the stsc with the prefix's runs, keeping its version and flags; untouched when no run
// changes.
void cut_chunk_runs(Atom& stbl, const PrefixCut& cut) {
  Atom* stsc = stbl.find_child("stsc");
  if (!stsc) return;
  const std::vector<StscEntry> runs = read_sample_to_chunk(*stsc);
  const std::vector<StscEntry> kept = runs_of_prefix(runs, cut);
  if (kept == runs) return;
  const Bytes& old = stsc->data.bytes();  // at least 8 bytes: entries were read from it
  *stsc = sample_to_chunk_box(kept, old[0], be::read_u24(old.data() + 1));
}

// ---------------------------------------------------------------------------------------------
// The chunks of a sequence: one per sample, or runs of samples that follow each other in the
// source, each holding at most 2^32 - 1 table samples.
struct Chunk {
  std::uint64_t source = 0;  // where its first sample lies in the source
  std::uint64_t bytes = 0;
  std::uint32_t samples = 0;  // table samples
};

class ChunkCursor {
 public:
  ChunkCursor(const SampleSequence& samples, bool per_sample)
      : cursor_(samples.walk()), per_sample_(per_sample) {
    pending_ = cursor_->next(next_);
  }
  bool next(Chunk& chunk) {
    if (!pending_) return false;
    chunk = {next_.offset, next_.size, next_.frames};
    while ((pending_ = cursor_->next(next_))) {
      const bool continues = !per_sample_ && chunk.source + chunk.bytes == next_.offset &&
                             chunk.samples <= kMax32 - next_.frames;
      if (!continues) break;
      chunk.bytes += next_.size;
      chunk.samples += next_.frames;
    }
    return true;
  }

 private:
  std::unique_ptr<SampleSequence::Cursor> cursor_;
  bool per_sample_;
  TrackSample next_;
  bool pending_ = false;
};

// Where each chunk lands in the output.
class ChunkPositions {
 public:
  explicit ChunkPositions(const ChunkPlacement& placement) : placement_(placement) {}
  std::uint64_t place(const Chunk& chunk) {
    if (!placement_.packed) return placement_.first + (chunk.source - placement_.source_start);
    const std::uint64_t at = placement_.first + packed_;
    packed_ += chunk.bytes;
    return at;
  }

 private:
  ChunkPlacement placement_;
  std::uint64_t packed_ = 0;
};

// Leading bytes of a version-0 table: version and flags, then the fields.
Bytes table_head(std::initializer_list<std::uint32_t> fields) {
  Bytes head(kFullBoxFields, 0);
  for (std::uint32_t field : fields)
    be::append_u32(head, field);
  return head;
}

// A table with an entry per sample, chunk or sync sample of a sequence, walked in order.
class SequenceTable : public GeneratedTable {
 public:
  SequenceTable(Bytes head, std::uint64_t count, unsigned width,
                std::shared_ptr<const SampleSequence> samples)
      : GeneratedTable(std::move(head), count, width), samples_(std::move(samples)) {}

 protected:
  std::shared_ptr<const SampleSequence> samples_;
};

class SizeEntries final : public SequenceTable {
 public:
  using SequenceTable::SequenceTable;

 protected:
  void rewind() const override { cursor_.reset(); }
  void produce(std::span<std::uint64_t> values) const override {
    if (!cursor_) cursor_ = samples_->walk();
    TrackSample sample;
    for (std::uint64_t& value : values)
      value = cursor_->next(sample) ? sample.size : 0;
  }

 private:
  mutable std::unique_ptr<SampleSequence::Cursor> cursor_;
};

class SyncEntries final : public SequenceTable {
 public:
  using SequenceTable::SequenceTable;

 protected:
  void rewind() const override {
    cursor_.reset();
    number_ = 1;
  }
  void produce(std::span<std::uint64_t> values) const override {
    if (!cursor_) cursor_ = samples_->walk();
    TrackSample sample;
    for (std::uint64_t& value : values) {
      value = 0;
      while (cursor_->next(sample)) {
        const std::uint64_t number = number_;
        number_ += sample.frames;
        if (sample.sync) {
          value = number;
          break;
        }
      }
    }
  }

 private:
  mutable std::unique_ptr<SampleSequence::Cursor> cursor_;
  mutable std::uint64_t number_ = 1;
};

class OffsetEntries final : public SequenceTable {
 public:
  OffsetEntries(Bytes head, std::uint64_t count, unsigned width,
                std::shared_ptr<const SampleSequence> samples, bool per_sample,
                const ChunkPlacement& placement)
      : SequenceTable(std::move(head), count, width, std::move(samples)),
        per_sample_(per_sample),
        placement_(placement) {}

 protected:
  void rewind() const override {
    chunks_.reset();
    positions_.reset();
  }
  void produce(std::span<std::uint64_t> values) const override {
    if (!chunks_) {
      chunks_.emplace(*samples_, per_sample_);
      positions_.emplace(placement_);
    }
    Chunk chunk;
    for (std::uint64_t& value : values)
      value = chunks_->next(chunk) ? positions_->place(chunk) : 0;
  }

 private:
  bool per_sample_;
  ChunkPlacement placement_;
  mutable std::optional<ChunkCursor> chunks_;
  mutable std::optional<ChunkPositions> positions_;
};

// Runs of equal values as time-to-sample or composition entries.
template <class Entry>
void add_run(std::vector<Entry>& runs, std::uint32_t value, std::uint64_t count) {
  while (count > 0) {
    if (runs.empty() || runs.back().second != value || runs.back().first == kMax32)
      runs.emplace_back(0, value);
    const std::uint64_t room = kMax32 - runs.back().first;
    const std::uint64_t take = std::min(room, count);
    runs.back().first += static_cast<std::uint32_t>(take);
    count -= take;
  }
}

// The tables made from one walk over the samples (the sizes, sync numbers and chunk offsets are
// made again as they are written).
struct Walked {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> times;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> composition;
  std::vector<StscEntry> chunk_runs;
  std::uint64_t stored = 0;
  std::uint64_t syncs = 0;
};

Walked walk_samples(const SampleSequence& samples, const TableForm& form) {
  Walked w;
  const auto cursor = samples.walk();
  TrackSample sample;
  while (cursor->next(sample)) {
    ++w.stored;
    add_run(w.times, sample.duration, sample.frames);
    if (form.composition) add_run(w.composition, sample.composition, sample.frames);
    if (sample.sync) ++w.syncs;
  }
  ChunkCursor chunks(samples, form.chunk_per_sample);
  Chunk chunk;
  std::uint64_t k = 0;
  while (chunks.next(chunk)) {
    ++k;
    if (w.chunk_runs.empty() || w.chunk_runs.back().samples_per_chunk != chunk.samples)
      w.chunk_runs.push_back(
          {static_cast<std::uint32_t>(k), chunk.samples, form.description_index});
  }
  return w;
}

// The chunk-offset table: zero-filled 32-bit entries while the layout is unknown.
Atom chunk_offset_table(std::shared_ptr<const SampleSequence> samples, const TableForm& form,
                        const std::optional<ChunkPlacement>& placement) {
  std::uint64_t count = 0;
  std::uint64_t largest = 0;
  {
    ChunkCursor chunks(*samples, form.chunk_per_sample);
    ChunkPositions positions(placement.value_or(ChunkPlacement{}));
    Chunk chunk;
    while (chunks.next(chunk)) {
      ++count;
      largest = std::max(largest, positions.place(chunk));
    }
  }
  if (!placement) return generated_zero_chunk_offsets(count, false);
  const bool wide = largest > kMax32;
  return generated_box(wide ? FourCC("co64") : FourCC("stco"),
                       std::make_shared<OffsetEntries>(
                           table_head({static_cast<std::uint32_t>(count)}), count, wide ? 8 : 4,
                           std::move(samples), form.chunk_per_sample, *placement));
}

Atom sizes_table(std::shared_ptr<const SampleSequence> samples, const TableForm& form,
                 std::uint64_t stored) {
  const auto count = static_cast<std::uint32_t>(form.table_samples);
  if (form.constant_size != 0) return SampleSizeTable{form.constant_size, count, {}}.box();
  return generated_box(
      "stsz", std::make_shared<SizeEntries>(table_head({0, count}), stored, 4, std::move(samples)));
}

Atom sync_table(std::shared_ptr<const SampleSequence> samples, const TableForm& form,
                std::uint64_t syncs) {
  // With no sync sample the first is listed where the form asks, so that a player can start.
  if (syncs == 0 && form.sync == TableForm::Sync::kListedOrFirst) {
    const std::uint32_t first = 1;
    return sync_sample_box({&first, 1});
  }
  return generated_box(
      "stss", std::make_shared<SyncEntries>(table_head({static_cast<std::uint32_t>(syncs)}), syncs,
                                            4, std::move(samples)));
}

template <class Runs>
std::vector<TimeToSampleEntry> time_entries(const Runs& runs) {
  std::vector<TimeToSampleEntry> entries;
  entries.reserve(runs.size());
  for (const auto& [count, delta] : runs)
    entries.push_back({count, delta});
  return entries;
}

}  // namespace

TableFate table_fate(FourCC type, TrackEdit edit) {
  for (const TableRule& rule : kTableRules)
    if (rule.type == type) return rule.fates[static_cast<std::size_t>(edit)];
  return Fate::kKept;  // stsd and whatever does not describe samples one by one
}

void write_sample_tables(Atom& trak, TrackEdit edit, std::shared_ptr<const SampleSequence> samples,
                         const TableForm& form, const std::optional<ChunkPlacement>& placement) {
  Atom* stbl = sample_table_of(trak);
  if (!stbl) return;
  remove_by_fate(*stbl, edit, {Fate::kRebuilt, Fate::kDropped});
  fit_composition(*stbl, form.table_samples);
  const Walked w = walk_samples(*samples, form);
  Atom sizes = sizes_table(samples, form, w.stored);
  Atom times = time_to_sample_box(time_entries(w.times));
  Atom runs = sample_to_chunk_box(w.chunk_runs);
  std::optional<Atom> sync;
  if (form.sync != TableForm::Sync::kNone) sync = sync_table(samples, form, w.syncs);
  std::vector<Atom>& out = stbl->children;
  if (edit == TrackEdit::kScanned) {
    out.push_back(std::move(sizes));
    out.push_back(std::move(times));
    out.push_back(std::move(runs));
    if (sync) out.push_back(std::move(*sync));
  } else {
    out.push_back(std::move(times));
    if (form.composition) out.push_back(composition_offset_box(w.composition));
    if (sync) out.push_back(std::move(*sync));
    out.push_back(std::move(runs));
    out.push_back(std::move(sizes));
  }
  out.push_back(chunk_offset_table(std::move(samples), form, placement));
}

void place_chunks(Atom& trak, std::shared_ptr<const SampleSequence> samples, const TableForm& form,
                  const ChunkPlacement& placement) {
  replace_chunk_offsets(trak, chunk_offset_table(std::move(samples), form, placement));
}

std::optional<std::uint64_t> cut_to_prefix(Atom& trak, const TrackView& view,
                                           const PrefixCut& cut) {
  Atom* stbl = sample_table_of(trak);
  Atom* stts = stbl ? stbl->find_child("stts") : nullptr;
  if (!stts) return std::nullopt;
  const std::uint64_t n = cut.samples;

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

  if (Atom* stsz = stbl->find_child("stsz"); stsz && view.sizes) {
    SampleSizeTable sizes = *view.sizes;
    sizes.sample_count = static_cast<std::uint32_t>(n);
    if (sizes.constant_size == 0)
      sizes.entries.resize(
          std::min<std::size_t>(sizes.entries.size(), static_cast<std::size_t>(n)));
    const Bytes old_stsz = stsz->data.bytes();
    *stsz = sizes.box();
    std::copy_n(old_stsz.begin(), kFullBoxFields, stsz->data.mutable_bytes().begin());
  }
  cut_chunk_runs(*stbl, cut);

  Atom* table = stbl->find_child("co64");
  if (!table || table->data.size() < 8) table = stbl->find_child("stco");
  if (table) {
    std::vector<std::uint64_t> offsets = view.chunk_offsets;
    offsets.resize(std::min<std::size_t>(offsets.size(), static_cast<std::size_t>(cut.chunks)));
    table->data = Payload(
        chunk_offset_payload(table->data.view(), table->type_code == FourCC("co64"), offsets));
  }
  remove_by_fate(*stbl, TrackEdit::kKeptPrefix, {Fate::kDropped});
  return duration;
}

void retime_prefix(Atom& trak, const PrefixCut& cut, Atom sizes, const TimeToSampleEntry& timing) {
  Atom* stbl = sample_table_of(trak);
  if (!stbl) return;
  remove_by_fate(*stbl, TrackEdit::kRetimedPrefix, {Fate::kDropped});
  stbl->remove_children({"stsz", "stts"});
  fit_composition(*stbl, cut.samples);
  stbl->children.push_back(std::move(sizes));
  stbl->children.push_back(time_to_sample_box({&timing, 1}));
  cut_chunk_runs(*stbl, cut);
}

bool shift_chunk_offsets(Atom& trak, std::uint64_t from, std::int64_t delta) {
  Atom* stbl = sample_table_of(trak);
  if (!stbl || delta == 0) return true;
  Atom* table = stbl->find_child("co64");
  if (!table || table->data.size() < 8) table = stbl->find_child("stco");
  if (!table) return true;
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

// ---------------------------------------------------------------------------------------------
std::int64_t first_media_time(const Atom& trak) {
  const Atom* elst = trak.find_path({"edts", "elst"});
  const auto list = elst ? EditList::read(*elst) : std::nullopt;
  if (!list) return 0;
  for (const EditListEntry& edit : list->entries)
    if (edit.media_time >= 0) return edit.media_time;
  return 0;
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

std::set<std::uint32_t> track_ids_of(const Atom& moov) {
  std::set<std::uint32_t> ids;
  for (const Atom* trak : moov.find_all("trak"))
    if (const Atom* tkhd = trak->find_child("tkhd"))
      if (const auto id = header_track_id(*tkhd)) ids.insert(*id);
  return ids;
}

}  // namespace norvante
