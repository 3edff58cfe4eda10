// The reference read and described track by track, and the shared steps of the rebuilding
// methods: trimming a trak, duration writes that fail with their messages, the output framing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "repair/errors.h"
#include "repair/messages.h"
#include "repair/rebuilt_file.h"
#include "repair/reference.h"
#include "repair/reference_guided/reference_guided.h"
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
class ReferenceMetadata : public ::testing::Test {
 protected:
  // Must stay declared before the path below, whose initializer calls dir.file: members are
  // initialised in declaration order.
  TempDir dir;
  std::string reference = dir.file("reference.mp4");
  // Owns the atoms and track records that the tests take pointers into. A second read() replaces
  // the movie, so pointers from an earlier one dangle.
  std::unique_ptr<ReferenceMovie> movie;

  void read() { movie = extract_reference_metadata(reference); }
  // Gives the text shown for the failure, or an empty string when the read succeeds, so comparing
  // with a message also fails if nothing was thrown.
  std::string failure() {
    try {
      read();
    } catch (const std::exception& e) {
      return messages::describe_failure(e);
    }
    return "";
  }
};

TEST_F(ReferenceMetadata, DescribesEveryTrakInOrder) {
  const Bytes video = testing::trak({.handler = "vide", .timescale = 25000, .sample_delta = 1000});
  const Bytes sound =
      testing::trak({.handler = "soun", .timescale = 48000, .codec = "mp4a", .sample_delta = 1024});
  write_file(reference, concat({testing::ftyp_isom(), testing::moov({video, sound})}));
  read();
  ASSERT_NE(movie->moov, nullptr);
  ASSERT_NE(movie->ftyp, nullptr);
  // Compared by address: ftyp and moov must point into the movie's own atoms, and video and sound
  // into its own tracks, not at copies.
  EXPECT_EQ(movie->ftyp, &movie->atoms[0]);
  EXPECT_EQ(movie->moov, &movie->atoms[1]);
  ASSERT_EQ(movie->tracks.size(), 2u);
  EXPECT_EQ(movie->video, &movie->tracks[0]);
  EXPECT_EQ(movie->sound, &movie->tracks[1]);
  EXPECT_EQ(movie->tracks[0].track_id, 1);
  EXPECT_EQ(movie->tracks[0].handler_type, FourCC("vide"));
  // The trak indexes start at 1 because the movie box holds its mvhd first.
  EXPECT_EQ(movie->tracks[0].trak_atom, &movie->moov->children[1]);
  EXPECT_EQ(movie->tracks[0].timescale, 25000u);
  EXPECT_EQ(movie->tracks[0].default_sample_delta, 1000u);
  EXPECT_EQ(movie->tracks[1].track_id, 2);
  EXPECT_EQ(movie->tracks[1].handler_type, FourCC("soun"));
  EXPECT_EQ(movie->tracks[1].trak_atom, &movie->moov->children[2]);
  EXPECT_EQ(movie->tracks[1].timescale, 48000u);
  EXPECT_EQ(movie->tracks[1].codec_type, FourCC("mp4a"));
}

// A record's track_id is the trak's position among the traks, whatever track_ID its tkhd holds.
TEST_F(ReferenceMetadata, TrackIdIsThePositionNotTheHeaderId) {
  Bytes video = testing::trak({.handler = "vide"});
  Bytes sound = testing::trak({.handler = "soun", .codec = "mp4a"});
  // The last 12 bytes are version and flags (4) and two 4-byte times, so the id is at byte 28.
  // That holds only for a version-0 tkhd standing first in its trak.
  constexpr std::size_t kHeaderTrackId = 8 + 8 + 12;  // trak and tkhd headers, then two times
  be::write_u32(video.data() + kHeaderTrackId, 7);
  be::write_u32(sound.data() + kHeaderTrackId, 3);
  // With sound first, the header ids run 3, 7, so they match neither the positions 1, 2 nor the
  // order in which the traks were built.
  write_file(reference, concat({testing::ftyp_isom(), testing::moov({sound, video})}));
  read();
  ASSERT_EQ(movie->tracks.size(), 2u);
  EXPECT_EQ(movie->tracks[0].track_id, 1);
  EXPECT_EQ(movie->tracks[0].handler_type, FourCC("soun"));
  EXPECT_EQ(movie->tracks[1].track_id, 2);
  EXPECT_EQ(movie->video, &movie->tracks[1]);
  // Reads the 7 back through the tkhd. If kHeaderTrackId pointed at the wrong bytes, the checks
  // above would still pass and prove nothing.
  EXPECT_EQ(TrackView::read(*movie->tracks[1].trak_atom).track_id, 7u);
}

