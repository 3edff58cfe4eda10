// The frame-scan repair: the video-only movie box rebuilt from the reference's, the layout and
// writing of the output, its failures, damaged inputs of every kind, and real clips repaired and
// judged by ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>

#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/damaged_media.h"
#include "repair/engine.h"
#include "repair/errors.h"
#include "repair/frame_scan/frame_scan.h"
#include "repair/messages.h"
#include "repair/rebuilt_file.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::box;
using testing::bytes_of;
using testing::concat;
using testing::full_box;
using testing::u32;
using testing::u32s;
using testing::u64;

// ---------------------------------------------------------------------------------------------
// Reference files made by code. Header fields other than the ones a test sets hold a pattern, so
// that a change to any byte but a duration shows.

Bytes patterned(std::size_t length, std::uint8_t seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// A movie, track or media header: version, flags, then the pattern, with the time scale set where
// the box has one.
Bytes header_box(const std::string& type, std::uint8_t version, std::size_t payload_length,
                 std::optional<std::pair<std::size_t, std::uint32_t>> field = std::nullopt) {
  Bytes payload = concat({Bytes{version, 0, 0, 0}, patterned(payload_length - 4, 0x31)});
  if (field) be::write_u32(payload.data() + field->first, field->second);
  return box(type, payload);
}

// Payload lengths and time-scale positions of the headers of both versions.
Bytes mvhd(std::uint8_t version = 0) {
  return version == 1 ? header_box("mvhd", 1, 112, std::pair{20, 1000u})
                      : header_box("mvhd", 0, 100, std::pair{12, 1000u});
}
Bytes tkhd(std::uint8_t version = 0) {
  return header_box("tkhd", version, version == 1 ? 96 : 84);
}
Bytes mdhd(std::uint32_t timescale, std::uint8_t version = 0, std::size_t length = 0) {
  if (version == 1) return header_box("mdhd", 1, length ? length : 36, std::pair{20, timescale});
  return header_box("mdhd", version, length ? length : 24, std::pair{12, timescale});
}

Bytes hdlr(const std::string& handler) {
  return full_box("hdlr", 0, concat({u32(0), bytes_of(handler), u32s({0, 0, 0}), Bytes{0}}));
}

Bytes stsd(const std::string& codec) {
  return full_box("stsd", 0, concat({u32(1), u32(16), bytes_of(codec), Bytes(8, 0)}));
}

struct TrakSpec {
  std::string handler = "vide";
  std::uint32_t timescale = 90000;
  std::uint32_t delta = 3000;
  std::uint8_t version = 0;  // of tkhd and mdhd
  std::size_t mdhd_length = 0;
  std::vector<Bytes> stbl = {};  // the sample tables; the usual ones when empty
  std::vector<Bytes> more = {};  // further trak children after tkhd (an edit list)
  bool has_stbl = true;
};

Bytes usual_tables(const TrakSpec& shape) {
  return concat({stsd("avc1"), full_box("stts", 0, u32s({1, 2, shape.delta})),
                 full_box("stsc", 0, u32s({1, 1, 2, 1})), full_box("stsz", 0, u32s({0, 2, 50, 60})),
                 full_box("stco", 0, u32s({1, 48}))});
}

Bytes trak(const TrakSpec& shape) {
  Bytes tables;
  for (const Bytes& table : shape.stbl)
    tables = concat({tables, table});
  if (shape.stbl.empty()) tables = usual_tables(shape);
  const Bytes minf = shape.has_stbl ? box("minf", box("stbl", tables)) : box("minf", Bytes{});
  Bytes more;
  for (const Bytes& child : shape.more)
    more = concat({more, child});
  return box("trak",
             concat({tkhd(shape.version), more,
                     box("mdia", concat({mdhd(shape.timescale, shape.version, shape.mdhd_length),
                                         hdlr(shape.handler), minf}))}));
}

Bytes movie(std::initializer_list<Bytes> children, std::uint8_t mvhd_version = 0) {
  Bytes body = mvhd(mvhd_version);
  for (const Bytes& child : children)
    body = concat({body, child});
  return box("moov", body);
}

// ---------------------------------------------------------------------------------------------
// Reading the output.

const Atom& child(const Atom& parent, FourCC type) {
  const Atom* found = parent.find_child(type);
  if (!found) throw std::runtime_error("no " + type.text() + " in " + parent.name());
  return *found;
}
const Atom& stbl_of(const Atom& trak) {
  const Atom* found = trak.find_path({"mdia", "minf", "stbl"});
  if (!found) throw std::runtime_error("no stbl");
  return *found;
}
std::vector<std::string> child_types(const Atom& parent) {
  std::vector<std::string> types;
  for (const Atom& c : parent.children)
    types.push_back(c.name());
  return types;
}
// The 32-bit fields of a payload from position from on.
std::vector<std::uint32_t> fields_of(const Atom& leaf, std::size_t from = 0) {
  const Bytes& payload = leaf.data.bytes();
  std::vector<std::uint32_t> values;
  for (std::size_t at = from; at + 4 <= payload.size(); at += 4)
    values.push_back(be::read_u32(payload.data() + at));
  return values;
}
std::uint32_t u32_field(const Atom& leaf, std::size_t at) {
  return be::read_u32(leaf.data.bytes().data() + at);
}
std::uint64_t u64_field(const Atom& leaf, std::size_t at) {
  return be::read_u64(leaf.data.bytes().data() + at);
}

// The output cut into its pieces, as a player reads it.
struct Output {
  Bytes bytes;
  std::vector<Atom> atoms;
  Bytes ftyp;
  Atom moov;
  std::uint64_t mdat_at = 0;  // position of the media-data header
  std::uint64_t mdat_header = 0;
  std::uint64_t mdat_declared = 0;  // the box's declared size

  const Atom& video_trak() const { return child(moov, "trak"); }
  std::uint64_t head() const { return mdat_at + mdat_header; }
};

Output read_output(const std::string& path) {
  Output out;
  out.bytes = testing::read_file(path);
  const std::uint32_t ftyp_size = be::read_u32(out.bytes.data());
  out.ftyp.assign(out.bytes.begin(), out.bytes.begin() + ftyp_size);
  const std::uint32_t moov_size = be::read_u32(out.bytes.data() + ftyp_size);
  BytesStream stream(
      Bytes(out.bytes.begin() + ftyp_size, out.bytes.begin() + ftyp_size + moov_size));
  std::vector<Atom> moov = MP4Parser::parse_stream(stream);
  if (moov.size() != 1 || moov[0].name() != "moov") throw std::runtime_error("no moov");
  out.moov = std::move(moov[0]);
  out.mdat_at = ftyp_size + moov_size;
  const std::uint8_t* mdat = out.bytes.data() + out.mdat_at;
  if (FourCC::from_bytes(mdat + 4) != FourCC("mdat")) throw std::runtime_error("no mdat");
  out.mdat_declared = be::read_u32(mdat);
  out.mdat_header = 8;
  if (out.mdat_declared == 1) {
    out.mdat_declared = be::read_u64(mdat + 8);
    out.mdat_header = 16;
  }
  return out;
}

// Every promise the output makes about itself: tables of one count, offsets back to back from the
// head, a media-data box that holds them, a file that ends where the box ends (or at most
// missing_at_most bytes short of it, for samples written as given whose source ends first).
void expect_consistent(const Output& out, std::uint64_t missing_at_most = 0) {
  const Atom& stbl = stbl_of(out.video_trak());
  const std::vector<std::uint32_t> sizes = sample_sizes_of(out.video_trak());
  const std::vector<std::uint64_t> offsets = chunk_offsets_of(out.video_trak());
  ASSERT_FALSE(sizes.empty());
  ASSERT_EQ(offsets.size(), sizes.size());
  std::uint64_t next = out.head();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(offsets[i], next) << i;
    next += sizes[i];
  }
  EXPECT_EQ(out.mdat_at + out.mdat_declared, next);
  EXPECT_LE(out.bytes.size(), next);
  EXPECT_GE(out.bytes.size() + missing_at_most, next);
  const std::vector<std::uint32_t> stts = fields_of(child(stbl, "stts"));
  ASSERT_EQ(stts.size(), 4u);
  EXPECT_EQ(stts[1], 1u);
  EXPECT_EQ(stts[2], sizes.size());
  const std::vector<std::uint32_t> stss = fields_of(child(stbl, "stss"));
  ASSERT_GE(stss.size(), 3u);
  EXPECT_EQ(stss[1], stss.size() - 2);
  EXPECT_TRUE(std::is_sorted(stss.begin() + 2, stss.end()));
  EXPECT_GE(stss[2], 1u);
  EXPECT_LE(stss.back(), sizes.size());
}

