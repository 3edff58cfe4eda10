// Deep repair end to end on the recordings phones, cameras and screen recorders make: two sound
// tracks, ALAC, MP3, Opus, AC-3, E-AC-3, FLAC, 24-bit PCM, ProRes and Motion JPEG with PCM,
// fragmented MP4. Each is encoded by ffmpeg, damaged (cut off with its movie box lost, movie box
// zeroed, head zeroed, a zeroed stretch or inserted garbage in the media data with the movie box
// lost), repaired with deep repair, and judged by ffmpeg: every frame of every track that survives
// the damage comes back bit-exactly, and little else does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "io/bytes.h"
#include "repair/engine.h"
#include "repair/messages.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr std::uint64_t kZeroedHead = 4096;
constexpr std::uint64_t kHole = 256 * 1024;
constexpr std::uint64_t kInserted = 64 * 1024;
constexpr char kNoise[] = "noise=alls=20:allf=t+u";

enum class Damage { kCut, kZeroedMovie, kZeroedHead, kHole, kInserted };

struct DamageCase {
  Damage damage;
  double fraction = 0.5;  // where a cut falls in the media data
  std::string name;
};

// What survives of the original.
struct Survival {
  std::uint64_t from = 0;         // bytes before this are gone
  std::uint64_t to = UINT64_MAX;  // bytes from this on are gone
  std::uint64_t hole_begin = 0;   // a zeroed stretch, or
  std::uint64_t hole_end = 0;
  std::uint64_t inserted_at = UINT64_MAX;  // garbage inserted before this byte
  bool intact(const Packet& p) const {
    if (p.pos < from || p.pos + p.size > to) return false;
    if (p.pos < hole_end && p.pos + p.size > hole_begin) return false;
    return !(p.pos < inserted_at && p.pos + p.size > inserted_at);
  }
  bool lost_anything(std::uint64_t media_end) const {
    return from > 0 || to < media_end || hole_end > 0 || inserted_at != UINT64_MAX;
  }
};

struct Box {
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
};

// The first top-level box of a type.
std::optional<Box> top_box(const Bytes& file, const char* type) {
  std::uint64_t pos = 0;
  while (pos + 8 <= file.size()) {
    std::uint64_t size = be::read_u32(file.data() + pos);
    if (size == 1) size = be::read_u64(file.data() + pos + 8);
    if (size < 8) break;
    if (std::equal(type, type + 4, file.begin() + static_cast<std::ptrdiff_t>(pos + 4)))
      return Box{pos, size};
    pos += size;
  }
  return std::nullopt;
}

Survival damage_file(const Bytes& original, const DamageCase& c, const std::string& path) {
  Bytes d = original;
  const auto moov = top_box(original, "moov");
  const auto moof = top_box(original, "moof");
  const auto mdat = top_box(original, "mdat");
  // The media data: every fragment of a fragmented file, else the mdat's payload.
  const std::uint64_t media_begin = moof ? moof->pos : mdat->pos + 8;
  const std::uint64_t media_end = moof ? original.size() : mdat->pos + mdat->size;
  const auto zero_movie = [&] {
    std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(moov->pos), moov->size, 0);
  };
  Survival s;
  const std::uint64_t middle = media_begin + (media_end - media_begin) / 2;
  switch (c.damage) {
    case Damage::kCut: {
      const auto cut =
          media_begin + static_cast<std::uint64_t>(c.fraction * double(media_end - media_begin));
      d.resize(cut);
      s.to = cut;
      if (!moof) be::write_u32(d.data() + mdat->pos, 0);  // the size a recorder leaves
      break;
    }
    case Damage::kZeroedMovie:
      zero_movie();
      break;
    case Damage::kZeroedHead:
      std::fill_n(d.begin(), kZeroedHead, 0);
      s.from = kZeroedHead;
      break;
    case Damage::kHole:
      if (!moof) zero_movie();
      s.hole_begin = middle - kHole / 2;
      s.hole_end = s.hole_begin + kHole;
      std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(s.hole_begin), kHole, 0);
      break;
    case Damage::kInserted: {
      if (!moof) {
        zero_movie();
        be::write_u32(d.data() + mdat->pos, static_cast<std::uint32_t>(mdat->size + kInserted));
      }
      std::mt19937 random(11);
      Bytes garbage(kInserted);
      for (auto& b : garbage)
        b = static_cast<std::uint8_t>(random());
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(middle), garbage.begin(), garbage.end());
      s.inserted_at = middle;
      break;
    }
  }
  write_file(path, d);
  return s;
}