// A missing ftyp is no failure: the pointer stays null and the traks are still described.
TEST_F(ReferenceMetadata, WithoutFtypLeavesItNone) {
  write_file(reference, testing::moov({testing::trak({})}));
  read();
  EXPECT_EQ(movie->ftyp, nullptr);
  EXPECT_EQ(movie->tracks.size(), 1u);
}

TEST_F(ReferenceMetadata, FailuresCarryTheirMessages) {
  // Has to come first: the fixture only makes up the path, and the file exists from the first
  // write_file on.
  EXPECT_EQ(failure(), "No se encontró el archivo de referencia: " + reference);

  // Read as a box header, "This" is a size of about 1.4 billion bytes in a file of 47, and " is "
  // is the type.
  write_file(reference, bytes_of("This is a plain text file, not a movie at all.\n"));
  EXPECT_EQ(failure(), "El archivo de referencia no contiene un bloque 'moov' válido.");

  // A movie box inside another box is not at the top level.
  write_file(reference, box("udta", testing::moov({testing::trak({})})));
  EXPECT_EQ(failure(), "El archivo de referencia no contiene un bloque 'moov' válido.");

  // A movie box is present here but has no trak, which gets a message of its own.
  write_file(reference, concat({testing::ftyp_isom(), testing::moov({})}));
  EXPECT_EQ(failure(), "El bloque 'moov' de referencia no tiene pistas ('trak').");
}

TEST_F(ReferenceMetadata, FolderFailsWithThePlatformError) {
  // The path exists but is a folder, so the failure is a FileError with the system's text, not the
  // message for a missing file.
  std::filesystem::create_directory(reference);
  try {
    read();
    FAIL() << "a folder was read as a reference";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "Is a directory: " + reference);
  }
}

TEST_F(ReferenceMetadata, LeavesTheMediaDataOfABigReferenceOnDisk) {
  // A 6 GiB reference made sparse: moov, then an mdat whose payload is a hole.
  constexpr std::uint64_t kPayload = 6ull << 30;
  // A 32-bit size of 1 says that the real size follows the type as 64 bits. 6 GiB does not fit in
  // 32 bits, and the size counts the 16 header bytes too.
  const Bytes head = concat({testing::ftyp_isom(), testing::moov({testing::trak({})}), u32(1),
                             bytes_of("mdat"), u64(16 + kPayload)});
  write_file(reference, head);
  // Here truncate lengthens the file to the end the mdat declares; the added range reads as zeros
  // without being written.
  ASSERT_EQ(::truncate(reference.c_str(), static_cast<off_t>(head.size() + kPayload)), 0);
  read();
  ASSERT_EQ(movie->atoms.size(), 3u);
  const Atom& mdat = movie->atoms[2];
  EXPECT_EQ(mdat.data.size(), kPayload);
  EXPECT_TRUE(mdat.data.is_stored());
}

// ---------------------------------------------------------------------------------------------
TEST(TrimTrack, ReplacesSizesAndTimingAndKeepsTheRest) {
  // Two stsz and an stts among other tables: every one of them goes, the new pair is appended.
  Atom trak =
      parse_one(trak_with(concat({stsz(0, 1, {1}), stsd("avc1"), stts(9, 512), stsc(1, {{1, 1, 1}}),
                                  stsz(0, 1, {2}), offsets_box("stco", 1, {40})}),
                          mdhd_v0(600)));
  // A record without a trak is enough: trim_track edits the atom it is given and needs the record
  // for its timing.
  TrackInfo info(1, "vide", nullptr);
  info.default_sample_delta = 20;
  trim_track(trak, {10, 11, 12}, info);

  const Atom* stbl = trak.find_path({"mdia", "minf", "stbl"});
  EXPECT_EQ(child_names(*stbl), (std::vector<std::string>{"stsd", "stsc", "stco", "stsz", "stts"}));
  // The words are version and flags, constant size 0 (sizes are listed), the count 3, then the
  // sizes.
  EXPECT_EQ(stbl->find_child("stsz")->data.bytes(), concat({u32s({0, 0, 3, 10, 11, 12})}));
  // One run of 3 samples with the record's delta 20; the 512 of the old stts is gone.
  EXPECT_EQ(stbl->find_child("stts")->data.bytes(), concat({u32s({0, 1, 3, 20})}));
  EXPECT_EQ(sample_sizes_of(trak), (std::vector<std::uint32_t>{10, 11, 12}));
  // The duration at 16..19 is 3 x 20; the rest of the media header stays.
  EXPECT_EQ(trak.find_path({"mdia", "mdhd"})->data.bytes(), concat({u32s({0, 1, 2, 600, 60, 0})}));
}

