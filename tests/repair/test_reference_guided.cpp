// Reference-guided reconstruction: the kept prefix of the reference's chunks, the rebuilt tables,
// the layout of the output and the copy of the damaged payload; end to end on clips made by ffmpeg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <sstream>

#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/damaged_media.h"
#include "repair/engine.h"
#include "repair/errors.h"
#include "repair/rebuilt_file.h"
#include "repair/reference_guided/reference_guided.h"
#include "support/avc_stream.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::box;
using testing::bytes_of;
using testing::concat;
using testing::full_box;
using testing::read_file;
using testing::TempDir;
using testing::u32;
using testing::u32s;
using testing::u64;
using testing::write_file;

// ---------------------------------------------------------------------------------------------
// Tables built by appending, so that a table of a million entries costs a million appends.
Bytes table_box(const std::string& type, const Bytes& fields) {
  return full_box(type, 0, fields);
}
Bytes stsz_box(const std::vector<std::uint32_t>& sizes, std::uint32_t constant = 0,
               std::optional<std::uint32_t> count = std::nullopt) {
  Bytes fields;
  be::append_u32(fields, constant);
  be::append_u32(fields, count.value_or(static_cast<std::uint32_t>(sizes.size())));
  for (std::uint32_t size : sizes)
    be::append_u32(fields, size);
  return table_box("stsz", fields);
}
Bytes stsc_box(const std::vector<StscEntry>& entries,
               std::optional<std::uint32_t> count = std::nullopt) {
  Bytes fields;
  be::append_u32(fields, count.value_or(static_cast<std::uint32_t>(entries.size())));
  for (const StscEntry& e : entries) {
    be::append_u32(fields, e.first_chunk);
    be::append_u32(fields, e.samples_per_chunk);
    be::append_u32(fields, e.sample_description_index);
  }
  return table_box("stsc", fields);
}
Bytes stco_box(const std::vector<std::uint64_t>& offsets, bool wide = false,
               std::optional<std::uint32_t> count = std::nullopt) {
  Bytes fields;
  be::append_u32(fields, count.value_or(static_cast<std::uint32_t>(offsets.size())));
  for (std::uint64_t offset : offsets) {
    if (wide) {
      be::append_u64(fields, offset);
    } else {
      be::append_u32(fields, static_cast<std::uint32_t>(offset));
    }
  }
  return table_box(wide ? "co64" : "stco", fields);
}
// One chunk per sample.
std::vector<StscEntry> one_per_chunk() {
  return {{1, 1, 1}};
}

// A trak: tkhd, mdia with mdhd (version 0), hdlr, and minf/stbl holding stsd, stts, then the
// given tables.
Bytes trak_of(const std::string& handler, std::uint32_t delta, std::initializer_list<Bytes> tables,
              std::uint32_t timescale = 90000) {
  const Bytes stsd = table_box(
      "stsd",
      concat({u32(1), u32(16), bytes_of(handler == "soun" ? "mp4a" : "avc1"), Bytes(8, 0)}));
  const Bytes stts = table_box("stts", u32s({1, 1, delta}));
  Bytes stbl_body = concat({stsd, stts});
  for (const Bytes& table : tables)
    stbl_body.insert(stbl_body.end(), table.begin(), table.end());
  const Bytes mdhd = table_box("mdhd", u32s({0, 0, timescale, 0, 0}));
  const Bytes hdlr = table_box("hdlr", concat({u32(0), bytes_of(handler), Bytes(13, 0)}));
  return box("trak",
             concat({table_box("tkhd", Bytes(80, 0)),
                     box("mdia", concat({mdhd, hdlr, box("minf", box("stbl", stbl_body))}))}));
}
// A trak with one chunk per sample at the given reference offsets.
Bytes simple_trak(const std::string& handler, const std::vector<std::uint32_t>& sizes,
                  const std::vector<std::uint64_t>& offsets, std::uint32_t delta = 3000) {
  return trak_of(handler, delta, {stsz_box(sizes), stsc_box(one_per_chunk()), stco_box(offsets)});
}

// Byte i of the damaged payload.
std::uint8_t payload_byte(std::uint64_t i) {
  return static_cast<std::uint8_t>(i * 7 + 3);
}
Bytes payload_of(std::size_t size) {
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i)
    payload[i] = payload_byte(i);
  return payload;
}

// What a rebuilt output holds, read back with the box model.
struct Output {
  Bytes bytes;
  std::vector<Atom> atoms;
  const Atom* moov = nullptr;
  std::uint64_t head_size = 0;  // position of the first payload byte
  std::uint64_t declared_mdat = 0;

  explicit Output(const std::string& path) : bytes(read_file(path)) {
    BytesStream stream(bytes);
    atoms = MP4Parser::parse_stream(stream);
    moov = MP4Parser::find_moov(atoms);
    for (const Atom& atom : atoms) {
      if (atom.type_code != FourCC("mdat")) continue;
      const std::uint32_t size = be::read_u32(bytes.data() + atom.offset);
      head_size = atom.offset + (size == 1 ? 16 : 8);
      declared_mdat = size == 1 ? be::read_u64(bytes.data() + atom.offset + 8) : size;
    }
  }
  std::vector<const Atom*> traks() const { return moov->find_all("trak"); }
  const Atom* trak(FourCC handler) const {
    for (const Atom* t : traks())
      if (handler_type_of(*t) == handler) return t;
    return nullptr;
  }
  Bytes payload() const {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(head_size), bytes.end());
  }
};

std::vector<std::string> stbl_children(const Atom& trak) {
  std::vector<std::string> names;
  for (const Atom& child : trak.find_path({"mdia", "minf", "stbl"})->children)
    names.push_back(child.name());
  return names;
}
Bytes table_payload(const Atom& trak, FourCC type) {
  return trak.find_path({"mdia", "minf", "stbl"})->find_child(type)->data.bytes();
}
std::uint32_t mdhd_duration(const Atom& trak) {
  return be::read_u32(trak.find_path({"mdia", "mdhd"})->data.bytes().data() + 16);
}
using Offsets = std::vector<std::uint64_t>;
using Sizes = std::vector<std::uint32_t>;

// ---------------------------------------------------------------------------------------------
class ReferenceRepair : public ::testing::Test {
 protected:
  TempDir dir;
  std::string damaged = dir.file("damaged.mp4");
  std::string reference = dir.file("reference.mp4");
  std::string output = dir.file("repaired.mp4");
  std::vector<std::pair<std::string, double>> reports;