// ---------------------------------------------------------------------------------------------
enum class Sound { kCoded, kPcm, kNotRecovered };

struct Recording {
  std::string name;
  ClipOptions options;
  Sound sound = Sound::kCoded;
  std::string extension = "";  // the files' own when not the container's name
  // Its timed-text track lasts alike sample by sample: it is rebuilt from the damaged data.
  bool text_rebuilt = false;
};

ClipOptions h264(std::string audio, std::string container, std::vector<std::string> extra = {}) {
  ClipOptions o;
  o.audio_codec = std::move(audio);
  o.container = std::move(container);
  o.width = 320;
  o.height = 240;
  o.sample_rate = 48000;
  o.video_filter = kNoise;  // enough media data for a 256 KiB hole in its middle
  o.extra_args = {"-qp", "18", "-g", "12"};
  o.extra_args.insert(o.extra_args.end(), extra.begin(), extra.end());
  return o;
}

const Recording kRecordings[] = {
    {"TwoAacTracks",
     [] {
       // A screen recorder's desktop sound (stereo) and microphone (mono).
       ClipOptions o = h264("aac", "mp4", {"-ac:a:0", "2", "-ac:a:1", "1"});
       o.sound_tracks = 2;
       return o;
     }()},
    {"AlacMov", h264("alac", "mov")},
    {"Mp3Mp4", h264("libmp3lame", "mp4")},
    {"OpusMp4", h264("libopus", "mp4"), Sound::kNotRecovered},
    // Camcorders and TV recorders: AC-3 and E-AC-3; screen recorders: FLAC.
    {"Ac3Mp4", h264("ac3", "mp4")},
    {"Eac3Mp4", h264("eac3", "mp4")},
    {"FlacMp4", h264("flac", "mp4", {"-strict", "-2"})},
    {"In24Mov", h264("pcm_s24le", "mov"), Sound::kPcm},
    {"ProResProxyPcm",
     [] {
       ClipOptions o;
       o.video_codec = "prores_ks";
       o.pixel_format = "yuv422p10le";
       o.audio_codec = "pcm_s16le";
       o.container = "mov";
       o.width = 480;
       o.height = 360;
       o.sample_rate = 48000;
       o.extra_args = {"-profile:v", "0"};
       return o;
     }(),
     Sound::kPcm},
    {"MotionJpegPcm",
     [] {
       ClipOptions o;
       o.video_codec = "mjpeg";
       o.pixel_format = "yuvj420p";
       o.audio_codec = "pcm_s16le";
       o.container = "mov";
       o.width = 320;
       o.height = 240;
       o.sample_rate = 48000;
       o.extra_args = {"-q:v", "3"};
       return o;
     }(),
     Sound::kPcm},
    // A timecode track and a timed-text track interleaved with the media: neither is walked, and
    // no sample of them may land in the video or the sound.
    {"TimecodeAndText",
     [] {
       ClipOptions o = h264("aac", "mp4", {"-timecode", "01:00:00:00"});
       for (int cue = 0; cue < 8; ++cue) {
         const std::string from = "00:00:0" + std::to_string(cue / 4) + "," +
                                  std::to_string(cue % 4 * 250 + 100).substr(0, 3);
         const std::string to = "00:00:0" + std::to_string((cue + 1) / 4) + "," +
                                std::to_string((cue + 1) % 4 * 250 + 100).substr(0, 3);
         o.subtitles += std::to_string(cue + 1) + "\n" + from + " --> " + to + "\nrótulo " +
                        std::string(std::size_t(cue) * 3 + 1, 'x') + "\n\n";
       }
       return o;
     }()},
    // A camcorder's recording: H.264 4:2:2 10-bit intra-refresh groups, big-endian PCM ('twos')
    // and a timecode track, in a QuickTime movie.
    {"CamcorderMov",
     [] {
       ClipOptions o = h264("pcm_s16be", "mov", {"-timecode", "01:00:00:00"});
       o.pixel_format = "yuv422p10le";
       return o;
     }(),
     Sound::kPcm},
    {"FragmentedMp4",
     h264("aac", "mp4", {"-movflags", "frag_keyframe+empty_moov+default_base_moof"})},
};

