// The deep walk over synthetic media data: access units, resynchronisation, cut-off units, no
// stall on garbage, PCM runs, and the composition offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "codecs/mp3/mp3.h"
#include "codecs/opus/opus.h"
#include "codecs/pcm/pcm.h"
#include "codecs/prores/prores.h"
#include "repair/damaged_media.h"
#include "repair/errors.h"
#include "repair/messages.h"
#include "repair/rebuilt_file.h"
#include "repair/walk/walker.h"
#include "support/avc_stream.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

using namespace norvante::deep;

// ---------------------------------------------------------------------------------------------
// Access units of the test stream: an IDR picture in two slices, then P pictures.
Bytes idr_picture() {
  return concat({length_prefixed({0x06, 0x05, 0x01, 0x42, 0x80}),
                 length_prefixed(avc_slice(true, 0, 7, 0, 0, 300)),
                 length_prefixed(avc_slice(true, 40, 7, 0, 0, 300))});
}
Bytes p_picture(std::uint32_t poc_lsb, std::size_t body = 120) {
  return length_prefixed(avc_slice(false, 0, 5, poc_lsb, 0, body));
}

TEST(DeepWalk, AccessUnitsKeyframesAndExactSizes) {
  const Bytes idr = idr_picture();
  const Bytes p1 = p_picture(2);
  const Bytes p2 = p_picture(4, 500);
  const Bytes data = concat({idr, p1, p2});
  const MemorySource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), avc_config());
  ASSERT_EQ(result.video.size(), 3u);
  EXPECT_EQ(result.video[0].offset, 0u);
  EXPECT_EQ(result.video[0].size, idr.size());
  EXPECT_TRUE(result.video[0].keyframe);
  EXPECT_EQ(result.video[1].offset, idr.size());
  EXPECT_EQ(result.video[1].size, p1.size());
  EXPECT_FALSE(result.video[1].keyframe);
  EXPECT_EQ(result.video[2].size, p2.size());
  EXPECT_EQ(result.keyframes, 1u);
  EXPECT_EQ(result.skipped_bytes, 0u);
  EXPECT_EQ(result.video[1].order, 2);
  EXPECT_EQ(result.video[2].order, 4);
}

TEST(DeepWalk, ResynchronisesAfterGarbageAndZeroedStretches) {
  std::mt19937 random(7);
  Bytes garbage(3000);
  for (auto& b : garbage)
    b = static_cast<std::uint8_t>(random());
  const Bytes zeros(50000, 0);
  const Bytes head = concat({zeros, p_picture(2)});  // a picture before any keyframe: dropped
  const Bytes data = concat({head, idr_picture(), p_picture(2), garbage, idr_picture(),
                             p_picture(2), zeros, p_picture(4)});
  const MemorySource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), avc_config());
  ASSERT_EQ(result.video.size(), 5u);
  EXPECT_EQ(result.video[0].offset, head.size());
  EXPECT_TRUE(result.video[0].keyframe);
  EXPECT_TRUE(result.video[2].keyframe);
  EXPECT_EQ(result.keyframes, 2u);
  EXPECT_EQ(result.video[2].offset,
            head.size() + idr_picture().size() + p_picture(2).size() + garbage.size());
  // A new period of picture order counts begins at the second IDR picture.
  EXPECT_EQ(result.video[2].period, result.video[0].period + 1);
  std::uint64_t recovered = 0;
  for (const VideoSample& s : result.video)
    recovered += s.size;
  EXPECT_EQ(result.skipped_bytes, data.size() - recovered);
}

TEST(DeepWalk, TheSampleListsAreBounded) {
  const Bytes data = concat({idr_picture(), p_picture(2), p_picture(4), p_picture(6)});
  const MemorySource source(data);
  WalkConfig config = avc_config();
  config.max_video_samples = 4;
  EXPECT_EQ(walk_media(source, 0, data.size(), config).video.size(), 4u);
  config.max_video_samples = 3;
  try {
    walk_media(source, 0, data.size(), config);
    ADD_FAILURE() << "no error";
  } catch (const RepairError& error) {
    EXPECT_EQ(messages::describe_failure(error),
              "Reparación profunda: se encontraron más de 3 fotogramas de video; los datos dañados "
              "no parecen una grabación reparable.");
  }
}

TEST(DeepWalk, APictureCutShortLosesOnlyItself) {
  const Bytes whole = concat({idr_picture(), p_picture(2)});
  // A second picture whose second slice is cut: the data ends inside it.
  const Bytes cut_picture = concat({length_prefixed(avc_slice(false, 0, 5, 4, 0, 100)),
                                    length_prefixed(avc_slice(false, 40, 5, 4, 0, 100))});
  const Bytes data = concat({whole, Bytes(cut_picture.begin(), cut_picture.end() - 30)});
  const MemorySource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), avc_config());
  ASSERT_EQ(result.video.size(), 2u);
  EXPECT_EQ(result.video[1].offset + result.video[1].size, whole.size());

  // Cut inside the first slice of the next picture instead: the pictures before it are whole.
  const Bytes first_cut = concat({whole, Bytes(cut_picture.begin(), cut_picture.begin() + 60)});
  const MemorySource first_source(first_cut);
  EXPECT_EQ(walk_media(first_source, 0, first_cut.size(), avc_config()).video.size(), 2u);
}