// ---------------------------------------------------------------------------------------------
class RebuildTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string damaged = dir.file("damaged.mp4");
  std::string reference = dir.file("reference.mp4");
  std::string output = dir.file("out.mp4");
  std::unique_ptr<ReferenceMovie> ref;

  // Reads the reference; the video track is the first of handler vide.
  TrackInfo load_reference(const Bytes& bytes) {
    testing::write_file(reference, bytes);
    ref = extract_reference_metadata(reference);
    for (const TrackInfo& track : ref->tracks)
      if (track.handler_type == FourCC("vide")) return track;
    return ref->tracks.front();
  }
  Atom rebuild(const TrackInfo& video, const std::vector<FrameSample>& samples) {
    return rebuild_moov(ref->moov, video, samples);
  }
  // The samples' bytes are those of the file as it was scanned, or as it is now.
  void write_output(Atom& moov, std::vector<FrameSample>& samples) {
    const auto file = InputFile::open(damaged);
    write_frame_scan_output(output, *file, scanned_size.value_or(file->size()), ref->ftyp, moov,
                            samples);
  }
  std::vector<FrameSample> scan(const TrackInfo& video, std::uint64_t payload_start) {
    const auto file = InputFile::open(damaged);
    scanned_size = file->size();
    return scan_video_frames(*file, video, payload_start).to_vector();
  }
  std::optional<std::uint64_t> scanned_size;
  void standalone_scan(const TrackInfo& video, std::uint64_t payload_start) {
    repair_standalone_scan(*ref, video, damaged, payload_start, output);
  }

  // Writes a damaged file of count bytes 0, 1, 2, ... and writes the output for samples over it.
  Output write(const TrackInfo& video, std::vector<FrameSample>& samples,
               std::size_t damaged_size = 4096) {
    testing::write_file(damaged, patterned(damaged_size, 0));
    Atom moov = rebuild(video, samples);
    write_output(moov, samples);
    return read_output(output);
  }

  std::vector<std::string> files() const { return dir.entries(); }
};

Bytes usual_reference() {
  return concat({testing::ftyp_isom(), movie({trak({})}), box("mdat", Bytes(110, 0))});
}