  void write_reference(std::initializer_list<Bytes> traks) {
    write_file(reference, concat({testing::ftyp_isom(), testing::moov(traks)}));
  }
  // ftyp, then an mdat whose payload is the first payload_size bytes of the pattern.
  void write_damaged(std::size_t payload_size) {
    write_file(damaged, concat({testing::ftyp_isom(), box("mdat", payload_of(payload_size))}));
  }
  std::unique_ptr<MP4RepairEngine> engine(const std::string& out_path = "") {
    return std::make_unique<MP4RepairEngine>(damaged, reference,
                                             out_path.empty() ? output : out_path,
                                             [this](const std::string& message, double percent) {
                                               reports.emplace_back(message, percent);
                                             });
  }
  // The method as the pipeline calls it: reference read, tracks chosen, payload measured.
  bool reconstruct(const std::string& out_path = "") {
    ref = extract_reference_metadata(reference);
    return reconstruct_from_reference(*ref, ref->video, ref->sound, damaged,
                                      locate_damaged_media(damaged),
                                      out_path.empty() ? output : out_path)
        .has_value();
  }
  std::unique_ptr<ReferenceMovie> ref;
  std::vector<std::string> inputs_only() const {
    std::vector<std::string> names = {"damaged.mp4", "reference.mp4"};
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ReferenceRepair, WorkedExampleThroughThePipeline) {
  write_reference({simple_trak("vide", {10, 10, 10}, {100, 130, 160}),
                   simple_trak("soun", {5, 5, 5}, {120, 150, 180}, 1024)});
  write_damaged(42);
  engine()->repair();

  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2].first,
            "Probando reconstrucción de chunks intercalados guiada por referencia...");
  EXPECT_EQ(reports.back().second, 100.0);
  EXPECT_EQ(reports.back().first.rfind("¡Reparación estructural guiada completada en ", 0), 0u);
  EXPECT_TRUE(reports.back().first.ends_with(" s! Guardado en: " + output)) << reports.back().first;

  const Output out(output);
  ASSERT_NE(out.moov, nullptr);
  const std::uint64_t h = out.head_size;
  EXPECT_EQ(h, testing::ftyp_isom().size() + out.moov->to_bytes().size() + 8);
  EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + 24), testing::ftyp_isom());
  EXPECT_EQ(out.declared_mdat, 48u);
  EXPECT_EQ(out.payload(), payload_of(40));

  const Atom* video = out.trak("vide");
  const Atom* sound = out.trak("soun");
  ASSERT_TRUE(video && sound);
  EXPECT_EQ(chunk_offsets_of(*video), (Offsets{h, h + 15, h + 30}));
  EXPECT_EQ(chunk_offsets_of(*sound), (Offsets{h + 10, h + 25}));
  EXPECT_EQ(sample_sizes_of(*video), (Sizes{10, 10, 10}));
  EXPECT_EQ(sample_sizes_of(*sound), (Sizes{5, 5}));
  EXPECT_EQ(table_payload(*video, "stts"), u32s({0, 1, 3, 3000}));
  EXPECT_EQ(table_payload(*sound, "stts"), u32s({0, 1, 2, 1024}));
  EXPECT_EQ(mdhd_duration(*video), 9000u);
  EXPECT_EQ(mdhd_duration(*sound), 2048u);
  const std::vector<std::string> rebuilt = {"stsd", "stsc", "stsz", "stts", "stco"};
  EXPECT_EQ(stbl_children(*video), rebuilt);
  EXPECT_EQ(stbl_children(*sound), rebuilt);
}

TEST_F(ReferenceRepair, PayloadHoldingEveryChunkKeepsTheReferenceCounts) {
  const std::vector<StscEntry> entries = {{1, 3, 1}, {3, 2, 1}};
  write_reference(
      {trak_of("vide", 1000,
               {stsc_box(entries), stsz_box(Sizes(9, 10)), stco_box({100, 130, 160, 180})}),
       simple_trak("soun", {4, 4}, {200, 204})});
  write_damaged(500);
  ASSERT_TRUE(reconstruct());
  const Output out(output);
  const Atom* video = out.trak("vide");
  EXPECT_EQ(sample_sizes_of(*video), Sizes(9, 10));
  EXPECT_EQ(sample_to_chunk_of(*video), entries);
  EXPECT_EQ(chunk_offsets_of(*video).size(), 4u);
  EXPECT_EQ(sample_sizes_of(*out.trak("soun")), (Sizes{4, 4}));
  EXPECT_EQ(out.declared_mdat, 8u + 90 + 8);
  EXPECT_EQ(out.payload(), payload_of(98));
}

