/*
 * Builds ffmpeg and ffprobe command lines, runs them through run_process and turns their text
 * output into values that tests can compare. Making a clip goes from ClipOptions to an argument
 * list, then to make_clip, which shared_clip wraps with a lock and a rename so that processes can
 * share one result. The reading side keeps no state: it starts a process per call and parses
 * either framemd5 lines, where '#' marks a header, or ffprobe's key=value lines. Failure to make a
 * clip throws, while the reading functions mostly report a failed run through an empty or false
 * result.
 */
#include "support/media_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace norvante::testing {

namespace {
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kFfprobe = "/usr/bin/ffprobe";

// The comma-separated fields of one line of ffmpeg's framemd5 output.
std::vector<std::string> comma_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream parts(line);
  std::string field;
  // Blanks after the commas stay in the fields, so "0, 3" gives "0" and " 3"; callers strip them
  // from hashes, and the number parsers skip them.
  while (std::getline(parts, field, ','))
    fields.push_back(field);
  return fields;
}

}  // namespace

bool ffmpeg_available() {
  return std::filesystem::exists(kFfmpeg) && std::filesystem::exists(kFfprobe);
}

namespace {

// ffmpeg's arguments that encode the clip to path.
// Where the SRT text of a clip's timed-text track is written while the clip is made.
std::string subtitles_path(const std::string& path) {
  return path + ".srt";
}

// Input order matters here: first video, second video, sound tracks, then subtitles, because the
// -map arguments below refer to inputs by that index. shared_clip also uses this list as the
// clip's identity, so changing an argument changes the names of shared clips.
std::vector<std::string> clip_arguments(const std::string& path, const ClipOptions& options) {
  const std::string seconds = std::to_string(options.seconds);
  std::vector<std::string> args = {kFfmpeg, "-v", "error", "-y"};
  if (!options.video_codec.empty()) {
    // With the default options the source reads testsrc2=size=160x120:rate=25:duration=2.000000; a
    // video filter follows after a comma, as the next link of the same filter chain.
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "testsrc2=size=" + std::to_string(options.width) + "x" +
                                 std::to_string(options.height) +
                                 ":rate=" + std::to_string(options.fps) + ":duration=" + seconds +
                                 (options.video_filter.empty() ? "" : "," + options.video_filter)});
  }
  // A second video track needs a first one; without a video codec its size is ignored.
  const bool second = !options.video_codec.empty() && options.second_width > 0;
  if (second) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "testsrc2=size=" + std::to_string(options.second_width) + "x" +
                                 std::to_string(options.second_height) +
                                 ":rate=" + std::to_string(options.fps) + ":duration=" + seconds +
                                 (options.video_filter.empty() ? "" : "," + options.video_filter)});
  }
  const int tracks = options.audio_codec.empty() ? 0 : options.sound_tracks;
  for (int i = 0; i < tracks; ++i) {
    // Default tones are 440, 660, 880 Hz and so on, which lets a test tell tracks apart. A custom
    // source must already carry an option, as in anoisesrc=color=pink, since the sample rate is
    // joined to it with a colon.
    const std::string source = options.sound_source.empty()
                                   ? "sine=frequency=" + std::to_string(440 + 220 * i)
                                   : options.sound_source;
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             source + ":sample_rate=" + std::to_string(options.sample_rate) +
                                 ":duration=" + seconds});
  }
  if (!options.subtitles.empty()) args.insert(args.end(), {"-i", subtitles_path(path)});
  // Left alone, ffmpeg picks one stream of a kind, which would drop the extra tracks. A single
  // -map turns that choice off, so from here every wanted stream has to be mapped.
  if (tracks > 1 || !options.subtitles.empty() || second) {
    // Index of the first sound input. With two videos, two sound tracks and subtitles, the videos
    // are 0 and 1, the sounds 2 and 3, and the subtitles first + tracks = 4.
    const int first = options.video_codec.empty() ? 0 : second ? 2 : 1;
    if (first >= 1) args.insert(args.end(), {"-map", "0:v"});
    if (second) args.insert(args.end(), {"-map", "1:v"});
    for (int i = 0; i < tracks; ++i)
      args.insert(args.end(), {"-map", std::to_string(first + i) + ":a"});
    if (!options.subtitles.empty())
      args.insert(args.end(), {"-map", std::to_string(first + tracks) + ":s", "-c:s", "mov_text"});
  }
  if (!options.video_codec.empty()) {
    args.insert(args.end(), {"-c:v", options.video_codec, "-pix_fmt", options.pixel_format});
    if (options.video_codec == "libx265")
      args.insert(args.end(), {"-tag:v:0", "hvc1", "-x265-params", "log-level=error"});
    const std::string& second_codec = options.second_video_codec;
    if (second && !second_codec.empty() && second_codec != options.video_codec) {
      // The plain -c:v above covers both video tracks; this later, more specific option replaces
      // it for the second one only.
      args.insert(args.end(), {"-c:v:1", second_codec});
      if (second_codec == "libx265")
        args.insert(args.end(), {"-tag:v:1", "hvc1", "-x265-params:v:1", "log-level=error"});
    }
  }
  if (!options.audio_codec.empty()) args.insert(args.end(), {"-c:a", options.audio_codec});
  if (options.faststart) args.insert(args.end(), {"-movflags", "+faststart"});
  // Extra arguments come after the options above, so they can override them, and before the path,
  // because ffmpeg applies output options to the next file named.
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  args.insert(args.end(), {"-f", options.container, path});
  return args;
}

}  // namespace

