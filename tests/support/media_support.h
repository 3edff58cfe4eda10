// Real media for end-to-end tests: clips encoded by ffmpeg at test time and judged by ffmpeg and
// ffprobe, the independent decoders.
#pragma once

#include <string>
#include <vector>

namespace norvante::testing {

struct ClipOptions {
  std::string video_codec = "libx264";  // "libx264", "libx265", or "" for no video
  std::string audio_codec = "aac";      // "aac", "pcm_s16le", or "" for no sound
  std::string container = "mp4";        // "mp4" or "mov"
  double seconds = 2.0;
  int width = 160;
  int height = 120;
  int fps = 25;
  bool faststart = false;               // movie box before the media data
  std::vector<std::string> extra_args;  // more ffmpeg output options
};

bool ffmpeg_available();
// Encodes a synthetic clip (test pattern and a tone) to path; throws when ffmpeg fails.
void make_clip(const std::string& path, const ClipOptions& options);
// The MD5 of every decoded frame of the stream ("v:0", "a:0") in decoding order, as ffmpeg's
// framemd5 gives them; empty when ffmpeg cannot open the file.
std::vector<std::string> frame_md5s(const std::string& path, const std::string& stream = "v:0");
// ffprobe's value of one entry, e.g. probe(path, "stream=codec_name", "v:0").
std::string probe(const std::string& path, const std::string& entry,
                  const std::string& stream = "");
// Whether ffmpeg decodes the whole file without an error message.
bool decodes_cleanly(const std::string& path);
// Whether ffmpeg opens the file and decodes a picture from the first keyframe of its first video
// stream (errors about other samples, such as a frame scan's lone SEI units, do not count).
bool first_keyframe_decodes(const std::string& path);

}  // namespace norvante::testing