TEST(DeepWalk, RandomBytesGiveNothingAndEveryWalkEnds) {
  std::mt19937 random(11);
  Bytes data(2 * 1024 * 1024);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(random());
  const MemorySource source(data);
  std::uint64_t last_progress = 0;
  const WalkResult result = walk_media(source, 0, data.size(), avc_config(),
                                       [&](std::uint64_t walked) { last_progress = walked; });
  EXPECT_TRUE(result.video.empty());
  EXPECT_EQ(result.skipped_bytes, data.size());
  EXPECT_EQ(last_progress, data.size());

  // Ranges that are empty or lie beyond the data.
  EXPECT_TRUE(walk_media(source, 10, 10, avc_config()).video.empty());
  EXPECT_TRUE(walk_media(source, data.size() + 5, data.size() + 100, avc_config()).video.empty());
}

TEST(DeepWalk, ParameterSetsCarriedInTheStreamAreLearned) {
  // avc3: the record holds no parameter sets; the stream repeats them before each keyframe.
  WalkConfig config = avc_config();
  const std::vector<Bytes> sets = config.video.parameter_sets;
  config.video.parameter_sets.clear();
  const Bytes in_band = concat({length_prefixed(sets[0]), length_prefixed(sets[1])});
  const Bytes data = concat({p_picture(2), in_band, idr_picture(), p_picture(2), p_picture(4)});
  const MemorySource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), config);
  ASSERT_EQ(result.video.size(), 3u);
  // The keyframe's sample begins with the parameter sets that belong to its access unit.
  EXPECT_EQ(result.video[0].offset, p_picture(2).size());
  EXPECT_EQ(result.video[0].size, in_band.size() + idr_picture().size());
  EXPECT_TRUE(result.video[0].keyframe);
}

TEST(DeepWalk, ProgressRisesWithTheBytesWalked) {
  // Bytes that fit nothing, walked one position at a time (zeros would be passed in one step).
  const Bytes data = concat({idr_picture(), Bytes(40 * 1024 * 1024, 0xFF), p_picture(2)});
  const MemorySource source(data);
  std::vector<std::uint64_t> reports;
  const WalkResult result = walk_media(source, 0, data.size(), avc_config(),
                                       [&](std::uint64_t walked) { reports.push_back(walked); });
  EXPECT_EQ(result.video.size(), 2u);
  ASSERT_GE(reports.size(), 4u);  // a 40 MiB walk reports more than its end
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), data.size());
}

TEST(DeepWalk, PcmRunsBetweenAccessUnitsFollowTheReferenceChunks) {
  WalkConfig config = avc_config();
  codecs::SoundFormat pcm_format;
  pcm_format.codec = &codecs::pcm_codec();
  pcm_format.bytes_per_frame = 4;
  pcm_format.chunk_bytes = {4096, 8192, 4096};
  config.sounds = {pcm_format};
  // A sine-like ramp of 16-bit samples: bytes no syntax check can reject.
  const auto pcm = [](std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 3));
    return bytes;
  };
  const Bytes data = concat({idr_picture(), pcm(4096), p_picture(2), pcm(8192), p_picture(4),
                             pcm(4096), p_picture(6), pcm(1000)});
  const MemorySource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), config);
  EXPECT_EQ(result.video.size(), 4u);
  ASSERT_EQ(result.sound.size(), 4u);
  EXPECT_EQ(result.sound[0].size, 4096u);
  EXPECT_EQ(result.sound[1].size, 8192u);
  EXPECT_EQ(result.sound[2].size, 4096u);
  EXPECT_EQ(result.sound[3].size, 1000u);  // the last run, in whole frames, up to the end
  EXPECT_EQ(result.skipped_bytes, 0u);
}

// ---------------------------------------------------------------------------------------------
// Several sound tracks, pictures that delimit themselves, and sound the walk steps over.
codecs::SoundFormat mp3_sound(std::uint32_t sample_rate) {
  codecs::SoundFormat format;
  format.codec = &codecs::mp3_codec();
  format.sample_rate = sample_rate;
  return format;
}

// An MPEG-1 layer III frame of 128 kbit/s at 44.1 kHz (417 bytes) whose body is fill.
Bytes mp3_frame(std::uint8_t fill) {
  Bytes frame(417, fill);
  frame[0] = 0xFF;
  frame[1] = 0xFB;
  frame[2] = 0x90;
  frame[3] = 0x64;
  return frame;
}

