#include "support/media_support.h"

#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace norvante::testing {

namespace {
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kFfprobe = "/usr/bin/ffprobe";
}  // namespace

bool ffmpeg_available() {
  return std::filesystem::exists(kFfmpeg) && std::filesystem::exists(kFfprobe);
}

void make_clip(const std::string& path, const ClipOptions& options) {
  const std::string seconds = std::to_string(options.seconds);
  std::vector<std::string> args = {kFfmpeg, "-v", "error", "-y"};
  if (!options.video_codec.empty()) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "testsrc2=size=" + std::to_string(options.width) + "x" +
                                 std::to_string(options.height) +
                                 ":rate=" + std::to_string(options.fps) + ":duration=" + seconds});
  }
  if (!options.audio_codec.empty()) {
    args.insert(args.end(),
                {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + seconds});
  }
  if (!options.video_codec.empty()) {
    args.insert(args.end(), {"-c:v", options.video_codec, "-pix_fmt", "yuv420p"});
    if (options.video_codec == "libx265")
      args.insert(args.end(), {"-tag:v", "hvc1", "-x265-params", "log-level=error"});
  }
  if (!options.audio_codec.empty()) args.insert(args.end(), {"-c:a", options.audio_codec});
  if (options.faststart) args.insert(args.end(), {"-movflags", "+faststart"});
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  args.insert(args.end(), {"-f", options.container, path});
  const ProcessResult result = run_process(args);
  if (result.status != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
}

std::vector<std::string> frame_md5s(const std::string& path, const std::string& stream) {
  const ProcessResult result = run_process(
      {kFfmpeg, "-v", "error", "-i", path, "-map", "0:" + stream, "-f", "framemd5", "-"});
  std::vector<std::string> md5s;
  if (result.status != 0) return md5s;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto comma = line.find_last_of(',');
    std::string md5 = line.substr(comma + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    md5s.push_back(md5);
  }
  return md5s;
}

std::string probe(const std::string& path, const std::string& entry, const std::string& stream) {
  std::vector<std::string> args = {kFfprobe, "-v", "error"};
  if (!stream.empty()) args.insert(args.end(), {"-select_streams", stream});
  args.insert(args.end(),
              {"-show_entries", entry, "-of", "default=noprint_wrappers=1:nokey=1", path});
  const ProcessResult result = run_process(args);
  std::string value = result.out;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
    value.pop_back();
  return value;
}

bool decodes_cleanly(const std::string& path) {
  const ProcessResult result = run_process({kFfmpeg, "-v", "error", "-i", path, "-f", "null", "-"});
  return result.status == 0 && result.err.empty();
}

bool first_keyframe_decodes(const std::string& path) {
  const ProcessResult result =
      run_process({kFfmpeg, "-v", "error", "-skip_frame", "nokey", "-i", path, "-map", "0:v:0",
                   "-frames:v", "1", "-f", "framemd5", "-"});
  if (result.status != 0) return false;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty() && line[0] != '#') return true;
  return false;
}

}  // namespace norvante::testing