TEST_F(RebuildTest, OneSampleLiesRightAfterTheHead) {
  const TrackInfo video = load_reference(usual_reference());
  std::vector<FrameSample> samples = {FrameSample(100, 30, true)};
  const Output out = write(video, samples);

  EXPECT_EQ(out.ftyp, testing::ftyp_isom());
  EXPECT_EQ(out.mdat_header, 8u);
  EXPECT_EQ(out.mdat_declared, 38u);
  const std::uint64_t head = out.ftyp.size() + out.moov.to_bytes().size() + 8;
  EXPECT_EQ(samples[0].out_offset, head);
  EXPECT_EQ(out.head(), head);
  EXPECT_EQ(out.bytes.size(), head + 30);
  const Bytes source = patterned(4096, 0);
  EXPECT_EQ(Bytes(out.bytes.begin() + static_cast<std::ptrdiff_t>(head), out.bytes.end()),
            Bytes(source.begin() + 100, source.begin() + 130));

  const Atom& stbl = stbl_of(out.video_trak());
  EXPECT_EQ(child_types(stbl),
            (std::vector<std::string>{"stsd", "stsz", "stts", "stsc", "stss", "stco"}));
  EXPECT_EQ(fields_of(child(stbl, "stsz")), (std::vector<std::uint32_t>{0, 0, 1, 30}));
  EXPECT_EQ(fields_of(child(stbl, "stts")), (std::vector<std::uint32_t>{0, 1, 1, 3000}));
  EXPECT_EQ(fields_of(child(stbl, "stsc")), (std::vector<std::uint32_t>{0, 1, 1, 1, 1}));
  EXPECT_EQ(fields_of(child(stbl, "stss")), (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(fields_of(child(stbl, "stco")),
            (std::vector<std::uint32_t>{0, 1, static_cast<std::uint32_t>(head)}));
  expect_consistent(out);
}

TEST_F(RebuildTest, SamplesAreCopiedInListOrderAsTheyAre) {
  const TrackInfo video = load_reference(usual_reference());
  // Adjacent samples, a gap, and one that lies before the others in the damaged file.
  std::vector<FrameSample> samples = {FrameSample(10, 20), FrameSample(30, 16, true),
                                      FrameSample(100, 40), FrameSample(0, 10)};
  const Output out = write(video, samples);
  const Bytes source = patterned(4096, 0);
  Bytes expected;
  for (const FrameSample& s : samples)
    expected.insert(expected.end(), source.begin() + static_cast<std::ptrdiff_t>(s.offset),
                    source.begin() + static_cast<std::ptrdiff_t>(s.offset + s.size));
  EXPECT_EQ(Bytes(out.bytes.begin() + static_cast<std::ptrdiff_t>(out.head()), out.bytes.end()),
            expected);
  for (std::size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(samples[i].out_offset, chunk_offsets_of(out.video_trak())[i]);
  expect_consistent(out);
}

struct KeyframeCase {
  std::vector<bool> keyframes;
  std::vector<std::uint32_t> sync_samples;
};

class SyncSampleTest : public RebuildTest, public ::testing::WithParamInterface<KeyframeCase> {};

TEST_P(SyncSampleTest, ListsTheKeyframesOrTheFirstSample) {
  const TrackInfo video = load_reference(usual_reference());
  std::vector<FrameSample> samples;
  for (bool key : GetParam().keyframes)
    samples.emplace_back(samples.size() * 20, 20, key);
  const Atom moov = rebuild(video, samples);
  std::vector<std::uint32_t> expected = {
      0, static_cast<std::uint32_t>(GetParam().sync_samples.size())};
  expected.insert(expected.end(), GetParam().sync_samples.begin(), GetParam().sync_samples.end());
  EXPECT_EQ(fields_of(child(stbl_of(child(moov, "trak")), "stss")), expected);
}

INSTANTIATE_TEST_SUITE_P(Keyframes, SyncSampleTest,
                         ::testing::Values(KeyframeCase{{false, false, false}, {1}},
                                           KeyframeCase{{true, true, true}, {1, 2, 3}},
                                           KeyframeCase{{false, true, false, true, false}, {2, 4}},
                                           KeyframeCase{{false}, {1}}));

struct DurationCase {
  std::size_t samples;
  std::uint32_t timescale;
  std::uint32_t delta;
  std::uint64_t media_ticks;
  std::uint64_t movie_ms;
};

class DurationTest : public RebuildTest, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(DurationTest, HeadersReceiveTheNewDurations) {
  const DurationCase c = GetParam();
  const Bytes reference_moov = movie({trak({.timescale = c.timescale, .delta = c.delta})});
  const TrackInfo video = load_reference(concat({testing::ftyp_isom(), reference_moov}));
  ASSERT_EQ(video.timescale, c.timescale);
  ASSERT_EQ(video.default_sample_delta, c.delta);
  std::vector<FrameSample> samples(c.samples, FrameSample(0, 8));
  const Atom moov = rebuild(video, samples);

  // Only the four duration bytes of each version-0 header change.
  const Atom& new_mvhd = child(moov, "mvhd");
  const Atom& new_tkhd = child(child(moov, "trak"), "tkhd");
  const Atom& new_mdhd = child(child(child(moov, "trak"), "mdia"), "mdhd");
  EXPECT_EQ(u32_field(new_mvhd, 16), c.movie_ms);
  EXPECT_EQ(u32_field(new_tkhd, 20), c.movie_ms);
  EXPECT_EQ(u32_field(new_mdhd, 16), c.media_ticks);
  const Atom& old_trak = child(*ref->moov, "trak");
  for (const auto& [now, before, at] :
       {std::tuple{&new_mvhd, &child(*ref->moov, "mvhd"), 16},
        std::tuple{&new_tkhd, &child(old_trak, "tkhd"), 20},
        std::tuple{&new_mdhd, &child(child(old_trak, "mdia"), "mdhd"), 16}}) {
    Bytes expected = before->data.bytes();
    std::copy_n(now->data.bytes().begin() + at, 4, expected.begin() + at);
    EXPECT_EQ(now->data.bytes(), expected) << now->name();
  }
  // The reference's own tree is untouched.
  EXPECT_EQ(ref->moov->to_bytes(), reference_moov);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, DurationTest,
    ::testing::Values(
        DurationCase{1, 90000, 3000, 3000,
                     33},  // 33.33 ms truncated
                           // 32.3 s has no exact binary form: the double quotient gives 32299.
        DurationCase{969, 90000, 3000, 2907000, 32299}, DurationCase{30, 90000, 3000, 90000, 1000},
        DurationCase{25, 25, 1, 25, 1000}));

TEST_F(RebuildTest, VersionOneHeadersGetSixtyFourBitDurations) {
  const Bytes reference_moov = movie({trak({.version = 1})}, 1);
  const TrackInfo video = load_reference(reference_moov);
  ASSERT_EQ(video.timescale, 90000u);
  std::vector<FrameSample> samples(969, FrameSample(0, 8));
  const Atom moov = rebuild(video, samples);
  const Atom& new_mvhd = child(moov, "mvhd");
  const Atom& new_tkhd = child(child(moov, "trak"), "tkhd");
  const Atom& new_mdhd = child(child(child(moov, "trak"), "mdia"), "mdhd");
  EXPECT_EQ(u64_field(new_mvhd, 24), 32299u);
  EXPECT_EQ(u64_field(new_tkhd, 28), 32299u);
  EXPECT_EQ(u64_field(new_mdhd, 24), 2907000u);
  const Atom& old_trak = child(*ref->moov, "trak");
  for (const auto& [now, before, at] :
       {std::tuple{&new_mvhd, &child(*ref->moov, "mvhd"), 24},
        std::tuple{&new_tkhd, &child(old_trak, "tkhd"), 28},
        std::tuple{&new_mdhd, &child(child(old_trak, "mdia"), "mdhd"), 24}}) {
    Bytes expected = before->data.bytes();
    std::copy_n(now->data.bytes().begin() + at, 8, expected.begin() + at);
    EXPECT_EQ(now->data.bytes(), expected) << now->name();
  }
}

TEST_F(RebuildTest, MovieDurationBeyondSixtyFourBitsIsAnError) {
  // 4.4 million samples of 2^32 - 1 ticks at one tick a second: 1.89e19 thousandths, more than a
  // 64-bit field holds (and more than a double converts to an integer without overflow).
  TrackInfo video = load_reference(movie({trak({})}, 1));
  video.timescale = 1;
  video.default_sample_delta = 0xFFFFFFFFu;
  const std::vector<FrameSample> samples(4'400'000, FrameSample(0, 8));
  EXPECT_THROW(
      {
        try {
          rebuild(video, samples);
        } catch (const RepairError& error) {
          EXPECT_EQ(messages::describe_failure(error),
                    "La duración de la película no cabe en un campo de 64 bits.");
          throw;
        }
      },
      RepairError);
}

TEST_F(RebuildTest, ReferenceWithoutFileTypeBoxGetsTheDefaultOne) {
  const TrackInfo video = load_reference(concat({movie({trak({})}), box("mdat", Bytes(110, 0))}));
  ASSERT_EQ(ref->ftyp, nullptr);
  std::vector<FrameSample> samples = {FrameSample(0, 40, true), FrameSample(40, 24)};
  const Output out = write(video, samples);
  EXPECT_EQ(out.ftyp, default_ftyp_box());
  EXPECT_EQ(samples[0].out_offset, 32 + out.moov.to_bytes().size() + 8);
  expect_consistent(out);
}

TEST_F(RebuildTest, OnlyVideoTraksStayAndKeepTheirPlaces) {
  const Bytes udta = box("udta", box(std::string("\xA9"
                                                 "nam"),
                                     bytes_of("title")));
  const Bytes sound = trak({.handler = "soun", .timescale = 44100});
  const Bytes timecode = trak({.handler = "tmcd"});
  const TrackInfo video = load_reference(movie({sound, udta, trak({}), timecode}));
  ASSERT_EQ(video.track_id, 2);
  std::vector<FrameSample> samples = {FrameSample(0, 40, true)};
  const Output out = write(video, samples);
  EXPECT_EQ(child_types(out.moov), (std::vector<std::string>{"mvhd", "udta", "trak"}));
  EXPECT_EQ(child(out.moov, "udta").to_bytes(), udta);
  EXPECT_EQ(handler_type_of(out.video_trak()), FourCC("vide"));
  expect_consistent(out);
}

// The second video trak goes: its tables would index the first one's pictures in the output.
TEST_F(RebuildTest, FirstOfSeveralVideoTraksReceivesTheTablesAndTheOthersGo) {
  const Bytes second = trak({.delta = 1000});
  const TrackInfo video = load_reference(movie({trak({}), second}));
  std::vector<FrameSample> samples = {FrameSample(0, 40, true), FrameSample(40, 40)};
  const Output out = write(video, samples);
  const auto traks = out.moov.find_all("trak");
  ASSERT_EQ(traks.size(), 1u);
  EXPECT_EQ(sample_sizes_of(*traks[0]), (std::vector<std::uint32_t>{40, 40}));
  EXPECT_NE(traks[0]->to_bytes(), second);
  expect_consistent(out);
}

TEST_F(RebuildTest, OtherSampleTablesAndTheEditListStay) {
  // Two samples of the reference have composition offsets.
  const Bytes ctts = full_box("ctts", 0, u32s({1, 2, 3000}));
  const Bytes sdtp = full_box("sdtp", 0, Bytes{0x20, 0x10});
  const Bytes edts = box("edts", full_box("elst", 0, u32s({1, 5000, 1500, 0x10000})));
  TrakSpec shape{
      .stbl = {stsd("avc1"), full_box("stts", 0, u32s({1, 2, 3000})), ctts,
               full_box("stsz", 0, u32s({0, 2, 50, 60})), full_box("stss", 0, u32s({1, 1})),
               full_box("stsc", 0, u32s({1, 1, 2, 1})), sdtp,
               full_box("co64", 0, concat({u32(1), u64(48)})), full_box("stco", 0, u32s({1, 48})),
               full_box("stsz", 0, u32s({7, 0}))},
      .more = {edts}};
  const TrackInfo video = load_reference(movie({trak(shape)}));
  std::vector<FrameSample> samples = {FrameSample(0, 40, true)};
  const std::vector<std::string> expected_types = {"stsd", "ctts", "sdtp", "stsz",
                                                   "stts", "stsc", "stss", "stco"};
  // The rebuilt movie box already holds the zero-filled chunk-offset table in its final place.
  const Atom rebuilt = rebuild(video, samples);
  EXPECT_EQ(child_types(stbl_of(child(rebuilt, "trak"))), expected_types);
  EXPECT_EQ(fields_of(child(stbl_of(child(rebuilt, "trak")), "stco")),
            (std::vector<std::uint32_t>{0, 1, 0}));

  const Output out = write(video, samples);
  const Atom& stbl = stbl_of(out.video_trak());
  EXPECT_EQ(child_types(stbl), expected_types);
  // The composition offsets are cut to the one sample found.
  EXPECT_EQ(child(stbl, "ctts").to_bytes(), full_box("ctts", 0, u32s({1, 1, 3000})));
  EXPECT_EQ(child(stbl, "sdtp").to_bytes(), sdtp);
  EXPECT_EQ(child(out.video_trak(), "edts").to_bytes(), edts);
  EXPECT_EQ(child_types(out.video_trak()), (std::vector<std::string>{"tkhd", "edts", "mdia"}));
}

// The reference's composition offsets describe its own first samples: the scan's samples keep
// them only where the table describes every one of them, else a player would give the samples past
// its end no offset, and their presentation times would run back behind those before them.
TEST_F(RebuildTest, CompositionOffsetsStayOnlyForTheSamplesTheyDescribe) {
  // 73 runs over 90 samples, the pattern of a stream with B-frames: 17 runs of (1, 2 frames),
  // (1, 0), (1, 1 frame) ... and the rest one sample each.
  Bytes fields;
  std::uint32_t runs = 0;
  std::uint32_t described = 0;
  while (described < 90) {
    const std::uint32_t count = runs < 17 ? 2 : 1;
    be::append_u32(fields, count);
    be::append_u32(fields, (runs % 3) * 3000);
    described += count;
    ++runs;
  }
  ASSERT_EQ(runs, 73u);
  const Bytes ctts = full_box("ctts", 0, concat({u32(runs), fields}));
  const struct {
    std::size_t found;
    bool kept;
  } cases[] = {{91, false}, {90, true}, {40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    TrakSpec shape{.stbl = {stsd("avc1"), full_box("stts", 0, u32s({1, 90, 3000})), ctts,
                            full_box("stsz", 0, u32s({0, 0})), full_box("stsc", 0, u32(0)),
                            full_box("stco", 0, u32(0))}};
    const TrackInfo video = load_reference(movie({trak(shape)}));
    std::vector<FrameSample> samples;
    for (std::size_t i = 0; i < c.found; ++i)
      samples.emplace_back(40 * i, 40, i % 10 == 0);
    const Output out = write(video, samples);
    const Atom* table = stbl_of(out.video_trak()).find_child("ctts");
    ASSERT_EQ(table != nullptr, c.kept);
    if (!table) continue;
    // Every found sample has its offset, and no entry describes a sample that is not there.
    std::uint64_t total = 0;
    const std::vector<TimeToSampleEntry> entries = read_time_to_sample(*table);
    for (const TimeToSampleEntry& entry : entries)
      total += entry.sample_count;
    EXPECT_EQ(total, c.found);
    // The offsets are the reference's, run by run.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].sample_delta, 0u);
    EXPECT_EQ(entries[1].sample_delta, 3000u);
  }
}

// ---------------------------------------------------------------------------------------------
// Layouts of payloads beyond 4 GiB. The samples lie mostly past the end of a small damaged file, so
// the output holds the head and the few bytes that exist while its tables describe the full size.

struct LargeLayout {
  Output out;
  std::vector<FrameSample> samples;
  std::vector<std::uint64_t> offsets;
  std::string table;
};

class LargeLayoutTest : public RebuildTest {
 protected:
  LargeLayout lay_out(const std::vector<std::uint32_t>& sizes) {
    const TrackInfo video = load_reference(usual_reference());
    LargeLayout result;
    std::uint64_t at = 0;
    for (std::uint32_t size : sizes) {
      result.samples.emplace_back(at, size);
      at += size;
    }
    result.out = write(video, result.samples, 256);
    result.offsets = chunk_offsets_of(result.out.video_trak());
    const Atom& stbl = stbl_of(result.out.video_trak());
    result.table = stbl.children.back().name();
    EXPECT_EQ(stbl.find_all("stco").size() + stbl.find_all("co64").size(), 1u);
    return result;
  }
};

TEST_F(LargeLayoutTest, MediaDataHeaderGrowsToSixteenBytesPastFourGibibytes) {
  // 8 + S = 0xFFFFFFFF fits the 32-bit size; one byte more does not. Every offset stays below
  // 4 GiB, so both keep a 32-bit chunk-offset table.
  const LargeLayout fits = lay_out({0xFFFF0000u, 0xFFF7});
  EXPECT_EQ(fits.out.mdat_header, 8u);
  EXPECT_EQ(be::read_u32(fits.out.bytes.data() + fits.out.mdat_at), 0xFFFFFFFFu);
  EXPECT_EQ(fits.table, "stco");

  const LargeLayout wide = lay_out({0xFFFF0000u, 0xFFF8});
  EXPECT_EQ(wide.out.mdat_header, 16u);
  EXPECT_EQ(be::read_u32(wide.out.bytes.data() + wide.out.mdat_at), 1u);
  EXPECT_EQ(wide.out.mdat_declared, 16 + 0xFFFFFFF8ull);
  EXPECT_EQ(wide.table, "stco");
  // The same movie box, and 8 more header bytes before every sample.
  EXPECT_EQ(wide.offsets, (std::vector{fits.offsets[0] + 8, fits.offsets[1] + 8}));
  EXPECT_EQ(wide.offsets[0], wide.out.head());
  EXPECT_EQ(wide.samples[0].out_offset, wide.offsets[0]);
  // What exists of the damaged file is copied; the output ends there.
  EXPECT_EQ(wide.out.bytes.size(), wide.out.head() + 256);
  EXPECT_EQ(Bytes(wide.out.bytes.end() - 256, wide.out.bytes.end()), patterned(256, 0));
}

TEST_F(LargeLayoutTest, OffsetsPastFourGibibytesTakeA64BitTable) {
  // Learn the head size of two samples, then put the second one's offset at 0xFFFFFFFF and one
  // past.
  const std::uint64_t head = lay_out({0xFFFF0000u, 0x20000}).out.head();
  const auto first = static_cast<std::uint32_t>(0xFFFFFFFFull - head);

  const LargeLayout narrow = lay_out({first, 0x20000});
  EXPECT_EQ(narrow.table, "stco");
  EXPECT_EQ(narrow.offsets, (std::vector<std::uint64_t>{head, 0xFFFFFFFFull}));

  const LargeLayout wide = lay_out({first + 1, 0x20000});
  EXPECT_EQ(wide.table, "co64");
  ASSERT_EQ(child(stbl_of(wide.out.video_trak()), "co64").data.size(), 8u + 2 * 8);
  // The 64-bit table is 4 bytes longer per entry, and every offset moves with the head.
  const std::uint64_t wide_head = head + 2 * 4;
  EXPECT_EQ(wide.out.head(), wide_head);
  EXPECT_EQ(wide.offsets, (std::vector<std::uint64_t>{wide_head, wide_head + first + 1}));
  EXPECT_EQ(wide.samples[1].out_offset, 0x100000008ull);
  EXPECT_EQ(wide.out.mdat_declared, 16 + std::uint64_t{first} + 1 + 0x20000);
}

TEST_F(LargeLayoutTest, ManySamplesPastFourGibibytes) {
  std::vector<std::uint32_t> sizes(300, 20 * 1024 * 1024);
  const LargeLayout layout = lay_out(sizes);
  EXPECT_EQ(layout.table, "co64");
  EXPECT_EQ(layout.out.mdat_header, 16u);
  expect_consistent(layout.out, 300ull * 20 * 1024 * 1024);
  EXPECT_GT(layout.offsets.back(), 0xFFFFFFFFull);
}

TEST_F(RebuildTest, DamagedFileLargerThanFourGibibytes) {
  // A sparse file: units behind a payload start beyond 4 GiB, their source offsets 64-bit.
  const TrackInfo video = load_reference(usual_reference());
  const std::uint64_t mdat_start = 5ull << 30;
  const Bytes units =
      concat({u32(20), Bytes{0x65}, patterned(19, 1), u32(30), Bytes{0x41}, patterned(29, 2)});
  testing::write_file(damaged, {});
  ASSERT_EQ(::truncate(damaged.c_str(), static_cast<off_t>(mdat_start)), 0);
  {
    std::FILE* file = std::fopen(damaged.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(units.data(), 1, units.size(), file), units.size());
    std::fclose(file);
  }
  standalone_scan(video, mdat_start);
  const Output out = read_output(output);
  EXPECT_EQ(Bytes(out.bytes.begin() + static_cast<std::ptrdiff_t>(out.head()), out.bytes.end()),
            units);
  EXPECT_EQ(sample_sizes_of(out.video_trak()), (std::vector<std::uint32_t>{24, 34}));
  expect_consistent(out);
}

// ---------------------------------------------------------------------------------------------
// The frame-scan repair as a whole over small damaged files.

Bytes unit(std::uint32_t n, std::uint8_t header, std::uint8_t seed = 0) {
  return concat({u32(n), Bytes{header}, patterned(n - 1, seed)});
}

TEST_F(RebuildTest, RepairWritesEveryUnitFoundAsASample) {
  const TrackInfo video = load_reference(usual_reference());
  const Bytes payload =
      concat({unit(10, 0x67), unit(5, 0x68), unit(300, 0x65, 1), unit(120, 0x41, 2)});
  const Bytes head = concat({testing::ftyp_isom(), u32(0), bytes_of("mdat")});
  testing::write_file(damaged, concat({head, payload}));
  standalone_scan(video, head.size());

  const Output out = read_output(output);
  EXPECT_EQ(Bytes(out.bytes.begin() + static_cast<std::ptrdiff_t>(out.head()), out.bytes.end()),
            payload);
  const Atom& stbl = stbl_of(out.video_trak());
  EXPECT_EQ(sample_sizes_of(out.video_trak()), (std::vector<std::uint32_t>{14, 9, 304, 124}));
  EXPECT_EQ(fields_of(child(stbl, "stss")), (std::vector<std::uint32_t>{0, 1, 3}));
  expect_consistent(out);
  EXPECT_EQ(files(), (std::vector<std::string>{"damaged.mp4", "out.mp4", "reference.mp4"}));
}

TEST_F(RebuildTest, StartCodeSamplesKeepTheirStartCodes) {
  const TrackInfo video = load_reference(usual_reference());
  const Bytes lead = {0xFF, 0xFF, 0xFF};
  const Bytes first = concat({Bytes{0, 0, 0, 1, 0x65}, Bytes(30, 0xEE)});
  const Bytes close = concat({Bytes{0, 0, 1, 0x41}, Bytes(5, 0xEE)});  // 9 bytes: no sample
  const Bytes last = concat({Bytes{0, 0, 1, 0x41}, Bytes(20, 0xEE)});
  testing::write_file(damaged, concat({lead, first, close, last}));
  standalone_scan(video, 0);
  const Output out = read_output(output);
  EXPECT_EQ(Bytes(out.bytes.begin() + static_cast<std::ptrdiff_t>(out.head()), out.bytes.end()),
            concat({first, last}));
  expect_consistent(out);
}

TEST_F(RebuildTest, UnitRunningPastTheEndIsLeftOut) {
  // The scan accepts a unit that ends up to 64 bytes past the data (a recording cut off inside
  // its last unit); the repair lists only samples that lie wholly in the data, so the media-data
  // box holds every byte its header declares.
  const TrackInfo video = load_reference(usual_reference());
  const Bytes whole = unit(40, 0x65);
  const Bytes full = unit(100, 0x41);
  for (const std::size_t missing : {1, 20, 64}) {
    const Bytes cut(full.begin(), full.end() - static_cast<std::ptrdiff_t>(missing));
    testing::write_file(damaged, concat({whole, cut}));
    ASSERT_EQ(scan(video, 0).size(), 2u) << missing;
    standalone_scan(video, 0);
    const Output out = read_output(output);
    EXPECT_EQ(sample_sizes_of(out.video_trak()), (std::vector<std::uint32_t>{44})) << missing;
    EXPECT_EQ(out.mdat_declared, 8u + 44) << missing;
    EXPECT_EQ(out.bytes.size(), out.head() + 44) << missing;
    expect_consistent(out);
  }
}

TEST_F(RebuildTest, DamagedFileThatShrankAfterTheScanIsAnErrorAndWritesNothing) {
  // The overrun allowance belongs to the file as scanned: here the last unit lies whole in it, and
  // losing even its last byte afterwards must not give a file that declares bytes it lacks.
  const TrackInfo video = load_reference(usual_reference());
  testing::write_file(damaged, concat({unit(40, 0x65), unit(100, 0x41)}));
  testing::write_file(output, testing::bytes_of("previous content"));
  std::vector<FrameSample> samples = scan(video, 0);
  ASSERT_EQ(samples.size(), 2u);
  ASSERT_EQ(::truncate(damaged.c_str(), 44 + 103), 0);
  Atom moov = rebuild(video, samples);
  try {
    write_output(moov, samples);
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), "File became shorter while it was being read: " + damaged);
  }
  EXPECT_EQ(testing::read_file(output), testing::bytes_of("previous content"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4", "out.mp4", "reference.mp4"}));
}

TEST_F(RebuildTest, OutputMayNameTheDamagedFile) {
  const TrackInfo video = load_reference(usual_reference());
  const Bytes payload = concat({unit(50, 0x65), unit(60, 0x41)});
  testing::write_file(damaged, payload);
  repair_standalone_scan(*ref, video, damaged, 0, damaged);
  const Output out = read_output(damaged);
  EXPECT_EQ(Bytes(out.bytes.begin() + static_cast<std::ptrdiff_t>(out.head()), out.bytes.end()),
            payload);
  EXPECT_EQ(files(), (std::vector<std::string>{"damaged.mp4", "reference.mp4"}));
}

TEST_F(RebuildTest, MissingDamagedFileIsAFileErrorAndWritesNothing) {
  const TrackInfo video = load_reference(usual_reference());
  std::vector<FrameSample> samples = {FrameSample(0, 40, true)};
  Atom moov = rebuild(video, samples);
  try {
    write_output(moov, samples);
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), "No such file or directory: " + damaged);
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"reference.mp4"}));
}

