// The compact sample lists of the frame scan and of deep repair (what goes in comes back, whatever
// the offsets and sizes, also after a cut and across copies that share storage) and the tables
// made from them while the movie box is written, checked against the tables built in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "isobmff/generated_table.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "isobmff/track_writer.h"
#include "repair/deep/output_tables.h"
#include "repair/samples/packed_records.h"
#include "repair/samples/sample_list.h"
#include "repair/walk/found_samples.h"

namespace norvante {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

FrameSampleList list_of(const std::vector<FrameSample>& samples) {
  return FrameSampleList::of(samples);
}

// Samples back to back from offset 48, of sizes 16 to 16 + spread - 1, every tenth a keyframe:
// enough of them fill many storage blocks.
std::vector<FrameSample> back_to_back(std::size_t count, std::uint32_t spread = 1,
                                      std::uint64_t first = 48) {
  std::mt19937 random(7);
  std::vector<FrameSample> samples;
  std::uint64_t at = first;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t size = 16 + static_cast<std::uint32_t>(random() % spread);
    samples.emplace_back(at, size, i % 10 == 0);
    at += size;
  }
  return samples;
}

// Samples at random places and of random sizes, anywhere in 64 bits: offsets going back and
// forth, gaps of any length, the extremes of both fields.
std::vector<FrameSample> scattered(std::size_t count) {
  std::mt19937_64 random(11);
  std::vector<FrameSample> samples = {FrameSample(kMax64, kMaxSize, true), FrameSample(0, 0),
                                      FrameSample(kMax64 - 1, 1, false), FrameSample(1, kMaxSize)};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t offset = (i % 3 == 0) ? random() : random() % 100000;
    samples.emplace_back(offset, static_cast<std::uint32_t>(random() >> (i % 33)), random() % 2);
  }
  return samples;
}

// What the list should report for samples.
void expect_holds(const FrameSampleList& list, const std::vector<FrameSample>& samples) {
  std::uint64_t payload = 0;
  std::uint64_t keyframes = 0;
  for (const FrameSample& sample : samples) {
    payload += sample.size;
    keyframes += sample.is_keyframe ? 1 : 0;
  }
  EXPECT_EQ(list.to_vector(), samples);
  EXPECT_EQ(list.size(), samples.size());
  EXPECT_EQ(list.empty(), samples.empty());
  EXPECT_EQ(list.payload_size(), payload);
  EXPECT_EQ(list.keyframes(), keyframes);
  if (!samples.empty()) {
    EXPECT_EQ(list.back(), samples.back());
  }
}

TEST(FrameSampleList, HoldsWhatIsAppended) {
  struct Case {
    const char* name;
    std::vector<FrameSample> samples;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one", {FrameSample(40, 100, true)}},
      {"back to back, many blocks", back_to_back(200000)},
      {"back to back, large sizes", back_to_back(50000, 1 << 24)},
      {"backwards", {FrameSample(1000, 10), FrameSample(500, 20, true), FrameSample(0, 5)}},
      {"overlapping", {FrameSample(100, 50), FrameSample(120, 50), FrameSample(120, 50)}},
      {"scattered across 64 bits", scattered(100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameSampleList list = list_of(c.samples);
    expect_holds(list, c.samples);
  }
}

TEST(FrameSampleList, OutputOffsetsFollowTheFirstAndTheSizes) {
  std::vector<FrameSample> samples = scattered(5000);
  FrameSampleList list = list_of(samples);
  for (const FrameSample& sample : list)
    EXPECT_EQ(sample.out_offset, 0u);
  list.set_output_start(kMax64 / 2);
  std::uint64_t next = kMax64 / 2;
  for (FrameSample& sample : samples) {
    sample.out_offset = next;
    next += sample.size;
  }
  EXPECT_EQ(list.to_vector(), samples);
  EXPECT_EQ(list.back().out_offset, samples.back().out_offset);
}

TEST(FrameSampleList, KeepFirstCutsAnywhereAndTheListGrowsOnFromTheCut) {
  const std::vector<FrameSample> all = scattered(60000);
  // A block holds some thousands of records: cuts at the ends, inside the first block and deep
  // inside later ones.
  for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4095},
                                 std::size_t{30001}, all.size() - 1, all.size(), all.size() + 5}) {
    SCOPED_TRACE(keep);
    FrameSampleList list = list_of(all);
    list.keep_first(keep);
    std::vector<FrameSample> expected(
        all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(keep, all.size())));
    expect_holds(list, expected);

    // What follows the cut is measured from the kept last sample, not from the one cut off.
    for (const FrameSample& more :
         {FrameSample(7, 9, true), FrameSample(16, 3), FrameSample(2, 1)}) {
      list.append(more.offset, more.size, more.is_keyframe);
      expected.push_back(more);
    }
    expect_holds(list, expected);
  }
}