TEST(DeepWalk, FramesOfTracksOfOneCodingFollowTheTracksTiming) {
  // Two tracks of the same coding and rate, interleaved by time (the first on a tie), and a
  // third at 48 kHz that its frame headers tell apart.
  WalkConfig config = avc_config();
  config.sounds = {mp3_sound(44100), mp3_sound(44100), mp3_sound(48000)};
  config.paces = {{1152, 44100, 0}, {1152, 44100, 0}, {1152, 48000, 0}};
  Bytes other = mp3_frame(0x22);
  other[2] = 0x94;  // 48 kHz: 384 bytes
  other.resize(384);
  const Bytes a = mp3_frame(0x11);
  const Bytes data =
      concat({idr_picture(), a, a, other, p_picture(2), a, a, a, a, other, p_picture(4), a, a});
  const MemorySource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), config);
  EXPECT_EQ(result.video.size(), 3u);
  std::vector<std::uint32_t> tracks;
  for (const SoundSample& s : result.sound)
    tracks.push_back(s.track);
  EXPECT_EQ(tracks, (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 0, 1, 2, 0, 1}));
  EXPECT_EQ(result.skipped_bytes, 0u);
}

// Two video tracks of one coding (a main stream and a small second one, as drones write them),
// each picture in a chunk of its own: the main stream's after the start and after sound, the
// second's after each main picture. Their pictures look alike; only their place tells them
// apart, so after bytes that fit nothing the walk steps over pictures until sound tells it again.
struct TwoStreamCase {
  const char* name;
  std::vector<int> layout;          // per chunk: 0/1 the video track, 2 sound, 3 garbage
  std::vector<int> first_pictures;  // per track: the index in layout of each picture recovered
  std::vector<int> second_pictures;
};

TEST(DeepWalk, PicturesOfASecondVideoTrackAreToldByTheirPlaceInTheInterleave) {
  const TwoStreamCase cases[] = {
      {"InOrder", {0, 1, 2, 0, 1, 2, 0, 1}, {0, 3, 6}, {1, 4, 7}},
      {"GarbageLosesThePlaceUntilSound", {0, 1, 2, 0, 1, 3, 0, 1, 2, 0, 1}, {0, 3, 9}, {1, 4, 10}},
      // After garbage the second track's picture cannot be told from the first's.
      {"GarbageBeforeTheSecond", {0, 1, 2, 0, 3, 1, 2, 0, 1}, {0, 3, 7}, {1, 8}},
  };
  std::mt19937 random(5);
  for (const TwoStreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    WalkConfig config = avc_config();
    config.more_videos = {avc_config().video};
    config.interleave.next_after = {0, 0, 1, VideoInterleave::kVaries};
    config.interleave.samples_per_chunk = {1, 1};
    config.sounds = {mp3_sound(44100)};
    Bytes data;
    std::vector<std::uint64_t> offsets;
    std::uint64_t at = 0;
    std::array<int, 2> pictures = {0, 0};
    for (int chunk : c.layout) {
      Bytes piece;
      if (chunk < 2) {
        const int n = pictures[static_cast<std::size_t>(chunk)]++;
        // The second track's pictures are smaller, with bodies of their own.
        piece = n == 0 ? idr_picture()
                       : p_picture(static_cast<std::uint32_t>(2 * n), chunk == 0 ? 300 : 90);
      } else if (chunk == 2) {
        piece = mp3_frame(0x11);
      } else {
        piece.resize(700);
        for (auto& b : piece)
          b = static_cast<std::uint8_t>(random());
      }
      offsets.push_back(at);
      at += piece.size();
      data.insert(data.end(), piece.begin(), piece.end());
    }
    const MemorySource source(data);
    const WalkResult result = walk_media(source, 0, data.size(), config);
    const auto offsets_of = [&](const VideoSampleList& list) {
      std::vector<std::uint64_t> found;
      for (const VideoSample& s : list)
        found.push_back(s.offset);
      return found;
    };
    const auto expected = [&](const std::vector<int>& indices) {
      std::vector<std::uint64_t> wanted;
      for (int i : indices)
        wanted.push_back(offsets[static_cast<std::size_t>(i)]);
      return wanted;
    };
    EXPECT_EQ(offsets_of(result.video), expected(c.first_pictures));
    ASSERT_EQ(result.more_videos.size(), 1u);
    EXPECT_EQ(offsets_of(result.more_videos[0]), expected(c.second_pictures));
    EXPECT_EQ(result.more_keyframes[0], 1u);
  }
}

// A ProRes frame of one picture of picture_bytes.
Bytes prores_frame(std::size_t picture_bytes) {
  Bytes header(20, 0);
  be::write_u16(header.data(), 20);
  be::write_u16(header.data() + 8, 160);
  be::write_u16(header.data() + 10, 120);
  header[12] = 0x80;
  Bytes picture(picture_bytes, 0x5B);
  picture[0] = 8 << 3;
  be::write_u32(picture.data() + 1, static_cast<std::uint32_t>(picture_bytes));
  const Bytes body = concat({bytes_of("icpf"), header, picture});
  return concat({u32(static_cast<std::uint32_t>(body.size() + 4)), body});
}