// ---------------------------------------------------------------------------------------------
// Failures: each is raised before anything is written, and an existing output stays as it was.

struct FailureCase {
  std::string name;
  Bytes reference;
  Bytes damaged;
  std::string message;  // the whole message, or a part of it
};

class RepairFailureTest : public RebuildTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RepairFailureTest, NothingIsWritten) {
  const FailureCase& c = GetParam();
  const TrackInfo loaded = load_reference(c.reference);
  // The pipeline only ever passes a video track; take the reference's first track as that.
  TrackInfo video = loaded;
  video.handler_type = "vide";
  testing::write_file(damaged, c.damaged);
  testing::write_file(output, bytes_of("earlier output"));
  try {
    standalone_scan(video, 0);
    FAIL() << "no error";
  } catch (const RepairError& error) {
    EXPECT_NE(messages::describe_failure(error).find(c.message), std::string::npos)
        << messages::describe_failure(error);
  }
  EXPECT_EQ(testing::read_file(output), bytes_of("earlier output"));
  EXPECT_EQ(files(), (std::vector<std::string>{"damaged.mp4", "out.mp4", "reference.mp4"}));
}

const Bytes kUnits = concat({unit(40, 0x65), unit(40, 0x41)});

INSTANTIATE_TEST_SUITE_P(
    Failures, RepairFailureTest,
    ::testing::Values(
        FailureCase{"NothingFound", usual_reference(), Bytes(4096, 0),
                    "No se detectaron tramas de video válidas en el archivo corrupto."},
        // Units of non-IDR slices and parameter sets alone: no player could start the video.
        FailureCase{"NoKeyframe", usual_reference(),
                    concat({unit(12, 0x67), unit(6, 0x68), unit(300, 0x41), unit(200, 0x01)}),
                    "No se encontró ningún fotograma clave entre las tramas de video del archivo "
                    "corrupto; sin él el video reparado no se podría reproducir."},
        // The only unit found runs past the data: left out, nothing remains.
        FailureCase{"OnlyUnitRunsPastTheEnd", usual_reference(),
                    concat({u32(100), Bytes{0x65}, Bytes(60, 0xAB)}),
                    "No se detectaron tramas de video válidas en el archivo corrupto."},
        FailureCase{"NoVideoTrak", movie({trak({.handler = "soun"})}), kUnits,
                    "No se encontró la pista de video en la estructura 'moov'."},
        FailureCase{"NoSampleTable", movie({trak({.has_stbl = false})}), kUnits,
                    "La pista de video de la estructura 'moov' no tiene tabla de muestras "
                    "('mdia/minf/stbl')."},
        FailureCase{"ZeroTimeScale", movie({trak({.timescale = 0})}), kUnits,
                    "La escala de tiempo de la pista de video de la referencia es 0; no se puede "
                    "calcular la duración."},
        FailureCase{"MediaDurationBeyond32Bits", movie({trak({.delta = 0xFFFFFFFFu})}), kUnits,
                    "La duración 8589934590 no cabe en el campo de 32 bits de la cabecera 'mdhd'."},
        FailureCase{"ShortVersionOneMediaHeader", movie({trak({.version = 1, .mdhd_length = 28})}),
                    kUnits,
                    "La cabecera 'mdhd' de versión 1 es demasiado corta para su campo de "
                    "duración."}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Damaged payloads of every kind end in the message or in a consistent file, never in a crash or a
// hang.

struct DamagedPayload {
  std::string name;
  Bytes payload;
};

// The first occurrence of a four-character tag in bytes, from position from on.
Bytes::iterator find_tag(Bytes& bytes, std::string_view tag, std::uint64_t from = 0) {
  return std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), tag.begin(),
                     tag.end());
}