// Layouts of more than one video and one sound track, and sound alone.
const Recording kLayouts[] = {
    // A drone's main stream with its small second stream of the same coding.
    {"TwoVideoTracks",
     [] {
       ClipOptions o = h264("aac", "mp4");
       o.second_width = 160;
       o.second_height = 120;
       return o;
     }()},
    // An H.265 main stream beside a small H.264 stream: no picture of the small one may land in
    // the main track, whose recognizer reads the other coding's units as its own.
    {"H265WithH264Second",
     [] {
       ClipOptions o = h264("aac", "mp4");
       o.video_codec = "libx265";
       o.second_video_codec = "libx264";
       o.second_width = 160;
       o.second_height = 120;
       return o;
     }()},
    // The other way round: an H.265 small stream beside an H.264 main one, whose units the H.264
    // recognizer would read as parameter sets.
    {"H264WithH265Second",
     [] {
       ClipOptions o = h264("aac", "mp4");
       o.second_video_codec = "libx265";
       o.second_width = 160;
       o.second_height = 120;
       return o;
     }()},
    // A timed-text track interleaved with the media whose cues follow each other at one pace.
    {"TimedTextMp4",
     [] {
       ClipOptions o = h264("aac", "mp4");
       for (int cue = 0; cue < 10; ++cue) {
         const auto at = [](int ms) {
           return "00:00:0" + std::to_string(ms / 1000) + "," +
                  std::string(3 - std::to_string(ms % 1000).size(), '0') +
                  std::to_string(ms % 1000);
         };
         o.subtitles += std::to_string(cue + 1) + "\n" + at(cue * 200) + " --> " +
                        at(cue * 200 + 200) + "\nrótulo " +
                        std::string(std::size_t(cue) * 3 + 1, 'x') + "\n\n";
       }
       return o;
     }(),
     Sound::kCoded, "", true},
    // A voice recorder's or phone's sound alone.
    {"SoundOnlyM4a",
     [] {
       ClipOptions o = h264("aac", "ipod");
       o.video_codec = "";
       o.sound_source = "anoisesrc=color=pink:seed=2";
       o.extra_args = {"-b:a", "256k"};
       return o;
     }(),
     Sound::kCoded, "m4a"},
};

// Sound alone in PCM (a sound-only QuickTime movie of big-endian samples), cut and with its movie
// box zeroed: PCM has no syntax that tells inserted or zeroed bytes from sound.
const Recording kPcmAlone[] = {
    {"SoundOnlyTwosMov",
     [] {
       ClipOptions o = h264("pcm_s16be", "mov");
       o.video_codec = "";
       o.sound_source = "anoisesrc=color=pink";
       return o;
     }(),
     Sound::kPcm},
};

// The recording of a name in the tables above.
const Recording& recording_named(const std::string& name) {
  for (const Recording& r : kRecordings)
    if (r.name == name) return r;
  for (const Recording& r : kLayouts)
    if (r.name == name) return r;
  for (const Recording& r : kPcmAlone)
    if (r.name == name) return r;
  throw std::logic_error("no recording named " + name);
}

// Clips are made once per run of the tests: an original of two seconds and a reference of one.
struct Clips {
  std::string original;
  std::string reference;
};

std::string extension_of(const Recording& r) {
  return "." + (r.extension.empty() ? r.options.container : r.extension);
}

const Clips& clips_of(const Recording& r) {
  static TempDir dir;
  static std::map<std::string, Clips> made;
  auto it = made.find(r.name);
  if (it != made.end()) return it->second;
  Clips c{dir.file(r.name + extension_of(r)), dir.file(r.name + "-reference" + extension_of(r))};
  make_clip(c.original, r.options);
  ClipOptions reference = r.options;
  reference.seconds = 1.0;
  make_clip(c.reference, reference);
  return made.emplace(r.name, c).first->second;
}

// The video frames whose decoding survives: from each intact keyframe on, the intact packets in
// decoding order up to the first that is not.
std::vector<std::string> decodable_video(const std::vector<Packet>& packets,
                                         const std::vector<Frame>& frames, const Survival& s) {
  std::set<std::int64_t> decodable;
  bool chain = false;
  for (const Packet& p : packets) {
    chain = s.intact(p) && (chain || p.key);
    if (chain) decodable.insert(p.pts_ms);
  }
  std::vector<std::string> md5s;
  for (const Frame& f : frames)
    if (decodable.count(f.pts_ms)) md5s.push_back(f.md5);
  return md5s;
}