TEST(TrimTrack, EmptySizeListGivesEmptyTables) {
  Atom trak = parse_one(trak_with(stsz(0, 2, {1, 2}), mdhd_v1(600)));
  trim_track(trak, {}, TrackInfo(1, "vide", nullptr));
  const Atom* stbl = trak.find_path({"mdia", "minf", "stbl"});
  EXPECT_EQ(stbl->find_child("stsz")->data.bytes(), Bytes(12, 0));
  // With no samples the stts still has one run, of 0 samples with the default delta 3000.
  EXPECT_EQ(stbl->find_child("stts")->data.bytes(), concat({u32s({0, 1, 0, 3000})}));
  // A version-1 mdhd has its 64-bit duration at byte 24: version and flags 4, two times of 8, time
  // scale 4.
  EXPECT_EQ(be::read_u64(trak.find_path({"mdia", "mdhd"})->data.bytes().data() + 24), 0u);
}

// Without an stbl nothing is edited, not even the duration in the mdhd, hence the comparison of
// the whole trak byte for byte.
TEST(TrimTrack, WithoutSampleTableChangesNothing) {
  const Bytes input = box("trak", box("mdia", mdhd_v0(600)));
  Atom trak = parse_one(input);
  trim_track(trak, {1, 2}, TrackInfo(1, "vide", nullptr));
  EXPECT_EQ(trak.to_bytes(), input);
}

TEST(TrimTrack, DurationBeyondThe32BitFieldFails) {
  Atom trak = parse_one(trak_with(stsz(0, 2, {1, 2}), mdhd_v0(600)));
  TrackInfo info(1, "vide", nullptr);
  // Two samples of 2^31 last 4294967296, one more than a 32-bit field holds. A product taken in 32
  // bits would wrap to 0 and be written without an error.
  info.default_sample_delta = 0x80000000u;
  EXPECT_THROW(trim_track(trak, {1, 2}, info), RepairError);
  // A version-1 header takes the same duration.
  Atom wide = parse_one(trak_with(stsz(0, 2, {1, 2}), mdhd_v1(600)));
  trim_track(wide, {1, 2}, info);
  EXPECT_EQ(be::read_u64(wide.find_path({"mdia", "mdhd"})->data.bytes().data() + 24),
            0x100000000ull);
}

TEST(TrackInfo, DefaultsDependOnHandler) {
  const TrackInfo video(1, "vide", nullptr);
  EXPECT_EQ(video.timescale, 90000u);
  EXPECT_EQ(video.default_sample_delta, 3000u);
  EXPECT_FALSE(video.codec_type.has_value());
  EXPECT_EQ(video.video_codec, nullptr);
  EXPECT_EQ(TrackInfo(2, "soun", nullptr).timescale, 44100u);
  // A text trak gets the same time scale as sound; of the three handlers here only "vide" gets
  // 90000.
  EXPECT_EQ(TrackInfo(3, "text", nullptr).timescale, 44100u);
}

// One trak and what parse_metadata must make of it. An empty codec means codec_type must stay
// unset, and video_codec is compared by address, null meaning no codec was found.
struct MetadataCase {
  const char* what;
  std::string handler;
  Bytes trak;
  std::uint32_t timescale;
  std::optional<std::string> codec;
  std::uint32_t delta;
  const codecs::VideoCodec* video_codec;
};

// Each value falls back on its own, so a row can mix stored values and defaults. The short
// payloads sit one byte under a limit: a version-0 mdhd needs 20 bytes, up to the end of its
// duration, although the time scale ends at byte 15. The first stsd code and the first stts delta
// both end at byte 15, so those boxes need 16.
TEST(TrackInfo, ParseMetadataReadsWhatTheBoxesHoldAndKeepsDefaultsOtherwise) {
  const std::vector<MetadataCase> cases = {
      {"complete video trak", "vide",
       trak_with(concat({stsd("avc1"), stts(5, 1001)}), mdhd_v0(30000)), 30000, "avc1", 1001,
       &codecs::h264_codec()},
      {"mdhd version 1", "vide", trak_with({}, mdhd_v1(600)), 600, std::nullopt, 3000, nullptr},
      {"mdhd version 2 read like version 0", "vide",
       trak_with({}, full_box("mdhd", 2, u32s({1, 2, 1234, 77, 0}))), 1234, std::nullopt, 3000,
       nullptr},
      {"time scale 0 taken as stored", "soun", trak_with({}, mdhd_v0(0)), 0, std::nullopt, 3000,
       nullptr},
      {"mdhd payload of 19 bytes keeps the default", "soun",
       trak_with({}, box("mdhd", Bytes(19, 0))), 44100, std::nullopt, 3000, nullptr},
      {"hvc1", "vide", trak_with(stsd("hvc1")), 90000, "hvc1", 3000, &codecs::h265_codec()},
      {"hev1", "vide", trak_with(stsd("hev1")), 90000, "hev1", 3000, &codecs::h265_codec()},
      {"stsd payload of 15 bytes", "vide", trak_with(box("stsd", Bytes(15, 1))), 90000,
       std::nullopt, 3000, nullptr},
      {"first delta 0 keeps 3000", "vide", trak_with(stts(5, 0)), 90000, std::nullopt, 3000,
       nullptr},
      {"stts payload of 15 bytes", "vide", trak_with(box("stts", Bytes(15, 1))), 90000,
       std::nullopt, 3000, nullptr},
      {"no mdia at all", "soun", box("trak"), 44100, std::nullopt, 3000, nullptr},
  };
  for (const MetadataCase& c : cases) {
    const Atom trak = parse_one(c.trak);
    // The record keeps the address of trak, which therefore has to outlive it.
    TrackInfo info(1, FourCC::from_text(c.handler), &trak);
    info.parse_metadata();
    EXPECT_EQ(info.timescale, c.timescale) << c.what;
    EXPECT_EQ(info.codec_type.has_value(), c.codec.has_value()) << c.what;
    // EXPECT_EQ does not stop the test, so an unset codec_type must not be dereferenced here.
    if (c.codec && info.codec_type) {
      EXPECT_EQ(info.codec_type->text(), *c.codec) << c.what;
    }
    EXPECT_EQ(info.default_sample_delta, c.delta) << c.what;
    EXPECT_EQ(info.video_codec, c.video_codec) << c.what;
  }
}

