// Reference track metadata and the sample tables: readers, derivations, builders and the framing
// of rebuilt files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "mp4_repair.h"
#include "test_support.h"

namespace norvante {
namespace {

using testing::box;
using testing::bytes_of;
using testing::concat;
using testing::full_box;
using testing::TempDir;
using testing::u32;
using testing::u32s;
using testing::u64;
using testing::write_file;

// Parses bytes held in memory and hands back the first top-level atom, ignoring later ones. The
// stream is local and gone after the return, so whatever callers read from the atom must not
// depend on it.
Atom parse_one(const Bytes& bytes) {
  BytesStream stream(bytes);
  auto atoms = MP4Parser::parse_stream(stream);
  // Calling front() on an empty vector is undefined, so input that yields no atom ends the test
  // with an exception instead.
  if (atoms.empty()) throw std::runtime_error("nothing parsed");
  return std::move(atoms.front());
}

// A trak whose mdia holds mdia_head followed by minf/stbl with the given stbl children.
Bytes trak_with(const Bytes& stbl_body, const Bytes& mdia_head = {}) {
  // mdia_head goes in front of minf, so a media header or handler box can be added; left empty,
  // mdia holds minf alone.
  return box("trak", box("mdia", concat({mdia_head, box("minf", box("stbl", stbl_body))})));
}

// After the 4 bytes of version and flags and a zero word, the handler code sits at payload bytes 8
// to 11.
Bytes hdlr(const std::string& handler) {
  return full_box("hdlr", 0, concat({u32(0), bytes_of(handler), u32s({0, 0, 0}), Bytes{0}}));
}
// The payload is 24 bytes: time scale at 12, duration at 16. The duration of 77 is a marker that
// shows whether a later step rewrote the field.
Bytes mdhd_v0(std::uint32_t timescale) {
  return full_box("mdhd", 0, u32s({1, 2, timescale, 77, 0}));
}
// Version 1 widens both times and the duration to 64 bits, which moves the time scale to byte 20
// and the duration to bytes 24 to 31 of a 36-byte payload.
Bytes mdhd_v1(std::uint32_t timescale) {
  return full_box("mdhd", 1, concat({u64(1), u64(2), u32(timescale), u64(77), u32(0)}));
}
// One sample description of 16 bytes: its size, the codec code at payload bytes 12 to 15, and 8
// zero bytes. A reader therefore needs at least 16 payload bytes to get the codec.
Bytes stsd(const std::string& codec) {
  return full_box("stsd", 0, concat({u32(1), u32(16), bytes_of(codec), Bytes(8, 0)}));
}
// A single run of count samples. The delta fills bytes 12 to 15, the last of the payload.
Bytes stts(std::uint32_t count, std::uint32_t delta) {
  return full_box("stts", 0, u32s({1, count, delta}));
}
// The count is written as given, independent of how many sizes follow, so that tests can build
// tables whose count lies.
Bytes stsz(std::uint32_t constant, std::uint32_t count, const std::vector<std::uint32_t>& sizes) {
  Bytes fields = u32s({constant, count});
  for (std::uint32_t s : sizes)
    fields = concat({fields, u32(s)});
  return full_box("stsz", 0, fields);
}
// As with stsz, count and entries are independent, and each entry takes 12 bytes.
Bytes stsc(std::uint32_t count, const std::vector<StscEntry>& entries) {
  Bytes fields = u32(count);
  for (const StscEntry& e : entries)
    fields =
        concat({fields, u32s({e.first_chunk, e.samples_per_chunk, e.sample_description_index})});
  return full_box("stsc", 0, fields);
}
// Entries are 8 bytes wide for co64 and 4 for any other type, where the cast drops the upper half
// of a larger offset.
Bytes offsets_box(const std::string& type, std::uint32_t count,
                  const std::vector<std::uint64_t>& offsets) {
  Bytes fields = u32(count);
  for (std::uint64_t o : offsets)
    fields = concat({fields, type == "co64" ? u64(o) : u32(static_cast<std::uint32_t>(o))});
  return full_box(type, 0, fields);
}

// Keeps the order of the children, because the tests also check where a replaced table ends up.
std::vector<std::string> child_names(const Atom& atom) {
  std::vector<std::string> names;
  for (const Atom& child : atom.children)
    names.push_back(child.name());
  return names;
}

// ---------------------------------------------------------------------------------------------
TEST(HandlerType, FromHandlerBoxOrVideo) {
  EXPECT_EQ(handler_type_of(parse_one(trak_with({}, hdlr("soun")))), FourCC("soun"));
  EXPECT_EQ(handler_type_of(parse_one(trak_with({}, hdlr("text")))), FourCC("text"));
  // Payload of exactly 12 bytes is enough; 11 is not.
  EXPECT_EQ(handler_type_of(
                parse_one(trak_with({}, box("hdlr", concat({Bytes(8, 0), bytes_of("soun")}))))),
            FourCC("soun"));
  // With one byte less the handler code is incomplete, and the result falls back to "vide", the
  // same answer as for a trak without hdlr or without mdia.
  EXPECT_EQ(handler_type_of(
                parse_one(trak_with({}, box("hdlr", concat({Bytes(8, 0), bytes_of("sou")}))))),
            FourCC("vide"));
  EXPECT_EQ(handler_type_of(parse_one(trak_with({}))), FourCC("vide"));
  EXPECT_EQ(handler_type_of(parse_one(box("trak"))), FourCC("vide"));
}

// The trak pointer may be null as long as only the defaults are read. For video, 90000 units per
// second and 3000 per sample make 30 samples per second.
TEST(TrackInfo, DefaultsDependOnHandler) {
  const TrackInfo video(1, "vide", nullptr);
  EXPECT_EQ(video.timescale, 90000u);
  EXPECT_EQ(video.default_sample_delta, 3000u);
  EXPECT_FALSE(video.codec_type.has_value());
  EXPECT_FALSE(video.is_h265);
  EXPECT_EQ(TrackInfo(2, "soun", nullptr).timescale, 44100u);
  EXPECT_EQ(TrackInfo(3, "text", nullptr).timescale, 44100u);
}

// An empty codec means that codec_type must stay unset, not that it goes unchecked.
struct MetadataCase {
  const char* what;
  std::string handler;
  Bytes trak;
  std::uint32_t timescale;
  std::optional<std::string> codec;
  std::uint32_t delta;
  bool h265;
};

TEST(TrackInfo, ParseMetadataReadsWhatTheBoxesHoldAndKeepsDefaultsOtherwise) {
  // Each case leaves out, shortens or zeroes one box so that a single field shows its rule. The
  // two zero cases differ: a time scale of 0 is taken over, while a first delta of 0 is ignored
  // and 3000 stays. Truncated boxes count as absent: an mdhd below 20 bytes, an stsd or stts below
  // 16.
  const std::vector<MetadataCase> cases = {
      {"complete video trak", "vide",
       trak_with(concat({stsd("avc1"), stts(5, 1001)}), mdhd_v0(30000)), 30000, "avc1", 1001,
       false},
      {"mdhd version 1", "vide", trak_with({}, mdhd_v1(600)), 600, std::nullopt, 3000, false},
      {"mdhd version 2 read like version 0", "vide",
       trak_with({}, full_box("mdhd", 2, u32s({1, 2, 1234, 77, 0}))), 1234, std::nullopt, 3000,
       false},
      {"time scale 0 taken as stored", "soun", trak_with({}, mdhd_v0(0)), 0, std::nullopt, 3000,
       false},
      {"mdhd payload of 19 bytes keeps the default", "soun",
       trak_with({}, box("mdhd", Bytes(19, 0))), 44100, std::nullopt, 3000, false},
      {"hvc1", "vide", trak_with(stsd("hvc1")), 90000, "hvc1", 3000, true},
      {"hev1", "vide", trak_with(stsd("hev1")), 90000, "hev1", 3000, true},
      {"stsd payload of 15 bytes", "vide", trak_with(box("stsd", Bytes(15, 1))), 90000,
       std::nullopt, 3000, false},
      {"first delta 0 keeps 3000", "vide", trak_with(stts(5, 0)), 90000, std::nullopt, 3000, false},
      {"stts payload of 15 bytes", "vide", trak_with(box("stts", Bytes(15, 1))), 90000,
       std::nullopt, 3000, false},
      {"no mdia at all", "soun", box("trak"), 44100, std::nullopt, 3000, false},
  };
  for (const MetadataCase& c : cases) {
    // TrackInfo receives only a pointer to the atom, so the trak is kept in a named variable that
    // outlives info.
    const Atom trak = parse_one(c.trak);
    TrackInfo info(1, FourCC::from_text(c.handler), &trak);
    info.parse_metadata();
    EXPECT_EQ(info.timescale, c.timescale) << c.what;
    EXPECT_EQ(info.codec_type.has_value(), c.codec.has_value()) << c.what;
    // Both sides are tested because the expectation above does not stop the test, and an empty
    // optional must not be dereferenced.
    if (c.codec && info.codec_type) {
      EXPECT_EQ(info.codec_type->text(), *c.codec) << c.what;
    }
    EXPECT_EQ(info.default_sample_delta, c.delta) << c.what;
    EXPECT_EQ(info.is_h265, c.h265) << c.what;
  }
}

// Both lengths meet the 20-byte minimum for reading a media header, but a version 1 time scale
// occupies bytes 20 to 23. With 20 or 23 bytes it is cut off, which raises an error, unlike the
// 19-byte header that keeps the default.
TEST(TrackInfo, VersionOneMediaHeaderTooShortForItsTimeScaleFails) {
  for (std::size_t payload : {20u, 23u}) {
    Bytes body(payload, 0);
    // The first payload byte is the version; it selects the 64-bit layout.
    body[0] = 1;
    const Atom trak = parse_one(trak_with({}, box("mdhd", body)));
    TrackInfo info(1, "vide", &trak);
    EXPECT_THROW(info.parse_metadata(), InvalidDataError) << payload;
  }
}

// ---------------------------------------------------------------------------------------------
class ReferenceMetadata : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, so dir must stay before reference, and
  // both before the engine that takes their paths.
  TempDir dir;
  std::string reference = dir.file("reference.mp4");
  // Built before any test has written the reference, so the file is read only when
  // extract_reference_metadata is called. Tests can thus rewrite the same path and call again on
  // one engine. The damaged file is never created here.
  MP4RepairEngine engine{dir.file("damaged.mp4"), reference, dir.file("out.mp4")};

