// Video codings learned from the media data alone: the sample entry an encoder writes for H.264
// and H.265 streams that carry their parameter sets, judged against what ffmpeg wrote for the same
// stream; the picture rate the parameter sets state; and nothing from data that shows none.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "codecs/registry.h"
#include "isobmff/track.h"
#include "repair/errors.h"
#include "repair/walk/learn_video.h"
#include "support/avc_stream.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

using codecs::StreamTiming;
using deep::learn_video;
using deep::LearnedVideo;

// What ffmpeg wrote for a recording's video: its sample entry and timing, and where the media
// data lies.
struct Recording {
  Bytes entry;  // the first sample entry, header included
  std::uint32_t timescale = 0;
  std::uint32_t delta = 0;  // the first picture's duration
  std::uint64_t media_begin = 0;
  std::uint64_t media_end = 0;
};

Recording read_recording(const std::string& path) {
  Recording recording;
  const std::vector<Atom> boxes = MP4Parser::parse_file(path);
  for (const Atom& box : boxes) {
    if (box.type_code != FourCC("mdat")) continue;
    recording.media_end = box.offset + box.serialized_size();
    recording.media_begin = recording.media_end - box.data.size();
  }
  const Atom* moov = MP4Parser::find_moov(boxes);
  if (!moov) return recording;
  for (const Atom* trak : moov->find_all("trak")) {
    if (handler_type_of(*trak) != FourCC("vide")) continue;
    if (const auto entry = first_sample_entry(*trak))
      recording.entry.assign(entry->begin(), entry->end());
    const Bytes& mdhd = media_header_of(*trak)->data.bytes();
    recording.timescale = be::read_u32(mdhd.data() + (mdhd[0] == 1 ? 20 : 12));
    const Bytes& stts = sample_table_box(*trak, "stts")->data.bytes();
    recording.delta = be::read_u32(stts.data() + 12);
    break;
  }
  return recording;
}

// The body of a child box of a visual sample entry.
Bytes entry_child(const Bytes& entry, const char* type) {
  const auto child = sample_entry_child(entry, kVisualEntryChildren, FourCC::from_text(type));
  return child ? Bytes(child->begin(), child->end()) : Bytes{};
}

// The unit type of a parameter set of either coding.
unsigned nal_type(const Bytes& nal, bool hevc) {
  return hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
}

// The parameter sets of a configuration that a stream's own sets give: ffmpeg's hvcC also carries
// the SEI message of x265's header, which the stream does not declare as a parameter set.
std::vector<Bytes> parameter_sets_of(const codecs::VideoFormat& format, bool hevc) {
  std::vector<Bytes> sets;
  for (const Bytes& nal : format.parameter_sets) {
    const unsigned type = nal_type(nal, hevc);
    if (hevc ? type >= 32 && type <= 34 : type == 7 || type == 8) sets.push_back(nal);
  }
  return sets;
}

Bytes entry_bytes(const LearnedVideo& video) {
  return video.sample_entry.to_bytes();
}

std::optional<LearnedVideo> learn_bytes(const Bytes& data) {
  const MemorySource source(data);
  return learn_video(source, 0, data.size(), nullptr);
}

Bytes noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(random());
  return bytes;
}

// A sample's units behind length fields of length_size bytes instead of 4.
Bytes reframed(const Bytes& sample, unsigned length_size) {
  Bytes out;
  for (std::size_t at = 0; at + 4 <= sample.size();) {
    const std::uint32_t size = be::read_u32(sample.data() + at);
    for (unsigned i = length_size; i-- > 0;)
      out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(at + 4),
               sample.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
    at += 4 + size;
  }
  return out;
}

// The first video sample of a recording as stored.
Bytes first_video_sample(const std::string& path) {
  const std::vector<Packet> packets = packets_of(path, "v:0");
  if (packets.empty()) return {};
  const Bytes file = read_file(path);
  const auto at = static_cast<std::ptrdiff_t>(packets[0].pos);
  return Bytes(file.begin() + at, file.begin() + at + static_cast<std::ptrdiff_t>(packets[0].size));
}