TEST(TrackInfo, VersionOneMediaHeaderTooShortForItsTimeScaleFails) {
  // A version-1 time scale lies at bytes 20 to 23, so 24 bytes are needed. Both sizes pass the
  // 20-byte limit below which the default is kept, and must throw instead.
  for (std::size_t payload : {20u, 23u}) {
    Bytes body(payload, 0);
    body[0] = 1;
    const Atom trak = parse_one(trak_with({}, box("mdhd", body)));
    TrackInfo info(1, "vide", &trak);
    EXPECT_THROW(info.parse_metadata(), RepairError) << payload;
  }
}

TEST(HeaderDuration, UnwritableDurationsFailWithTheirMessages) {
  // Writes a duration into a zeroed header of the given version and size, and returns the error's
  // code and message. A write that succeeds returns a pair that neither expectation matches, so a
  // missing error fails the test.
  const auto attempt = [](const std::string& type, std::uint8_t version, std::size_t size,
                          std::uint64_t duration) -> std::pair<ErrorCode, std::string> {
    Bytes payload(size, 0);
    payload[0] = version;
    Atom header(FourCC::from_text(type), Payload(payload));
    try {
      write_duration(&header, duration);
    } catch (const RepairError& error) {
      return {error.code(), messages::describe_failure(error)};
    }
    return {ErrorCode::kCancelled, "written"};
  };
  // The 24-byte payload has room for the field, so only the value, 2^32, can be refused.
  EXPECT_EQ(attempt("mdhd", 0, 24, 0x100000000ull),
            std::pair(ErrorCode::kDurationTooLarge,
                      std::string("La duración 4294967296 no cabe en el campo de 32 bits de la "
                                  "cabecera 'mdhd'.")));
  // A version-1 tkhd has its 64-bit duration at bytes 28 to 35, so 35 bytes are one too few even
  // for a duration of 1.
  EXPECT_EQ(attempt("tkhd", 1, 35, 1),
            std::pair(ErrorCode::kHeaderTooShort,
                      std::string("La cabecera 'tkhd' de versión 1 es demasiado corta para su "
                                  "campo de duración.")));
}

TEST(OutputFraming, FileTypeBoxAndMediaDataHeader) {
  const Bytes ftyp = default_ftyp_box();
  // 32 bytes: header 8, major brand 4, minor version 4 and four brands of 4.
  EXPECT_EQ(ftyp, concat({u32(32), bytes_of("ftypisom"), u32(512), bytes_of("isomiso2avc1mp41")}));
  const Atom reference_ftyp = parse_one(concat({testing::ftyp_isom()}));
  // The reference's own ftyp is passed on unchanged; the default stands in only when there is
  // none.
  EXPECT_EQ(output_ftyp_bytes(&reference_ftyp), testing::ftyp_isom());
  EXPECT_EQ(output_ftyp_bytes(nullptr), ftyp);

  EXPECT_EQ(mdat_header(0), concat({u32(8), bytes_of("mdat")}));
  // The argument is the payload size, while the field counts the header too. This payload makes a
  // total of exactly 0xFFFFFFFF, the largest the 8-byte header can state.
  EXPECT_EQ(mdat_header(0xFFFFFFFFull - 8), concat({u32(0xFFFFFFFF), bytes_of("mdat")}));
  // One byte more needs the 16-byte header, with a total of 16 + 4294967288 = 4294967304.
  EXPECT_EQ(mdat_header(0xFFFFFFFFull - 7),
            concat({u32(1), bytes_of("mdat"), u64(16 + 0xFFFFFFFFull - 7)}));
}

}  // namespace
}  // namespace norvante
