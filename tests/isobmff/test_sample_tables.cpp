// The typed views of the sample tables and media headers: readers, builders, derivations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "isobmff/media_headers.h"
#include "isobmff/track.h"
#include "support/table_boxes.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::box;
using testing::bytes_of;
using testing::child_names;
using testing::concat;
using testing::full_box;
using testing::hdlr;
using testing::mdhd_v0;
using testing::mdhd_v1;
using testing::offsets_box;
using testing::parse_one;
using testing::stsc;
using testing::stsd;
using testing::stsz;
using testing::stts;
using testing::TempDir;
using testing::trak_with;
using testing::u32;
using testing::u32s;
using testing::u64;
using testing::write_file;

// ---------------------------------------------------------------------------------------------
TEST(HandlerType, FromHandlerBoxOrVideo) {
  // The type is read from payload bytes 8 to 11, behind the version, the flags and one more 32-bit
  // field, and comes back unchanged whatever it says.
  EXPECT_EQ(handler_type_of(parse_one(trak_with({}, hdlr("soun")))), FourCC("soun"));
  EXPECT_EQ(handler_type_of(parse_one(trak_with({}, hdlr("text")))), FourCC("text"));
  // Payload of exactly 12 bytes is enough; 11 is not.
  EXPECT_EQ(handler_type_of(
                parse_one(trak_with({}, box("hdlr", concat({Bytes(8, 0), bytes_of("soun")}))))),
            FourCC("soun"));
  EXPECT_EQ(handler_type_of(
                parse_one(trak_with({}, box("hdlr", concat({Bytes(8, 0), bytes_of("sou")}))))),
            FourCC("vide"));
  // No handler box in the track, and below no media box either: both steps of the lookup may fail,
  // and each failure gives the video type instead of an error.
  EXPECT_EQ(handler_type_of(parse_one(trak_with({}))), FourCC("vide"));
  EXPECT_EQ(handler_type_of(parse_one(box("trak"))), FourCC("vide"));
}