TEST_F(ReferenceRepair, SampleCountsFollowTheRunsOfTheKeptChunks) {
  // Nine samples in chunks of 3, 3, 2 and 2 samples by the table, the last really holding one.
  const std::vector<StscEntry> entries = {{1, 3, 1}, {3, 2, 1}};
  write_reference({trak_of(
      "vide", 1000,
      {stsc_box(entries), stsz_box({1, 2, 3, 4, 5, 6, 7, 8, 9}), stco_box({100, 200, 300, 400})})});
  write_damaged(6 + 15 + 15);  // the first three chunks: 6, 15 and 15 bytes
  ASSERT_TRUE(reconstruct());
  const Output first(output);
  const Atom* video = first.trak("vide");
  EXPECT_EQ(sample_sizes_of(*video), (Sizes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(table_payload(*video, "stts"), u32s({0, 1, 8, 1000}));

  write_damaged(100);  // all four: 3 + 3 + 2 + 2 samples by the table, but only nine exist
  ASSERT_TRUE(reconstruct());
  EXPECT_EQ(sample_sizes_of(*Output(output).trak("vide")), (Sizes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(ReferenceRepair, DeclinesWithoutCreatingAnyFile) {
  struct Case {
    const char* what;
    std::vector<Bytes> traks;
    std::optional<std::size_t> payload;  // none: a 20-byte damaged file without mdat
  };
  const Bytes good_sound = simple_trak("soun", {5}, {50});
  const std::vector<Case> cases = {
      {"payload smaller than the first chunk",
       {simple_trak("vide", {10, 10}, {100, 110}), good_sound},
       4},
      {"payload size zero", {simple_trak("vide", {10, 10}, {100, 110})}, 0},
      {"payload size negative", {simple_trak("vide", {10, 10}, {100, 110})}, std::nullopt},
      {"video trak with one sample", {simple_trak("vide", {10}, {100}), good_sound}, 100},
      {"constant-size video stsz",
       {trak_of("vide", 3000, {stsz_box({}, 10, 5), stsc_box(one_per_chunk()), stco_box({1, 2})})},
       100},
      {"video without chunk offsets",
       {trak_of("vide", 3000, {stsz_box({10, 10}), stsc_box(one_per_chunk())})},
       100},
      {"no video trak", {good_sound}, 100},
      {"video without stsc", {trak_of("vide", 3000, {stsz_box({10, 10}), stco_box({1, 2})})}, 100},
      {"only zero-size chunks",
       {trak_of("vide", 3000, {stsz_box({0, 0}), stsc_box(one_per_chunk()), stco_box({1, 2})})},
       100},
  };
  for (const Case& c : cases) {
    const Bytes movie = [&] {
      Bytes body = full_box("mvhd", 0, Bytes(96, 0));
      for (const Bytes& t : c.traks)
        body.insert(body.end(), t.begin(), t.end());
      return box("moov", body);
    }();
    write_file(reference, concat({testing::ftyp_isom(), movie}));
    if (c.payload) {
      write_damaged(*c.payload);
    } else {
      write_file(damaged, Bytes(20, 0x55));
    }
    EXPECT_FALSE(reconstruct()) << c.what;
    EXPECT_EQ(dir.entries(), inputs_only()) << c.what;
  }

  // An engine that has read no reference declines as well.
  write_damaged(100);
  const DamagedMedia measured{file_size(damaged), 32, 100};
  EXPECT_FALSE(
      reconstruct_from_reference(ReferenceMovie{}, nullptr, nullptr, damaged, measured, output));
  EXPECT_EQ(dir.entries(), inputs_only());
}

TEST_F(ReferenceRepair, TrailingSampleToChunkEntriesBeyondTheKeptChunksAreDropped) {
  // A last run that begins past the last chunk makes readers refuse the table.
  const struct {
    const char* what;
    std::vector<StscEntry> entries;
    std::size_t payload;
    std::vector<StscEntry> expected;
  } cases[] = {
      {"three chunks kept", {{1, 1, 1}, {3, 2, 1}, {5, 1, 1}}, 40, {{1, 1, 1}, {3, 2, 1}}},
      {"two chunks kept", {{1, 1, 1}, {3, 2, 1}, {5, 1, 1}}, 20, {{1, 1, 1}}},
      {"every chunk kept",
       {{1, 1, 1}, {3, 2, 1}, {5, 1, 1}},
       80,
       {{1, 1, 1}, {3, 2, 1}, {5, 1, 1}}},
      {"only a trailing run of entries goes",
       {{1, 1, 1}, {9, 1, 1}, {2, 1, 1}},
       20,
       {{1, 1, 1}, {9, 1, 1}, {2, 1, 1}}},
  };
  for (const auto& c : cases) {
    write_reference({trak_of("vide", 3000,
                             {stsz_box(Sizes(8, 10)), stsc_box(c.entries),
                              stco_box({100, 200, 300, 400, 500, 600, 700, 800})})});
    write_damaged(c.payload);
    ASSERT_TRUE(reconstruct()) << c.what;
    EXPECT_EQ(sample_to_chunk_of(*Output(output).trak("vide")), c.expected) << c.what;
  }
}

TEST_F(ReferenceRepair, ChunksAreLaidOutInReferenceOrderWhateverTheirTrack) {
  // Sound at 100 comes first; at 300 the video chunk goes before the sound chunk.
  write_reference(
      {simple_trak("vide", {10, 10}, {200, 300}), simple_trak("soun", {5, 5}, {100, 300})});
  write_damaged(1000);
  ASSERT_TRUE(reconstruct());
  const Output out(output);
  const std::uint64_t h = out.head_size;
  EXPECT_EQ(chunk_offsets_of(*out.trak("soun")), (Offsets{h, h + 25}));
  EXPECT_EQ(chunk_offsets_of(*out.trak("vide")), (Offsets{h + 5, h + 15}));
  EXPECT_EQ(out.payload(), payload_of(30));
}

TEST_F(ReferenceRepair, EqualReferenceOffsetsKeepVideoFirstAndChunkOrder) {
  // Thirty chunks of each track, all at one reference offset.
  Sizes video_sizes;
  Sizes sound_sizes;
  for (std::uint32_t k = 0; k < 30; ++k) {
    video_sizes.push_back(10 + k);
    sound_sizes.push_back(1 + k);
  }
  write_reference({simple_trak("vide", video_sizes, Offsets(30, 50)),
                   simple_trak("soun", sound_sizes, Offsets(30, 50))});
  write_damaged(5000);
  ASSERT_TRUE(reconstruct());
  const Output out(output);
  Offsets video_expected;
  Offsets sound_expected;
  std::uint64_t at = out.head_size;
  for (std::uint32_t size : video_sizes) {
    video_expected.push_back(at);
    at += size;
  }
  for (std::uint32_t size : sound_sizes) {
    sound_expected.push_back(at);
    at += size;
  }
  EXPECT_EQ(chunk_offsets_of(*out.trak("vide")), video_expected);
  EXPECT_EQ(chunk_offsets_of(*out.trak("soun")), sound_expected);
}

TEST_F(ReferenceRepair, ChunksWithoutReferenceOffsetComeFirst) {
  // Three video chunks but two offsets: the third chunk sorts before everything. The table still
  // gives each chunk its own place: chunk 0 at h + 12, chunk 1 at h + 27, chunk 2 at h.
  write_reference({simple_trak("vide", {10, 11, 12}, {300, 400}), simple_trak("soun", {5}, {350})});
  write_damaged(1000);
  ASSERT_TRUE(reconstruct());
  const Output out(output);
  const std::uint64_t h = out.head_size;
  EXPECT_EQ(chunk_offsets_of(*out.trak("vide")), (Offsets{h + 12, h + 27, h}));
  EXPECT_EQ(chunk_offsets_of(*out.trak("soun")), (Offsets{h + 22}));
}

TEST_F(ReferenceRepair, ChunksStoredOutOfOrderKeepTheirOwnOffsets) {
  // The reference stores video chunk 1 before chunk 0; the payload lies the same way. Entry i of
  // the rebuilt table must point at chunk i's bytes.
  write_reference({simple_trak("vide", {10, 20}, {200, 100}), simple_trak("soun", {5}, {300})});
  write_damaged(35);
  ASSERT_TRUE(reconstruct());
  const Output out(output);
  const std::uint64_t h = out.head_size;
  EXPECT_EQ(chunk_offsets_of(*out.trak("vide")), (Offsets{h + 20, h}));
  EXPECT_EQ(sample_sizes_of(*out.trak("vide")), (Sizes{10, 20}));
  EXPECT_EQ(chunk_offsets_of(*out.trak("soun")), (Offsets{h + 30}));
}

TEST_F(ReferenceRepair, FirstChunkThatDoesNotFitEndsThePrefix) {
  // 10 fits, 30 does not, the later 5 would: only the first chunk is kept, and the sound trak,
  // with none of its chunks kept, goes.
  write_reference({simple_trak("vide", {10, 5}, {100, 140}), simple_trak("soun", {30}, {110})});
  write_damaged(25);
  ASSERT_TRUE(reconstruct());
  const Output out(output);
  EXPECT_EQ(out.traks().size(), 1u);
  EXPECT_EQ(out.moov->children.size(), 2u);  // mvhd and the video trak
  EXPECT_EQ(sample_sizes_of(*out.trak("vide")), (Sizes{10}));
  EXPECT_EQ(chunk_offsets_of(*out.trak("vide")), (Offsets{out.head_size}));
  EXPECT_EQ(out.declared_mdat, 18u);
  EXPECT_EQ(out.payload(), payload_of(10));
}

TEST_F(ReferenceRepair, SoundTrakWithoutKeptChunksIsRemoved) {
  const struct {
    const char* what;
    Bytes sound;
  } cases[] = {
      {"sound chunks beyond the payload", simple_trak("soun", {5, 5}, {500, 600})},
      {"sound without stsc", trak_of("soun", 1024, {stsz_box({5, 5}), stco_box({50, 60})})},
  };
  for (const auto& c : cases) {
    // The sound trak stands first, so that removing it moves the video trak.
    write_file(reference,
               concat({testing::ftyp_isom(),
                       testing::moov({c.sound, simple_trak("vide", {10, 10}, {100, 110})})}));
    write_damaged(20);
    ASSERT_TRUE(reconstruct()) << c.what;
    const Output out(output);
    ASSERT_EQ(out.traks().size(), 1u) << c.what;
    EXPECT_EQ(handler_type_of(*out.traks()[0]), FourCC("vide")) << c.what;
    EXPECT_EQ(chunk_offsets_of(*out.traks()[0]), (Offsets{out.head_size, out.head_size + 10}))
        << c.what;
  }
}

TEST_F(ReferenceRepair, ConstantSizeSoundKeepsItsChunksAndItsTableForm) {
  // Uncompressed sound gives every sample one size and lists none. Its chunks lie between the
  // video chunks in the damaged payload as in the reference, so they are laid out like any other:
  // without them the video offsets would point into sound. Two chunks of 3 samples of 2 bytes at 50
  // and 106, video chunks of 10 bytes at 56 and 116; the payload of 27 bytes holds the first three.
  write_reference(
      {simple_trak("vide", {10, 10}, {56, 116}),
       trak_of("soun", 44100, {stsz_box({}, 2, 6), stsc_box({{1, 3, 1}}), stco_box({50, 106})})});
  write_damaged(27);
  ASSERT_TRUE(reconstruct());
  const Output out(output);
  ASSERT_EQ(out.traks().size(), 2u);
  const Atom& sound = *out.trak("soun");
  EXPECT_EQ(chunk_offsets_of(sound), (Offsets{out.head_size, out.head_size + 16}));
  EXPECT_EQ(chunk_offsets_of(*out.trak("vide")), (Offsets{out.head_size + 6}));
  const Atom* stsz = sound.find_path({"mdia", "minf", "stbl", "stsz"});
  ASSERT_NE(stsz, nullptr);
  EXPECT_EQ(stsz->data.bytes(), concat({u32s({0, 2, 6})}));
  EXPECT_EQ(out.declared_mdat, 8u + 22);
  EXPECT_EQ(out.payload(), payload_of(22));

  // A count that claims more samples than the chunks with offsets hold keeps only those chunks.
  write_reference(
      {simple_trak("vide", {10, 10}, {56, 116}),
       trak_of("soun", 44100,
               {stsz_box({}, 2, 0xFFFFFFFFu), stsc_box({{1, 3, 1}}), stco_box({50, 106})})});
  write_damaged(1000);
  ASSERT_TRUE(reconstruct());
  const Output all(output);
  EXPECT_EQ(chunk_offsets_of(*all.trak("soun")).size(), 2u);
  EXPECT_EQ(
      be::read_u32(
          all.trak("soun")->find_path({"mdia", "minf", "stbl", "stsz"})->data.bytes().data() + 8),
      6u);
  EXPECT_EQ(all.declared_mdat, 8u + 32);
}

// A payload that holds sound but not one picture is no repair of the video: the method declines
// and writes nothing, and the frame scan gets its turn.
TEST_F(ReferenceRepair, OnlySoundKeptDeclines) {
  write_reference(
      {simple_trak("vide", {10, 10}, {100, 110}), simple_trak("soun", {5, 5}, {50, 60})});
  for (const std::size_t payload : {5u, 12u, 19u}) {
    write_damaged(payload);
    EXPECT_FALSE(reconstruct()) << payload;
    EXPECT_EQ(dir.entries(), inputs_only()) << payload;
  }
  // With the first picture in the payload, the method writes it.
  write_damaged(20);
  ASSERT_TRUE(reconstruct());
  EXPECT_EQ(sample_sizes_of(*Output(output).trak("vide")), (Sizes{10}));
}

// A sound-only recording is rebuilt around its sound. Its sound lies in few large chunks, and the
// payload of one cut off mid-write holds the start of the last: its leading samples that fit are
// kept, the sample-to-chunk table saying how many the last chunk holds.
TEST_F(ReferenceRepair, SoundOnlyRecordingKeepsTheLeadingSamplesOfItsLastChunk) {
  write_reference({trak_of(
      "soun", 1024,
      {stsz_box({5, 6, 7, 8, 9, 10}), stsc_box({{1, 2, 1}, {2, 4, 1}}), stco_box({100, 111})},
      44100)});
  const struct {
    std::size_t payload;
    Sizes kept;
    std::vector<StscEntry> runs;
    std::size_t chunks;
  } cases[] = {
      {4, {}, {}, 0},  // not one frame: nothing to write
      {5, {5}, {{1, 1, 1}}, 1},
      {11, {5, 6}, {{1, 2, 1}}, 1},
      {25, {5, 6, 7}, {{1, 2, 1}, {2, 1, 1}}, 2},
      {44, {5, 6, 7, 8, 9}, {{1, 2, 1}, {2, 3, 1}}, 2},
      {1000, {5, 6, 7, 8, 9, 10}, {{1, 2, 1}, {2, 4, 1}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::filesystem::remove(output);
    write_damaged(c.payload);
    if (c.kept.empty()) {
      EXPECT_FALSE(reconstruct());
      EXPECT_EQ(dir.entries(), inputs_only());
      continue;
    }
    ASSERT_TRUE(reconstruct());
    const Output out(output);
    const Atom* sound = out.trak("soun");
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sample_sizes_of(*sound), c.kept);
    EXPECT_EQ(sample_to_chunk_of(*sound), c.runs);
    const std::uint64_t total = std::accumulate(c.kept.begin(), c.kept.end(), std::uint64_t{0});
    EXPECT_EQ(out.payload(), payload_of(total));
    const Offsets offsets = chunk_offsets_of(*sound);
    ASSERT_EQ(offsets.size(), c.chunks);
    EXPECT_EQ(offsets[0], out.head_size);
    if (c.chunks == 2) {
      EXPECT_EQ(offsets[1], out.head_size + 11);
    }
    EXPECT_EQ(mdhd_duration(*sound), c.kept.size() * 1024);
  }
}

TEST_F(ReferenceRepair, PipelineRebuildsTheFirstTrakOfEachTypeAndPlacesTheOthers) {
  // The damaged media data holds every trak's chunks as the reference lays them out: the traks
  // after the first of each type take their room in it too, and keep their samples where they lie.
  const Bytes sound_a = simple_trak("soun", {5}, {100}, 1024);
  const Bytes video_b = simple_trak("vide", {10, 10}, {110, 120}, 1001);
  const Bytes video_c = simple_trak("vide", {7, 7}, {130, 140}, 2002);
  const Bytes text = simple_trak("text", {3}, {150});
  const Bytes sound_d = simple_trak("soun", {6}, {160}, 512);
  write_reference({sound_a, video_b, video_c, text, sound_d});
  write_damaged(1000);
  const auto repair = engine();
  repair->repair();

  const Output out(output);
  const auto traks = out.traks();
  ASSERT_EQ(traks.size(), 5u);
  const std::uint64_t h = out.head_size;
  EXPECT_EQ(out.payload(), payload_of(48));
  EXPECT_EQ(chunk_offsets_of(*traks[0]), (Offsets{h}));
  EXPECT_EQ(table_payload(*traks[0], "stts"), u32s({0, 1, 1, 1024}));
  EXPECT_EQ(chunk_offsets_of(*traks[1]), (Offsets{h + 5, h + 15}));
  EXPECT_EQ(table_payload(*traks[1], "stts"), u32s({0, 1, 2, 1001}));
  EXPECT_EQ(chunk_offsets_of(*traks[2]), (Offsets{h + 25, h + 32}));
  EXPECT_EQ(chunk_offsets_of(*traks[3]), (Offsets{h + 39}));
  EXPECT_EQ(chunk_offsets_of(*traks[4]), (Offsets{h + 42}));
  EXPECT_TRUE(repair->report().dropped_tracks.empty());

  // With room for the chunks up to the first of video_c only, the traks whose first chunk is not
  // in the media written go; video_c keeps its first sample, cut to it with its own timing.
  write_damaged(32);
  const auto cut = engine();
  cut->repair();
  const Output cut_out(output);
  const auto left = cut_out.traks();
  ASSERT_EQ(left.size(), 3u);
  const std::uint64_t hc = cut_out.head_size;
  EXPECT_EQ(cut_out.payload(), payload_of(32));
  EXPECT_EQ(chunk_offsets_of(*left[2]), (Offsets{hc + 25}));
  EXPECT_EQ(sample_sizes_of(*left[2]), (Sizes{7}));
  EXPECT_EQ(table_payload(*left[2], "stts"), u32s({0, 1, 1, 2002}));
  EXPECT_EQ(mdhd_duration(*left[2]), 2002u);
  EXPECT_EQ(cut->report().dropped_tracks, (std::vector<FourCC>{FourCC("text"), FourCC("soun")}));
  // The verdict names every trak of the reference, in order, with what the output holds of it.
  using Fate = TrackVerdict::Fate;
  const struct {
    FourCC handler;
    Fate fate;
    std::uint64_t samples;
  } expected[] = {{"soun", Fate::kRecovered, 1},
                  {"vide", Fate::kRecovered, 2},
                  {"vide", Fate::kRecovered, 1},
                  {"text", Fate::kNotRecovered, 0},
                  {"soun", Fate::kNotRecovered, 0}};
  const std::vector<TrackVerdict>& tracks = cut->report().tracks;
  ASSERT_EQ(tracks.size(), std::size(expected));
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tracks[i].index, i);
    EXPECT_EQ(tracks[i].handler, expected[i].handler);
    EXPECT_EQ(tracks[i].fate, expected[i].fate);
    EXPECT_EQ(tracks[i].samples, expected[i].samples);
    EXPECT_EQ(tracks[i].reason, expected[i].fate == Fate::kRecovered
                                    ? TrackVerdict::Reason::kNone
                                    : TrackVerdict::Reason::kNotFound);
  }
}

// A trak of another handler type (a timecode track) with one sample of 4 bytes at offset, and a
// reference to it from the video trak.
Bytes timecode_trak(std::optional<std::uint64_t> offset) {
  return offset ? simple_trak("tmcd", {4}, {*offset})
                : trak_of("tmcd", 1, {stsz_box({}), stsc_box({}), stco_box({})});
}
Bytes video_with_reference_to(std::uint32_t track_id) {
  Bytes video = simple_trak("vide", {10, 10}, {100, 110});
  // The tkhd (version 0, 80 bytes of zeros) gets the track id 1, and a tref box follows it.
  be::write_u32(video.data() + 8 + 8 + 12, 1);
  const Bytes tref = box("tref", box("tmcd", u32(track_id)));
  video.insert(video.begin() + 8 + 92, tref.begin(), tref.end());
  be::write_u32(video.data(), static_cast<std::uint32_t>(video.size()));
  return video;
}
Bytes timecode_with_id(std::optional<std::uint64_t> offset, std::uint32_t track_id) {
  Bytes trak = timecode_trak(offset);
  be::write_u32(trak.data() + 8 + 8 + 12, track_id);
  return trak;
}

// A timecode trak keeps its sample only where it really lies in the media written: its chunk takes
// its place among the others by its reference offset, and its offset in the output is where that
// place is. An offset that merely falls inside the output's media data proves nothing: the sample
// there would be bytes of another trak's chunk.
TEST_F(ReferenceRepair, OtherTraksStayOnlyWhereTheirSamplesLieInTheMediaDataWritten) {
  write_damaged(1000);
  const struct {
    const char* what;
    std::optional<std::uint64_t> offset;
    std::size_t payload;
    bool stays;
    std::uint64_t at;  // its sample's place in the payload
  } cases[] = {
      // The video chunks lie at 100 and 110 in the reference, 10 bytes each.
      {"sample before the video", 96, 1000, true, 0},
      {"sample between the video chunks", 105, 1000, true, 10},
      {"sample after the video", 120, 1000, true, 20},
      {"sample past the room in the damaged file", 120, 22, false, 0},
      {"no sample at all", std::nullopt, 1000, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_damaged(c.payload);
    write_reference({video_with_reference_to(2), timecode_with_id(c.offset, 2)});
    ref = extract_reference_metadata(reference);
    const auto layout = layout_reference_guided_repair(*ref, ref->video, nullptr,
                                                       static_cast<std::int64_t>(c.payload));
    ASSERT_TRUE(layout);
    const auto traks = layout->moov.find_all("trak");
    ASSERT_EQ(traks.size(), c.stays ? 2u : 1u);
    EXPECT_EQ(layout->dropped_tracks.empty(), c.stays);
    // The tref goes with the trak it names.
    EXPECT_EQ(traks[0]->find_child("tref") != nullptr, c.stays);
    const std::uint64_t h = layout->head_size;
    if (!c.stays) {
      EXPECT_EQ(layout->kept_total, 20u);
      EXPECT_EQ(chunk_offsets_of(*traks[0]), (Offsets{h, h + 10}));
      continue;
    }
    if (!c.offset) {
      EXPECT_EQ(layout->kept_total, 20u);
      continue;
    }
    // The damaged payload holds the timecode sample too: 24 bytes kept, the video around it.
    EXPECT_EQ(layout->kept_total, 24u);
    EXPECT_EQ(chunk_offsets_of(*traks[1]), (Offsets{h + c.at}));
    const Offsets video = c.at == 0    ? Offsets{h + 4, h + 14}
                          : c.at == 10 ? Offsets{h, h + 14}
                                       : Offsets{h, h + 10};
    EXPECT_EQ(chunk_offsets_of(*traks[0]), video);
  }
}

// ---------------------------------------------------------------------------------------------
// The premise: the damaged payload holds the reference's video samples as the reference's coding
// stores them. References here carry a real decoder configuration; the damaged payloads are laid
// out like them, or not.

// A visual sample entry with one child box (the decoder configuration).
Bytes visual_entry(const std::string& code, const std::string& config_type, const Bytes& config) {
  return box(code, concat({Bytes(6, 0), Bytes{0, 1}, Bytes(70, 0), box(config_type, config)}));
}
Bytes avc_entry(unsigned length_size) {
  Bytes avcc = testing::kAvcC;
  avcc[4] = static_cast<std::uint8_t>(0xFC | (length_size - 1));
  return visual_entry("avc1", "avcC", avcc);
}
Bytes hevc_entry() {
  Bytes hvcc(23, 0);
  hvcc[0] = 1;
  hvcc[21] = 0xFF;  // lengthSizeMinusOne 3: 4-byte lengths
  return visual_entry("hvc1", "hvcC", hvcc);
}
// trak_of with the given sample entry in its sample description.
Bytes trak_with_entry(const Bytes& entry, const std::vector<std::uint32_t>& sizes,
                      const std::vector<std::uint64_t>& offsets) {
  Bytes trak =
      trak_of("vide", 3000, {stsz_box(sizes), stsc_box(one_per_chunk()), stco_box(offsets)});
  // Replace the 16-byte entry of trak_of's stsd with the given one.
  const Bytes old_stsd =
      table_box("stsd", concat({u32(1), u32(16), bytes_of("avc1"), Bytes(8, 0)}));
  const Bytes new_stsd = table_box("stsd", concat({u32(1), entry}));
  const auto at = std::search(trak.begin(), trak.end(), old_stsd.begin(), old_stsd.end());
  trak.erase(at, at + static_cast<std::ptrdiff_t>(old_stsd.size()));
  trak.insert(trak.begin() + (at - trak.begin()), new_stsd.begin(), new_stsd.end());
  // Every box around the stsd grows by the difference: trak, mdia, minf, stbl.
  const std::int64_t grow = static_cast<std::int64_t>(new_stsd.size() - old_stsd.size());
  for (const char* type : {"trak", "mdia", "minf", "stbl"}) {
    const auto tag = std::search(trak.begin(), trak.end(), type, type + 4);
    std::uint8_t* size = &*(tag - 4);
    be::write_u32(size, static_cast<std::uint32_t>(be::read_u32(size) + grow));
  }
  return trak;
}

// A sample of size bytes as one NAL unit behind a length field of width bytes with the given
// header, or as two units (the first of 10 bytes) when split.
Bytes nal_sample(std::uint32_t size, unsigned width, Bytes header, bool split = false) {
  const auto unit = [&](std::uint32_t total, const Bytes& h) {
    Bytes u(total, 0x5A);
    for (unsigned i = 0; i < width; ++i)
      u[i] = static_cast<std::uint8_t>((total - width) >> (8 * (width - 1 - i)));
    std::copy(h.begin(), h.end(), u.begin() + width);
    return u;
  };
  if (!split) return unit(size, header);
  return concat({unit(10, {0x06}), unit(size - 10, header)});
}

TEST_F(ReferenceRepair, PremiseDecidesWhetherTheDamagedPayloadIsTaken) {
  const Sizes video_sizes = {300, 120, 150, 90, 200, 110};
  // Video chunk k at 1000 + 400 k, a sound chunk of 40 bytes after each.
  Offsets video_offsets, sound_offsets;
  for (std::uint64_t k = 0; k < video_sizes.size(); ++k) {
    video_offsets.push_back(1000 + 400 * k);
    sound_offsets.push_back(1000 + 400 * k + 350);
  }
  const Bytes sound = simple_trak("soun", Sizes(6, 40), sound_offsets, 1024);
  // The damaged payload: each video sample made by make(k), then 40 bytes of sound.
  const auto payload = [&](const std::function<Bytes(std::size_t)>& make) {
    Bytes out;
    for (std::size_t k = 0; k < video_sizes.size(); ++k)
      out = concat({out, make(k), Bytes(40, 0x21)});
    return out;
  };
  const auto avc = [&](std::size_t k) {
    return nal_sample(video_sizes[k], 4, {static_cast<std::uint8_t>(k == 0 ? 0x65 : 0x41)});
  };
  const auto hevc = [&](std::size_t k) {
    return nal_sample(video_sizes[k], 4, {static_cast<std::uint8_t>(k == 0 ? 0x26 : 0x02), 0x01});
  };
  std::mt19937 random(5);
  Bytes noise(2000);
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(random());
  const struct {
    const char* what;
    Bytes entry;
    Bytes payload;
    bool writes;
  } cases[] = {
      {"H.264 laid out like the reference", avc_entry(4), payload(avc), true},
      {"H.264 with SEI units before the slices", avc_entry(4),
       payload([&](std::size_t k) { return nal_sample(video_sizes[k], 4, {0x65}, true); }), true},
      {"H.264 with 2-byte lengths, as the reference stores them", avc_entry(2),
       payload([&](std::size_t k) { return nal_sample(video_sizes[k], 2, {0x41}); }), true},
      {"H.265 laid out like the reference", hevc_entry(), payload(hevc), true},
      {"a reference without decoder configuration (nothing to check against)",
       concat({u32(16), bytes_of("avc1"), Bytes(8, 0)}), noise, true},
      {"random bytes", avc_entry(4), noise, false},
      {"zeros", avc_entry(4), Bytes(2000, 0), false},
      {"sound frames only", avc_entry(4), payload([&](std::size_t k) {
         return Bytes(video_sizes[k], static_cast<std::uint8_t>(0x21 + k));
       }),
       false},
      {"H.265 data with an H.264 reference", avc_entry(4), payload(hevc), false},
      {"H.264 data with an H.265 reference", hevc_entry(), payload([&](std::size_t k) {
         return nal_sample(video_sizes[k], 4, {0x65, 0x88});
       }),
       false},
      {"4-byte lengths where the reference stores 2", avc_entry(2), payload(avc), false},
      {"a later sample whose unit runs past it", avc_entry(4), payload([&](std::size_t k) {
         Bytes sample = avc(k);
         if (k == 4) sample[3] += 2;
         return sample;
       }),
       false},
  };
  for (const auto& c : cases) {
    write_reference({trak_with_entry(c.entry, video_sizes, video_offsets), sound});
    write_file(damaged, concat({testing::ftyp_isom(), box("mdat", c.payload)}));
    std::filesystem::remove(output);
    bool wrote = false;
    ASSERT_NO_THROW(wrote = reconstruct()) << c.what;
    EXPECT_EQ(wrote, c.writes) << c.what;
    if (!wrote) {
      EXPECT_EQ(dir.entries(), inputs_only()) << c.what;
      continue;
    }
    // Where the premise holds the output is the plain reconstruction: the six video and six sound
    // chunks (1210 bytes) copied from the payload.
    const Output out(output);
    const std::size_t kept = 1210;
    EXPECT_EQ(out.payload(),
              Bytes(c.payload.begin(), c.payload.begin() + static_cast<std::ptrdiff_t>(kept)))
        << c.what;
  }
}

TEST_F(ReferenceRepair, OutputMayReplaceTheDamagedFile) {
  write_reference({simple_trak("vide", {10, 10}, {100, 110})});
  write_damaged(64);
  ASSERT_TRUE(reconstruct(damaged));
  EXPECT_EQ(dir.entries(), inputs_only());
  EXPECT_EQ(Output(damaged).payload(), payload_of(20));
}

TEST_F(ReferenceRepair, DamagedFileThatShrankAfterMeasuringIsAnErrorAndWritesNothing) {
  // The tables are laid out for the payload as measured; a file that then loses bytes cannot give
  // every kept chunk, and a short output would declare media data it does not hold.
  write_reference({simple_trak("vide", {10, 10}, {100, 110})});
  write_damaged(64);
  const std::string output = dir.file("repaired.mp4");
  write_file(output, bytes_of("previous content"));
  ref = extract_reference_metadata(reference);
  const DamagedMedia measured = locate_damaged_media(damaged);
  ASSERT_EQ(::truncate(damaged.c_str(), static_cast<off_t>(measured.payload_start + 15)), 0);
  try {
    reconstruct_from_reference(*ref, &ref->tracks[0], nullptr, damaged, measured, output);
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), "File became shorter while it was being read: " + damaged);
  }
  EXPECT_EQ(read_file(output), bytes_of("previous content"));
  std::vector<std::string> expected = inputs_only();
  expected.push_back("repaired.mp4");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
}

TEST_F(ReferenceRepair, UnwritableDurationFailsBeforeAnyFileIsOpened) {
  // Two samples of delta 2^31 make a media duration of 2^32, beyond a version-0 mdhd.
  write_reference({simple_trak("vide", {10, 10}, {100, 110}, 0x80000000u)});
  write_damaged(64);
  EXPECT_THROW(reconstruct(), RepairError);
  EXPECT_EQ(dir.entries(), inputs_only());
}

TEST_F(ReferenceRepair, UnwritableOutputFailsWithThePlatformError) {
  write_reference({simple_trak("vide", {10, 10}, {100, 110})});
  write_damaged(64);
  const std::string nowhere = dir.file("missing/repaired.mp4");
  try {
    reconstruct(nowhere);
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), "No such file or directory: " + nowhere);
  }
}

// ---------------------------------------------------------------------------------------------
// Layouts whose payload passes 4 GiB, measured without writing it: a sparse damaged file supplies
// the payload size, and only the layout is computed.
class LargeLayout : public ReferenceRepair {
 protected:
  // A damaged file whose payload of payload_size bytes is a hole.
  void write_sparse_damaged(std::uint64_t payload_size) {
    const Bytes head =
        concat({testing::ftyp_isom(), u32(1), bytes_of("mdat"), u64(16 + payload_size)});
    write_file(damaged, head);
    ASSERT_EQ(::truncate(damaged.c_str(), static_cast<off_t>(head.size() + payload_size)), 0);
  }
  std::optional<ReferenceLayout> layout() {
    ref = extract_reference_metadata(reference);
    const DamagedMedia measured = locate_damaged_media(damaged);
    EXPECT_EQ(measured.payload_start, testing::ftyp_isom().size() + 16);
    const TrackInfo* sound = ref->tracks.size() > 1 ? &ref->tracks[1] : nullptr;
    return layout_reference_guided_repair(*ref, &ref->tracks[0], sound, measured.payload_size);
  }
  static const Atom& trak_in(const ReferenceLayout& l, FourCC handler) {
    for (const Atom* t : l.moov.find_all("trak"))
      if (handler_type_of(*t) == handler) return *t;
    throw std::runtime_error("no such trak");
  }
  static bool wide(const Atom& trak) {
    return trak.find_path({"mdia", "minf", "stbl"})->find_child("co64") != nullptr;
  }
};

TEST_F(LargeLayout, TotalPast4GiBGetsCo64AndTheLongMediaDataHeader) {
  const Sizes sizes = {0xF0000000u, 0x20000000u, 100};
  write_reference({trak_of("vide", 3000,
                           {stsz_box(sizes), stsc_box(one_per_chunk()),
                            stco_box({1000, 0xF0001000ull, 0x110001000ull}, true)})});
  const std::uint64_t total = 0xF0000000ull + 0x20000000ull + 100;
  write_sparse_damaged(total + 7);
  const auto l = layout();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->kept_total, total);
  EXPECT_EQ(mdat_header(total).size(), 16u);
  EXPECT_EQ(l->head_size, l->ftyp.size() + l->moov.to_bytes().size() + 16);
  const Atom& video = trak_in(*l, "vide");
  EXPECT_TRUE(wide(video));
  const std::uint64_t h = l->head_size;
  EXPECT_EQ(chunk_offsets_of(video), (Offsets{h, h + 0xF0000000ull, h + 0x110000000ull}));
}

