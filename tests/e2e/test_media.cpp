// End-to-end repairs of real media: clips encoded by ffmpeg, damaged the ways that send a repair to
// each method, repaired by the command line, and judged by ffprobe and ffmpeg's framemd5 against
// the original's frames. The inputs must come out of every repair unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <tuple>

#include <nlohmann/json.hpp>

#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::ClipOptions;
using testing::ProcessResult;

enum class Clip { H264Aac, H265Aac, H264PcmMov, VideoOnly, MoovFirst };
enum class Damage {
  MovieTypeOverwritten,
  MovieCutMediaTruncated,
  MovieCutReferenceUnusable,
  MediaTruncatedMovieKept,  // a fast-start file cut short: the movie box's tables point past it
  RandomMediaData,          // the media data replaced by random bytes
  SoundOnlyMediaData,       // the media data holding the sound frames alone
  OtherCodecReference,      // H.264 data with an H.265 reference, and the reverse
};

struct ClipKind {
  const char* name;
  ClipOptions options;
  std::string video_codec;  // as ffprobe names it
};

ClipKind kind_of(Clip clip) {
  // No B-frames: frames decode in presentation order, so the leading frames of a truncated stream
  // are exactly the original's first frames.
  ClipOptions options;
  options.extra_args = {"-bf", "0", "-map_metadata", "-1", "-fflags", "+bitexact"};
  switch (clip) {
    case Clip::H264Aac:
      return {"h264_aac_mp4", options, "h264"};
    case Clip::H265Aac:
      options.video_codec = "libx265";
      return {"h265_aac_mp4", options, "hevc"};
    case Clip::H264PcmMov:
      options.audio_codec = "pcm_s16le";
      options.container = "mov";
      return {"h264_pcm_mov", options, "h264"};
    case Clip::VideoOnly:
      // A single track is muxed in chunks of up to 1 MiB: lossless frames make the clip hold
      // several, so that a truncated copy still holds a whole first chunk.
      options.audio_codec = "";
      options.width = 480;
      options.height = 360;
      options.seconds = 5;
      options.extra_args.insert(options.extra_args.end(), {"-qp", "0", "-preset", "ultrafast"});
      return {"h264_video_only_mp4", options, "h264"};
    case Clip::MoovFirst:
      options.faststart = true;
      return {"h264_aac_moov_first_mp4", options, "h264"};
  }
  return {"", options, ""};
}

const char* name_of(Damage damage) {
  switch (damage) {
    case Damage::MovieTypeOverwritten:
      return "movie_type_overwritten";
    case Damage::MovieCutMediaTruncated:
      return "movie_cut_media_truncated";
    case Damage::MovieCutReferenceUnusable:
      return "movie_cut_reference_unusable";
    case Damage::MediaTruncatedMovieKept:
      return "media_truncated_movie_kept";
    case Damage::RandomMediaData:
      return "random_media_data";
    case Damage::SoundOnlyMediaData:
      return "sound_only_media_data";
    case Damage::OtherCodecReference:
      return "other_codec_reference";
  }
  return "";
}

// How a damage must end: with the success of one method, or (for data that fits no method's
// premise) with a clear failure or a frame-scan output.
enum class Verdict { kRestored, kTrimmed, kGuided, kScanned, kFailedOrScanned };

// The clips of one kind, made once for all the damages: the original and a one-frame clip of the
// same settings, a reference whose single video sample makes reference-guided reconstruction
// decline.
struct Clips {
  std::string original;
  std::string one_frame;
};

struct DamagedCase;

class MediaMatrix : public ::testing::TestWithParam<std::tuple<Clip, Damage>> {
 protected:
  static void SetUpTestSuite() { folder_ = std::make_unique<testing::TempDir>(); }
  static void TearDownTestSuite() {
    clips_.clear();
    folder_.reset();
  }