void make_clip(const std::string& path, const ClipOptions& options) {
  if (!options.subtitles.empty()) {
    // The temporary stream closes at the end of this statement, so the text is fully on disk
    // before ffmpeg opens it.
    std::ofstream(subtitles_path(path)) << options.subtitles;
  }
  const ProcessResult result = run_process(clip_arguments(path, options));
  // Removed before the status is checked, so a failed encode does not leave the text behind.
  if (!options.subtitles.empty()) std::filesystem::remove(subtitles_path(path));
  if (result.status != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
}

std::string shared_clip(const std::string& name, const ClipOptions& options) {
  const std::filesystem::path folder = NORVANTE_TEST_MEDIA_DIR;
  std::filesystem::create_directories(folder);
  std::string key;
  // An empty path keeps the folder out of the key. The newline after each argument keeps lists
  // such as "ab", "c" and "a", "bc" apart.
  for (const std::string& arg : clip_arguments("", options))
    key += arg + '\n';
  const std::string stem = name + "-" + std::to_string(std::hash<std::string>{}(key));
  const std::string path = (folder / (stem + "." + options.container)).string();
  // One process makes it while the others wait; a clip is in place only once it is whole.
  const int lock = ::open((folder / (stem + ".lock")).c_str(), O_RDWR | O_CREAT, 0644);
  if (lock < 0) throw std::runtime_error("cannot lock the shared clip " + path);
  ::flock(lock, LOCK_EX);
  try {
    // Checked only after the lock is requested: a process that waited for another one finds the
    // finished clip here and skips the encode.
    if (!std::filesystem::exists(path)) {
      // The partial file sits in the same folder, so the rename is a single step within one file
      // system. One left by an interrupted run is overwritten, as the arguments include -y.
      const std::string partial = (folder / (stem + ".partial." + options.container)).string();
      make_clip(partial, options);
      std::filesystem::rename(partial, path);
    }
  } catch (...) {
    ::close(lock);
    // Closing the descriptor gives up the lock, so waiting processes can go on and try for
    // themselves.
    throw;
  }
  ::close(lock);
  return path;
}

std::vector<std::string> frame_md5s(const std::string& path, const std::string& stream) {
  const ProcessResult result = run_process(
      {kFfmpeg, "-v", "error", "-i", path, "-map", "0:" + stream, "-f", "framemd5", "-"});
  std::vector<std::string> md5s;
  // Frames printed before a failure are dropped too, so a partly decoded file gives an empty list.
  if (result.status != 0) return md5s;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto comma = line.find_last_of(',');
    // The hash follows the last comma; a line without one is taken whole, since npos + 1 wraps to
    // 0.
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
  // Only trailing line ends go; when several streams match, their values stay separated by
  // newlines.
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
    value.pop_back();
  return value;
}

bool decodes_cleanly(const std::string& path) {
  const ProcessResult result = run_process({kFfmpeg, "-v", "error", "-i", path, "-f", "null", "-"});
  // ffmpeg can report damaged data and still exit with 0, so its error output must be empty as
  // well.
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

// The packets of one stream ("v:0", "a:0") in decoding order.
std::vector<Packet> packets_of(const std::string& path, const std::string& stream) {
  const ProcessResult result =
      run_process({kFfprobe, "-v", "error", "-select_streams", stream, "-show_packets",
                   "-show_entries", "packet=pts_time,pos,size,flags", path});
  std::vector<Packet> packets;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "[PACKET]") packets.emplace_back();
    const auto eq = line.find('=');
    // Skips the section marks, which have no '=', and anything before the first packet, when
    // back() would have no element.
    if (eq == std::string::npos || packets.empty()) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    // A packet without a time stamp keeps pts_ms at 0. Otherwise seconds are rounded to
    // milliseconds: "0.080000" becomes 80.
    if (key == "pts_time" && value != "N/A")
      packets.back().pts_ms = std::llround(std::stod(value) * 1000);
    if (key == "pos") packets.back().pos = std::stoull(value);
    if (key == "size") packets.back().size = std::stoull(value);
    if (key == "flags") packets.back().key = value.find('K') != std::string::npos;
  }
  return packets;
}