TEST_F(LargeLayout, WideningOneTableCanWidenTheOtherInALaterPass) {
  // Video chunk A, a sound chunk, then a video chunk that lies beyond 4 GiB. A is sized so that
  // the sound chunk's offset fits 32 bits while both tables are narrow, and no longer once the
  // video table has widened: the layout takes three passes.
  const auto reference_with = [&](std::uint32_t a) {
    write_reference(
        {trak_of("vide", 3000,
                 {stsz_box({a, 0x20000000u}), stsc_box(one_per_chunk()), stco_box({1000, 3000})}),
         simple_trak("soun", {100}, {2000})});
  };
  const std::uint64_t total_fixed = 100 + 0x20000000ull;
  // Narrow head: every offset fits while A is small; the movie box has the same length whatever A.
  reference_with(1000);
  write_sparse_damaged(0xFFFFFFFFull + total_fixed);
  const auto narrow = layout();
  ASSERT_TRUE(narrow);
  EXPECT_FALSE(wide(trak_in(*narrow, "vide")));
  EXPECT_FALSE(wide(trak_in(*narrow, "soun")));
  const std::uint64_t narrow_head = narrow->head_size;
  // Here the total stays below 4 GiB: an 8-byte media-data header, 16 bytes below.
  ASSERT_EQ(mdat_header(1000 + total_fixed).size(), 8u);

  const auto a = static_cast<std::uint32_t>(0xFFFFFFFFull - (narrow_head + 8) - 3);
  reference_with(a);
  const auto l = layout();
  ASSERT_TRUE(l);
  // The head grows by 8 for the 16-byte media-data header, by 4 for each of the two video offsets
  // and by 4 for the sound offset.
  const std::uint64_t h = narrow_head + 8 + 8 + 4;
  EXPECT_EQ(l->head_size, h);
  EXPECT_EQ(l->head_size, l->ftyp.size() + l->moov.to_bytes().size() + 16);
  const Atom& video = trak_in(*l, "vide");
  const Atom& sound = trak_in(*l, "soun");
  EXPECT_TRUE(wide(video));
  EXPECT_TRUE(wide(sound));
  EXPECT_EQ(chunk_offsets_of(video), (Offsets{h, h + a + 100}));
  EXPECT_EQ(chunk_offsets_of(sound), (Offsets{h + a}));
  EXPECT_GT(h + a, 0xFFFFFFFFull);
  EXPECT_LE(h - 4 - 8 + a, 0xFFFFFFFFull);  // with the narrow tables it would have fitted
}