  static const Clips& clips(Clip clip) {
    const auto found = clips_.find(clip);
    if (found != clips_.end()) return found->second;
    const ClipKind kind = kind_of(clip);
    Clips made;
    const std::string suffix = kind.options.container == "mov" ? ".mov" : ".mp4";
    made.original = folder_->file(std::string(kind.name) + suffix);
    testing::make_clip(made.original, kind.options);
    // Without an edit list: the reference's would show the rebuilt track for one frame only.
    ClipOptions one = kind.options;
    one.extra_args.insert(one.extra_args.end(), {"-frames:v", "1", "-use_editlist", "0"});
    made.one_frame = folder_->file(std::string(kind.name) + "_one_frame" + suffix);
    testing::make_clip(made.one_frame, one);
    return clips_.emplace(clip, made).first->second;
  }

  void SetUp() override {
    if (!testing::ffmpeg_available()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }

  DamagedCase damaged_case(Clip clip, Damage damage);

  testing::TempDir dir;

 private:
  static std::unique_ptr<testing::TempDir> folder_;
  static std::map<Clip, Clips> clips_;
};

std::unique_ptr<testing::TempDir> MediaMatrix::folder_;
std::map<Clip, Clips> MediaMatrix::clips_;

std::vector<BoxHeader> top_level_boxes(const Bytes& file) {
  BytesStream stream(file);
  std::vector<BoxHeader> boxes;
  while (const auto header = MP4Parser::read_header(stream, file.size())) {
    boxes.push_back(*header);
    stream.seek(header->end());
  }
  return boxes;
}

BoxHeader box_of(const std::vector<BoxHeader>& boxes, FourCC type) {
  for (const BoxHeader& header : boxes)
    if (header.type == type) return header;
  throw std::runtime_error("no " + type.text() + " box in the clip");
}

// The movie box's type made 'free', as a damaged header would leave it.
Bytes movie_type_overwritten(const Bytes& file) {
  Bytes damaged = file;
  const BoxHeader moov = box_of(top_level_boxes(file), "moov");
  std::copy_n("free", 4, damaged.begin() + static_cast<std::ptrdiff_t>(moov.offset + 4));
  return damaged;
}

// A recording cut off mid-write: the movie box gone and the media data ending at 60 % of its
// payload, its header as it was.
Bytes movie_cut_media_truncated(const Bytes& file) {
  Bytes damaged;
  for (const BoxHeader& header : top_level_boxes(file)) {
    if (header.type == FourCC("moov")) continue;
    std::uint64_t end = header.end();
    if (header.type == FourCC("mdat")) end = header.body_offset() + header.body_size() * 6 / 10;
    damaged.insert(damaged.end(), file.begin() + static_cast<std::ptrdiff_t>(header.offset),
                   file.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return damaged;
}

// The file cut at 60 % of its media data's payload, whatever follows it.
Bytes media_truncated(const Bytes& file) {
  const BoxHeader mdat = box_of(top_level_boxes(file), "mdat");
  return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(mdat.body_offset() +
                                                                        mdat.body_size() * 6 / 10));
}

// The movie box gone and the media data's payload replaced by what make gives for the original
// payload (and the file, for its tables).
Bytes media_replaced(const Bytes& file, const std::function<Bytes(const Bytes& payload)>& make) {
  Bytes damaged;
  for (const BoxHeader& header : top_level_boxes(file)) {
    if (header.type == FourCC("moov")) continue;
    if (header.type == FourCC("mdat")) {
      const Bytes payload(file.begin() + static_cast<std::ptrdiff_t>(header.body_offset()),
                          file.begin() + static_cast<std::ptrdiff_t>(header.end()));
      const Bytes replaced = make(payload);
      damaged.insert(damaged.end(), file.begin() + static_cast<std::ptrdiff_t>(header.offset),
                     file.begin() + static_cast<std::ptrdiff_t>(header.body_offset()));
      be::write_u32(damaged.data() + damaged.size() - 8,
                    static_cast<std::uint32_t>(8 + replaced.size()));
      damaged.insert(damaged.end(), replaced.begin(), replaced.end());
      continue;
    }
    damaged.insert(damaged.end(), file.begin() + static_cast<std::ptrdiff_t>(header.offset),
                   file.begin() + static_cast<std::ptrdiff_t>(header.end()));
  }
  return damaged;
}

// The sound samples of the file's sound trak, in file order, back to back.
Bytes sound_frames_of(const Bytes& file) {
  BytesStream stream(file);
  const std::vector<Atom> atoms = MP4Parser::parse_stream(stream);
  const Atom* moov = MP4Parser::find_moov(atoms);
  for (const Atom* trak : moov->find_all("trak")) {
    if (handler_type_of(*trak) != FourCC("soun")) continue;
    const std::vector<std::uint32_t> sizes = sample_sizes_of(*trak);
    const std::vector<std::uint64_t> chunks = chunk_offsets_of(*trak);
    const std::vector<std::uint32_t> per_chunk = [&] {
      std::vector<std::uint64_t> indexes(chunks.size());
      std::iota(indexes.begin(), indexes.end(), std::uint64_t{0});
      return samples_in_chunks(indexes, sample_to_chunk_of(*trak));
    }();
    Bytes frames;
    std::size_t sample = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      std::uint64_t at = chunks[k];
      for (std::uint32_t n = 0; n < per_chunk[k] && sample < sizes.size(); ++n, ++sample) {
        frames.insert(frames.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                      file.begin() + static_cast<std::ptrdiff_t>(at + sizes[sample]));
        at += sizes[sample];
      }
    }
    return frames;
  }
  throw std::runtime_error("no sound trak in the clip");
}

bool is_prefix(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The damaged file of one case of the matrix, written into the test's folder, and what its repair
// must give; skip says why the damage does not apply to the clip.
struct DamagedCase {
  std::string damaged;
  std::string reference;
  std::string video_codec;  // of the output: the reference's sample entry
  Verdict verdict = Verdict::kScanned;
  std::string skip;
};

DamagedCase skipped(const char* why) {
  DamagedCase c;
  c.skip = why;
  return c;
}

DamagedCase MediaMatrix::damaged_case(Clip clip, Damage damage) {
  const ClipKind kind = kind_of(clip);
  const Clips& made = clips(clip);
  const Bytes original = testing::read_file(made.original);
  DamagedCase c;
  c.damaged = dir.file("damaged" + made.original.substr(made.original.size() - 4));
  c.reference = made.original;
  c.video_codec = kind.video_codec;
  const std::string& damaged = c.damaged;
  std::string& reference = c.reference;
  std::string& video_codec = c.video_codec;
  Verdict& verdict = c.verdict;
  switch (damage) {
    case Damage::MovieTypeOverwritten:
      testing::write_file(damaged, movie_type_overwritten(original));
      verdict = Verdict::kRestored;
      break;
    case Damage::MovieCutMediaTruncated:
      testing::write_file(damaged, movie_cut_media_truncated(original));
      verdict = Verdict::kGuided;
      break;
    case Damage::MovieCutReferenceUnusable:
      testing::write_file(damaged, movie_cut_media_truncated(original));
      reference = made.one_frame;
      verdict = Verdict::kScanned;
      break;
    case Damage::MediaTruncatedMovieKept:
      if (!kind.options.faststart) return skipped("the movie box comes after the media data");
      testing::write_file(damaged, media_truncated(original));
      verdict = Verdict::kTrimmed;
      break;
    case Damage::RandomMediaData:
      testing::write_file(damaged, media_replaced(original, [](const Bytes& payload) {
                            std::mt19937 random(static_cast<unsigned>(payload.size()));
                            Bytes noise(payload.size());
                            for (std::uint8_t& b : noise)
                              b = static_cast<std::uint8_t>(random());
                            return noise;
                          }));
      verdict = Verdict::kFailedOrScanned;
      break;
    case Damage::SoundOnlyMediaData:
      if (kind.options.audio_codec != "aac") return skipped("no coded sound frames");
      testing::write_file(damaged, media_replaced(original, [&](const Bytes&) {
                            return sound_frames_of(original);
                          }));
      verdict = Verdict::kFailedOrScanned;
      break;
    case Damage::OtherCodecReference:
      if (clip != Clip::H264Aac && clip != Clip::H265Aac) return skipped("one coding only");
      testing::write_file(damaged, movie_cut_media_truncated(original));
      reference = clips(clip == Clip::H264Aac ? Clip::H265Aac : Clip::H264Aac).original;
      video_codec = clip == Clip::H264Aac ? "hevc" : "h264";
      verdict = Verdict::kFailedOrScanned;
      break;
  }
  return c;
}

TEST_P(MediaMatrix, RepairIsJudgedByTheIndependentDecoder) {
  const auto [clip, damage] = GetParam();
  const ClipKind kind = kind_of(clip);
  const Clips& made = clips(clip);
  const Bytes original = testing::read_file(made.original);
  const bool has_sound = !kind.options.audio_codec.empty();
  const DamagedCase c = damaged_case(clip, damage);
  if (!c.skip.empty()) GTEST_SKIP() << c.skip;
  const std::string& damaged = c.damaged;
  const std::string& reference = c.reference;
  const std::string& video_codec = c.video_codec;
  const Verdict verdict = c.verdict;
  const std::string output = dir.file("repaired.mp4");

  const Bytes damaged_before = testing::read_file(damaged);
  const Bytes reference_before = testing::read_file(reference);

  const ProcessResult run = testing::run_process(
      {NORVANTE_BINARY, "--cli", "-c", damaged, "-r", reference, "-o", output});
  EXPECT_EQ(testing::read_file(damaged), damaged_before);
  EXPECT_EQ(testing::read_file(reference), reference_before);
  const bool guided =
      run.out.find("¡Reparación estructural guiada completada") != std::string::npos;
  const bool scanned = run.out.find("¡Reparación completada con éxito") != std::string::npos;
  if (verdict == Verdict::kFailedOrScanned) {
    // Data that does not lie like the reference: reference-guided reconstruction declines, and
    // the frame scan either fails with its message or writes a video with a keyframe.
    EXPECT_FALSE(guided) << run.out;
    EXPECT_NE(run.out.find("Nivel 3"), std::string::npos) << run.out;
    if (run.status != 0) {
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(run.err.find("No se detectaron tramas de video válidas") != std::string::npos ||
                  run.err.find("No se encontró ningún fotograma clave") != std::string::npos)
          << run.err;
      EXPECT_FALSE(std::filesystem::exists(output));
      return;
    }
    EXPECT_TRUE(scanned) << run.out;
  } else {
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const char* success = "";
    switch (verdict) {
      case Verdict::kRestored:
        success = "! Guardado en: ";
        EXPECT_NE(run.out.find("¡Cabecera 'moov' restaurada"), std::string::npos) << run.out;
        break;
      case Verdict::kTrimmed:
        success = "Las tablas de muestras se recortaron a los datos presentes en el archivo.";
        // The summary says what was kept, not that the whole file was.
        EXPECT_EQ(run.out.find("el archivo completo"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("con su índice recortado a los datos presentes"), std::string::npos)
            << run.out;
        break;
      case Verdict::kGuided:
        success = "¡Reparación estructural guiada completada";
        break;
      case Verdict::kScanned:
      case Verdict::kFailedOrScanned:
        success = "¡Reparación completada con éxito";
        break;
    }
    EXPECT_NE(run.out.find(success), std::string::npos) << run.out;
  }

  // Every output reported as a success opens in ffprobe with the clip's video coding and decodes
  // its first keyframe; a reference-guided one decodes without a single error.
  EXPECT_EQ(testing::probe(output, "stream=codec_name", "v:0"), video_codec);
  EXPECT_TRUE(testing::first_keyframe_decodes(output));
  if (guided) {
    EXPECT_TRUE(testing::decodes_cleanly(output));
  }
  const std::vector<std::string> original_video = testing::frame_md5s(made.original, "v:0");
  const std::vector<std::string> repaired_video = testing::frame_md5s(output, "v:0");
  ASSERT_FALSE(original_video.empty());
  ASSERT_FALSE(repaired_video.empty()) << "ffmpeg decodes no frame of the repaired file";

  switch (verdict) {
    case Verdict::kRestored:
      // Only the four bytes of the type were lost, and only they come back.
      EXPECT_EQ(testing::read_file(output), original);
      EXPECT_EQ(repaired_video, original_video);
      if (has_sound) {
        EXPECT_EQ(testing::frame_md5s(output, "a:0"), testing::frame_md5s(made.original, "a:0"));
      }
      break;
    case Verdict::kTrimmed:
    case Verdict::kGuided: {
      // The leading frames, exactly: fewer than all, since 40 % of the media data is gone.
      EXPECT_LT(repaired_video.size(), original_video.size());
      EXPECT_TRUE(is_prefix(repaired_video, original_video))
          << repaired_video.size() << " frames of " << original_video.size();
      if (has_sound) {
        const std::vector<std::string> repaired_sound = testing::frame_md5s(output, "a:0");
        EXPECT_FALSE(repaired_sound.empty());
        EXPECT_TRUE(is_prefix(repaired_sound, testing::frame_md5s(made.original, "a:0")));
      }
      EXPECT_TRUE(testing::decodes_cleanly(output));
      break;
    }
    case Verdict::kScanned:
      // Video only, rebuilt from the NAL units found and gathered into pictures: ffmpeg opens it
      // and decodes the original's first frame and more. Not necessarily cleanly: with sound
      // interleaved, stretches of it may pass for units.
      EXPECT_EQ(testing::probe(output, "stream=codec_type"), "video");
      EXPECT_EQ(repaired_video.front(), original_video.front());
      EXPECT_GT(repaired_video.size(), 1u);
      break;
    case Verdict::kFailedOrScanned:
      EXPECT_EQ(testing::probe(output, "stream=codec_type"), "video");
      break;
  }
}

// What the diagnosis must name for each damage: the state of the media-data box, the method that
// would run without and with --deep (several allowed where the data fits no premise; "" for none:
// the repair fails), and a method that must decline without --deep, with its reason.
struct InspectCase {
  Damage damage;
  const char* media_state;
  std::vector<std::string> methods;
  std::vector<std::string> deep_methods;
  const char* declining;
  const char* reason;  // of the declining method; "" for any
};

const InspectCase& inspect_case(Damage damage) {
  // clang-format off
  static const std::vector<InspectCase> cases = {
      {Damage::MovieTypeOverwritten, "whole", {"header_restoration"}, {"header_restoration"},
       "deep_repair", "needs_deep_option"},
      {Damage::MovieCutMediaTruncated, "cut", {"reference_guided"}, {"deep_repair"},
       "header_restoration", "no_movie"},
      {Damage::MovieCutReferenceUnusable, "cut", {"frame_scan"}, {"deep_repair", "frame_scan"},
       "reference_guided", "nothing_fits"},
      {Damage::MediaTruncatedMovieKept, "cut", {"header_restoration"}, {"header_restoration"},
       "deep_repair", "needs_deep_option"},
      {Damage::RandomMediaData, "whole", {"frame_scan", ""}, {"deep_repair", "frame_scan", ""},
       "reference_guided", "layout_differs"},
      {Damage::SoundOnlyMediaData, "whole", {"frame_scan", ""}, {"deep_repair", "frame_scan", ""},
       "reference_guided", "layout_differs"},
      {Damage::OtherCodecReference, "cut", {"frame_scan", ""}, {"deep_repair", "frame_scan", ""},
       "reference_guided", ""},
  };
  // clang-format on

  return *std::find_if(cases.begin(), cases.end(),
                       [&](const InspectCase& c) { return c.damage == damage; });
}

const char* method_title(const std::string& method) {
  if (method == "header_restoration") return "Restauración de cabecera";
  if (method == "deep_repair") return "Reparación profunda";
  if (method == "reference_guided") return "Reconstrucción guiada por referencia";
  if (method == "frame_scan") return "Escaneo de tramas";
  return "ninguno";
}

// The method a repair's JSON object names ("" for a failed repair).
std::string repaired_with(const std::string& json_path) {
  const Bytes text = testing::read_file(json_path);
  const nlohmann::json record = nlohmann::json::parse(text.begin(), text.end());
  return record["method"].is_null() ? "" : record["method"].get<std::string>();
}

// The diagnosis names the damaged file's state and the method a repair then runs, without and with
// --deep, writes nothing, and leaves both inputs as they were; the repair then runs the method it
// named.
TEST_P(MediaMatrix, InspectNamesTheStateAndTheMethodTheRepairRuns) {
  const auto [clip, damage] = GetParam();
  const DamagedCase c = damaged_case(clip, damage);
  if (!c.skip.empty()) GTEST_SKIP() << c.skip;
  const InspectCase& expected = inspect_case(damage);
  const Bytes damaged_before = testing::read_file(c.damaged);
  const Bytes reference_before = testing::read_file(c.reference);
  const auto files_in_folder = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> files_before = files_in_folder();

  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "with --deep" : "without --deep");
    std::vector<std::string> inspect = {NORVANTE_BINARY, "--inspect", c.damaged, "-r", c.reference};
    if (deep) inspect.push_back("--deep");
    const ProcessResult text = testing::run_process(inspect);
    inspect.insert(inspect.end(), {"--json", "-"});
    const ProcessResult json_run = testing::run_process(inspect);
    ASSERT_EQ(text.status, 0) << text.out << text.err;
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    EXPECT_EQ(testing::read_file(c.damaged), damaged_before);
    EXPECT_EQ(testing::read_file(c.reference), reference_before);
    EXPECT_EQ(files_in_folder(), files_before);

    const nlohmann::json diagnosis = nlohmann::json::parse(json_run.out);
    const std::string method = diagnosis["method"].is_null() ? "" : diagnosis["method"];
    const nlohmann::json* media = nullptr;
    for (const nlohmann::json& box : diagnosis["boxes"])
      if (box["type"] == "mdat") media = &box;
    ASSERT_NE(media, nullptr) << json_run.out;
    EXPECT_EQ((*media)["state"], expected.media_state) << json_run.out;
    const std::vector<std::string>& methods = deep ? expected.deep_methods : expected.methods;
    EXPECT_NE(std::find(methods.begin(), methods.end(), method), methods.end()) << text.out;
    for (const nlohmann::json& verdict : diagnosis["methods"]) {
      if (deep || verdict["method"] != expected.declining) continue;
      EXPECT_FALSE(verdict["applies"]) << text.out;
      if (*expected.reason) {
        EXPECT_EQ(verdict["reason"], expected.reason) << text.out;
      }
      EXPECT_FALSE(verdict["reason_text"].is_null());
    }
    EXPECT_NE(text.out.find(std::string("Método que se aplicaría: ") + method_title(method)),
              std::string::npos)
        << text.out;

    // The repair runs the method the diagnosis named.
    const std::string output = dir.file("repaired.mp4");
    const std::string report = dir.file("report.json");
    std::vector<std::string> repair = {NORVANTE_BINARY, "--cli", "-c",   c.damaged, "-r",
                                       c.reference,     "-o",    output, "--json",  report};
    if (deep) repair.push_back("--deep");
    testing::run_process(repair);
    EXPECT_EQ(repaired_with(report), method) << text.out;
    std::filesystem::remove(output);
    std::filesystem::remove(report);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ClipsAndDamages, MediaMatrix,
    ::testing::Combine(::testing::Values(Clip::H264Aac, Clip::H265Aac, Clip::H264PcmMov,
                                         Clip::VideoOnly, Clip::MoovFirst),
                       ::testing::Values(Damage::MovieTypeOverwritten,
                                         Damage::MovieCutMediaTruncated,
                                         Damage::MovieCutReferenceUnusable,
                                         Damage::MediaTruncatedMovieKept, Damage::RandomMediaData,
                                         Damage::SoundOnlyMediaData, Damage::OtherCodecReference)),
    [](const auto& info) {
      return std::string(kind_of(std::get<0>(info.param)).name) + "_" +
             name_of(std::get<1>(info.param));
    });

// ---------------------------------------------------------------------------------------------
// The frame scan judged by ffmpeg on damages it alone meets: what it reports as found, ffmpeg
// decodes, and it finds what ffmpeg can decode.
class FrameScanJudged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ffmpeg_available()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }
  // The clip, and a one-frame clip of the same settings as the reference (reference-guided
  // reconstruction declines with it).
  void make(ClipOptions options) {
    options.extra_args.insert(options.extra_args.end(), {"-map_metadata", "-1"});
    testing::make_clip(original, options);
    options.extra_args.insert(options.extra_args.end(), {"-frames:v", "1", "-use_editlist", "0"});
    testing::make_clip(reference, options);
  }
  testing::ProcessResult repair(const Bytes& damaged_bytes) {
    testing::write_file(damaged, damaged_bytes);
    return testing::run_process(
        {NORVANTE_BINARY, "--cli", "-c", damaged, "-r", reference, "-o", output});
  }
  // Every frame ffmpeg decodes from the output is one of the original's, in order.
  void expect_original_frames(std::size_t at_least) {
    const std::vector<std::string> whole = testing::frame_md5s(original);
    const std::vector<std::string> part = testing::frame_md5s(output);
    EXPECT_GE(part.size(), at_least);
    std::size_t at = 0;
    for (const std::string& frame : part) {
      const auto found =
          std::find(whole.begin() + static_cast<std::ptrdiff_t>(at), whole.end(), frame);
      ASSERT_NE(found, whole.end()) << "a frame the original does not have";
      at = static_cast<std::size_t>(found - whole.begin()) + 1;
    }
  }