TEST(DeepWalk, SelfDelimitedPicturesWithPcmBetweenThem) {
  WalkConfig config;
  config.video.codec = &codecs::prores_codec();
  config.video.width = 160;
  config.video.height = 120;
  codecs::SoundFormat pcm;
  pcm.codec = &codecs::pcm_codec();
  pcm.bytes_per_frame = 2;
  pcm.chunk_bytes = {2000};
  config.sounds = {pcm};
  const Bytes sound(2000, 0x01);
  std::mt19937 random(3);
  Bytes garbage(700);
  for (auto& b : garbage)
    b = static_cast<std::uint8_t>(random());
  const Bytes data = concat({prores_frame(900), sound, prores_frame(950), garbage,
                             prores_frame(1000), sound, prores_frame(400)});
  const MemorySource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), config);
  ASSERT_EQ(result.video.size(), 4u);
  EXPECT_EQ(result.keyframes, 4u);
  EXPECT_EQ(result.video[2].offset,
            prores_frame(900).size() + sound.size() + prores_frame(950).size() + garbage.size());
  EXPECT_EQ(result.video[3].size, prores_frame(400).size());
  // PCM has no syntax: whole frames between two pictures are sound, whatever they hold.
  ASSERT_EQ(result.sound.size(), 3u);
  EXPECT_EQ(result.sound[1].size, garbage.size());
  EXPECT_EQ(result.skipped_bytes, 0u);
}

TEST(DeepWalk, SoundThatCannotBeMeasuredIsSteppedOverToTheVideo) {
  WalkConfig config = avc_config();
  codecs::SoundFormat opus;
  opus.codec = &codecs::opus_codec();
  config.sounds = {opus};
  config.undelimited_chunk_bound = 1000;
  std::mt19937 random(5);
  const auto packets = [&](std::size_t size) {
    Bytes bytes(size);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(random());
    return bytes;
  };
  const Bytes data = concat({idr_picture(), packets(340), p_picture(2), packets(352), p_picture(4),
                             packets(330), p_picture(6)});
  const MemorySource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), config);
  EXPECT_EQ(result.video.size(), 4u);
  EXPECT_TRUE(result.sound.empty());
  EXPECT_EQ(result.skipped_bytes, 340u + 352u + 330u);
  ASSERT_EQ(result.sound_ok.size(), 1u);
  EXPECT_FALSE(result.sound_ok[0]);
}

// ---------------------------------------------------------------------------------------------
// What a length field or a codec's reader claims is not taken on its word alone.

// 16-bit sound as a ramp: bytes no syntax check can reject, without runs of zeros.
Bytes pcm_ramp(std::size_t size, std::size_t phase = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((((i + phase) * 37) ^ ((i + phase) >> 3)) | 1);
  return bytes;
}

codecs::SoundFormat pcm_sound(std::uint32_t frame, std::vector<std::uint64_t> chunks) {
  codecs::SoundFormat format;
  format.codec = &codecs::pcm_codec();
  format.bytes_per_frame = frame;
  format.chunk_bytes = std::move(chunks);
  return format;
}

TEST(DeepWalkClaims, SoundThatReadsAsALongUnitAfterAPictureIsSound) {
  // Every chunk of sound begins with bytes that read as a 64 KiB slice, which fits in the data:
  // far larger than any sample of the reference, it is sound, not a picture.
  constexpr std::size_t kChunk = 4096;
  const Bytes fake = concat({u32(0x10000), avc_slice(false, 0, 5, 6, 0, 0)});
  Bytes chunk = pcm_ramp(kChunk);
  std::copy(fake.begin(), fake.end(), chunk.begin());
  WalkConfig config = avc_config();
  config.sounds = {pcm_sound(4, {kChunk})};
  config.largest_video_sample = static_cast<std::uint32_t>(idr_picture().size());
  Bytes data = idr_picture();
  constexpr std::size_t kPictures = 24;
  for (std::size_t i = 1; i <= kPictures; ++i)
    data = concat({data, chunk, p_picture(static_cast<std::uint32_t>(2 * i % 16))});
  const MemorySource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), config);
  EXPECT_EQ(result.video.size(), kPictures + 1);
  ASSERT_EQ(result.sound.size(), kPictures);
  for (const SoundSample& s : result.sound)
    EXPECT_EQ(s.size, kChunk);
  EXPECT_EQ(result.skipped_bytes, 0u);
}