struct Clip {
  const char* name;
  const char* encoder;  // libx264 / libx265
  const char* tag;      // the sample entry ffmpeg writes: avc3, hev1 (sets in the samples) or
                        // avc1, hvc1 (sets in the movie box only)
  const char* pixel_format;
  int width;
  int height;
  const char* rate;  // the output picture rate
  StreamTiming timing;
};

void PrintTo(const Clip& clip, std::ostream* out) {
  *out << clip.name;
}

std::string clip_path(const Clip& clip) {
  ClipOptions options;
  options.video_codec = clip.encoder;
  options.pixel_format = clip.pixel_format;
  options.width = clip.width;
  options.height = clip.height;
  options.seconds = 1.0;
  const std::string tag = clip.tag;
  const bool in_band = tag == "avc3" || tag == "hev1";
  options.extra_args = {"-r", clip.rate, "-tag:v", tag};
  if (std::string(clip.encoder) == "libx264") {
    const std::string name = clip.name;
    std::string params = in_band ? "repeat-headers=1" : "";
    if (name == "avc3-interlaced") params += ":interlaced=1:tff=1";
    if (name == "avc3-baseline")
      options.extra_args.insert(options.extra_args.end(), {"-profile:v", "baseline"});
    if (!params.empty())
      options.extra_args.insert(options.extra_args.end(), {"-x264-params", params});
  } else {
    options.extra_args.insert(
        options.extra_args.end(),
        {"-x265-params", in_band ? "log-level=error:repeat-headers=1" : "log-level=error"});
  }
  return shared_clip(std::string("learn-") + clip.name, options);
}

class LearnVideoClip : public ::testing::TestWithParam<Clip> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