Bytes repeated(const Bytes& pattern, std::size_t size) {
  Bytes out;
  out.reserve(size + pattern.size());
  while (out.size() < size)
    out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (std::uint8_t& b : out)
    b = static_cast<std::uint8_t>(random());
  return out;
}

// A coding the scan cannot read is named whatever the payload holds, an empty one included.
TEST_F(RebuildTest, ACodingTheScanCannotReadIsNamedWhateverThePayloadHolds) {
  for (const char* codec : {"mp4v", "apcn"}) {
    for (const std::size_t payload : {std::size_t{0}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(codec) + " " + std::to_string(payload));
      Bytes reference_moov = movie({trak({})});
      std::copy_n(codec, 4, find_tag(reference_moov, "avc1"));
      const TrackInfo video = load_reference(reference_moov);
      const Bytes head = concat({testing::ftyp_isom(), u32(8), bytes_of("mdat")});
      testing::write_file(damaged, concat({head, patterned(payload, 3)}));
      try {
        standalone_scan(video, head.size());
        ADD_FAILURE() << "the scan reported success";
      } catch (const RepairError& error) {
        EXPECT_EQ(error.code(), ErrorCode::kUnsupportedCodec) << messages::describe_failure(error);
        EXPECT_EQ(error.figures().name, codec);
      }
      EXPECT_FALSE(std::filesystem::exists(output));
    }
  }
}