TEST(DeepWalkClaims, AUnitStartInsideSoundSteppedOverCountsOnlyWhenMediaFollowsIt) {
  // Opus packets between pictures; the last chunk, where the recording stopped and zeros follow,
  // holds what reads as a picture's first slice whose length ends among the zeros. Nothing the walk
  // recognises follows it: it is not taken as a picture that swallows the zeros.
  WalkConfig config = avc_config();
  codecs::SoundFormat opus;
  opus.codec = &codecs::opus_codec();
  config.sounds = {opus};
  config.undelimited_chunk_bound = 1000;
  std::mt19937 random(41);
  const auto packets = [&](std::size_t size) {
    Bytes bytes(size);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(random() | 0x80);  // nothing that reads as a length field
    return bytes;
  };
  const std::vector<Bytes> pieces = {idr_picture(),   packets(340),      p_picture(2, 500),
                                     packets(352),    p_picture(4, 500), packets(330),
                                     Bytes(200000, 0)};
  Bytes data;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected, found;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i % 2 == 0 && i + 1 < pieces.size()) expected.emplace_back(data.size(), pieces[i].size());
    data = concat({data, pieces[i]});
  }
  // The false slice, 100 bytes into the last chunk, ends 5000 bytes into the zeros.
  const std::uint64_t fake_at = expected[2].first + expected[2].second + 100;
  const std::uint64_t fake_end = fake_at - 100 + 330 + 5000;
  const Bytes fake = concat(
      {u32(static_cast<std::uint32_t>(fake_end - fake_at - 4)), avc_slice(false, 0, 5, 6, 0, 0)});
  std::copy(fake.begin(), fake.end(), data.begin() + static_cast<std::ptrdiff_t>(fake_at));
  const MemorySource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), config);
  for (const VideoSample& s : result.video)
    found.emplace_back(s.offset, s.size);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(result.skipped_bytes, 340u + 352u + 330u + 200000u);
}

TEST(DeepWalkClaims, ZerosAndHolesAfterTheLastSoundAreNotSound) {
  // The recording stopped in its last chunk of sound; zeros follow (a preallocated file).
  struct Case {
    std::uint32_t frame;
    std::size_t last_run;
  };
  for (const Case& c : {Case{4, 3000}, Case{6, 2994}, Case{2, 4096}}) {
    WalkConfig config = avc_config();
    config.sounds = {pcm_sound(c.frame, {4096 / c.frame * c.frame})};
    const Bytes first_run = pcm_ramp(4096 / c.frame * c.frame);
    const Bytes zeros(200000, 0);
    const Bytes data =
        concat({idr_picture(), first_run, p_picture(2), pcm_ramp(c.last_run, 7), zeros});
    const MemorySource source(data);
    const WalkResult result = walk_media(source, 0, data.size(), config);
    EXPECT_EQ(result.video.size(), 2u) << c.frame;
    ASSERT_EQ(result.sound.size(), 2u) << c.frame;
    EXPECT_EQ(result.sound[1].size, c.last_run) << c.frame;
    EXPECT_EQ(result.skipped_bytes, zeros.size()) << c.frame;
  }
}

TEST(DeepWalkClaims, AFrameThatRunsPastTheDataIsNotTaken) {
  // MP3's reader measures a frame from its header: the last frame, cut by the end of the data, is
  // longer than the bytes there, and no sample may reach past them.
  WalkConfig config = avc_config();
  config.sounds = {mp3_sound(44100)};
  const Bytes a = mp3_frame(0x11);
  const Bytes whole = concat({idr_picture(), a, a, p_picture(2), a});
  for (const std::size_t kept : {std::size_t{1}, std::size_t{4}, std::size_t{200}, a.size() - 1}) {
    const Bytes data = concat({whole, Bytes(a.begin(), a.begin() + kept)});
    const MemorySource source(data);
    const WalkResult result = walk_media(source, 0, data.size(), config);
    EXPECT_EQ(result.video.size(), 2u) << kept;
    ASSERT_EQ(result.sound.size(), 3u) << kept;
    for (const SoundSample& s : result.sound)
      EXPECT_LE(s.offset + s.size, whole.size()) << kept;
    EXPECT_EQ(result.skipped_bytes, kept) << kept;
  }
}