  // Returns the message of the exception, or an empty string if extraction succeeds, so comparing
  // with a message also proves that there was an error.
  std::string failure() {
    try {
      engine.extract_reference_metadata();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// Uses two tracks with different handlers, time scales and codecs so that swapped entries would
// show. The first trak is child 1 of the moov, as another box precedes it.
TEST_F(ReferenceMetadata, DescribesEveryTrakInOrder) {
  const Bytes video = testing::trak({.handler = "vide", .timescale = 25000, .sample_delta = 1000});
  const Bytes sound =
      testing::trak({.handler = "soun", .timescale = 48000, .codec = "mp4a", .sample_delta = 1024});
  write_file(reference, concat({testing::ftyp_isom(), testing::moov({video, sound})}));
  engine.extract_reference_metadata();
  // These assertions stop the test on failure because the lines below dereference ref_moov and
  // index into the vectors.
  ASSERT_NE(engine.ref_moov, nullptr);
  ASSERT_NE(engine.ref_ftyp, nullptr);
  // The pointers lead into ref_atoms itself, not to copies. Anything that reallocates that vector
  // or the children of its moov would leave them, and each trak_atom, dangling.
  EXPECT_EQ(engine.ref_ftyp, &engine.ref_atoms[0]);
  EXPECT_EQ(engine.ref_moov, &engine.ref_atoms[1]);
  ASSERT_EQ(engine.tracks.size(), 2u);
  EXPECT_EQ(engine.tracks[0].track_id, 1);
  EXPECT_EQ(engine.tracks[0].handler_type, FourCC("vide"));
  EXPECT_EQ(engine.tracks[0].trak_atom, &engine.ref_moov->children[1]);
  EXPECT_EQ(engine.tracks[0].timescale, 25000u);
  EXPECT_EQ(engine.tracks[0].default_sample_delta, 1000u);
  EXPECT_EQ(engine.tracks[1].track_id, 2);
  EXPECT_EQ(engine.tracks[1].handler_type, FourCC("soun"));
  EXPECT_EQ(engine.tracks[1].trak_atom, &engine.ref_moov->children[2]);
  EXPECT_EQ(engine.tracks[1].timescale, 48000u);
  EXPECT_EQ(engine.tracks[1].codec_type, FourCC("mp4a"));
}

// An ftyp is optional in a reference: its absence leaves a null pointer and no error, and the
// track is still described.
TEST_F(ReferenceMetadata, WithoutFtypLeavesItNone) {
  write_file(reference, testing::moov({testing::trak({})}));
  engine.extract_reference_metadata();
  EXPECT_EQ(engine.ref_ftyp, nullptr);
  EXPECT_EQ(engine.tracks.size(), 1u);
}

TEST_F(ReferenceMetadata, FailuresCarryTheirMessages) {
  // Nothing has been written yet, so the first failure is that of an absent file. The steps below
  // reuse the path with different content.
  EXPECT_EQ(failure(), "No se encontró el archivo de referencia: " + reference);

  write_file(reference, bytes_of("This is a plain text file, not a movie at all.\n"));
  EXPECT_EQ(failure(), "El archivo de referencia no contiene un bloque 'moov' válido.");
  // A failed search leaves the pointer null.
  EXPECT_EQ(engine.ref_moov, nullptr);

  // A movie box inside another box is not at the top level.
  write_file(reference, box("udta", testing::moov({testing::trak({})})));
  EXPECT_EQ(failure(), "El archivo de referencia no contiene un bloque 'moov' válido.");

  // Here the moov exists but holds no trak, which has its own message.
  write_file(reference, concat({testing::ftyp_isom(), testing::moov({})}));
  EXPECT_EQ(failure(), "El bloque 'moov' de referencia no tiene pistas ('trak').");
  // The fields are set before the checks.
  EXPECT_NE(engine.ref_moov, nullptr);
  EXPECT_NE(engine.ref_ftyp, nullptr);
}

// Only FileError is caught, so an exception of another type fails the test too. The message is the
// platform's text followed by the path.
TEST_F(ReferenceMetadata, FolderFailsWithThePlatformError) {
  std::filesystem::create_directory(reference);
  try {
    engine.extract_reference_metadata();
    FAIL() << "a folder was read as a reference";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "Is a directory: " + reference);
  }
}

TEST_F(ReferenceMetadata, LeavesTheMediaDataOfABigReferenceOnDisk) {
  // A 6 GiB reference made sparse: moov, then an mdat whose payload is a hole.
  constexpr std::uint64_t kPayload = 6ull << 30;
  // A 32-bit size of 1 announces that the real size follows the type as 64 bits. It is needed here
  // because 6 GiB does not fit in 32 bits, and it counts the 16 header bytes as well as the
  // payload.
  const Bytes head = concat({testing::ftyp_isom(), testing::moov({testing::trak({})}), u32(1),
                             bytes_of("mdat"), u64(16 + kPayload)});
  write_file(reference, head);
  // Growing a file with truncate adds zeros without writing them, so on a file system with sparse
  // files the test takes almost no disk space.
  ASSERT_EQ(::truncate(reference.c_str(), static_cast<off_t>(head.size() + kPayload)), 0);
  engine.extract_reference_metadata();
  ASSERT_EQ(engine.ref_atoms.size(), 3u);
  const Atom& mdat = engine.ref_atoms[2];
  EXPECT_EQ(mdat.data.size(), kPayload);
  // The size is known although the payload stays in the file; loading it would cost 6 GiB of
  // memory.
  EXPECT_TRUE(mdat.data.is_stored());
}

// ---------------------------------------------------------------------------------------------
TEST(TableReaders, SampleSizes) {
  struct Case {
    const char* what;
    Bytes stbl_body;
    std::vector<std::uint32_t> expected;
  };
  // The reader takes the smaller of the stored count and the whole entries present, so a huge
  // count cannot cause a huge allocation or a read past the end. In the partial case 6 bytes
  // follow the 12-byte head: one size, 11, and two bytes that are dropped. A constant size gives
  // an empty list, not 50 copies of 1000.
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
    EXPECT_EQ(MP4RepairEngine::_get_track_sizes(parse_one(trak_with(c.stbl_body))), c.expected)
        << c.what;
  EXPECT_TRUE(MP4RepairEngine::_get_track_sizes(parse_one(box("trak"))).empty());
}

TEST(TableReaders, SampleToChunkEntries) {
  struct Case {
    const char* what;
    Bytes stbl_body;
    std::vector<StscEntry> expected;
  };
  const std::vector<StscEntry> two = {{1, 3, 1}, {3, 2, 2}};
  // The count is capped as for stsz. In the partial case 20 bytes follow the 8-byte head, enough
  // for one entry of 12 bytes; the 8 left over are dropped.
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
    EXPECT_EQ(MP4RepairEngine::_get_track_stsc(parse_one(trak_with(c.stbl_body))), c.expected)
        << c.what;
}

TEST(TableReaders, ChunkOffsetsPreferAUsableCo64) {
  struct Case {
    const char* what;
    Bytes stbl_body;
    std::vector<std::uint64_t> expected;
  };
  const Bytes stco = offsets_box("stco", 2, {40, 0xFFFFFFFF});
  // A co64 hides an stco wherever it stands, provided its payload has the 8 bytes of version,
  // flags and count, even when that count is 0. Below 8 bytes it is passed over and the stco is
  // read.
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
    EXPECT_EQ(MP4RepairEngine::_get_track_stco(parse_one(trak_with(c.stbl_body))), c.expected)
        << c.what;
  EXPECT_TRUE(MP4RepairEngine::_get_track_stco(parse_one(box("trak"))).empty());
}

// ---------------------------------------------------------------------------------------------
struct ChunkCase {
  const char* what;
  std::vector<std::uint32_t> sizes;
  std::vector<StscEntry> entries;
  // Bytes in each chunk the runs produce, in the order they produce it. Chunks that no run covers
  // have no element, so the position need not be the chunk number less one.
  std::vector<std::uint64_t> chunk_sizes;
  std::vector<std::uint32_t> samples_in_chunks;  // for the chunk indexes 0, 1, 2, ...
};

TEST(ChunkDerivations, SizesAndSampleCounts) {
  const std::vector<std::uint32_t> nine(9, 10);
  // A run reaches from its first chunk up to, but not including, the first chunk of the next
  // entry. In the overlapping case the first run covers chunks 3 and 4 (sizes 1 and 2), the second
  // would go from 5 to 2 and is empty, and the third starts at chunk 2 with three samples each:
  // 3+4+5=12 and 6+7+8=21. Chunk 3 lies in the first and third runs and counts 1, from the first.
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
    EXPECT_EQ(MP4RepairEngine::_build_chunk_sizes(c.sizes, c.entries), c.chunk_sizes) << c.what;
    std::vector<std::uint64_t> indexes;
    // Indexes start at 0 while first_chunk starts at 1, so index k asks for chunk k + 1. The batch
    // function must give the same answers as the single one.
    for (std::uint32_t k = 0; k < c.samples_in_chunks.size(); ++k) {
      EXPECT_EQ(MP4RepairEngine::_get_samples_in_chunk(k, c.entries), c.samples_in_chunks[k])
          << c.what << ", chunk " << k;
      indexes.push_back(k);
    }
    EXPECT_EQ(MP4RepairEngine::_get_samples_in_chunks(indexes, c.entries), c.samples_in_chunks)
        << c.what;
  }
}

// The last entry has no successor, so its run ends before the fixed chunk number 999999. That
// leaves 999998 chunks for 1000005 samples of one byte.
TEST(ChunkDerivations, LastRunEndsBelowChunkNumber999999) {
  const std::vector<std::uint32_t> sizes(1000005, 1);
  const std::vector<StscEntry> entries = {{1, 1, 1}};
  const auto chunks = MP4RepairEngine::_build_chunk_sizes(sizes, entries);
  EXPECT_EQ(chunks.size(), 999998u);  // chunk numbers 1 to 999998; seven samples go unassigned
  EXPECT_EQ(MP4RepairEngine::_get_samples_in_chunk(999996, entries), 1u);
  EXPECT_EQ(MP4RepairEngine::_get_samples_in_chunk(999997, entries), 1u);
  // With one sample per chunk, a chunk inside the run looks the same as the fallback of 1 outside
  // it. Four samples per chunk make the boundary visible.
  const std::vector<StscEntry> four = {{1, 4, 1}};
  EXPECT_EQ(MP4RepairEngine::_get_samples_in_chunk(999997, four), 4u);  // chunk 999998
  EXPECT_EQ(MP4RepairEngine::_get_samples_in_chunk(999998, four), 1u);  // chunk 999999
  // The batch result follows the order of the request, and an index far beyond the run also counts
  // 1.
  EXPECT_EQ(MP4RepairEngine::_get_samples_in_chunks({999998, 999997, 0xFFFFFFFFull}, four),
            (std::vector<std::uint32_t>{1, 4, 1}));
}

TEST(ChunkDerivations, EmptyChunksAreBoundedOverTheWholeTable) {
  // A run of 0 samples per chunk reaching to chunk 0xFFFFFFFF would be four billion chunks.
  const std::vector<std::uint32_t> sizes = {5, 6, 7};
  // The empty run is cut off at 999999 chunks. The last entry starts beyond the end of the last
  // run, so it is empty too and the three samples stay unassigned.
  const auto huge = MP4RepairEngine::_build_chunk_sizes(sizes, {{1, 0, 1}, {0xFFFFFFFF, 1, 1}});
  EXPECT_EQ(huge.size(), 999999u);
  EXPECT_EQ(std::count(huge.begin(), huge.end(), 0u), 999999);

  // Once the bound is reached further empty runs give nothing, while runs that carry samples go on.
  const auto mixed = MP4RepairEngine::_build_chunk_sizes(
      sizes,
      {{1, 0, 1}, {600000, 0, 1}, {1500000, 1, 1}, {1500002, 0, 1}, {1600000, 1, 1}, {10, 1, 1}});
  // The first run gives 599999 empty chunks and the second the 400000 that remain up to the bound.
  // Chunks 1500000 and 1500001 take sizes 5 and 6, the next empty run adds nothing, the run from
  // 1600000 to 10 is empty, and the last run takes 7. The length must be asserted before stepping
  // back three from the end.
  ASSERT_EQ(mixed.size(), 999999u + 3u);
  EXPECT_EQ(std::vector<std::uint64_t>(mixed.end() - 3, mixed.end()),
            (std::vector<std::uint64_t>{5, 6, 7}));
}

TEST(ChunkDerivations, BatchCountsEqualSingleCountsForAnyEntryList) {
  // A fixed seed gives the same entry lists on each run, so a reported round can be reproduced.
  std::mt19937 random(20240613);
  for (int round = 0; round < 2000; ++round) {
    std::vector<StscEntry> entries(random() % 7);
    for (StscEntry& e : entries) {
      // Small chunk numbers so that runs overlap, repeat and run backwards; now and then one near
      // the end of the last run.
      e.first_chunk = random() % 8 == 0 ? 999990 + random() % 20 : random() % 25;
      // Zero is included, since a run of empty chunks must answer 0 and not the fallback of 1.
      e.samples_per_chunk = random() % 6;
      e.sample_description_index = 1;
    }
    std::vector<std::uint64_t> indexes(random() % 40);
    // A quarter of the indexes lie between 999980 and 1000009, on both sides of the end of the
    // last run; the others fall among the small chunk numbers. Repeats and any order are possible.
    for (std::uint64_t& index : indexes)
      index = random() % 4 == 0 ? 999980 + random() % 30 : random() % 30;
    std::vector<std::uint32_t> expected;
    // The single lookup is the yardstick for the batch function.
    for (std::uint64_t index : indexes)
      expected.push_back(MP4RepairEngine::_get_samples_in_chunk(index, entries));
    ASSERT_EQ(MP4RepairEngine::_get_samples_in_chunks(indexes, entries), expected)
        << "round " << round;
  }
}

TEST(ChunkDerivations, BatchCountsOnAMillionEntriesAndChunks) {
  // One entry per chunk: a scan of the entries per chunk would take 10^11 steps and more.
  constexpr std::uint32_t kCount = 1000000;
  std::vector<StscEntry> entries;
  for (std::uint32_t k = 1; k <= kCount; ++k)
    entries.push_back({k, k % 7 + 1, 1});
  // The indexes descend, against the order of the entries, so a batch that returned its counts in
  // sorted order would fail.
  std::vector<std::uint64_t> indexes(kCount);
  for (std::uint32_t k = 0; k < kCount; ++k)
    indexes[k] = kCount - 1 - k;
  const auto counts = MP4RepairEngine::_get_samples_in_chunks(indexes, entries);
  ASSERT_EQ(counts.size(), kCount);
  for (std::uint32_t k = 0; k < kCount; ++k) {
    // The last entry's run, from 1000000 to 999999, is empty: that chunk counts 1.
    const std::uint64_t chunk_number = indexes[k] + 1;
    // For instance, chunk 999998 leaves 6 when divided by 7 and so counts 7.
    const std::uint32_t expected =
        chunk_number < kCount ? static_cast<std::uint32_t>(chunk_number % 7 + 1) : 1;
    ASSERT_EQ(counts[k], expected) << "chunk " << chunk_number;
  }
  // Only three chunks are compared with the single lookup, to keep the test fast: numbers 1000000,
  // 999999 and 1, that is both sides of the end and the start.
  for (std::uint64_t i : {0u, 1u, 999999u})
    EXPECT_EQ(counts[i], MP4RepairEngine::_get_samples_in_chunk(indexes[i], entries)) << i;
}

// ---------------------------------------------------------------------------------------------
TEST(ChunkOffsetTable, WidthFollowsTheLargestOffset) {
  // Without offsets the table is still valid: four bytes of version and flags and a count of 0.
  const Atom empty = MP4RepairEngine::_build_stco_box({});
  EXPECT_EQ(empty.type_code, FourCC("stco"));
  EXPECT_EQ(empty.data.bytes(), Bytes(8, 0));

  // The largest 32-bit value still fits in an stco. The offsets keep their order and are not
  // sorted.
  const Atom narrow = MP4RepairEngine::_build_stco_box({0xFFFFFFFFull, 48});
  EXPECT_EQ(narrow.type_code, FourCC("stco"));
  EXPECT_EQ(narrow.data.bytes(), concat({u32s({0, 2, 0xFFFFFFFF, 48})}));

  // One offset beyond 32 bits widens the whole table, including the small entry 48.
  const Atom wide = MP4RepairEngine::_build_stco_box({48, 0x100000000ull});
  EXPECT_EQ(wide.type_code, FourCC("co64"));
  EXPECT_EQ(wide.data.bytes(), concat({u32s({0, 2}), u64(48), u64(0x100000000ull)}));
  EXPECT_TRUE(wide.children.empty());
  EXPECT_EQ(wide.offset, 0u);
}

TEST(ChunkOffsetTable, ReadsBackWhatWasBuilt) {
  const std::vector<std::vector<std::uint64_t>> cases = {
      {}, {40}, {40, 0xFFFFFFFFull}, {0x100000000ull, 40, 0xFFFFFFFFFFFFull}};
  for (const auto& offsets : cases) {
    // The trak starts with an offset of 7, which is in none of the cases, so an update that did
    // nothing would be noticed.
    Atom trak = parse_one(trak_with(offsets_box("stco", 1, {7})));
    MP4RepairEngine::_update_trak_stco(trak, offsets);
    // Serialising and parsing again also checks that the box sizes around the table follow its new
    // length.
    EXPECT_EQ(MP4RepairEngine::_get_track_stco(parse_one(trak.to_bytes())), offsets);
  }
}

TEST(ChunkOffsetTable, UpdateReplacesEveryOffsetTableAtTheEnd) {
  // The old co64 has to go along with the stco: the reader prefers a co64, so a leftover one would
  // hide the new offsets.
  Atom trak = parse_one(trak_with(concat(
      {offsets_box("co64", 1, {9}), stsd("avc1"), offsets_box("stco", 1, {7}), stsz(0, 1, {3})})));
  MP4RepairEngine::_update_trak_stco(trak, {100, 200});
  const Atom* stbl = trak.find_path({"mdia", "minf", "stbl"});
  EXPECT_EQ(child_names(*stbl), (std::vector<std::string>{"stsd", "stsz", "stco"}));
  EXPECT_EQ(MP4RepairEngine::_get_track_stco(trak), (std::vector<std::uint64_t>{100, 200}));

  // Without an stbl there is nowhere to put the table, and the trak must come out byte for byte
  // the same.
  const Bytes no_stbl = box("trak", box("mdia", mdhd_v0(1000)));
  Atom bare = parse_one(no_stbl);
  MP4RepairEngine::_update_trak_stco(bare, {1});
  EXPECT_EQ(bare.to_bytes(), no_stbl);
}

// ---------------------------------------------------------------------------------------------
TEST(TrimTrack, ReplacesSizesAndTimingAndKeepsTheRest) {
  // Two stsz and an stts among other tables: every one of them goes, the new pair is appended.
  Atom trak =
      parse_one(trak_with(concat({stsz(0, 1, {1}), stsd("avc1"), stts(9, 512), stsc(1, {{1, 1, 1}}),
                                  stsz(0, 1, {2}), offsets_box("stco", 1, {40})}),
                          mdhd_v0(600)));
  // The delta of 20 differs from the 512 in the old stts, which shows that the new timing comes
  // from the track info.
  TrackInfo info(1, "vide", nullptr);
  info.default_sample_delta = 20;
  MP4RepairEngine::_trim_track(trak, {10, 11, 12}, info);

  const Atom* stbl = trak.find_path({"mdia", "minf", "stbl"});
  EXPECT_EQ(child_names(*stbl), (std::vector<std::string>{"stsd", "stsc", "stco", "stsz", "stts"}));
  // After version and flags come a constant size of 0, meaning that individual sizes follow, then
  // the count and the three sizes.
  EXPECT_EQ(stbl->find_child("stsz")->data.bytes(), concat({u32s({0, 0, 3, 10, 11, 12})}));
  // A single run covers all samples: 3 samples of 20 units.
  EXPECT_EQ(stbl->find_child("stts")->data.bytes(), concat({u32s({0, 1, 3, 20})}));
  EXPECT_EQ(MP4RepairEngine::_get_track_sizes(trak), (std::vector<std::uint32_t>{10, 11, 12}));
  // The duration at 16..19 is 3 x 20; the rest of the media header stays.
  EXPECT_EQ(trak.find_path({"mdia", "mdhd"})->data.bytes(), concat({u32s({0, 1, 2, 600, 60, 0})}));
}

TEST(TrimTrack, EmptySizeListGivesEmptyTables) {
  Atom trak = parse_one(trak_with(stsz(0, 2, {1, 2}), mdhd_v1(600)));
  MP4RepairEngine::_trim_track(trak, {}, TrackInfo(1, "vide", nullptr));
  const Atom* stbl = trak.find_path({"mdia", "minf", "stbl"});
  EXPECT_EQ(stbl->find_child("stsz")->data.bytes(), Bytes(12, 0));
  // The run stays in the table with a count of 0 and the default delta, while the duration falls
  // from 77 to 0.
  EXPECT_EQ(stbl->find_child("stts")->data.bytes(), concat({u32s({0, 1, 0, 3000})}));
  EXPECT_EQ(be::read_u64(trak.find_path({"mdia", "mdhd"})->data.bytes().data() + 24), 0u);
}

// The media header is left alone as well, so its duration remains 77 although two sizes were
// passed.
TEST(TrimTrack, WithoutSampleTableChangesNothing) {
  const Bytes input = box("trak", box("mdia", mdhd_v0(600)));
  Atom trak = parse_one(input);
  MP4RepairEngine::_trim_track(trak, {1, 2}, TrackInfo(1, "vide", nullptr));
  EXPECT_EQ(trak.to_bytes(), input);
}

// Two samples of 0x80000000 units last 0x100000000, one more than a 32-bit field can hold. The sum
// must be refused, not wrapped to 0.
TEST(TrimTrack, DurationBeyondThe32BitFieldFails) {
  Atom trak = parse_one(trak_with(stsz(0, 2, {1, 2}), mdhd_v0(600)));
  TrackInfo info(1, "vide", nullptr);
  info.default_sample_delta = 0x80000000u;
  EXPECT_THROW(MP4RepairEngine::_trim_track(trak, {1, 2}, info), InvalidDataError);
  // A version-1 header takes the same duration.
  Atom wide = parse_one(trak_with(stsz(0, 2, {1, 2}), mdhd_v1(600)));
  MP4RepairEngine::_trim_track(wide, {1, 2}, info);
  EXPECT_EQ(be::read_u64(wide.find_path({"mdia", "mdhd"})->data.bytes().data() + 24),
            0x100000000ull);
}

// ---------------------------------------------------------------------------------------------
TEST(HeaderDuration, FieldsByBoxAndVersion) {
  struct Case {
    const char* what;
    std::string type;
    std::uint8_t version;
    std::size_t payload;
    std::uint64_t duration;
    std::optional<std::size_t> at;  // none: the payload stays as it was
    std::size_t width;
  };
  // In tkhd the duration lies 4 bytes further on than in mdhd and mvhd: at 20 against 16 in
  // version 0, at 28 against 24 in version 1. The minimum lengths, 24 for mdhd and 28 for tkhd,
  // reach beyond the version 0 field. One byte less and the header is skipped without an error.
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
    // Rising values from 0x80 make each byte distinct, so a write at the wrong place or of the
    // wrong width shows up. The version byte is set afterwards because the fill covers it.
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

// A header below the minimum is skipped, but one that passes it and cannot hold the value must
// fail. Version 1 fields end at byte 32 in mdhd and mvhd and at 36 in tkhd, so payloads of 31, 24
// and 35 bytes cut them short.
TEST(HeaderDuration, UnwritableDurationsFail) {
  const auto attempt = [](const std::string& type, std::uint8_t version, std::size_t size,
                          std::uint64_t duration) {
    Bytes payload(size, 0);
    payload[0] = version;
    Atom header(FourCC::from_text(type), Payload(payload));
    write_header_duration(&header, duration);
  };
  EXPECT_THROW(attempt("mdhd", 0, 24, 0x100000000ull), InvalidDataError);
  EXPECT_THROW(attempt("tkhd", 0, 92, 0x100000000ull), InvalidDataError);
  // Version 1 with the minimum length but not its whole 64-bit field.
  EXPECT_THROW(attempt("mvhd", 1, 31, 1), InvalidDataError);
  EXPECT_THROW(attempt("mdhd", 1, 24, 1), InvalidDataError);
  EXPECT_THROW(attempt("tkhd", 1, 35, 1), InvalidDataError);
}

TEST(OutputFraming, FileTypeBoxAndMediaDataHeader) {
  const Bytes ftyp = default_ftyp_box();
  // The size of 32 is made up of 8 header bytes, the main brand, the version 512 and four
  // compatible brands of 4 bytes each.
  EXPECT_EQ(ftyp, concat({u32(32), bytes_of("ftypisom"), u32(512), bytes_of("isomiso2avc1mp41")}));
  const Atom reference_ftyp = parse_one(concat({testing::ftyp_isom()}));
  // The ftyp of a reference is passed on unchanged; the default serves only when there is none.
  EXPECT_EQ(output_ftyp_bytes(&reference_ftyp), testing::ftyp_isom());
  EXPECT_EQ(output_ftyp_bytes(nullptr), ftyp);

  EXPECT_EQ(mdat_header(0), concat({u32(8), bytes_of("mdat")}));
  // The argument is the payload size, while the box size includes the 8-byte header. This is the
  // largest payload for the short form; one byte more needs the 16-byte header with its 64-bit
  // size.
  EXPECT_EQ(mdat_header(0xFFFFFFFFull - 8), concat({u32(0xFFFFFFFF), bytes_of("mdat")}));
  EXPECT_EQ(mdat_header(0xFFFFFFFFull - 7),
            concat({u32(1), bytes_of("mdat"), u64(16 + 0xFFFFFFFFull - 7)}));
}

}  // namespace
}  // namespace norvante