// Whether every element of part appears in whole, in order; extra counts the elements of whole
// that are not in part.
bool in_order(const std::vector<std::string>& part, const std::vector<std::string>& whole,
              std::size_t& extra) {
  std::size_t at = 0;
  for (const std::string& item : part) {
    const auto found =
        std::find(whole.begin() + static_cast<std::ptrdiff_t>(at), whole.end(), item);
    if (found == whole.end()) return false;
    at = static_cast<std::size_t>(found - whole.begin()) + 1;
  }
  extra = whole.size() - part.size();
  return true;
}

std::string raw_sound(const std::string& path, const std::string& stream) {
  return run_process({kFfmpeg, "-v", "error", "-i", path, "-map", "0:" + stream, "-f", "s32le",
                      "-ac", "1", "-"})
      .out;
}

class DeepCodecsTest : public ::testing::TestWithParam<std::tuple<Recording, DamageCase>> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir_;
};

TEST_P(DeepCodecsTest, EverySurvivingFrameOfEveryTrackComesBackBitExactly) {
  const auto& [recording, damage] = GetParam();
  const Clips& clips = clips_of(recording);
  const std::string ext = extension_of(recording);
  const std::string damaged = dir_.file("damaged" + ext);
  const std::string repaired = dir_.file("repaired" + ext);
  const Bytes original_bytes = read_file(clips.original);
  const Survival survival = damage_file(original_bytes, damage, damaged);

  if (!recording.options.subtitles.empty()) {
    ASSERT_EQ(probe(clips.original, "stream=codec_tag_string", "s"), "tx3g");
  }
  std::vector<std::string> lines;
  MP4RepairEngine engine(damaged, clips.reference, repaired,
                         [&](const std::string& m, double) { lines.push_back(m); });
  engine.deep_repair = true;
  const Bytes damaged_bytes = read_file(damaged);
  ASSERT_NO_THROW(engine.repair());
  EXPECT_EQ(read_file(damaged), damaged_bytes) << "an input was changed";
  EXPECT_EQ(read_file(clips.original), original_bytes);
  ASSERT_FALSE(lines.empty());
  const std::string& summary = lines.back();
  ASSERT_NE(summary.find("Reparación profunda completada"), std::string::npos) << summary;
  // The timecode's one sample opens the media data: it comes back unless the damage took the
  // head of the file, and the video names it only where it is there.
  const auto& extra_args = recording.options.extra_args;
  const bool timecode =
      std::find(extra_args.begin(), extra_args.end(), "-timecode") != extra_args.end();
  const bool timecode_kept = timecode && damage.damage != Damage::kZeroedHead;
  if (timecode) {
    EXPECT_EQ(probe(repaired, "stream=codec_tag_string", "d"), timecode_kept ? "tmcd" : "")
        << summary;
    if (timecode_kept) {
      EXPECT_EQ(probe(repaired, "stream_tags=timecode", "v:0"), "01:00:00:00");
      EXPECT_EQ(probe(repaired, "stream_tags=timecode", "d:0"), "01:00:00:00");
    }
  }
  if (!recording.options.subtitles.empty() && !recording.text_rebuilt) {
    EXPECT_NE(summary.find(timecode_kept ? "Pistas no recuperadas: subtítulos ('sbtl')."
                                         : "Pistas no recuperadas: subtítulos ('sbtl'), código "
                                           "de tiempo ('tmcd')."),
              std::string::npos)
        << summary;
  }

  // Every track of the reference has its verdict, and what it says came back is what the output
  // holds, track by track in movie order.
  const RepairReport& report = engine.report();
  const auto reference_streams = probe(clips.reference, "stream=index");
  EXPECT_EQ(report.tracks.size(),
            std::size_t(std::count(reference_streams.begin(), reference_streams.end(), '\n') + 1))
      << reference_streams;
  std::size_t output_stream = 0;
  for (const TrackVerdict& verdict : report.tracks) {
    const bool written =
        verdict.fate == TrackVerdict::Fate::kRecovered || verdict.fate == TrackVerdict::Fate::kKept;
    if (verdict.handler == FourCC("vide")) {
      EXPECT_TRUE(written) << verdict.index;
    }
    if (verdict.handler == FourCC("tmcd")) {
      EXPECT_EQ(written, timecode_kept);
    }
    if (verdict.handler == FourCC("sbtl")) {
      EXPECT_EQ(written, recording.text_rebuilt);
    }
    if (!written) continue;
    const auto stored = packets_of(repaired, std::to_string(output_stream++));
    // PCM's table samples are its frames, which ffprobe groups into packets.
    if (verdict.handler != FourCC("soun") || recording.sound != Sound::kPcm) {
      EXPECT_EQ(verdict.samples, stored.size()) << verdict.index;
    }
  }

  // Video, track by track: every decodable original picture of each, bit-exact and in order, and
  // no picture of another track. After damage inside the media a picture the damage cut into,
  // and the pictures that refer to it, may come back too.
  const int video_tracks = recording.options.video_codec.empty() ? 0
                           : recording.options.second_width > 0  ? 2
                                                                 : 1;
  EXPECT_EQ(report.video_frames > 0, video_tracks > 0);
  for (int v = 0; v < video_tracks; ++v) {
    const std::string stream = "v:" + std::to_string(v);
    const auto packets = packets_of(clips.original, stream);
    const auto expected = decodable_video(packets, frames_of(clips.original, stream), survival);
    ASSERT_GT(expected.size(), 0u) << stream;
    const auto got = md5s_of(frames_of(repaired, stream));
    std::size_t extra = 0;
    EXPECT_TRUE(in_order(expected, got, extra)) << stream << " " << summary;
    const bool inside = survival.hole_end > 0 || survival.inserted_at != UINT64_MAX;
    constexpr std::size_t kGroupOfPictures = 12;  // the clips' keyframe interval
    EXPECT_LE(extra, inside ? kGroupOfPictures : 0u) << stream << " " << summary;
  }
  if (video_tracks == 0) {
    EXPECT_EQ(probe(repaired, "stream=codec_type", "v"), "");
  }
  // Timed text rebuilt: every intact sample as stored, in order, and nothing else.
  if (recording.text_rebuilt) {
    const auto text_packets = packets_of(clips.original, "s:0");
    const auto stored = packet_md5s(clips.original, "s:0");
    ASSERT_EQ(stored.size(), text_packets.size());
    std::vector<std::string> surviving;
    for (std::size_t i = 0; i < stored.size(); ++i)
      if (survival.intact(text_packets[i])) surviving.push_back(stored[i]);
    // The muxer ends the last cue with an empty sample that lasts nothing, which ffprobe does not
    // list in the original; rebuilt, it lasts as long as the others and is listed.
    auto got = packet_md5s(repaired, "s:0");
    const auto got_packets = packets_of(repaired, "s:0");
    ASSERT_EQ(got.size(), got_packets.size());
    if (got.size() == surviving.size() + 1 && got_packets.back().size == 2) got.pop_back();
    EXPECT_EQ(got, surviving) << summary;
  }

  // Sound, track by track.
  const int tracks = recording.options.sound_tracks;
  if (recording.sound == Sound::kNotRecovered) {
    EXPECT_NE(summary.find("El sonido 'Opus' no se pudo recuperar."), std::string::npos) << summary;
    EXPECT_EQ(probe(repaired, "stream=codec_type", "a"), "");
    return;
  }
  if (tracks > 1) {
    EXPECT_NE(summary.find("tramas de sonido en " + std::to_string(tracks) + " pistas"),
              std::string::npos)
        << summary;
  }
  for (int t = 0; t < tracks; ++t) {
    const std::string stream = "a:" + std::to_string(t);
    const auto sound_packets = packets_of(clips.original, stream);
    if (recording.sound == Sound::kCoded) {
      // Every intact frame as stored, in order, and nothing else; with nothing lost before it,
      // it decodes bit-exactly too.
      const auto stored = packet_md5s(clips.original, stream);
      ASSERT_EQ(stored.size(), sound_packets.size());
      std::vector<std::string> surviving;
      std::size_t leading = 0;
      bool lost = false;
      for (std::size_t i = 0; i < stored.size(); ++i) {
        if (survival.intact(sound_packets[i])) {
          surviving.push_back(stored[i]);
          if (!lost) ++leading;
        } else {
          lost = true;
        }
      }
      auto got = packet_md5s(repaired, stream);
      // Sound alone has no picture to find its step again after inserted bytes: the frame they
      // cut into may come back, its head read as a whole frame (raw AAC frames do not say their
      // length), but nothing else.
      const bool sound_alone = recording.options.video_codec.empty();
      if (sound_alone && survival.inserted_at != UINT64_MAX && got.size() == surviving.size() + 1 &&
          std::equal(surviving.begin(), surviving.begin() + static_cast<std::ptrdiff_t>(leading),
                     got.begin()))
        got.erase(got.begin() + static_cast<std::ptrdiff_t>(leading));
      EXPECT_EQ(got, surviving) << stream << " " << summary;
      const auto original_frames = md5s_of(frames_of(clips.original, stream));
      const auto repaired_frames = md5s_of(frames_of(repaired, stream));
      // A decoder's frame overlaps the packet before it, and the priming the edit list skips
      // puts each frame a packet late: the frames before the last leading packet are judged.
      const std::size_t decodable = leading > 0 ? leading - 1 : 0;
      const std::size_t judged = std::min(decodable, original_frames.size());
      ASSERT_GE(repaired_frames.size(), judged) << stream;
      EXPECT_TRUE(std::equal(original_frames.begin(),
                             original_frames.begin() + static_cast<std::ptrdiff_t>(judged),
                             repaired_frames.begin()))
          << stream;
    } else {
      // PCM decodes to its own samples: each intact chunk's samples come back, in order. Sound
      // next to damage is found only beside recognised video: a chunk or two there may be lost.
      const std::string original_sound = raw_sound(clips.original, stream);
      const std::string repaired_sound = raw_sound(repaired, stream);
      const double bytes_per_stored =
          double(original_sound.size()) / double(std::max<std::uint64_t>(1, [&] {
            std::uint64_t total = 0;
            for (const Packet& p : sound_packets)
              total += p.size;
            return total;
          }()));
      std::size_t at = 0;
      std::uint64_t stored_offset = 0;
      std::uint64_t missing = 0;
      std::uint64_t largest = 0;
      for (const Packet& p : sound_packets) {
        const auto from = static_cast<std::size_t>(double(stored_offset) * bytes_per_stored);
        const auto length = static_cast<std::size_t>(double(p.size) * bytes_per_stored);
        stored_offset += p.size;
        largest = std::max<std::uint64_t>(largest, length);
        if (!survival.intact(p)) continue;
        const auto found = repaired_sound.find(original_sound.substr(from, length), at);
        if (found == std::string::npos) {
          missing += length;
        } else {
          at = found + length;
        }
      }
      const std::uint64_t regions = survival.lost_anything(UINT64_MAX) ? 2 : 0;
      EXPECT_LE(missing, regions * 2 * largest) << stream << " " << summary;
      EXPECT_LE(repaired_sound.size(), original_sound.size() + largest) << stream;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, DeepCodecsTest,
    ::testing::Combine(::testing::ValuesIn(kRecordings),
                       ::testing::Values(DamageCase{Damage::kCut, 0.30, "Cut30"},
                                         DamageCase{Damage::kCut, 0.77, "Cut77"},
                                         DamageCase{Damage::kZeroedMovie, 0, "ZeroedMovie"},
                                         DamageCase{Damage::kZeroedHead, 0, "ZeroedHead"},
                                         DamageCase{Damage::kHole, 0, "ZeroedStretch"},
                                         DamageCase{Damage::kInserted, 0, "InsertedGarbage"})),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(
    Layouts, DeepCodecsTest,
    ::testing::Combine(::testing::ValuesIn(kLayouts),
                       ::testing::Values(DamageCase{Damage::kCut, 0.30, "Cut30"},
                                         DamageCase{Damage::kCut, 0.77, "Cut77"},
                                         DamageCase{Damage::kZeroedMovie, 0, "ZeroedMovie"},
                                         DamageCase{Damage::kInserted, 0, "InsertedGarbage"})),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(
    SoundAlone, DeepCodecsTest,
    ::testing::Combine(::testing::ValuesIn(kPcmAlone),
                       ::testing::Values(DamageCase{Damage::kCut, 0.30, "Cut30"},
                                         DamageCase{Damage::kCut, 0.77, "Cut77"},
                                         DamageCase{Damage::kZeroedMovie, 0, "ZeroedMovie"})),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(TwoVideoTracks, DeepCodecsTest,
                         ::testing::Combine(::testing::Values(recording_named("TwoVideoTracks")),
                                            ::testing::Values(DamageCase{Damage::kHole, 0,
                                                                         "ZeroedStretch"})),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------------------------
// A coding no method knows: the repair fails naming it, and writes nothing that claims success.
TEST(DeepCodecs, AnUnknownVideoCodingFailsNamingIt) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  ClipOptions o;
  o.video_codec = "mpeg4";
  o.audio_codec = "";
  make_clip(dir.file("original.mp4"), o);
  o.seconds = 1.0;
  make_clip(dir.file("reference.mp4"), o);
  const Bytes original = read_file(dir.file("original.mp4"));
  damage_file(original, DamageCase{Damage::kCut, 0.5, ""}, dir.file("damaged.mp4"));
  MP4RepairEngine engine(dir.file("damaged.mp4"), dir.file("reference.mp4"), dir.file("out.mp4"),
                         [](const std::string&, double) {});
  engine.deep_repair = true;
  try {
    engine.repair();
    ADD_FAILURE() << "the repair reported success";
  } catch (const std::exception& error) {
    EXPECT_EQ(messages::describe_failure(error),
              "El códec de video 'mp4v' no es compatible con la reparación: no se pudo recuperar "
              "ningún fotograma.");
  }
}

// A fragmented recording whose fragments are all intact plays as it is: header restoration copies
// it byte for byte; one cut inside its last fragment goes to deep repair and comes out as a plain
// movie (one movie box, no fragments).
TEST(DeepCodecs, FragmentedFilesIntactAreCopiedAndCutOnesBecomePlainMovies) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const Recording& fragmented = recording_named("FragmentedMp4");
  const Clips& clips = clips_of(fragmented);
  TempDir dir;
  MP4RepairEngine copy(clips.original, clips.reference, dir.file("copy.mp4"),
                       [](const std::string&, double) {});
  copy.deep_repair = true;
  copy.repair();
  EXPECT_EQ(read_file(dir.file("copy.mp4")), read_file(clips.original));

  damage_file(read_file(clips.original), DamageCase{Damage::kCut, 0.9, ""},
              dir.file("damaged.mp4"));
  MP4RepairEngine deep(dir.file("damaged.mp4"), clips.reference, dir.file("plain.mp4"),
                       [](const std::string&, double) {});
  deep.deep_repair = true;
  deep.repair();
  const Bytes plain = read_file(dir.file("plain.mp4"));
  EXPECT_FALSE(top_box(plain, "moof"));
  const auto moov = top_box(plain, "moov");
  ASSERT_TRUE(moov);
  const Bytes movie(plain.begin() + static_cast<std::ptrdiff_t>(moov->pos),
                    plain.begin() + static_cast<std::ptrdiff_t>(moov->pos + moov->size));
  const std::string text(movie.begin(), movie.end());
  EXPECT_EQ(text.find("mvex"), std::string::npos);
  EXPECT_TRUE(decodes_cleanly(dir.file("plain.mp4")));
}

// A camcorder's recording cut off inside its second picture, before any sound: the first picture
// comes back, and the cut picture's bytes are taken neither as a picture nor as PCM sound.
TEST(DeepCodecs, APictureCutOffByTheEndIsNotTakenAsSound) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const Clips& clips = clips_of(recording_named("CamcorderMov"));
  const auto video = packets_of(clips.original, "v:0");
  const auto sound = packets_of(clips.original, "a:0");
  ASSERT_GE(video.size(), 2u);
  ASSERT_FALSE(sound.empty());
  ASSERT_GT(sound[0].pos, video[1].pos) << "the layout this test needs: pictures before sound";
  Bytes damaged = read_file(clips.original);
  const auto mdat = top_box(damaged, "mdat");
  ASSERT_TRUE(mdat);
  damaged.resize(video[1].pos + video[1].size / 2);
  be::write_u32(damaged.data() + mdat->pos, 0);
  TempDir dir;
  write_file(dir.file("damaged.mov"), damaged);
  std::vector<std::string> lines;
  MP4RepairEngine engine(dir.file("damaged.mov"), clips.reference, dir.file("out.mov"),
                         [&](const std::string& m, double) { lines.push_back(m); });
  engine.deep_repair = true;
  ASSERT_NO_THROW(engine.repair());
  ASSERT_FALSE(lines.empty());
  const auto original_frames = md5s_of(frames_of(clips.original, "v:0"));
  EXPECT_EQ(md5s_of(frames_of(dir.file("out.mov"), "v:0")),
            std::vector<std::string>(original_frames.begin(), original_frames.begin() + 1))
      << lines.back();
  EXPECT_TRUE(packets_of(dir.file("out.mov"), "a:0").empty()) << lines.back();
}

// Without deep repair the frame scan rebuilds a cut fragmented recording; its reference's movie box
// times no sample (a fragmented recording's fragments do), so the pictures take the duration the
// reference's fragments give, not a stand-in.
TEST(DeepCodecs, CutFragmentedRecordingIsTimedByTheReferenceFragments) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const Recording& fragmented = recording_named("FragmentedMp4");
  const Clips& clips = clips_of(fragmented);
  TempDir dir;
  damage_file(read_file(clips.original), DamageCase{Damage::kCut, 0.9, ""},
              dir.file("damaged.mp4"));
  MP4RepairEngine repair(dir.file("damaged.mp4"), clips.reference, dir.file("repaired.mp4"),
                         [](const std::string&, double) {});
  repair.repair();
  const RepairReport& report = repair.report();
  ASSERT_GT(report.video_frames, 10u);
  const double frame_seconds = 1.0 / fragmented.options.fps;
  EXPECT_NEAR(report.duration_seconds, static_cast<double>(report.video_frames) * frame_seconds,
              frame_seconds / 2);
  // The file says so too: its video lasts as many frame times as it has frames.
  const std::string duration = probe(dir.file("repaired.mp4"), "stream=duration", "v:0");
  ASSERT_FALSE(duration.empty());
  EXPECT_NEAR(std::stod(duration), static_cast<double>(report.video_frames) * frame_seconds,
              frame_seconds / 2);
}

// A fragmented recording damaged before or in its first fragment plays no frame as it is: header
// restoration leaves it to the methods after it, and deep repair brings back the pictures of every
// intact fragment, as ffmpeg decodes them.
enum class FragmentDamage { kZeroedFirstHeader, kGarbageAfterMovie, kLyingDataOffset };

Bytes damage_first_fragment(const Bytes& original, FragmentDamage damage) {
  Bytes d = original;
  const auto moov = top_box(original, "moov");
  const auto moof = top_box(original, "moof");
  switch (damage) {
    case FragmentDamage::kZeroedFirstHeader:
      std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(moof->pos), 8, 0);
      break;
    case FragmentDamage::kGarbageAfterMovie: {
      std::mt19937 random(24);
      Bytes garbage(32);
      for (auto& b : garbage)
        b = static_cast<std::uint8_t>(random());
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(moov->pos + moov->size), garbage.begin(),
               garbage.end());
      break;
    }
    case FragmentDamage::kLyingDataOffset: {
      // The first trun's data offset (it follows the version, flags and sample count) points 16
      // bytes further than the samples lie.
      const std::string text(d.begin(), d.end());
      const std::size_t trun = text.find("trun", moof->pos);
      EXPECT_NE(be::read_u32(d.data() + trun + 4) & 1, 0u) << "the trun has a data offset";
      be::write_u32(d.data() + trun + 12, be::read_u32(d.data() + trun + 12) + 16);
      break;
    }
  }
  return d;
}