  // The frame scan after a lost byte in a recording of noise made with this seed.
  void units_out_of_step(int seed);

  testing::TempDir dir;
  std::string original = dir.file("original.mp4");
  std::string reference = dir.file("reference.mp4");
  std::string damaged = dir.file("damaged.mp4");
  std::string output = dir.file("out.mp4");
};

// An open-GOP H.265 recording (an IDR first, CRA pictures after) whose first group is lost: the
// scan starts at the first CRA, from which ffmpeg decodes every later picture.
TEST_F(FrameScanJudged, H265CleanRandomAccessPicturesAreKeyframes) {
  ClipOptions options;
  options.video_codec = "libx265";
  options.audio_codec = "";
  options.seconds = 3;
  options.extra_args = {"-x265-params",
                        "log-level=error:keyint=25:min-keyint=25:open-gop=1:scenecut=0"};
  make(options);
  const Bytes file = testing::read_file(original);
  const std::vector<testing::Packet> packets = testing::packets_of(original, "v:0");
  ASSERT_GT(packets.size(), 50u);
  const auto second_group = std::find_if(packets.begin() + 1, packets.end(),
                                         [](const testing::Packet& p) { return p.key; });
  ASSERT_NE(second_group, packets.end());
  // The movie box and everything of the media data before the second group zeroed.
  Bytes d = file;
  const BoxHeader moov = box_of(top_level_boxes(file), "moov");
  const BoxHeader mdat = box_of(top_level_boxes(file), "mdat");
  std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(moov.offset), moov.size, 0);
  std::fill(d.begin() + static_cast<std::ptrdiff_t>(mdat.body_offset()),
            d.begin() + static_cast<std::ptrdiff_t>(second_group->pos), 0);
  const testing::ProcessResult run = repair(d);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("¡Reparación completada con éxito"), std::string::npos) << run.out;
  const auto after = static_cast<std::size_t>(packets.end() - second_group);
  expect_original_frames(after - 2);
}