// ---------------------------------------------------------------------------------------------
// References whose tables are truncated, contradictory or enormous in their counts: the method
// declines or writes a consistent file, and never allocates by a count it has not seen the bytes
// of.
TEST_F(ReferenceRepair, HostileTablesEndInADeclineOrAConsistentOutput) {
  struct Case {
    const char* what;
    Bytes video;
    bool writes;
    std::size_t video_chunks;  // offsets in the output's video table when written
  };
  const std::vector<Case> cases = {
      {"counts far above the entries present",
       trak_of("vide", 3000,
               {stsz_box({10, 10, 10}, 0, 0xFFFFFFFF), stsc_box(one_per_chunk(), 0xFFFFFFFF),
                stco_box({100, 110, 120}, false, 0xFFFFFFFF)}),
       true, 3},
      {"co64 with enormous count and a partial entry",
       trak_of("vide", 3000,
               {stsz_box({10, 10}), stsc_box(one_per_chunk()),
                box("co64", concat({Bytes(4, 0), u32(0xFFFFFFFF), u64(100), Bytes(5, 1)}))}),
       true, 2},
      {"truncated stsz",
       trak_of("vide", 3000,
               {box("stsz", Bytes(11, 0xFF)), stsc_box(one_per_chunk()), stco_box({1})}),
       false, 0},
      {"truncated stsc",
       trak_of("vide", 3000, {stsz_box({10, 10}), box("stsc", Bytes(7, 0xFF)), stco_box({1, 2})}),
       false, 0},
      {"zero samples per chunk to chunk 2^32",
       trak_of("vide", 3000,
               {stsz_box({10, 10}), stsc_box({{1, 0, 1}, {0xFFFFFFFF, 1, 1}}), stco_box({1, 2})}),
       false, 0},
      {"zero-sample chunks before real ones",
       trak_of("vide", 3000,
               {stsz_box({10, 10, 10}), stsc_box({{1, 0, 1}, {3, 1, 1}}),
                stco_box({100, 200, 300, 400, 500})}),
       true, 5},
      {"unsorted overlapping runs",
       trak_of("vide", 3000,
               {stsz_box({1, 2, 3, 4, 5, 6, 7, 8}), stsc_box({{3, 1, 1}, {5, 2, 1}, {2, 3, 1}}),
                stco_box({100, 200, 300, 400})}),
       true, 4},
      {"every chunk at one offset", simple_trak("vide", {10, 10, 10}, {100, 100, 100}), true, 3},
      {"samples of 4 GiB each", simple_trak("vide", {0xFFFFFFFF, 0xFFFFFFFF}, {100, 200}), false,
       0},
  };
  for (const Case& c : cases) {
    write_reference({c.video});
    write_damaged(1000);
    std::remove(output.c_str());
    bool wrote = false;
    ASSERT_NO_THROW(wrote = reconstruct()) << c.what;
    EXPECT_EQ(wrote, c.writes) << c.what;
    if (!wrote) {
      EXPECT_EQ(dir.entries(), inputs_only()) << c.what;
      continue;
    }
    const Output out(output);
    const Atom* video = out.trak("vide");
    ASSERT_NE(video, nullptr) << c.what;
    const Offsets offsets = chunk_offsets_of(*video);
    EXPECT_EQ(offsets.size(), c.video_chunks) << c.what;
    // Every offset lies in the payload that was copied.
    for (std::uint64_t offset : offsets)
      EXPECT_LE(offset, out.bytes.size()) << c.what;
    EXPECT_EQ(out.head_size + out.declared_mdat - (out.declared_mdat > 0xFFFFFFFFull ? 16 : 8),
              out.bytes.size())
        << c.what;
  }
}