TEST(DeepMediaEnd, TheDeclaredEndHoldsOnlyWhereNoMediaFollowsIt) {
  // A media-data box declaring 1000 bytes of payload, then what the file holds after them: the
  // walk stops at the declared end before a box or zeros, and runs on to the end of the file
  // when media follows it (bytes were inserted into the media data).
  struct Case {
    const char* name;
    bool large_header;
    Bytes after;
    bool declared_end_holds;
  };
  const Bytes media = pcm_ramp(2000);
  const std::vector<Case> cases = {
      {"movie box", false, box("moov", box("mvhd", Bytes(100, 0))), true},
      {"zeros", false, Bytes(5000, 0), true},
      {"nothing", false, {}, true},
      {"media", false, media, false},
      {"media after a few zeros", false, concat({Bytes(8, 0), media}), false},
      {"64-bit header, movie box", true, box("moov", box("mvhd", Bytes(100, 0))), true},
      {"64-bit header, media", true, media, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const Bytes payload = pcm_ramp(1000, 3);
    const Bytes header =
        c.large_header
            ? concat({u32(1), bytes_of("mdat"), u64(16 + payload.size())})
            : concat({u32(static_cast<std::uint32_t>(8 + payload.size())), bytes_of("mdat")});
    const Bytes file = concat({ftyp_isom(), header, payload, c.after});
    const std::string path = dir.file("damaged.mp4");
    write_file(path, file);
    const auto input = InputFile::open(path);
    const std::uint64_t payload_start = ftyp_isom().size() + header.size();
    const std::uint64_t end = media_data_end(*input, payload_start, file.size());
    EXPECT_EQ(end, c.declared_end_holds ? payload_start + payload.size() : file.size()) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
TEST(DeepOrder, CompositionOffsetsPlayPicturesInOrder) {
  struct Case {
    std::vector<std::int64_t> orders;  // one period, decoding order
    std::vector<std::uint32_t> offsets;
    std::uint32_t shift;
  };
  const std::vector<Case> cases = {
      {{0, 2, 4, 6}, {0, 0, 0, 0}, 0},
      {{0, 8, 4, 2, 6}, {2, 5, 2, 0, 1}, 2},  // I P B b b of a pyramid
      {{0, 4, 2, 8, 6}, {1, 2, 0, 2, 0}, 1},
  };
  for (const Case& c : cases) {
    VideoSampleList samples;
    for (std::int64_t order : c.orders)
      samples.push_back(VideoSample{0, 1, false, 1, order});
    const auto [offsets, shift] = composition_offsets(samples);
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(shift, c.shift);
  }
  // Pictures of a later period play after every picture of an earlier one.
  VideoSampleList periods;
  for (const VideoSample& s : {VideoSample{0, 1, true, 1, 0}, VideoSample{0, 1, false, 1, 100},
                               VideoSample{0, 1, true, 2, 0}, VideoSample{0, 1, false, 2, 2}})
    periods.push_back(s);
  EXPECT_EQ(composition_offsets(periods).first, (std::vector<std::uint32_t>{0, 0, 0, 0}));
}

TEST(DeepWalk, HolesArePassedWithoutReadingThem) {
  // Pictures before and after 6 GiB kept as a hole (a camera's preallocated file): the walk finds
  // both, as it would over zeros, and reads only the data.
  testing::TempDir dir;
  const std::string path = dir.file("sparse.bin");
  const Bytes first = concat({idr_picture(), p_picture(2)});
  const Bytes second = p_picture(4);
  constexpr std::uint64_t kAfterHole = 6ull << 30;
  if (!testing::write_sparse_file(path, kAfterHole + second.size(),
                                  {{0, first}, {kAfterHole, second}}))
    GTEST_SKIP() << "the file system keeps no holes";
  const auto file = InputFile::open(path);
  const testing::CountingSource counted(*file);
  const WalkResult result = walk_media(counted, 0, file->size(), avc_config());
  ASSERT_EQ(result.video.size(), 3u);
  EXPECT_EQ(result.video[2].offset, kAfterHole);
  EXPECT_EQ(result.skipped_bytes, kAfterHole - first.size());
  EXPECT_LT(counted.bytes(), 64u * 1024 * 1024);
}

// A source that counts, for every byte, how often it was read.
class ReadCountingSource final : public ByteSource {
 public:
  explicit ReadCountingSource(ByteView bytes) : memory_(bytes), counts_(bytes.size(), 0) {}
  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override {
    const std::size_t n = memory_.read_at(pos, dst);
    for (std::size_t i = 0; i < n; ++i)
      ++counts_[pos + i];
    return n;
  }
  std::uint64_t size() const override { return memory_.size(); }
  const std::string& path() const override { return memory_.path(); }
  std::uint64_t bytes_read() const {
    return std::accumulate(counts_.begin(), counts_.end(), std::uint64_t{0});
  }
  unsigned most_reads() const { return *std::max_element(counts_.begin(), counts_.end()); }

 private:
  MemorySource memory_;
  mutable std::vector<unsigned> counts_;
};

TEST(DeepWalk, AWalkReadsTheHeadersOnceAndFindsEveryUnitAcrossItsReads) {
  // Pictures from a hundred bytes to more than a megabyte, with sound frames between them, some
  // after bytes that fit nothing: the walk reads on through small units, jumps over large ones
  // and looks ahead after the garbage, and must find every unit where it lies whichever of its
  // reads brought the bytes in.
  WalkConfig config = avc_config();
  config.sounds = {mp3_sound(44100)};
  const std::vector<std::size_t> bodies = {100,   3000, 5000,   40000, 300000, 1300000, 700,
                                           70000, 2000, 900000, 150,   4100,   1048576, 64};
  std::mt19937 random(23);
  Bytes data;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pictures, frames;  // offset, size
  for (std::size_t i = 0; i < 3 * bodies.size(); ++i) {
    if (i % 9 == 5) {
      Bytes garbage(1500);
      for (auto& b : garbage)
        b = static_cast<std::uint8_t>(random());
      data.insert(data.end(), garbage.begin(), garbage.end());
    }
    const bool idr = i % 9 == 0;
    const std::size_t body = bodies[i % bodies.size()];
    const Bytes picture =
        length_prefixed(avc_slice(idr, 0, idr ? 7 : 5, idr ? 0 : (2 * i) % 16, 0, body));
    pictures.emplace_back(data.size(), picture.size());
    data.insert(data.end(), picture.begin(), picture.end());
    for (std::size_t k = 0; k < i % 4; ++k) {
      const Bytes frame = mp3_frame(static_cast<std::uint8_t>(0x20 + k));
      frames.emplace_back(data.size(), frame.size());
      data.insert(data.end(), frame.begin(), frame.end());
    }
  }
  const ReadCountingSource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), config);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found_pictures, found_frames;
  for (const VideoSample& s : result.video)
    found_pictures.emplace_back(s.offset, s.size);
  for (const SoundSample& s : result.sound)
    found_frames.emplace_back(s.offset, s.size);
  EXPECT_EQ(found_pictures, pictures);
  EXPECT_EQ(found_frames, frames);
  // A forward walk reads no byte twice, and of the large pictures only their fronts.
  EXPECT_LE(source.most_reads(), 1u);
  EXPECT_LT(source.bytes_read(), data.size() / 10);
}

TEST(DeepLayout, TheFreeBoxLinesThePayloadUpWithItsSourceAndOnlyMovesItForward) {
  // Where the copied media would begin (the head) rises as the movie box grows while the layout
  // settles; the payload after the free box must keep its source's place within a page, the box
  // must have room for its header, and the payload must never move back as the head rises, or
  // the layout could swing between two sizes of the chunk-offset tables.
  constexpr std::uint64_t kPage = 4096;
  for (const std::uint64_t source :
       std::initializer_list<std::uint64_t>{0, 1, 7, 8, 4095, 3 * kPage + 5, 1ull << 32}) {
    std::uint64_t last_start = 0;
    for (std::uint64_t head = 0; head < 3 * kPage; ++head) {
      const std::uint64_t gap = page_alignment_gap(head, source);
      ASSERT_GE(gap, 8u) << head << " " << source;
      ASSERT_LT(gap, 8 + kPage) << head << " " << source;
      ASSERT_EQ((head + gap) % kPage, source % kPage) << head << " " << source;
      ASSERT_GE(head + gap, last_start) << head << " " << source;
      last_start = head + gap;
    }
  }
}

TEST(DeepWalk, ACancelledWalkStopsAtItsNextStep) {
  // Bytes that fit nothing, walked a position at a time, and a long run of zeros, passed over a
  // window at a time: either way the walk stops within a read of the cancellation.
  std::mt19937 random(17);
  Bytes noise(16 * 1024 * 1024);
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(random());
  const Bytes zeros = concat({idr_picture(), Bytes(16 * 1024 * 1024, 0)});
  for (const Bytes* data : std::initializer_list<const Bytes*>{&noise, &zeros}) {
    const MemorySource memory(*data);
    CancelToken cancel;
    const testing::CountingSource counted(memory, &cancel, 2);
    WalkConfig config = avc_config();
    config.cancel = &cancel;
    try {
      walk_media(counted, 0, data->size(), config);
      ADD_FAILURE() << "no error";
    } catch (const RepairError& error) {
      EXPECT_EQ(error.code(), ErrorCode::kCancelled);
    }
    // The step that made the second read may make one more; the next check stops the walk.
    EXPECT_LE(counted.reads(), 3u) << (data == &zeros ? "zeros" : "noise");
  }
}

// A recording of sound alone: the walk finds its frames from the start, resynchronises after
// garbage, and runs of PCM sound follow each other at the reference's chunk size.
TEST(DeepWalk, SoundAloneIsWalkedWithoutVideo) {
  WalkConfig coded;
  coded.sounds = {mp3_sound(44100)};
  coded.sound_first = true;
  Bytes garbage(1000);
  std::mt19937 random(9);
  for (auto& b : garbage)
    b = static_cast<std::uint8_t>(random());
  const Bytes a = mp3_frame(0x31);
  const Bytes frames = concat({a, a, a, garbage, a, a});
  const MemorySource frame_source(frames);
  const WalkResult found = walk_media(frame_source, 0, frames.size(), coded);
  EXPECT_TRUE(found.video.empty());
  ASSERT_EQ(found.sound.size(), 5u);
  EXPECT_EQ(found.sound[3].offset, 3 * a.size() + garbage.size());
  EXPECT_EQ(found.skipped_bytes, garbage.size());

  // Two megabytes of 16-bit stereo in chunks of 4,096 bytes, more than the longest run a walk
  // takes without anything after it, and a last chunk cut short.
  WalkConfig pcm;
  pcm.sounds = {pcm_sound(4, {4096})};
  pcm.sound_first = true;
  const Bytes sound = pcm_ramp(2 * 1024 * 1024 + 1000);
  const MemorySource pcm_source(sound);
  const WalkResult runs = walk_media(pcm_source, 0, sound.size(), pcm);
  std::uint64_t taken = 0;
  for (const SoundSample& s : runs.sound) {
    EXPECT_EQ(s.offset, taken);
    taken += s.size;
  }
  EXPECT_EQ(taken, sound.size());
}

// A key-length-value item of telemetry: key, type, size of one value, repeat count, payload
// padded to 4 bytes.
Bytes item(const char* key, char type, std::uint8_t size, std::uint16_t repeat, Bytes payload) {
  Bytes out(key, key + 4);
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(size);
  out.push_back(static_cast<std::uint8_t>(repeat >> 8));
  out.push_back(static_cast<std::uint8_t>(repeat));
  payload.resize((payload.size() + 3) / 4 * 4, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// One telemetry sample: a device holding its id and a stream of three accelerometer readings.
Bytes telemetry_sample(std::uint8_t reading) {
  const Bytes stream = item("ACCL", 's', 6, 3, Bytes(18, reading));
  const Bytes strm = item("STRM", '\0', 1, static_cast<std::uint16_t>(stream.size()), stream);
  const Bytes device = concat({item("DVID", 'L', 4, 1, {0, 0, 0, 1}), strm});
  return item("DEVC", '\0', 1, static_cast<std::uint16_t>(device.size()), device);
}

Bytes text_sample(const std::string& text) {
  Bytes out;
  be::append_u16(out, static_cast<std::uint16_t>(text.size()));
  for (const char c : text)
    out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// Chunks of a track no codec walks, between the pictures and the sound: each is stepped over by
// its structure, its samples listed with their exact bounds, and no byte of it goes to the
// pictures or the sound (a PCM run ends where the data begins, at the reference's chunk size).
TEST(DeepWalk, TimedDataIsSteppedOverByItsStructure) {
  struct Case {
    const char* name;
    DataFormat format;
    std::vector<Bytes> samples;  // two chunks' worth, in order
    std::uint32_t per_chunk;
    bool pcm;
  };
  DataFormat klv;
  klv.framing = DataFormat::Framing::kKeyLengthValue;
  DataFormat text;
  text.framing = DataFormat::Framing::kLengthPrefixed;
  DataFormat constant;
  constant.framing = DataFormat::Framing::kConstantSize;
  constant.sample_size = 24;
  constant.samples_per_chunk = 2;
  const Case cases[] = {
      {"Telemetry", klv, {telemetry_sample(1), telemetry_sample(2)}, 1, false},
      {"TimedText", text, {text_sample("rótulo uno"), text_sample("")}, 1, false},
      {"ConstantSize",
       constant,
       {Bytes(24, 0x55), Bytes(24, 0x66), Bytes(24, 0x77), Bytes(24, 0x88)},
       2,
       false},
      {"ConstantSizeAfterPcm",
       constant,
       {Bytes(24, 0x55), Bytes(24, 0x66), Bytes(24, 0x77), Bytes(24, 0x88)},
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkConfig config = avc_config();
    config.sounds = {c.pcm ? pcm_sound(4, {4096}) : mp3_sound(44100)};
    config.data = {c.format};
    const Bytes sound = c.pcm ? pcm_ramp(4096) : mp3_frame(0x11);
    std::vector<Bytes> pieces = {idr_picture(), sound};
    std::vector<std::uint64_t> data_offsets;
    std::uint64_t at = pieces[0].size() + pieces[1].size();
    std::size_t next = 0;
    for (int chunk = 0; chunk < 2; ++chunk) {
      for (std::uint32_t k = 0; k < c.per_chunk; ++k) {
        data_offsets.push_back(at);
        at += c.samples[next].size();
        pieces.push_back(c.samples[next++]);
      }
      const Bytes picture = p_picture(static_cast<std::uint32_t>(2 + 2 * chunk));
      pieces.push_back(picture);
      at += picture.size();
      if (chunk == 0) {
        pieces.push_back(sound);
        at += sound.size();
      }
    }
    Bytes data;
    for (const Bytes& piece : pieces)
      data.insert(data.end(), piece.begin(), piece.end());
    const MemorySource source(data);
    const WalkResult result = walk_media(source, 0, data.size(), config);
    EXPECT_EQ(result.video.size(), 3u);
    ASSERT_EQ(result.sound.size(), 2u);
    for (const SoundSample& s : result.sound)
      EXPECT_EQ(s.size, sound.size());
    ASSERT_EQ(result.data.size(), data_offsets.size());
    std::size_t k = 0;
    for (const SoundSample& d : result.data) {
      EXPECT_EQ(d.offset, data_offsets[k]);
      EXPECT_EQ(d.size, c.samples[k].size());
      ++k;
    }
    EXPECT_EQ(result.skipped_bytes, 0u);
  }
}

}  // namespace
}  // namespace norvante::testing