// A recording whose pictures are each coded as four slices, with sound and a timecode track, cut
// off mid-write (its movie box never written). The scan's units are gathered into whole pictures:
// a keyframe cut in its last slice is no picture, and a cut after some pictures gives exactly the
// original's samples, each decoding cleanly.
TEST_F(FrameScanJudged, PicturesOfSeveralSlicesAreWholeSamples) {
  ClipOptions options;
  options.width = 320;
  options.height = 240;
  options.extra_args = {"-bf", "0", "-x264-params", "slices=4", "-timecode", "01:00:00:00"};
  make(options);
  const Bytes file = testing::read_file(original);
  const std::vector<testing::Packet> packets = testing::packets_of(original, "v:0");
  ASSERT_GT(packets.size(), 10u);
  // The units of the first picture, from its length fields: x264's SEI, then the four slices.
  std::vector<std::uint64_t> units;
  for (std::uint64_t at = packets[0].pos; at < packets[0].pos + packets[0].size;
       at += 4 + be::read_u32(&file[at]))
    units.push_back(at);
  ASSERT_EQ(units.size(), 5u);
  const std::vector<std::string> original_samples = testing::packet_md5s(original, "v:0");

  const struct {
    const char* what;
    std::uint64_t cut;
    std::size_t pictures;  // 0: the repair fails
  } cases[] = {
      {"inside the first picture's last slice", units.back() + 20, 0},
      {"inside its second slice", units[2] + 20, 0},
      {"after six pictures", packets[5].pos + packets[5].size, 6},
      {"inside the seventh picture", packets[6].pos + packets[6].size / 2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(output);
    const testing::ProcessResult run =
        repair(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.cut)));
    if (c.pictures == 0) {
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_NE(run.err.find("No se detectaron tramas de video válidas en el archivo corrupto."),
                std::string::npos)
          << run.err;
      EXPECT_FALSE(std::filesystem::exists(output));
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("¡Reparación completada con éxito"), std::string::npos) << run.out;
    EXPECT_EQ(testing::packet_md5s(output, "v:0"),
              std::vector<std::string>(
                  original_samples.begin(),
                  original_samples.begin() + static_cast<std::ptrdiff_t>(c.pictures)));
    EXPECT_TRUE(testing::decodes_cleanly(output));
  }
}

