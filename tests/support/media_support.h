// Real media for end-to-end tests: clips encoded by ffmpeg at test time and judged by ffmpeg and
// ffprobe, the independent decoders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvante::testing {

struct ClipOptions {
  std::string video_codec = "libx264";  // "libx264", "libx265", "prores_ks", ..., or "" for none
  std::string audio_codec = "aac";      // "aac", "pcm_s16le", "alac", ..., or "" for no sound
  std::string container = "mp4";        // "mp4" or "mov"
  double seconds = 2.0;
  int width = 160;
  int height = 120;
  int fps = 25;
  bool faststart = false;               // movie box before the media data
  std::vector<std::string> extra_args;  // more ffmpeg output options
  std::string pixel_format = "yuv420p";
  std::string video_filter;  // appended to the test pattern, e.g. "noise=alls=20:allf=t+u"
  int sample_rate = 44100;
  int sound_tracks = 1;  // more than 1: each track a tone of its own, mapped after the video
  // A sound source of ffmpeg's lavfi instead of the tone, e.g. "anoisesrc=color=pink" (its
  // sample rate and duration are appended).
  std::string sound_source;
  // A second video track of the same coding (a drone's or dual-stream camera's small stream) of
  // this size, mapped right after the first; 0 for none.
  int second_width = 0;
  int second_height = 0;
  // The second video track's encoder when it differs from the first's ("" for the same).
  std::string second_video_codec;
  // SRT text of a timed-text track ("mov_text"), interleaved with the media; "" for none.
  std::string subtitles;
};

bool ffmpeg_available();
// Encodes a synthetic clip (test pattern and a tone) to path; throws when ffmpeg fails.
void make_clip(const std::string& path, const ClipOptions& options);
// A clip made once and shared by every test (and test process) that asks for the same options:
// kept in the build's folder of test media under a name made of name and the options, made under
// a lock when it is not there yet. For long recordings that take a while to encode.
std::string shared_clip(const std::string& name, const ClipOptions& options);
// The MD5 of every decoded frame of the stream ("v:0", "a:0") in decoding order, as ffmpeg's
// framemd5 gives them; empty when ffmpeg cannot open the file.
std::vector<std::string> frame_md5s(const std::string& path, const std::string& stream = "v:0");
// ffprobe's value of one entry, e.g. probe(path, "stream=codec_name", "v:0").
std::string probe(const std::string& path, const std::string& entry,
                  const std::string& stream = "");
// Whether ffmpeg decodes the whole file without an error message.
bool decodes_cleanly(const std::string& path);
// Whether ffmpeg opens the file and decodes a picture from the first keyframe of its first video
// stream (errors about other samples, such as a frame scan's units read inside sound, do not
// count).
bool first_keyframe_decodes(const std::string& path);

// Time stamps are compared in milliseconds: ffprobe and framemd5 count in different time bases.
struct Packet {
  std::int64_t pts_ms = 0;
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
  bool key = false;
};
// The packets of one stream ("v:0", "a:0") in decoding order, as ffprobe lists them.
std::vector<Packet> packets_of(const std::string& path, const std::string& stream);

struct Frame {
  std::int64_t pts_ms = 0;
  std::string md5;
};
// ffmpeg's framemd5 of one stream: the decoded frames in output order with their time stamps.
std::vector<Frame> frames_of(const std::string& path, const std::string& stream);
std::vector<std::string> md5s_of(const std::vector<Frame>& frames);
// The MD5 of every packet of a stream as stored (no decoding), in decoding order.
std::vector<std::string> packet_md5s(const std::string& path, const std::string& stream);

}  // namespace norvante::testing