TEST(FrameSampleList, CopiesShareStorageButNotAppendsOrCuts) {
  const std::vector<FrameSample> first = back_to_back(30000, 1000);
  const std::vector<FrameSample> extra_a = scattered(20000);
  const std::vector<FrameSample> extra_b = back_to_back(20000, 7, 5);
  const auto append_all = [](FrameSampleList& list, const std::vector<FrameSample>& samples) {
    for (const FrameSample& sample : samples)
      list.append(sample.offset, sample.size, sample.is_keyframe);
  };
  const auto joined = [](std::vector<FrameSample> a, const std::vector<FrameSample>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  FrameSampleList a = list_of(first);
  FrameSampleList b = a;
  // Both grow from the same last block: neither sees the other's records.
  append_all(a, extra_a);
  append_all(b, extra_b);
  expect_holds(a, joined(first, extra_a));
  expect_holds(b, joined(first, extra_b));

  // A cut inside the shared records, then growth: the copy keeps every record it had.
  FrameSampleList c = a;
  c.keep_first(first.size() / 2);
  append_all(c, extra_b);
  const std::vector<FrameSample> half(
      first.begin(), first.begin() + static_cast<std::ptrdiff_t>(first.size() / 2));
  expect_holds(c, joined(half, extra_b));
  expect_holds(a, joined(first, extra_a));
  expect_holds(b, joined(first, extra_b));

  // The original cut while a copy reads on, then growth; and assignment over a list.
  FrameSampleList d = b;
  b.keep_first(10);
  append_all(b, extra_a);
  expect_holds(d, joined(first, extra_b));
  expect_holds(b, joined(std::vector<FrameSample>(first.begin(), first.begin() + 10), extra_a));
  d = c;
  append_all(d, {FrameSample(1, 1)});
  expect_holds(c, joined(half, extra_b));
}

TEST(FrameSampleList, SamplesOfAnotherTrackAreRefused) {
  EXPECT_THROW(FrameSampleList::of({FrameSample(0, 8, true, 1), FrameSample(8, 8, false, 2)}),
               std::invalid_argument);
  const FrameSampleList list = FrameSampleList::of({FrameSample(0, 8, true, 3)});
  EXPECT_EQ(list.track_id(), 3);
  EXPECT_EQ(list.back().track_id, 3);
}

// --- Tables made as the movie box is written --------------------------------------------------

// The tables built in memory from samples.
struct BuiltTables {
  Atom sizes, sync, offsets;
};
BuiltTables built_tables(const std::vector<FrameSample>& samples, std::uint64_t first_offset) {
  SampleSizeTable sizes{0, static_cast<std::uint32_t>(samples.size()), {}};
  std::vector<std::uint32_t> keyframes;
  std::vector<std::uint64_t> offsets;
  std::uint64_t next = first_offset;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    sizes.entries.push_back(samples[i].size);
    if (samples[i].is_keyframe) keyframes.push_back(static_cast<std::uint32_t>(i + 1));
    offsets.push_back(next);
    next += samples[i].size;
  }
  if (keyframes.empty()) keyframes.push_back(1);
  return {sizes.box(), sync_sample_box(keyframes), chunk_offset_box(offsets)};
}

// The tables the movie-edit layer's writer makes from the list as the frame scan asks for them:
// one sample per chunk, the keyframes listed (the first sample without one), the chunks packed
// from first_offset.
BuiltTables written_tables(const FrameSampleList& list, std::uint64_t first_offset) {
  Atom trak(FourCC("trak"), {},
            {Atom(FourCC("mdia"), {}, {Atom(FourCC("minf"), {}, {Atom(FourCC("stbl"))})})});
  TableForm form;
  form.table_samples = list.size();
  form.chunk_per_sample = true;
  form.sync = TableForm::Sync::kListedOrFirst;
  const auto sequence = sample_sequence(list, [](const FrameSample& sample) {
    TrackSample described;
    described.offset = sample.offset;
    described.size = sample.size;
    described.sync = sample.is_keyframe;
    return described;
  });
  write_sample_tables(trak, TrackEdit::kScanned, sequence, form,
                      ChunkPlacement{true, first_offset, 0});
  const Atom& stbl = *sample_table_of(trak);
  const Atom* offsets = stbl.find_child("co64");
  return {*stbl.find_child("stsz"), *stbl.find_child("stss"),
          offsets ? *offsets : *stbl.find_child("stco")};
}