// ffmpeg's framemd5 of one stream: the decoded frames in output order with their time stamps.
std::vector<Frame> frames_of(const std::string& path, const std::string& stream) {
  const ProcessResult result = run_process(
      {kFfmpeg, "-v", "error", "-i", path, "-map", "0:" + stream, "-f", "framemd5", "-"});
  std::vector<Frame> frames;
  std::istringstream lines(result.out);
  std::string line;
  double time_base = 0;  // "#tb 0: 1/25"
  while (std::getline(lines, line)) {
    if (line.rfind("#tb ", 0) == 0) {
      const auto colon = line.find(':');
      const auto slash = line.find('/');
      // For "#tb 0: 1/25" this is 1 / 25 = 0.04 seconds per tick, so a frame with pts 3 lands at 3
      // * 0.04 * 1000 = 120 ms. The header precedes the frames, and only one time base is held, so
      // stream should select a single stream.
      time_base =
          std::stod(line.substr(colon + 1, slash - colon - 1)) / std::stod(line.substr(slash + 1));
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields = comma_fields(line);
    // Guards the access to fields[2] below against short lines.
    if (fields.size() < 6) continue;
    std::string md5 = fields.back();
    md5.erase(0, md5.find_first_not_of(' '));
    frames.push_back({std::llround(double(std::stoll(fields[2])) * time_base * 1000), md5});
  }
  return frames;
}

// Drops the time stamps, for comparing pictures alone.
std::vector<std::string> md5s_of(const std::vector<Frame>& frames) {
  std::vector<std::string> md5s;
  for (const Frame& frame : frames)
    md5s.push_back(frame.md5);
  return md5s;
}

// The MD5 of every packet of a stream as stored (no decoding), in decoding order.
std::vector<std::string> packet_md5s(const std::string& path, const std::string& stream) {
  const ProcessResult result = run_process({kFfmpeg, "-v", "error", "-i", path, "-map",
                                            "0:" + stream, "-c", "copy", "-f", "framemd5", "-"});
  std::vector<std::string> md5s;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // stream#, dts, pts, duration, size, hash[, side data...]
    std::vector<std::string> fields = comma_fields(line);
    if (fields.size() < 6) continue;
    // Taken by position, not as the last field, because side data may follow the hash.
    fields[5].erase(0, fields[5].find_first_not_of(' '));
    md5s.push_back(fields[5]);
  }
  return md5s;
}

}  // namespace norvante::testing