class DamagedPayloadTest : public RebuildTest,
                           public ::testing::WithParamInterface<DamagedPayload> {};

TEST_P(DamagedPayloadTest, EndsInTheMessageOrAConsistentFile) {
  for (const char* codec : {"avc1", "hvc1"}) {
    SCOPED_TRACE(codec);
    Bytes reference_moov = movie({trak({})});
    std::copy_n(codec, 4, find_tag(reference_moov, "avc1"));
    const TrackInfo video = load_reference(reference_moov);
    ASSERT_EQ(video.video_codec,
              std::string(codec) == "hvc1" ? &codecs::h265_codec() : &codecs::h264_codec());
    testing::write_file(damaged, GetParam().payload);
    std::filesystem::remove(output);
    try {
      standalone_scan(video, 0);
    } catch (const RepairError& error) {
      EXPECT_TRUE(error.code() == ErrorCode::kNoFramesFound ||
                  error.code() == ErrorCode::kNoKeyframeFound)
          << messages::describe_failure(error);
      EXPECT_FALSE(std::filesystem::exists(output));
      continue;
    }
    expect_consistent(read_output(output));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, DamagedPayloadTest,
    ::testing::Values(
        DamagedPayload{"Zeros", Bytes(1 << 20, 0)}, DamagedPayload{"Ones", Bytes(1 << 20, 0xFF)},
        DamagedPayload{"Random", random_bytes(1 << 20, 1)},
        DamagedPayload{"RandomSmall", random_bytes(3000, 2)},
        DamagedPayload{"EndlessThreeByteStartCodes", repeated({0, 0, 1, 0x65}, 1 << 20)},
        DamagedPayload{"EndlessFourByteStartCodes", repeated({0, 0, 0, 1, 0x26}, 1 << 20)},
        DamagedPayload{"StartCodesSixteenApart",
                       repeated(concat({Bytes{0, 0, 1, 0x65}, Bytes(12, 0xAA)}), 1 << 20)},
        DamagedPayload{"EndlessOnes", repeated({1}, 1 << 20)},
        DamagedPayload{"LengthsFarPastTheEnd",
                       repeated({0x00, 0xF0, 0x00, 0x00, 0x65, 0x26}, 1 << 20)},
        DamagedPayload{"LengthsJustPastTheEnd", concat({u32(1000), Bytes{0x65, 0x26}})},
        DamagedPayload{"ShortestUnits", repeated({0, 0, 0, 4, 0x65, 0x26, 1, 2}, 1 << 20)}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Real clips: encoded by ffmpeg, their movie box cut off, repaired by the frame scan, and judged by
// ffprobe and ffmpeg.

struct ClipCase {
  std::string encoder;
  std::string codec_name;  // as ffprobe names it
  bool h265;
  std::vector<std::string> extra_args;
};

// Decoded keyframes of a file's video, as frame checksums.
std::vector<std::string> keyframe_md5s(const std::string& path) {
  const testing::ProcessResult result =
      testing::run_process({"/usr/bin/ffmpeg", "-v", "error", "-skip_frame", "nokey", "-i", path,
                            "-map", "0:v:0", "-f", "framemd5", "-"});
  std::vector<std::string> md5s;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty() && line[0] != '#') md5s.push_back(line.substr(line.find_last_of(',') + 1));
  return md5s;
}

// The positions of the mdat payload and of the movie box in a file written by ffmpeg without
// faststart: ftyp, free, mdat, moov.
std::pair<std::uint64_t, std::uint64_t> payload_and_moov(const Bytes& file) {
  std::uint64_t at = 0;
  std::uint64_t payload = 0;
  while (at + 8 <= file.size()) {
    const std::uint32_t size = be::read_u32(&file[at]);
    const FourCC type = FourCC::from_bytes(&file[at + 4]);
    if (type == FourCC("mdat")) payload = at + 8;
    if (type == FourCC("moov")) return {payload, at};
    if (size < 8) break;
    at += size;
  }
  throw std::runtime_error("unexpected clip layout");
}

class ClipRepairTest : public RebuildTest, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(ClipRepairTest, FrameScanRepairPlaysAsVideoOnly) {
  if (!testing::ffmpeg_available()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const ClipCase& c = GetParam();
  const std::string clip = dir.file("clip.mp4");
  testing::ClipOptions options;
  options.video_codec = c.encoder;
  options.audio_codec = "";
  options.extra_args = c.extra_args;
  testing::make_clip(clip, options);

  // The damaged file lost its movie box; the reference has no chunk offsets, so nothing but the
  // frame scan can use it.
  const Bytes original = testing::read_file(clip);
  const auto [payload_start, moov_at] = payload_and_moov(original);
  testing::write_file(
      damaged, Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(moov_at)));
  Bytes reference_bytes = original;
  const auto stco = find_tag(reference_bytes, "stco", moov_at);
  ASSERT_NE(stco, reference_bytes.end());
  std::copy_n("free", 4, stco);
  testing::write_file(reference, reference_bytes);

  // What the scan should find: the payload walked unit by unit along its lengths, the units of each
  // picture (x264's SEI with its first one) gathered into the clip's own samples.
  std::size_t units = 0;
  std::size_t idr_units = 0;
  for (std::uint64_t at = payload_start; at < moov_at;) {
    const std::uint8_t header = original[at + 4];
    const unsigned type = c.h265 ? (header >> 1) & 0x3F : header & 0x1F;
    ++units;
    if (c.h265 ? (type == 19 || type == 20) : type == 5) ++idr_units;
    at += 4 + be::read_u32(&original[at]);
  }
  ASSERT_GE(units, 50u);
  ASSERT_GT(idr_units, 1u);

  ref = extract_reference_metadata(reference);
  const TrackInfo& video = ref->tracks.front();
  ASSERT_EQ(video.video_codec, c.h265 ? &codecs::h265_codec() : &codecs::h264_codec());
  const std::uint64_t mdat_start =
      locate_payload_start(*InputFile::open(damaged), file_size(damaged));
  ASSERT_EQ(mdat_start, payload_start);
  standalone_scan(video, mdat_start);

  expect_consistent(read_output(output));
  EXPECT_EQ(testing::probe(output, "stream=codec_type"), "video");
  EXPECT_EQ(testing::probe(output, "stream=codec_name"), c.codec_name);
  EXPECT_EQ(testing::probe(output, "stream=nb_frames"), testing::probe(clip, "stream=nb_frames"));
  EXPECT_EQ(testing::packet_md5s(output, "v:0"), testing::packet_md5s(clip, "v:0"));
  const testing::ProcessResult packets =
      testing::run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                            "-show_entries", "packet=flags", "-of", "csv=p=0", output});
  ASSERT_EQ(packets.status, 0) << packets.err;
  EXPECT_EQ(static_cast<std::size_t>(std::count(packets.out.begin(), packets.out.end(), 'K')),
            idr_units);

  // Every keyframe decodes to the picture of the intact clip.
  const std::vector<std::string> expected = keyframe_md5s(clip);
  EXPECT_EQ(expected.size(), idr_units);
  EXPECT_EQ(keyframe_md5s(output), expected);

  // The whole pipeline comes to the same file: header restoration finds no movie box and
  // reference-guided reconstruction finds no chunk offsets.
  const std::string piped = dir.file("piped.mp4");
  std::vector<std::string> messages;
  MP4RepairEngine pipeline(damaged, reference, piped, [&](const std::string& message, double) {
    messages.push_back(message);
  });
  pipeline.repair();
  EXPECT_EQ(testing::read_file(piped), testing::read_file(output));
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2],
            "Nivel 3: Ejecutando escaneo binario de tramas NAL/ADTS...");
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ClipRepairTest,
    ::testing::Values(ClipCase{"libx264", "h264", false, {"-g", "10", "-bf", "0"}},
                      ClipCase{
                          "libx265",
                          "hevc",
                          true,
                          {"-g", "10", "-bf", "0", "-x265-params", "log-level=error:open-gop=0"}}),
    [](const auto& info) { return info.param.codec_name; });

}  // namespace
}  // namespace norvante