// ---------------------------------------------------------------------------------------------
TEST(TableReaders, SampleSizes) {
  struct Case {
    const char* what;
    // Bytes placed inside the sample table of a minimal trak; a case may put a different box there
    // to stand for a missing table.
    Bytes stbl_body;
    std::vector<std::uint32_t> expected;
  };
  // The stsz helper takes the constant size, the claimed count and the entries. The reader returns
  // min(count, whole entries present): a count of 10 with 7 entries gives 7, and a count of 1 with
  // 2 entries gives 1. A constant size lists nothing, so 50 samples of 1000 bytes read as an empty
  // list and not as 50 values. The fixed fields take 12 bytes, hence the case of 11.
  const std::vector<Case> cases = {
      {"entries", stsz(0, 3, {7, 8, 9}), {7, 8, 9}},
      {"constant size only", stsz(1000, 50, {}), {}},
      {"count above the entries present",
       stsz(0, 10, {1, 2, 3, 4, 5, 6, 7}),
       {1, 2, 3, 4, 5, 6, 7}},
      {"enormous count", stsz(0, 0xFFFFFFFF, {4, 5}), {4, 5}},
      {"count below the entries present", stsz(0, 1, {4, 5}), {4}},
      {"trailing partial entry",
       box("stsz", concat({Bytes(4, 0), u32s({0, 3, 11}), Bytes{0, 0}})),
       {11}},
      {"payload of 11 bytes", box("stsz", Bytes(11, 0xFF)), {}},
      {"no stsz", stsc(0, {}), {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sample_sizes_of(parse_one(trak_with(c.stbl_body))), c.expected) << c.what;
  // A trak without a media box reads the same as one whose table is missing: empty, with no
  // failure.
  EXPECT_TRUE(sample_sizes_of(parse_one(box("trak"))).empty());
}

TEST(TableReaders, SampleToChunkEntries) {
  struct Case {
    const char* what;
    Bytes stbl_body;
    std::vector<StscEntry> expected;
  };
  // Fields in order are first chunk, samples per chunk and sample description index, each 32 bits,
  // so an entry takes 12 bytes.
  const std::vector<StscEntry> two = {{1, 3, 1}, {3, 2, 2}};
  // The count is again capped by the whole entries present. In the partial case it claims 2, but
  // the second entry has only 8 of its 12 bytes, so one entry is left. Version, flags and count
  // need 8 bytes, and a payload of 7 gives nothing even though its bytes are all 0xFF.
  const std::vector<Case> cases = {
      {"entries", stsc(2, two), two},
      {"count above the entries present", stsc(3, two), two},
      {"enormous count", stsc(0xFFFFFFFF, two), two},
      {"count below", stsc(1, two), {{1, 3, 1}}},
      {"partial entry dropped",
       box("stsc", concat({Bytes(4, 0), u32s({2, 1, 3, 1, 3, 2})})),
       {{1, 3, 1}}},
      {"payload of 7 bytes", box("stsc", Bytes(7, 0xFF)), {}},
      {"no stsc", stsz(0, 1, {1}), {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sample_to_chunk_of(parse_one(trak_with(c.stbl_body))), c.expected) << c.what;
}

TEST(TableReaders, ChunkOffsetsPreferAUsableCo64) {
  struct Case {
    const char* what;
    Bytes stbl_body;
    std::vector<std::uint64_t> expected;
  };
  // 0xFFFFFFFF is the largest offset a 32-bit table can hold; it must widen to 64 bits as an
  // unsigned value.
  const Bytes stco = offsets_box("stco", 2, {40, 0xFFFFFFFF});
  // What makes a co64 win is a payload long enough for its 8 bytes of version, flags and count,
  // not its position or its number of entries. An empty but complete co64 therefore gives an empty
  // list although stco holds two offsets, while one of 4 bytes is passed over. Entries are 8 bytes
  // wide here, so 7 left-over bytes are dropped.
  const std::vector<Case> cases = {
      {"stco", stco, {40, 0xFFFFFFFF}},
      {"co64 before stco",
       concat({stco, offsets_box("co64", 1, {0x123456789ull})}),
       {0x123456789ull}},
      {"co64 of 8 bytes with no entries still hides stco",
       concat({offsets_box("co64", 0, {}), stco}),
       {}},
      {"co64 of 4 bytes does not hide stco",
       concat({box("co64", Bytes(4, 0)), stco}),
       {40, 0xFFFFFFFF}},
      {"count above the entries present", offsets_box("stco", 9, {1, 2}), {1, 2}},
      {"co64 enormous count", offsets_box("co64", 0xFFFFFFFF, {5, 6}), {5, 6}},
      {"co64 partial entry dropped",
       box("co64", concat({Bytes(4, 0), u32(2), u64(5), Bytes{0, 0, 0, 0, 0, 0, 0}})),
       {5}},
      {"stco of 7 bytes", box("stco", Bytes(7, 0)), {}},
      {"no table", stsz(0, 1, {1}), {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chunk_offsets_of(parse_one(trak_with(c.stbl_body))), c.expected) << c.what;
  EXPECT_TRUE(chunk_offsets_of(parse_one(box("trak"))).empty());
}

// ---------------------------------------------------------------------------------------------
struct ChunkCase {
  const char* what;
  std::vector<std::uint32_t> sizes;
  // Runs in list order, as the table would hold them. Each one reaches up to the first chunk of
  // the entry after it, which is not included.
  std::vector<StscEntry> entries;
  // Expected bytes per chunk from build_chunk_sizes. The list is packed: it holds only chunks that
  // a run produced, so its positions need not match chunk numbers.
  std::vector<std::uint64_t> chunk_sizes;
  std::vector<std::uint32_t> samples_in_chunks;  // for the chunk indexes 0, 1, 2, ...
};

// Sizes and counts come from the same runs but differ at the edges. In the first case chunks 1 and
// 2 take three samples of 10 bytes, chunk 3 takes two and chunk 4 gets the one left, 10 bytes, yet
// its count is still 2 because samples_in_chunk never sees the sizes.
TEST(ChunkDerivations, SizesAndSampleCounts) {
  const std::vector<std::uint32_t> nine(9, 10);
  // In the overlapping case the runs are chunks 3 to 4 with one sample, 5 to 1 which is empty, and
  // 2 onwards with three. The sizes become 1, 2, 3+4+5=12 and 6+7+8=21, while chunks 1 to 5 count
  // 1, 3, 1, 1, 3: no run covers chunk 1, and the first run claims 3 and 4 before the last one
  // can.
  const std::vector<ChunkCase> cases = {
      {"two runs, last chunk short", nine, {{1, 3, 1}, {3, 2, 1}}, {30, 30, 20, 10}, {3, 3, 2, 2}},
      {"empty first run", nine, {{1, 2, 1}, {1, 5, 1}}, {50, 40}, {5, 5, 5}},
      {"no entries", nine, {}, {}, {1, 1}},
      {"no sizes", {}, {{1, 3, 1}}, {}, {3, 3}},
      {"chunks before the first run count 1", {1, 2, 3, 4}, {{3, 2, 1}}, {3, 7}, {1, 1, 2, 2}},
      {"overlapping unsorted runs: the first in list order wins",
       {1, 2, 3, 4, 5, 6, 7, 8},
       {{3, 1, 1}, {5, 2, 1}, {2, 3, 1}},
       {1, 2, 12, 21},
       {1, 3, 1, 1, 3}},
      {"zero samples per chunk leaves the cursor",
       {5, 6, 7},
       {{1, 0, 1}, {3, 2, 1}},
       {0, 0, 11, 7},
       {0, 0, 2, 2}},
      {"sizes running out end every later run",
       {5, 6},
       {{1, 1, 1}, {2, 1, 1}, {9, 4, 1}},
       {5, 6},
       {1, 1, 1}},
  };
  for (const ChunkCase& c : cases) {
    EXPECT_EQ(build_chunk_sizes(c.sizes, c.entries), c.chunk_sizes) << c.what;
    std::vector<std::uint64_t> indexes;
    // k is a zero-based index while the entries use chunk numbers from 1, so k = 0 asks about
    // chunk 1.
    for (std::uint32_t k = 0; k < c.samples_in_chunks.size(); ++k) {
      EXPECT_EQ(samples_in_chunk(k, c.entries), c.samples_in_chunks[k])
          << c.what << ", chunk " << k;
      indexes.push_back(k);
    }
    // The batch call must agree with the single calls made above for the same indexes.
    EXPECT_EQ(samples_in_chunks(indexes, c.entries), c.samples_in_chunks) << c.what;
  }
}

TEST(ChunkDerivations, LastRunEndsBelowChunkNumber999999) {
  const std::vector<std::uint32_t> sizes(1000005, 1);
  const std::vector<StscEntry> entries = {{1, 1, 1}};
  const auto chunks = build_chunk_sizes(sizes, entries);
  EXPECT_EQ(chunks.size(), 999998u);  // chunk numbers 1 to 999998; seven samples go unassigned
  EXPECT_EQ(samples_in_chunk(999996, entries), 1u);
  EXPECT_EQ(samples_in_chunk(999997, entries), 1u);
  // With one sample per chunk, a covered chunk and the fallback of 1 look alike. Four samples per
  // chunk make the edge visible: index 999997 is inside the run, 999998 is past it.
  const std::vector<StscEntry> four = {{1, 4, 1}};
  EXPECT_EQ(samples_in_chunk(999997, four), 4u);  // chunk 999998
  EXPECT_EQ(samples_in_chunk(999998, four), 1u);  // chunk 999999
  // The indexes are out of order on purpose, since results must follow the order of the query. An
  // index of 0xFFFFFFFF lies past the end and falls back to 1.
  EXPECT_EQ(samples_in_chunks({999998, 999997, 0xFFFFFFFFull}, four),
            (std::vector<std::uint32_t>{1, 4, 1}));
}

TEST(ChunkDerivations, EmptyChunksAreBoundedOverTheWholeTable) {
  // A run of 0 samples per chunk reaching to chunk 0xFFFFFFFF would be four billion chunks.
  const std::vector<std::uint32_t> sizes = {5, 6, 7};
  // The second run is the last one, and as it starts beyond 999999 it is empty. The three samples
  // are placed nowhere, and only the capped zeros remain.
  const auto huge = build_chunk_sizes(sizes, {{1, 0, 1}, {0xFFFFFFFF, 1, 1}});
  EXPECT_EQ(huge.size(), 999999u);
  EXPECT_EQ(std::count(huge.begin(), huge.end(), 0u), 999999);

  // Once the bound is reached further empty runs give nothing, while runs that carry samples go on.
  const auto mixed = build_chunk_sizes(
      sizes,
      {{1, 0, 1}, {600000, 0, 1}, {1500000, 1, 1}, {1500002, 0, 1}, {1600000, 1, 1}, {10, 1, 1}});
  // The first run gives 599999 empty chunks and the second only the 400000 still allowed. Chunks
  // 1500000 and 1500001 then take 5 and 6, the next empty run adds nothing, the run from 1600000
  // back to 10 is empty, and the last run takes 7. The assertion also guards the step of three
  // back from the end.
  ASSERT_EQ(mixed.size(), 999999u + 3u);
  EXPECT_EQ(std::vector<std::uint64_t>(mixed.end() - 3, mixed.end()),
            (std::vector<std::uint64_t>{5, 6, 7}));
}

TEST(ChunkDerivations, BatchCountsEqualSingleCountsForAnyEntryList) {
  // A fixed seed makes each run draw the same lists, so a failing round can be repeated.
  std::mt19937 random(20240613);
  for (int round = 0; round < 2000; ++round) {
    // Between 0 and 6 entries, so the empty list is drawn too.
    std::vector<StscEntry> entries(random() % 7);
    for (StscEntry& e : entries) {
      // Small chunk numbers so that runs overlap, repeat and run backwards; now and then one near
      // the end of the last run.
      e.first_chunk = random() % 8 == 0 ? 999990 + random() % 20 : random() % 25;
      // Zero is included, because a run of empty chunks still covers its chunk numbers.
      e.samples_per_chunk = random() % 6;
      e.sample_description_index = 1;
    }
    // Up to 39 queries, unsorted and with repeats, some on both sides of the end of the last run.
    std::vector<std::uint64_t> indexes(random() % 40);
    for (std::uint64_t& index : indexes)
      index = random() % 4 == 0 ? 999980 + random() % 30 : random() % 30;
    // The single lookup serves as the reference here; its own results are pinned by the fixed
    // cases above.
    std::vector<std::uint32_t> expected;
    for (std::uint64_t index : indexes)
      expected.push_back(samples_in_chunk(index, entries));
    ASSERT_EQ(samples_in_chunks(indexes, entries), expected) << "round " << round;
  }
}

TEST(ChunkDerivations, BatchCountsOnAMillionEntriesAndChunks) {
  // One entry per chunk: a scan of the entries per chunk would take 10^11 steps and more.
  constexpr std::uint32_t kCount = 1000000;
  std::vector<StscEntry> entries;
  for (std::uint32_t k = 1; k <= kCount; ++k)
    entries.push_back({k, k % 7 + 1, 1});
  // Queries run from the highest chunk down, so a batch that relied on ascending indexes would
  // fail: index 999999 comes first, index 0 last.
  std::vector<std::uint64_t> indexes(kCount);
  for (std::uint32_t k = 0; k < kCount; ++k)
    indexes[k] = kCount - 1 - k;
  const auto counts = samples_in_chunks(indexes, entries);
  ASSERT_EQ(counts.size(), kCount);
  for (std::uint32_t k = 0; k < kCount; ++k) {
    // The last entry's run, from 1000000 to 999999, is empty: that chunk counts 1.
    const std::uint64_t chunk_number = indexes[k] + 1;
    const std::uint32_t expected =
        chunk_number < kCount ? static_cast<std::uint32_t>(chunk_number % 7 + 1) : 1;
    ASSERT_EQ(counts[k], expected) << "chunk " << chunk_number;
  }
  // Only three single lookups, for chunks 1000000, 999999 and 1, tie the batch to samples_in_chunk
  // without paying for a million scans.
  for (std::uint64_t i : {0u, 1u, 999999u})
    EXPECT_EQ(counts[i], samples_in_chunk(indexes[i], entries)) << i;
}

// ---------------------------------------------------------------------------------------------
TEST(ChunkOffsetTable, WidthFollowsTheLargestOffset) {
  // No offsets still make a valid box: 4 bytes of version and flags and a count of 0.
  const Atom empty = chunk_offset_box({});
  EXPECT_EQ(empty.type_code, FourCC("stco"));
  EXPECT_EQ(empty.data.bytes(), Bytes(8, 0));

  // 0xFFFFFFFF still fits 32 bits, so the narrow form stays. The offsets keep the order given,
  // even when they descend.
  const Atom narrow = chunk_offset_box({0xFFFFFFFFull, 48});
  EXPECT_EQ(narrow.type_code, FourCC("stco"));
  EXPECT_EQ(narrow.data.bytes(), concat({u32s({0, 2, 0xFFFFFFFF, 48})}));

  // One offset above 32 bits widens the whole table, so 48 takes 8 bytes as well.
  const Atom wide = chunk_offset_box({48, 0x100000000ull});
  EXPECT_EQ(wide.type_code, FourCC("co64"));
  EXPECT_EQ(wide.data.bytes(), concat({u32s({0, 2}), u64(48), u64(0x100000000ull)}));
  EXPECT_TRUE(wide.children.empty());
  EXPECT_EQ(wide.offset, 0u);
}

TEST(ChunkOffsetTable, ReadsBackWhatWasBuilt) {
  const std::vector<std::vector<std::uint64_t>> cases = {
      {}, {40}, {40, 0xFFFFFFFFull}, {0x100000000ull, 40, 0xFFFFFFFFFFFFull}};
  for (const auto& offsets : cases) {
    // The old table holds the single offset 7, so a replacement that failed to take effect would
    // show up in the result, also for the empty list.
    Atom trak = parse_one(trak_with(offsets_box("stco", 1, {7})));
    replace_chunk_offsets(trak, chunk_offset_box(offsets));
    // Going through bytes and a second parse checks the serialised box, not just the atom in
    // memory.
    EXPECT_EQ(chunk_offsets_of(parse_one(trak.to_bytes())), offsets);
  }
}

TEST(ChunkOffsetTable, UpdateReplacesEveryOffsetTableAtTheEnd) {
  Atom trak = parse_one(trak_with(concat(
      {offsets_box("co64", 1, {9}), stsd("avc1"), offsets_box("stco", 1, {7}), stsz(0, 1, {3})})));
  // Both old tables have to go: a co64 left behind would hide the new stco from chunk_offsets_of,
  // which would then read 9.
  replace_chunk_offsets(trak, chunk_offset_box({100, 200}));
  const Atom* stbl = trak.find_path({"mdia", "minf", "stbl"});
  EXPECT_EQ(child_names(*stbl), (std::vector<std::string>{"stsd", "stsz", "stco"}));
  EXPECT_EQ(chunk_offsets_of(trak), (std::vector<std::uint64_t>{100, 200}));

  // A track without a sample table has no place for the offsets, so the call must leave its bytes
  // as they were.
  const Bytes no_stbl = box("trak", box("mdia", mdhd_v0(1000)));
  Atom bare = parse_one(no_stbl);
  replace_chunk_offsets(bare, chunk_offset_box({1}));
  EXPECT_EQ(bare.to_bytes(), no_stbl);
}

// ---------------------------------------------------------------------------------------------
TEST(HeaderDuration, FieldsByBoxAndVersion) {
  struct Case {
    const char* what;
    std::string type;
    std::uint8_t version;
    // Payload length in bytes, counted from the version byte and without the box header.
    std::size_t payload;
    std::uint64_t duration;
    std::optional<std::size_t> at;  // none: the payload stays as it was
    std::size_t width;
  };
  // The duration follows the two times and the time scale: 4+4+4+4 = 16 in version 0, and 4+8+8+4
  // = 24 once the times are 64 bits wide. A tkhd has a track number and a reserved field there
  // instead, which adds 4: 20 and 28. At 23 bytes the field itself would fit, but the minimum
  // length is not met and nothing is written.
  const std::vector<Case> cases = {
      {"mdhd v0 minimum", "mdhd", 0, 24, 0x01020304, 16, 4},
      {"mdhd v0 one byte short", "mdhd", 0, 23, 7, std::nullopt, 0},
      {"mvhd v0", "mvhd", 0, 100, 0xFFFFFFFF, 16, 4},
      {"mvhd v1", "mvhd", 1, 108, 0x123456789ull, 24, 8},
      {"mdhd v1 exact", "mdhd", 1, 32, 0x123456789ull, 24, 8},
      {"mdhd v2 like v0", "mdhd", 2, 24, 9, 16, 4},
      {"tkhd v0 minimum", "tkhd", 0, 28, 5, 20, 4},
      {"tkhd v0 short", "tkhd", 0, 27, 5, std::nullopt, 0},
      {"tkhd v1 exact", "tkhd", 1, 36, 0x123456789ull, 28, 8},
  };
  for (const Case& c : cases) {
    Bytes payload(c.payload);
    // Each byte gets a different value, so a write at the wrong place or of the wrong width shows
    // in the comparison. The version goes in afterwards because the pattern fills byte 0 too.
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<std::uint8_t>(0x80 + i);
    payload[0] = c.version;
    Atom header(FourCC::from_text(c.type), Payload(payload));
    write_header_duration(&header, c.duration);
    Bytes expected = payload;
    if (c.at && c.width == 4)
      be::write_u32(expected.data() + *c.at, static_cast<std::uint32_t>(c.duration));
    if (c.at && c.width == 8) be::write_u64(expected.data() + *c.at, c.duration);
    EXPECT_EQ(header.data.bytes(), expected) << c.what;
  }
  write_header_duration(nullptr, 1);  // an absent header is left alone
}

TEST(HeaderDuration, UnwritableDurationsAreReportedAndLeaveTheHeader) {
  struct Case {
    std::string type;
    std::uint8_t version;
    std::size_t size;
    std::uint64_t duration;
    DurationWrite expected;
  };
  // The results tell three failures apart: a value above 32 bits in version 0, a version 1 payload
  // that ends inside its 64-bit field (31 bytes where 32 are needed), and a header below the
  // minimum length, which is merely skipped.
  const std::vector<Case> cases = {
      {"mdhd", 0, 24, 0x100000000ull, DurationWrite::kDoesNotFit},
      {"tkhd", 0, 92, 0x100000000ull, DurationWrite::kDoesNotFit},
      // Version 1 with the minimum length but not its whole 64-bit field.
      {"mvhd", 1, 31, 1, DurationWrite::kTooShort},
      {"mdhd", 1, 24, 1, DurationWrite::kTooShort},
      {"tkhd", 1, 35, 1, DurationWrite::kTooShort},
      {"mdhd", 0, 24, 0xFFFFFFFFull, DurationWrite::kWritten},
      {"mdhd", 0, 23, 1, DurationWrite::kSkipped},
  };
  for (const Case& c : cases) {
    Bytes payload(c.size, 0);
    payload[0] = c.version;
    Atom header(FourCC::from_text(c.type), Payload(payload));
    EXPECT_EQ(write_header_duration(&header, c.duration), c.expected) << c.type << c.size;
    // The payload starts as zeros, so a successful write changes it; the other outcomes must leave
    // each byte alone.
    if (c.expected != DurationWrite::kWritten) {
      EXPECT_EQ(header.data.bytes(), payload) << c.type;
    }
  }
  EXPECT_EQ(write_header_duration(nullptr, 1), DurationWrite::kSkipped);
}

TEST(HeaderDuration, WideningRewritesVersionZeroHeadersAsVersionOne) {
  // An mdhd of version 0: times 1 and 2, time scale 600, duration 77, language and quality.
  Atom mdhd = parse_one(mdhd_v0(600));
  // The value needs 33 bits. Both times and the duration grow from 4 to 8 bytes, taking the
  // payload from 24 to 36, while time scale, language and quality keep their width.
  EXPECT_EQ(widen_and_write_header_duration(&mdhd, 0x123456789ull), DurationWrite::kWritten);
  EXPECT_EQ(mdhd.data.bytes(),
            concat({Bytes{1, 0, 0, 0}, u64(1), u64(2), u32(600), u64(0x123456789ull), u32(0)}));
  // The time scale has moved from byte 12 to byte 20, so reading it back shows that the version
  // byte and the layout agree.
  EXPECT_EQ(header_timescale(mdhd), 600u);
  // A value that fits keeps version 0.
  Atom small = parse_one(mdhd_v0(600));
  EXPECT_EQ(widen_and_write_header_duration(&small, 5), DurationWrite::kWritten);
  EXPECT_EQ(small.data.bytes()[0], 0);
}

}  // namespace
}  // namespace norvante