// The entry learned from the media data is the one ffmpeg wrote for the same stream: the registry
// reads the same parameter sets and length size from it, its visual fields and configuration
// record are ffmpeg's, and the picture rate is the encoder's.
TEST_P(LearnVideoClip, InBandParameterSetsGiveTheEncodersSampleEntry) {
  const Clip& clip = GetParam();
  const std::string path = clip_path(clip);
  const Recording original = read_recording(path);
  ASSERT_GE(original.entry.size(), kVisualEntryChildren);
  const bool hevc = std::string(clip.encoder) == "libx265";

  const auto file = InputFile::open(path);
  const auto learned = learn_video(*file, original.media_begin, original.media_end, nullptr);
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->coding, hevc ? "H.265" : "H.264");
  const Bytes entry = entry_bytes(*learned);
  EXPECT_EQ(FourCC::from_bytes(entry.data() + 4), FourCC::from_text(clip.tag));

  const auto& registry = codecs::CodecRegistry::built_in();
  const auto ours = registry.read_video_format(entry);
  const auto theirs = registry.read_video_format(original.entry);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(ours->codec, theirs->codec);
  EXPECT_EQ(ours->nal_length_size, theirs->nal_length_size);
  EXPECT_EQ(ours->parameter_sets, parameter_sets_of(*theirs, hevc));
  EXPECT_EQ(ours->width, theirs->width);
  EXPECT_EQ(ours->height, theirs->height);

  // The picture size the parameter sets give after their cropping is the one ffmpeg wrote.
  EXPECT_EQ(learned->width, clip.width);
  EXPECT_EQ(learned->height, clip.height);
  EXPECT_EQ(be::read_u16(original.entry.data() + kVisualEntryWidth), clip.width);
  // Every visual field but the size and the compressor's name (the encoder's own) as ffmpeg
  // writes them.
  constexpr std::size_t kName = 50;
  constexpr std::size_t kNameEnd = 82;
  ASSERT_GE(entry.size(), kVisualEntryChildren);
  EXPECT_EQ(Bytes(entry.begin() + 4, entry.begin() + kName),
            Bytes(original.entry.begin() + 4, original.entry.begin() + kName));
  EXPECT_EQ(
      Bytes(entry.begin() + kNameEnd, entry.begin() + kVisualEntryChildren),
      Bytes(original.entry.begin() + kNameEnd, original.entry.begin() + kVisualEntryChildren));

  if (hevc) {
    // Up to the arrays (ffmpeg adds one of x265's SEI), the record is ffmpeg's byte for byte.
    constexpr std::size_t kArrays = 22;
    const Bytes ours_record = entry_child(entry, "hvcC");
    const Bytes theirs_record = entry_child(original.entry, "hvcC");
    ASSERT_GT(ours_record.size(), kArrays);
    ASSERT_GT(theirs_record.size(), kArrays);
    EXPECT_EQ(Bytes(ours_record.begin(), ours_record.begin() + kArrays),
              Bytes(theirs_record.begin(), theirs_record.begin() + kArrays));
    EXPECT_EQ(ours_record[kArrays], 3);  // video, sequence and picture parameter sets
  } else {
    EXPECT_EQ(entry_child(entry, "avcC"), entry_child(original.entry, "avcC"));
  }

  // The rate the stream states is the encoder's, and the media time scale ffmpeg's.
  const Bytes& sps = ours->parameter_sets[hevc ? 1 : 0];
  EXPECT_EQ(hevc ? codecs::h265::sps_timing(sps) : codecs::h264::sps_timing(sps), clip.timing);
  EXPECT_TRUE(learned->timing_shown);
  EXPECT_EQ(learned->timescale, original.timescale);
  EXPECT_EQ(learned->sample_delta, original.delta);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LearnVideoClip,
    ::testing::Values(
        Clip{"avc3", "libx264", "avc3", "yuv420p", 160, 120, "25", {25, 1}},
        // High 4:2:2 (the record's chroma fields), a size cropped from whole macroblocks, NTSC.
        Clip{"avc3-422", "libx264", "avc3", "yuv422p", 170, 98, "30000/1001", {30000, 1001}},
        // Interlaced (pictures of two fields: the height counts field pairs of macroblocks).
        Clip{"avc3-interlaced", "libx264", "avc3", "yuv420p", 176, 100, "25", {25, 1}},
        // Baseline: a record without the High profiles' extension.
        Clip{"avc3-baseline", "libx264", "avc3", "yuv420p", 160, 120, "50", {50, 1}},
        Clip{"hev1", "libx265", "hev1", "yuv420p", 160, 120, "25", {25, 1}},
        Clip{"hev1-10bit", "libx265", "hev1", "yuv420p10le", 170, 98, "30000/1001", {30000, 1001}}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// Codings whose pictures carry their own headers, in the QuickTime files ffmpeg writes them to.
struct PictureClip {
  const char* name;
  const char* encoder;
  std::vector<std::string> options;
  const char* pixel_format;
  const char* coding;
  const char* code;  // the entry code learned
};

void PrintTo(const PictureClip& clip, std::ostream* out) {
  *out << clip.name;
}

std::string picture_clip_path(const PictureClip& clip) {
  ClipOptions options;
  options.video_codec = clip.encoder;
  options.pixel_format = clip.pixel_format;
  options.container = "mov";
  options.seconds = 1.0;
  options.extra_args = clip.options;
  return shared_clip(std::string("learn-") + clip.name, options);
}

class LearnPictureClip : public ::testing::TestWithParam<PictureClip> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

// The entry learned from the first picture is ffmpeg's but for what the pictures cannot show: the
// compressor's name, the ProRes profile within its family, and the rate (JPEG states none, and
// ffmpeg's ProRes encoder leaves it unstated).
TEST_P(LearnPictureClip, PictureHeadersGiveTheSampleEntry) {
  const PictureClip& clip = GetParam();
  const std::string path = picture_clip_path(clip);
  const Recording original = read_recording(path);
  ASSERT_GE(original.entry.size(), kVisualEntryChildren);
  const auto file = InputFile::open(path);
  const auto learned = learn_video(*file, original.media_begin, original.media_end, nullptr);
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->coding, clip.coding);
  const Bytes entry = entry_bytes(*learned);
  EXPECT_EQ(FourCC::from_bytes(entry.data() + 4), FourCC::from_text(clip.code));

  const auto& registry = codecs::CodecRegistry::built_in();
  const auto ours = registry.read_video_format(entry);
  const auto theirs = registry.read_video_format(original.entry);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(ours->codec, theirs->codec);
  EXPECT_EQ(ours->width, theirs->width);
  EXPECT_EQ(ours->height, theirs->height);
  EXPECT_EQ(learned->width, 160);
  EXPECT_EQ(learned->height, 120);
  constexpr std::size_t kName = 50;
  constexpr std::size_t kNameEnd = 82;
  ASSERT_GE(entry.size(), kVisualEntryChildren);
  EXPECT_EQ(Bytes(entry.begin() + 8, entry.begin() + kName),
            Bytes(original.entry.begin() + 8, original.entry.begin() + kName));
  EXPECT_EQ(
      Bytes(entry.begin() + kNameEnd, entry.begin() + kVisualEntryChildren),
      Bytes(original.entry.begin() + kNameEnd, original.entry.begin() + kVisualEntryChildren));
  EXPECT_EQ(entry_child(entry, "fiel"), entry_child(original.entry, "fiel"));
  EXPECT_FALSE(learned->timing_shown);
  EXPECT_EQ(learned->timescale, 12800u);
  EXPECT_EQ(learned->sample_delta, 512u);

  // The first picture cut short, alone in the data, is not taken.
  const Bytes first = first_video_sample(path);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(learn_bytes(first));
  EXPECT_FALSE(learn_bytes(Bytes(first.begin(), first.end() - 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, LearnPictureClip,
    ::testing::Values(
        PictureClip{"mjpeg", "mjpeg", {}, "yuvj420p", "JPEG", "jpeg"},
        PictureClip{"prores", "prores_ks", {"-profile:v", "2"}, "yuv422p10le", "ProRes", "apcn"},
        // HQ is not told from standard by the frame header.
        PictureClip{"prores-hq", "prores_ks", {"-profile:v", "3"}, "yuv422p10le", "ProRes", "apcn"},
        PictureClip{
            "prores-4444", "prores_ks", {"-profile:v", "4"}, "yuva444p10le", "ProRes", "ap4h"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// A ProRes frame header that states its rate gives it.
TEST(LearnVideo, ProresFrameRateCode) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const PictureClip clip{"prores",      "prores_ks", {"-profile:v", "2"},
                         "yuv422p10le", "ProRes",    "apcn"};
  const Bytes frame = first_video_sample(picture_clip_path(clip));
  ASSERT_GT(frame.size(), 21u);
  struct Case {
    std::uint8_t code;
    std::optional<StreamTiming> media;  // the media timing learned, when shown
  };
  for (const Case& c : {Case{0, std::nullopt}, Case{3, StreamTiming{12800, 512}},
                        Case{4, StreamTiming{30000, 1001}}, Case{7, StreamTiming{60000, 1001}},
                        Case{12, std::nullopt}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    Bytes stated = frame;
    stated[21] = static_cast<std::uint8_t>((stated[21] & 0xF0) | c.code);
    const auto learned = learn_bytes(stated);
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->timing_shown, c.media.has_value());
    if (c.media) {
      EXPECT_EQ(learned->timescale, c.media->timescale);
      EXPECT_EQ(learned->sample_delta, c.media->delta);
    }
  }
}

// Length fields of 2 and 1 bytes are found as well as 4, after bytes of another stream.
TEST(LearnVideo, LengthFieldsOfEachSize) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const Clip avc{"avc3", "libx264", "avc3", "yuv420p", 160, 120, "25", {25, 1}};
  const Clip hevc{"hev1", "libx265", "hev1", "yuv420p", 160, 120, "25", {25, 1}};
  // A hand-made keyframe small enough for 1-byte lengths: the sets of kAvcC and a short slice.
  const auto sets = parse_avcc(kAvcC)->parameter_sets;
  const Bytes tiny = concat({length_prefixed(sets[0]), length_prefixed(sets[1]),
                             length_prefixed(avc_slice(true, 0, 7, 0, 0, 100))});
  struct Case {
    Bytes sample;  // a keyframe sample with 4-byte lengths
    unsigned length_size;
  };
  const Bytes avc_sample = first_video_sample(clip_path(avc));
  const Bytes hevc_sample = first_video_sample(clip_path(hevc));
  for (const Case& c :
       {Case{avc_sample, 2}, Case{hevc_sample, 2}, Case{tiny, 1}, Case{tiny, 2}, Case{tiny, 4}}) {
    SCOPED_TRACE(c.length_size);
    const Bytes data =
        concat({noise(1001, c.length_size), reframed(c.sample, c.length_size), noise(300, 9)});
    const auto learned = learn_bytes(data);
    ASSERT_TRUE(learned);
    const auto format = codecs::CodecRegistry::built_in().read_video_format(entry_bytes(*learned));
    ASSERT_TRUE(format);
    EXPECT_EQ(format->nal_length_size, c.length_size);
    const bool is_hevc = format->codec == &codecs::h265_codec();
    std::vector<Bytes> expected;
    for (std::size_t at = 0; at + 4 <= c.sample.size();) {
      const std::uint32_t size = be::read_u32(c.sample.data() + at);
      const Bytes nal(c.sample.begin() + static_cast<std::ptrdiff_t>(at + 4),
                      c.sample.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
      const unsigned type = nal_type(nal, is_hevc);
      if (is_hevc ? type >= 32 && type <= 34 : type == 7 || type == 8) expected.push_back(nal);
      at += 4 + size;
    }
    EXPECT_EQ(format->parameter_sets, expected);
  }
}

// Bytes of real keyframe samples changed one at a time, in their parameter sets and slice headers:
// nothing is read past the data, and whatever is learned is an entry its codec reads.
TEST(LearnVideo, ChangedBytesNeverGiveAnUnreadableEntry) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const Clip clips[] = {{"avc3", "libx264", "avc3", "yuv420p", 160, 120, "25", {25, 1}},
                        {"hev1", "libx265", "hev1", "yuv420p", 160, 120, "25", {25, 1}}};
  constexpr std::size_t kLead = 64;
  for (const Clip& clip : clips) {
    SCOPED_TRACE(clip.name);
    const Bytes sample = first_video_sample(clip_path(clip));
    ASSERT_FALSE(sample.empty());
    const Bytes data = concat({noise(kLead, 1), sample});
    ASSERT_TRUE(learn_bytes(data));
    std::size_t learned_count = 0;
    // The units before the keyframe's slice data (x265's SEI is stepped over in the middle).
    for (std::size_t at = kLead; at < std::min(data.size(), kLead + 400); ++at) {
      for (const std::uint8_t change : {0x00, 0xFF, 0x01}) {
        Bytes changed = data;
        changed[at] = change == 0x01 ? static_cast<std::uint8_t>(changed[at] ^ 1) : change;
        const auto learned = learn_bytes(changed);
        if (!learned) continue;
        ++learned_count;
        const auto format =
            codecs::CodecRegistry::built_in().read_video_format(entry_bytes(*learned));
        ASSERT_TRUE(format) << at;
        EXPECT_FALSE(format->parameter_sets.empty()) << at;
      }
    }
    EXPECT_GT(learned_count, 0u);
  }
}

// Streams whose parameter sets live only in the movie box show nothing in their media data.
TEST(LearnVideo, ParameterSetsOnlyInTheMovieBoxGiveNone) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  for (const Clip& clip : {Clip{"avc1", "libx264", "avc1", "yuv420p", 160, 120, "25", {25, 1}},
                           Clip{"hvc1", "libx265", "hvc1", "yuv420p", 160, 120, "25", {25, 1}}}) {
    SCOPED_TRACE(clip.name);
    const std::string path = clip_path(clip);
    const Recording original = read_recording(path);
    const auto file = InputFile::open(path);
    EXPECT_FALSE(learn_video(*file, original.media_begin, original.media_end, nullptr));
  }
}

// An H.264 keyframe sample made by hand: the units given, each behind a 4-byte length.
Bytes sample_of(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units)
    out = concat({out, length_prefixed(unit)});
  return out;
}

// Garbage, zeros, and streams cut or missing a piece give nothing, and never read past the data.
TEST(LearnVideo, DamagedOrForeignDataGivesNone) {
  const auto sets = parse_avcc(kAvcC)->parameter_sets;
  const Bytes& sps = sets[0];
  const Bytes& pps = sets[1];
  const Bytes idr = avc_slice(true, 0, 7, 0, 0, 200);
  const Bytes whole = sample_of({sps, pps, idr});
  ASSERT_TRUE(learn_bytes(whole)) << "the whole sample is learned";
  Bytes short_sps = sample_of({sps, pps, idr});
  short_sps[3] -= 1;  // the SPS's length one short: its trailing bits are cut and the chain slips
  struct Case {
    const char* what;
    Bytes data;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"zeros", Bytes(256 * 1024, 0)},
      {"noise", noise(512 * 1024, 3)},
      {"cut after the SPS", Bytes(whole.begin(), whole.begin() + 4 + sps.size())},
      {"cut inside the PPS", Bytes(whole.begin(), whole.begin() + 4 + sps.size() + 4 + 3)},
      {"cut inside the slice header",
       Bytes(whole.begin(), whole.begin() + 4 + sps.size() + 4 + pps.size() + 4 + 2)},
      {"no PPS", sample_of({sps, idr})},
      {"no keyframe", sample_of({sps, pps, avc_slice(false, 0, 5, 2, 0, 200)})},
      {"a slice of another PPS", sample_of({sps, pps, avc_slice(true, 0, 7, 0, 3, 200)})},
      {"an SPS one byte short", short_sps},
      {"sets only, repeated", concat({sample_of({sps, pps}), sample_of({sps, pps})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(learn_bytes(c.data));
  }
  // Units of another layer or view between the sets and the keyframe are stepped over: a prefix
  // unit (type 14) of a scalable stream.
  const Bytes prefix = {0x6E, 0x80, 0x00, 0x00};
  const auto layered = learn_bytes(sample_of({sps, pps, prefix, idr}));
  ASSERT_TRUE(layered);
  EXPECT_EQ(
      codecs::CodecRegistry::built_in().read_video_format(entry_bytes(*layered))->parameter_sets,
      sets);
  // A range outside the source, or empty.
  const MemorySource source(whole);
  EXPECT_FALSE(learn_video(source, whole.size(), whole.size() + 100, nullptr));
  EXPECT_FALSE(learn_video(source, 10, 5, nullptr));
  // The range's end bounds the search even where the source goes on.
  EXPECT_FALSE(learn_video(source, 0, whole.size() - idr.size(), nullptr));
  EXPECT_TRUE(learn_video(source, 0, whole.size() + 100, nullptr));
}

TEST(LearnVideo, CancelledSearchThrows) {
  const Bytes data = noise(4 * 1024 * 1024, 5);
  const MemorySource source(data);
  CancelToken cancel;
  CountingSource counting(source, &cancel, 1);  // cancelled once the first piece is read
  try {
    learn_video(counting, 0, data.size(), &cancel);
    FAIL() << "not cancelled";
  } catch (const RepairError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kCancelled);
  }
}

// Emulation prevention: no two zeros before a byte of 3 or less.
Bytes escaped(const Bytes& header, const Bytes& rbsp) {
  Bytes nal = header;
  unsigned zeros = 0;
  for (const std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return nal;
}

// An H.264 sequence parameter set (baseline, 160x128 cropped to 160x120) with the VUI timing given.
struct VuiTiming {
  std::uint32_t units_in_tick;
  std::uint32_t time_scale;
  bool fixed_rate;
};
Bytes baseline_sps(std::optional<VuiTiming> timing) {
  BitWriter w;
  w.bits(66, 8);  // profile
  w.bits(0, 8);
  w.bits(30, 8);  // level
  w.ue(0);        // id
  // The frame number and picture order fields of the test stream's slices.
  w.ue(test_sps().log2_max_frame_num - 4);
  w.ue(0);  // picture order count type
  w.ue(test_sps().log2_max_poc_lsb - 4);
  w.ue(1);  // reference frames
  w.bits(0, 1);
  w.ue(9);       // 10 macroblocks wide
  w.ue(7);       // 8 high
  w.bits(1, 1);  // frames only
  w.bits(1, 1);  // direct 8x8 inference
  w.bits(1, 1);  // cropping
  w.ue(0);
  w.ue(0);
  w.ue(0);
  w.ue(4);  // 8 rows off the bottom
  w.bits(timing ? 1 : 0, 1);
  if (timing) {
    w.bits(0, 4);  // no aspect ratio, overscan, signal type, chroma location
    w.bits(1, 1);
    w.bits(timing->units_in_tick, 32);
    w.bits(timing->time_scale, 32);
    w.bits(timing->fixed_rate ? 1 : 0, 1);
    w.bits(0, 4);  // no HRD, picture structure or bitstream restriction
  }
  return escaped({0x67}, w.finish());
}

TEST(LearnVideo, H264TimingStatedByTheVui) {
  struct Case {
    std::optional<VuiTiming> vui;
    std::optional<StreamTiming> timing;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {VuiTiming{1, 50, true}, StreamTiming{25, 1}},
      {VuiTiming{1001, 60000, true}, StreamTiming{30000, 1001}},
      // x264 clears fixed_frame_rate_flag and states its nominal rate.
      {VuiTiming{1001, 60000, false}, StreamTiming{30000, 1001}},
      {VuiTiming{0, 50, true}, std::nullopt},
      {VuiTiming{1, 0, true}, std::nullopt},
      {VuiTiming{0x80000000u, 0xFFFFFFFFu, true}, std::nullopt},  // two ticks exceed 32 bits
  };
  for (const Case& c : cases) {
    const Bytes sps = baseline_sps(c.vui);
    SCOPED_TRACE(c.vui ? c.vui->time_scale : 0);
    const auto info = codecs::read_avc_stream_info(sps);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 160u);
    EXPECT_EQ(info->height, 120u);
    EXPECT_EQ(codecs::h264::sps_timing(sps), c.timing);
    // Cut anywhere, the set no longer reads to its trailing bits.
    for (std::size_t size = 1; size < sps.size(); ++size)
      EXPECT_FALSE(codecs::read_avc_stream_info(ByteView(sps).first(size))) << size;
  }
}

// An H.265 video parameter set of one layer and sub-layer (Main profile, level 3) that states a
// picture lasts units_in_tick of time_scale.
Bytes timed_vps(std::uint32_t units_in_tick, std::uint32_t time_scale) {
  BitWriter w;
  w.bits(0, 4);  // id
  w.bits(3, 2);  // base layer internal and available
  w.bits(0, 6);  // one layer
  w.bits(0, 3);  // one sub-layer
  w.bits(1, 1);  // temporal id nesting
  w.bits(0xFFFF, 16);
  w.bits(1, 8);  // profile space, tier, Main profile
  w.bits(0x60000000, 32);
  w.bits(0x9000, 16);
  w.bits(0, 32);
  w.bits(90, 8);  // level 3
  w.bits(1, 1);   // sub-layer ordering for all
  w.ue(4);
  w.ue(0);
  w.ue(0);
  w.bits(0, 6);  // max layer id
  w.ue(0);       // one layer set
  w.bits(1, 1);  // timing
  w.bits(units_in_tick, 32);
  w.bits(time_scale, 32);
  w.bits(0, 1);  // picture order counts not proportional to it
  w.ue(0);       // no HRD parameters
  w.bits(0, 1);  // no extension
  return escaped({0x40, 0x01}, w.finish());
}

// An H.265 sequence parameter set with the fields of x265's for a 160x120 clip (so that the
// clip's picture parameter set and slices read against it), with the VUI timing given.
Bytes hevc_sps(std::optional<VuiTiming> timing) {
  BitWriter w;
  w.bits(0, 4);  // video parameter set 0
  w.bits(0, 3);  // one sub-layer
  w.bits(1, 1);  // temporal id nesting
  w.bits(1, 8);  // profile space, tier, Main profile
  w.bits(0x60000000, 32);
  w.bits(0x9000, 16);
  w.bits(0, 32);
  w.bits(60, 8);  // level 2
  w.ue(0);        // id
  w.ue(1);        // 4:2:0
  w.ue(160);
  w.ue(120);
  w.bits(0, 1);  // no conformance window
  w.ue(0);       // 8-bit
  w.ue(0);
  w.ue(4);       // picture order count lsb bits - 4
  w.bits(1, 1);  // sub-layer ordering for all
  w.ue(4);
  w.ue(2);
  w.ue(5);
  w.ue(0);  // 8x8 coding blocks up to 64x64
  w.ue(3);
  w.ue(0);  // 4x4 transform blocks up to 32x32
  w.ue(3);
  w.ue(0);
  w.ue(0);
  w.bits(0b0010, 4);  // scaling lists, asymmetric partitions, sample adaptive offset, PCM
  w.ue(0);            // no short-term reference picture sets
  w.bits(0b011, 3);   // no long-term ones; temporal MVP, strong intra smoothing
  w.bits(1, 1);       // VUI
  w.bits(0, 4);       // no aspect ratio, overscan, signal type, chroma location
  w.bits(0, 4);       // neutral chroma, field sequence, frame field info, display window
  w.bits(timing ? 1 : 0, 1);
  if (timing) {
    w.bits(timing->units_in_tick, 32);
    w.bits(timing->time_scale, 32);
    w.bits(0, 2);  // not proportional to picture order counts; no HRD
  }
  w.bits(0, 1);  // no bitstream restriction
  w.bits(0, 1);  // no extension
  return escaped({0x42, 0x01}, w.finish());
}

// The sequence parameter set's VUI states the rate, or else the video parameter set's timing.
TEST(LearnVideo, H265TimingOfTheSequenceOrVideoParameterSet) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const Clip clip{"hev1", "libx265", "hev1", "yuv420p", 160, 120, "25", {25, 1}};
  const Bytes sample = first_video_sample(clip_path(clip));
  Bytes clip_vps;
  Bytes rest;  // the picture parameter set and the keyframe's units, 4-byte lengths
  for (std::size_t at = 0; at + 4 <= sample.size();) {
    const std::uint32_t size = be::read_u32(sample.data() + at);
    const Bytes nal(sample.begin() + static_cast<std::ptrdiff_t>(at + 4),
                    sample.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
    const unsigned type = nal_type(nal, true);
    if (type == 32) clip_vps = nal;
    if (type != 32 && type != 33) rest = concat({rest, length_prefixed(nal)});
    at += 4 + size;
  }
  ASSERT_FALSE(clip_vps.empty());
  ASSERT_TRUE(codecs::read_hevc_vps_info(clip_vps));
  EXPECT_FALSE(codecs::read_hevc_vps_info(clip_vps)->timing);  // x265 states none there
  struct Case {
    const char* what;
    Bytes vps;
    std::optional<VuiTiming> vui;
    std::optional<StreamTiming> media;  // none: not shown
  };
  const Case cases[] = {
      {"VUI", clip_vps, VuiTiming{1, 25, true}, StreamTiming{12800, 512}},
      {"neither", clip_vps, std::nullopt, std::nullopt},
      {"VPS", timed_vps(1001, 30000), std::nullopt, StreamTiming{30000, 1001}},
      {"VUI before VPS", timed_vps(1001, 30000), VuiTiming{1, 50, true}, StreamTiming{12800, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes sps = hevc_sps(c.vui);
    const auto info = codecs::read_hevc_stream_info(sps);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 160u);
    EXPECT_EQ(info->height, 120u);
    EXPECT_EQ(codecs::h265::sps_timing(sps).has_value(), c.vui.has_value());
    const auto learned = learn_bytes(concat({length_prefixed(c.vps), length_prefixed(sps), rest}));
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->timing_shown, c.media.has_value());
    if (c.media) {
      EXPECT_EQ(learned->timescale, c.media->timescale);
      EXPECT_EQ(learned->sample_delta, c.media->delta);
    }
    const auto format = codecs::CodecRegistry::built_in().read_video_format(entry_bytes(*learned));
    ASSERT_TRUE(format);
    EXPECT_EQ(format->parameter_sets.front(), c.vps);
  }
}

// A stream that states no rate is learned with the one assumed, and says so.
TEST(LearnVideo, RateAssumedWhereTheStreamStatesNone) {
  const auto pps = parse_avcc(kAvcC)->parameter_sets[1];
  const Bytes data = sample_of({baseline_sps(std::nullopt), pps, avc_slice(true, 0, 7, 0, 0, 80)});
  const auto learned = learn_bytes(data);
  ASSERT_TRUE(learned);
  EXPECT_FALSE(learned->timing_shown);
  EXPECT_EQ(learned->timescale, 12800u);
  EXPECT_EQ(learned->sample_delta, 512u);
  const auto timed = learn_bytes(sample_of(
      {baseline_sps(VuiTiming{1001, 60000, true}), pps, avc_slice(true, 0, 7, 0, 0, 80)}));
  ASSERT_TRUE(timed);
  EXPECT_TRUE(timed->timing_shown);
  EXPECT_EQ(timed->timescale, 30000u);
  EXPECT_EQ(timed->sample_delta, 1001u);
}

}  // namespace
}  // namespace norvante::testing
