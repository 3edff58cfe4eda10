// Movie fragments: the track defaults of mvex/trex and the samples a moof places in the file, with
// the defaults of tfhd and trex, explicit and implicit data offsets, and bounds on what a trun
// claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "io/byte_stream.h"
#include "isobmff/fragments.h"
#include "isobmff/parser.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

Bytes box_with_flags(const std::string& type, std::uint8_t version, std::uint32_t flags,
                     const Bytes& fields) {
  return box(type,
             concat({Bytes{version, static_cast<std::uint8_t>(flags >> 16),
                           static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)},
                     fields}));
}

TEST(Fragments, SamplesArePlacedFromTheMovieFragmentWithTheirDefaults) {
  // Video: sizes and composition offsets per sample, the first a sync sample; sound: durations and
  // sizes per sample, its data right after the video's without an offset of its own.
  const Bytes video_run = box_with_flags("trun", 0, 0x000A05,
                                         concat({u32(3), u32(0), u32(0x02000000), u32(100), u32(0),
                                                 u32(50), u32(1024), u32(60), u32(512)}));
  const Bytes sound_run =
      box_with_flags("trun", 0, 0x000300, concat({u32(2), u32(1024), u32(20), u32(1000), u32(21)}));
  const Bytes video_traf =
      box("traf", concat({box_with_flags("tfhd", 0, 0x020038,
                                         concat({u32(1), u32(512), u32(0), u32(0x01010000)})),
                          box_with_flags("tfdt", 1, 0, u64(4096)), video_run}));
  const Bytes sound_traf =
      box("traf", concat({box_with_flags("tfhd", 0, 0x020000, u32(2)), sound_run}));
  Bytes moof = box("moof", concat({box_with_flags("mfhd", 0, 0, u32(7)), video_traf, sound_traf}));
  // The video's data offset: just after the moof and the mdat header.
  const auto run_at = std::search(moof.begin(), moof.end(), video_run.begin(), video_run.end());
  ASSERT_NE(run_at, moof.end());
  const auto offset_at = static_cast<std::size_t>(run_at - moof.begin()) + 8 + 4 + 4;
  be::write_u32(moof.data() + offset_at, static_cast<std::uint32_t>(moof.size() + 8));
  const std::uint64_t moof_at = 5000;
  const std::vector<TrackExtends> defaults = {{2, 1, 999, 0, 0}};
  const auto fragments = read_movie_fragment(moof, moof_at, defaults);
  ASSERT_TRUE(fragments);
  ASSERT_EQ(fragments->size(), 2u);
  const TrackFragment& video = (*fragments)[0];
  EXPECT_EQ(video.track_id, 1u);
  EXPECT_EQ(video.decode_time, 4096u);
  ASSERT_EQ(video.samples.size(), 3u);
  const std::uint64_t data = moof_at + moof.size() + 8;
  EXPECT_EQ(video.samples[0].offset, data);
  EXPECT_EQ(video.samples[1].offset, data + 100);
  EXPECT_EQ(video.samples[2].offset, data + 150);
  EXPECT_EQ(video.samples[2].size, 60u);
  EXPECT_EQ(video.samples[1].composition, 1024);
  EXPECT_EQ(video.samples[0].duration, 512u);
  EXPECT_TRUE(video.samples[0].sync);
  EXPECT_FALSE(video.samples[1].sync);
  const TrackFragment& sound = (*fragments)[1];
  ASSERT_EQ(sound.samples.size(), 2u);
  EXPECT_EQ(sound.samples[0].offset, moof_at);  // no data offset: the moof is the base
  EXPECT_EQ(sound.samples[1].duration, 1000u);
  EXPECT_EQ(sound.samples[1].size, 21u);
}

TEST(Fragments, ARunClaimingMoreSamplesThanItHoldsIsRefused) {
  const Bytes run = box_with_flags("trun", 0, 0x000200, concat({u32(1000000), u32(10), u32(10)}));
  const Bytes moof = box(
      "moof", concat({box_with_flags("mfhd", 0, 0, u32(1)),
                      box("traf", concat({box_with_flags("tfhd", 0, 0x020000, u32(1)), run}))}));
  EXPECT_FALSE(read_movie_fragment(moof, 0, {}));
  EXPECT_FALSE(read_movie_fragment(ByteView(moof).first(20), 0, {}));
  EXPECT_FALSE(read_movie_fragment(box("moov", {}), 0, {}));
}

// Bytes that read as a fragment header holding a long chain of tiny boxes (fragment-header
// signatures crafted back to back) are no fragment: a recorder writes an mfhd and a traf per track,
// and a traf a handful of tables and its runs.
TEST(Fragments, HeadersHoldingMoreBoxesThanARecorderWritesAreRefused) {
  const Bytes traf =
      box("traf", concat({box_with_flags("tfhd", 0, 0x020010, concat({u32(1), u32(10)})),
                          box_with_flags("trun", 0, 0, u32(2))}));
  const auto with_free = [](std::size_t count, const Bytes& body) {
    Bytes boxes = body;
    for (std::size_t i = 0; i < count; ++i)
      boxes = concat({boxes, box("free", {})});
    return boxes;
  };
  for (const auto& [free_in_moof, free_in_traf, read] :
       {std::tuple{std::size_t{10}, std::size_t{0}, true},
        std::tuple{std::size_t{0}, std::size_t{100}, true},
        std::tuple{std::size_t{1000}, std::size_t{0}, false},
        std::tuple{std::size_t{0}, std::size_t{5000}, false}}) {
    SCOPED_TRACE(std::to_string(free_in_moof) + " " + std::to_string(free_in_traf));
    const Bytes traf_body(traf.begin() + 8, traf.end());
    const Bytes moof = box(
        "moof", with_free(free_in_moof, concat({box_with_flags("mfhd", 0, 0, u32(1)),
                                                box("traf", with_free(free_in_traf, traf_body))})));
    const auto fragments = read_movie_fragment(moof, 0, {});
    EXPECT_EQ(fragments.has_value(), read);
    if (read) {
      EXPECT_EQ((*fragments)[0].samples.size(), 2u);
    }
  }
}

TEST(Fragments, TrackExtendsAreReadFromTheMovieExtends) {
  const Bytes moov =
      box("moov", box("mvex", concat({full_box("trex", 0, u32s({1, 1, 3000, 0, 0x10000})),
                                      full_box("trex", 0, u32s({2, 1, 1024, 0, 0}))})));
  BytesStream stream(moov);
  const auto atoms = MP4Parser::parse_stream(stream);
  ASSERT_EQ(atoms.size(), 1u);
  const auto extends = read_track_extends(atoms[0]);
  ASSERT_EQ(extends.size(), 2u);
  EXPECT_EQ(extends[0].duration, 3000u);
  EXPECT_EQ(extends[0].flags, 0x10000u);
  EXPECT_EQ(extends[1].track_id, 2u);
}

}  // namespace
}  // namespace norvante::testing