// A recording with noisy sound whose movie box and head are zeroed and one byte of whose media
// data is gone: stretches of sound and the units after the lost byte read as lengths that fit. What
// the scan reports as pictures, ffmpeg decodes, and they are the original's. The reference holds
// one picture, so its sample sizes are a constant size, not a list. With noise seeds 4 and 7 a
// length read where the zeroed head ends once carried the scan over more than half the pictures.
TEST_F(FrameScanJudged, UnitsOutOfStepAreNotTakenForFrames) {
  for (const int seed : {1, 4, 7}) {
    SCOPED_TRACE("noise seed " + std::to_string(seed));
    units_out_of_step(seed);
  }
}

void FrameScanJudged::units_out_of_step(int seed) {
  const std::string noise = "testsrc2=size=320x240:rate=25:duration=4";
  const std::string sound =
      "anoisesrc=color=pink:sample_rate=48000:duration=4:seed=" + std::to_string(seed);
  const std::string picture_noise = "noise=alls=20:allf=t+u:all_seed=" + std::to_string(seed);
  for (const auto& [path, frames] : {std::pair{original, "100"}, std::pair{reference, "1"}}) {
    const testing::ProcessResult made = testing::run_process({"/usr/bin/ffmpeg",
                                                              "-v",
                                                              "error",
                                                              "-y",
                                                              "-f",
                                                              "lavfi",
                                                              "-i",
                                                              noise,
                                                              "-f",
                                                              "lavfi",
                                                              "-i",
                                                              sound,
                                                              "-vf",
                                                              picture_noise,
                                                              "-c:v",
                                                              "libx264",
                                                              "-pix_fmt",
                                                              "yuv420p",
                                                              "-g",
                                                              "12",
                                                              "-qp",
                                                              "18",
                                                              "-c:a",
                                                              "aac",
                                                              "-map_metadata",
                                                              "-1",
                                                              "-use_editlist",
                                                              "0",
                                                              "-frames:v",
                                                              frames,
                                                              path});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  Bytes d = testing::read_file(original);
  const BoxHeader moov = box_of(top_level_boxes(d), "moov");
  std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(moov.offset), moov.size, 0);
  std::fill_n(d.begin(), 4096, 0);
  d.erase(d.begin() + 200000);
  const testing::ProcessResult run = repair(d);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string reported_text = "Recuperado: ";
  const std::size_t at = run.out.find(reported_text);
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::uint64_t reported = std::stoull(run.out.substr(at + reported_text.size()));

  const std::vector<std::string> whole = testing::frame_md5s(original);
  const std::vector<std::string> part = testing::frame_md5s(output);
  const auto originals = static_cast<std::size_t>(
      std::count_if(part.begin(), part.end(), [&](const std::string& frame) {
        return std::find(whole.begin(), whole.end(), frame) != whole.end();
      }));
  // The group with the lost byte decodes wrong, and little else is lost.
  EXPECT_GE(originals, whole.size() * 3 / 4) << originals << " of " << whole.size();
  EXPECT_LE(reported, part.size() + 12) << reported << " reported, " << part.size() << " decoded";
}

}  // namespace
}  // namespace norvante