TEST_F(ReferenceRepair, MillionEntryTablesInReverseOrder) {
  // A million one-sample chunks whose reference offsets run backwards, with a million stsc entries:
  // every chunk is kept, and the output lists them in reference order.
  constexpr std::uint32_t kChunks = 999998;  // the last run ends below chunk 999999
  Sizes sizes(kChunks, 1);
  std::vector<StscEntry> entries;
  Offsets offsets;
  for (std::uint32_t k = 1; k <= kChunks; ++k) {
    entries.push_back({k, 1, 1});
    offsets.push_back(10000000 - k);
  }
  write_reference({trak_of("vide", 3000, {stsz_box(sizes), stsc_box(entries), stco_box(offsets)})});
  write_damaged(kChunks);
  ASSERT_TRUE(reconstruct());
  const Output out(output);
  const Offsets laid = chunk_offsets_of(*out.trak("vide"));
  ASSERT_EQ(laid.size(), kChunks);
  // Chunk k lies at position kChunks - 1 - k of the payload.
  EXPECT_EQ(laid.front(), out.head_size + kChunks - 1);
  EXPECT_EQ(laid.back(), out.head_size);
  EXPECT_EQ(sample_sizes_of(*out.trak("vide")).size(), kChunks);
}

// ---------------------------------------------------------------------------------------------
// End to end: a clip made by ffmpeg, its movie box cut away and its media data truncated, repaired
// with the clip itself as the reference.
class ClipRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ffmpeg_available()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }
  TempDir dir;
};