class DamagedFirstFragmentTest : public ::testing::TestWithParam<FragmentDamage> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir_;
};

TEST_P(DamagedFirstFragmentTest, IsNotCopiedAsItIsAndDeepRepairRecoversItsPictures) {
  const Clips& clips = clips_of(recording_named("FragmentedMp4"));
  const Bytes original = read_file(clips.original);
  const std::size_t pictures = frame_md5s(clips.original).size();
  ASSERT_GT(pictures, 40u);
  const std::string damaged = dir_.file("damaged.mp4");
  write_file(damaged, damage_first_fragment(original, GetParam()));
  ASSERT_LT(frame_md5s(damaged).size(), pictures) << "the damaged file does not play whole";

  MP4RepairEngine plain(damaged, clips.reference, dir_.file("plain.mp4"),
                        [](const std::string&, double) {});
  try {
    plain.repair();
  } catch (const std::exception&) {
    // The methods after header restoration may find nothing they can rebuild.
  }
  EXPECT_NE(plain.report().method, MethodId::kHeaderRestoration);

  MP4RepairEngine deep(damaged, clips.reference, dir_.file("deep.mp4"),
                       [](const std::string&, double) {});
  deep.deep_repair = true;
  deep.repair();
  EXPECT_EQ(deep.report().method, MethodId::kDeepRepair);
  // At most the first fragment's pictures (one group of 12) are lost.
  const std::size_t recovered = frame_md5s(dir_.file("deep.mp4")).size();
  EXPECT_GE(recovered, pictures - 12);
  EXPECT_LE(recovered, pictures);
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedFirstFragmentTest,
                         ::testing::Values(FragmentDamage::kZeroedFirstHeader,
                                           FragmentDamage::kGarbageAfterMovie,
                                           FragmentDamage::kLyingDataOffset),
                         [](const auto& info) {
                           switch (info.param) {
                             case FragmentDamage::kZeroedFirstHeader:
                               return std::string("ZeroedFirstHeader");
                             case FragmentDamage::kGarbageAfterMovie:
                               return std::string("GarbageAfterMovie");
                             case FragmentDamage::kLyingDataOffset:
                               return std::string("LyingDataOffset");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace norvante::testing