// The bytes of atom written in pieces of piece_size.
Bytes written_in_pieces(const Atom& atom, std::size_t piece_size) {
  Bytes out;
  atom.write_to([&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); },
                piece_size);
  return out;
}

TEST(FrameTables, WrittenFromTheListEqualTheTablesBuiltInMemory) {
  struct Case {
    const char* name;
    std::vector<FrameSample> samples;
    std::uint64_t first_offset;
  };
  std::vector<FrameSample> no_keyframe = back_to_back(9000, 300);
  for (FrameSample& sample : no_keyframe)
    sample.is_keyframe = false;
  // Offsets that pass 2^32 only at the last sample, and ones that start past it.
  std::vector<FrameSample> near_limit = back_to_back(5000, 1 << 19);
  std::uint64_t total = 0;
  for (const FrameSample& sample : near_limit)
    total += sample.size;
  const std::uint64_t to_pass_at_last = kMax32 + 1 - (total - near_limit.back().size);
  const std::vector<Case> cases = {
      {"one sample", {FrameSample(100, 30, true)}, 48},
      {"many batches", back_to_back(20000, 5000), 1000},
      {"no keyframe", no_keyframe, 48},
      {"scattered sources", scattered(9000), 77},
      {"last offset just fits", near_limit, to_pass_at_last - 1},
      {"last offset passes 2^32", near_limit, to_pass_at_last},
      {"all past 2^32", back_to_back(10000, 3), std::uint64_t{1} << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameSampleList list = list_of(c.samples);
    const BuiltTables built = built_tables(c.samples, c.first_offset);
    const auto [sizes, sync, offsets] = written_tables(list, c.first_offset);
    EXPECT_EQ(sizes.to_bytes(), built.sizes.to_bytes());
    EXPECT_EQ(sync.to_bytes(), built.sync.to_bytes());
    EXPECT_EQ(offsets.type_code, built.offsets.type_code);
    EXPECT_EQ(offsets.serialized_size(), built.offsets.serialized_size());
    EXPECT_EQ(offsets.to_bytes(), built.offsets.to_bytes());

    // A movie box of them written in pieces of odd sizes, which cut entries in two and read the
    // tables again from the start, gives the same bytes.
    Atom stbl(FourCC("stbl"));
    stbl.children = {sizes, sync, offsets, generated_zero_chunk_offsets(c.samples.size(), true)};
    Atom expected(FourCC("stbl"));
    expected.children = {built.sizes, built.sync, built.offsets,
                         zero_chunk_offset_box(c.samples.size(), true)};
    const Bytes whole = expected.to_bytes();
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096 * 4 + 3}, Atom::kWritePiece}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(written_in_pieces(stbl, piece), whole);
    }
  }
}

TEST(FrameTables, ZeroChunkOffsetsEqualTheTablesBuiltInMemory) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{4097}}) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(std::tuple{count, wide}));
      const Atom generated = generated_zero_chunk_offsets(count, wide);
      EXPECT_EQ(generated.to_bytes(), zero_chunk_offset_box(count, wide).to_bytes());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Deep repair's lists: every field comes back, read in order or by index, whatever the
// differences between neighbours; and the tables made from them equal the tables built in memory.

std::vector<deep::VideoSample> walked_pictures(std::size_t count) {
  std::mt19937_64 random(7);
  std::vector<deep::VideoSample> samples;
  std::uint64_t end = 48;
  std::uint32_t period = 0;
  for (std::size_t i = 0; i < count; ++i) {
    deep::VideoSample s;
    s.offset = random() % 5 == 0 ? end + random() % 100000 : end;  // gaps now and then
    s.size = static_cast<std::uint32_t>(10 + random() % 300000);
    s.keyframe = random() % 30 == 0;
    if (s.keyframe) ++period;
    s.period = period;
    s.order = static_cast<std::int64_t>(random() % 64) - 8;
    samples.push_back(s);
    end = s.offset + s.size;
  }
  // Extremes: offsets that go back, the largest size, a period and an order that fall.
  samples.push_back({kMax64 - 10, kMaxSize, true, 0, std::numeric_limits<std::int64_t>::min()});
  samples.push_back({0, 1, false, std::numeric_limits<std::uint32_t>::max(),
                     std::numeric_limits<std::int64_t>::max()});
  samples.push_back({12345, 0, true, 3, -1});
  return samples;
}

bool same(const deep::VideoSample& a, const deep::VideoSample& b) {
  return a.offset == b.offset && a.size == b.size && a.keyframe == b.keyframe &&
         a.period == b.period && a.order == b.order;
}