// The damaged file: the clip up to a share of its media data, without its movie box (which ffmpeg
// writes after the media data).
Bytes truncated_without_moov(const Bytes& clip, double share) {
  BytesStream stream(clip);
  const auto atoms = MP4Parser::parse_stream(stream);
  for (const Atom& atom : atoms) {
    if (atom.type_code != FourCC("mdat")) continue;
    const std::uint64_t payload_start = atom.offset + 8;
    const auto keep = static_cast<std::uint64_t>(static_cast<double>(atom.data.size()) * share);
    return Bytes(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(payload_start + keep));
  }
  throw std::runtime_error("no mdat in the clip");
}

// The MD5 of each decoded frame of a stream by its presentation time, as ffmpeg's framemd5 gives
// them.
std::map<std::int64_t, std::string> frames_by_pts(const std::string& path,
                                                  const std::string& stream) {
  const auto result = testing::run_process(
      {"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-map", "0:" + stream, "-f", "framemd5", "-"});
  std::map<std::int64_t, std::string> frames;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, ',');)
      fields.push_back(field.substr(field.find_first_not_of(' ')));
    if (fields.size() == 6) frames[std::stoll(fields[2])] = fields[5];
  }
  return frames;
}

// Every frame of the repaired stream is the original's frame of the same time, and the repaired
// stream begins with an unbroken run of at least min_leading of the original's first frames. (A
// cut that keeps a reference frame but not the bidirectional frames shown before it leaves a gap
// just before the end.) Returns the length of that run.
std::size_t expect_original_frames(const std::string& original, const std::string& repaired,
                                   const std::string& stream, std::size_t min_leading) {
  const auto want = frames_by_pts(original, stream);
  const auto got = frames_by_pts(repaired, stream);
  EXPECT_FALSE(want.empty());
  for (const auto& [pts, md5] : got) {
    const auto it = want.find(pts);
    EXPECT_TRUE(it != want.end() && it->second == md5) << stream << " frame at " << pts;
  }
  std::size_t leading = 0;
  for (auto w = want.begin(), g = got.begin(); w != want.end() && g != got.end(); ++w, ++g) {
    if (w->first != g->first) break;
    ++leading;
  }
  EXPECT_GE(leading, min_leading) << stream;
  EXPECT_LE(got.size() - leading, 4u) << stream << ": frames after the leading run";
  return leading;
}

TEST_F(ClipRepair, TruncatedClipWithoutMovieBoxDecodesToTheOriginalsFirstFrames) {
  const std::string clip = dir.file("clip.mp4");
  const std::string damaged = dir.file("damaged.mp4");
  const std::string repaired = dir.file("repaired.mp4");
  testing::ClipOptions options;
  options.seconds = 4.0;
  testing::make_clip(clip, options);
  const Bytes original = read_file(clip);
  // ffmpeg writes the movie box after the media data, which the cut then takes away.
  {
    BytesStream stream(original);
    const auto atoms = MP4Parser::parse_stream(stream);
    ASSERT_EQ(atoms.back().type_code, FourCC("moov"));
  }
  write_file(damaged, truncated_without_moov(original, 0.6));
  ASSERT_EQ(testing::probe(damaged, "stream=codec_name", "v:0"), "");

  std::vector<std::string> messages;
  MP4RepairEngine engine(damaged, clip, repaired,
                         [&](const std::string& m, double) { messages.push_back(m); });
  engine.repair();
  ASSERT_EQ(messages.back().rfind("¡Reparación estructural guiada completada en ", 0), 0u);

  EXPECT_EQ(testing::probe(repaired, "stream=codec_name", "v:0"), "h264");
  EXPECT_EQ(testing::probe(repaired, "stream=codec_name", "a:0"), "aac");
  EXPECT_TRUE(testing::decodes_cleanly(repaired));
  // About 60 % of the 100 video frames survive the cut, and as much of the sound.
  const std::size_t video = expect_original_frames(clip, repaired, "v:0", 50);
  EXPECT_LT(video, 70u);
  expect_original_frames(clip, repaired, "a:0", 80);
}

TEST_F(ClipRepair, BundledSamplePairRepairs) {
  const std::string samples = std::string(NORVANTE_SOURCE_DIR) + "/samples/";
  const std::string damaged = samples + "truncated_no_moov.mp4";
  const std::string reference = samples + "truncated_reference.mp4";
  ASSERT_TRUE(path_exists(damaged) && path_exists(reference)) << "run samples/make_samples.sh";
  const std::string repaired = dir.file("repaired.mp4");
  std::vector<std::string> messages;
  MP4RepairEngine engine(damaged, reference, repaired,
                         [&](const std::string& m, double) { messages.push_back(m); });
  engine.repair();
  ASSERT_EQ(messages.back().rfind("¡Reparación estructural guiada completada en ", 0), 0u);
  EXPECT_TRUE(testing::decodes_cleanly(repaired));
  expect_original_frames(reference, repaired, "v:0", 20);
}

// The copy into a rebuilt file reports its megabytes from the percentage shown last up to 99, when
// it is large enough for the reports to be seen; a small one adds no line to the console.
TEST(RebuiltFileCopy, ALargeCopyReportsItsMegabytesUpTo99) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  TempDir dir;
  const std::string source_path = dir.file("source.bin");
  testing::write_sparse_file(source_path, 70 * kMiB, {{0, bytes_of("media")}});
  const auto source = InputFile::open(source_path);
  for (const std::uint64_t size : {70 * kMiB, kReportedCopyBytes - 1}) {
    std::vector<std::pair<std::string, double>> reports;
    const ProgressLog log([&](const std::string& message, double percent) {
      reports.emplace_back(message, percent);
    });
    log.log("Probando reconstrucción...", 30.0);
    const Atom moov(FourCC("moov"));
    write_rebuilt_file(
        dir.file("out.mp4"), default_ftyp_box(), moov, size,
        [&](OutputFile& out) { out.copy_exact(*source, 0, size); }, nullptr, 0, &log);
    if (size < kReportedCopyBytes) {
      EXPECT_EQ(reports.size(), 1u);
      continue;
    }
    // The line before the copy, the copy's first line, then one per piece that reached the device.
    ASSERT_EQ(reports.size(), 2 + size / OutputFile::kCheckpointBytes);
    EXPECT_EQ(reports[1].first, "Escribiendo el archivo reparado: 0.0 de 70.0 MB...");
    EXPECT_EQ(reports[1].second, 30.0);
    double last_megabytes = 0.0;
    for (std::size_t i = 2; i < reports.size(); ++i) {
      double megabytes = 0.0;
      ASSERT_EQ(std::sscanf(reports[i].first.c_str(),
                            "Escribiendo el archivo reparado: %lf de 70.0 MB...", &megabytes),
                1)
          << reports[i].first;
      EXPECT_GE(megabytes, last_megabytes + 16.0);
      last_megabytes = megabytes;
      EXPECT_GT(reports[i].second, reports[i - 1].second);
      EXPECT_LE(reports[i].second, kCopyLastPercent);
    }
  }
}

}  // namespace
}  // namespace norvante