TEST(DeepSampleLists, HoldWhatIsAppendedReadInOrderAndByIndex) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                  std::size_t{65}, std::size_t{50000}}) {
    SCOPED_TRACE(count);
    const std::vector<deep::VideoSample> samples = walked_pictures(count);
    deep::VideoSampleList video;
    deep::SoundSampleList sound;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      video.push_back(samples[i]);
      sound.push_back({samples[i].offset, samples[i].size, static_cast<std::uint32_t>(i % 3)});
      ASSERT_TRUE(same(video.back(), samples[i]));
    }
    ASSERT_EQ(video.size(), samples.size());
    ASSERT_EQ(sound.size(), samples.size());
    std::size_t i = 0;
    auto s = sound.begin();
    for (const deep::VideoSample& v : video) {
      ASSERT_TRUE(same(v, samples[i])) << i;
      ASSERT_EQ(s->offset, samples[i].offset) << i;
      ASSERT_EQ(s->size, samples[i].size) << i;
      ASSERT_EQ(s->track, i % 3) << i;
      ++s;
      ++i;
    }
    EXPECT_EQ(i, samples.size());
    EXPECT_TRUE(s == sound.end());
    for (std::size_t k = 0; k < samples.size(); k += 1 + k / 3)
      ASSERT_TRUE(same(video[k], samples[k])) << k;
    ASSERT_TRUE(same(video[samples.size() - 1], samples.back()));
  }
  // Pictures of 14 bytes back to back cost four bytes each and a little for the checkpoints.
  deep::VideoSampleList tiny;
  for (std::int64_t i = 0; i < 1'000'000; ++i)
    tiny.push_back({48 + 14 * static_cast<std::uint64_t>(i), 14, i == 0, 0, 2 * i});
  EXPECT_LT(tiny.memory_bytes(), 5'500'000u);
}

TEST(DeepTables, EqualTheTablesBuiltInMemory) {
  std::vector<deep::VideoSample> pictures = walked_pictures(20000);
  pictures.resize(20000);  // no extremes: sizes as a table holds them
  deep::VideoSampleList video;
  deep::SoundSampleList sound;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> keyframes;
  std::vector<std::vector<std::uint32_t>> track_sizes(3);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    video.push_back(pictures[i]);
    sizes.push_back(pictures[i].size);
    if (pictures[i].keyframe) keyframes.push_back(static_cast<std::uint32_t>(i + 1));
    const auto track = static_cast<std::uint32_t>((i * i) % 3 == 0 ? 0 : i % 2 + 1);
    sound.push_back({pictures[i].offset, pictures[i].size / 7, track});
    track_sizes[track].push_back(pictures[i].size / 7);
  }
  const auto stsz = [](const std::vector<std::uint32_t>& entries) {
    return SampleSizeTable{0, static_cast<std::uint32_t>(entries.size()), entries}.box();
  };
  // The tables the movie-edit layer's writer makes from the lists through deep repair's
  // adapters, as the movie box is written.
  const auto written = [](const deep::OutputTrack& track,
                          std::shared_ptr<const SampleSequence> samples) {
    Atom trak(FourCC("trak"), {},
              {Atom(FourCC("mdia"), {}, {Atom(FourCC("minf"), {}, {Atom(FourCC("stbl"))})})});
    deep::write_tables(trak, track, std::move(samples), 4096, 48);
    return *sample_table_of(trak);
  };
  deep::OutputTrack video_track;
  for (const deep::VideoSample& s : video)
    video_track.add_sample(s.offset, s.size, 1);
  video_track.write_sync = true;
  const Atom video_stbl = written(video_track, deep::video_samples(video, video_track));
  const Atom made_sizes = *video_stbl.find_child("stsz");
  const Atom made_sync = *video_stbl.find_child("stss");
  EXPECT_EQ(made_sizes.to_bytes(), stsz(sizes).to_bytes());
  EXPECT_EQ(made_sync.to_bytes(), sync_sample_box(keyframes).to_bytes());
  for (std::uint32_t track = 0; track < 3; ++track) {
    SCOPED_TRACE(track);
    deep::OutputTrack sound_track;
    for (const deep::SoundSample& s : sound)
      if (s.track == track) sound_track.add_sample(s.offset, s.size, 1);
    const Atom sound_stbl = written(sound_track, deep::sound_samples(sound, track, 0, sound_track));
    const Atom made = *sound_stbl.find_child("stsz");
    EXPECT_EQ(made.to_bytes(), stsz(track_sizes[track]).to_bytes());
    // Written in pieces that cut entries in two, and read again from the start, the same.
    EXPECT_EQ(written_in_pieces(made, 7), stsz(track_sizes[track]).to_bytes());
  }
  EXPECT_EQ(written_in_pieces(made_sync, 3), sync_sample_box(keyframes).to_bytes());
}

}  // namespace
}  // namespace norvante
