// The decoding check: a repaired file opened as a player opens it, and its pictures decoded by
// FFmpeg's libraries. By default the keyframes at the start and the end, a few between and the
// first after each stretch the repair skipped; with every_picture, every packet of every track. A
// file without video (a sound-only recording) has every frame of its sound decoded.
// This library alone links FFmpeg, so the repair engine stays free of it; the front ends run it
// after the engine.
//
// Thread-safety: each call opens its own files and decoders and shares nothing; calls may run on
// any thread. Damaged or hostile files give a verdict, never a crash: FFmpeg reads every byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "repair/decoding_report.h"

namespace norvante::check {

struct CheckRequest {
  std::string output_path;     // the repaired file
  std::string reference_path;  // its picture size is the one expected; empty: not compared
  // Output video samples (decoding order) where the output resumes after a skipped stretch
  // (RepairReport::resume_samples): the first keyframe at or after each is decoded.
  std::vector<std::uint64_t> resume_samples;
  bool every_picture = false;  // --verify: every packet of every track
  // Keep the pictures of the keyframes checked at the start, in the middle, at the end and after
  // each skipped stretch: 0 keeps none, kFullSize keeps them at their decoded size, a positive
  // value is their height at most (never enlarged).
  int picture_height = 0;
};

// Receives the kept pictures one by one, in time order, each time once; they are not held after.
using PictureSink = std::function<void(KeyframePicture&&)>;

// Keyframes between the first and the last that the default check decodes.
inline constexpr int kKeyframesBetween = 3;
// Keyframes after skipped stretches decoded at most; further stretches are not looked at.
inline constexpr std::size_t kMaxResumeKeyframes = 200;
// Packets fed to the decoder for one keyframe before it counts as not decoding (a decoder with
// delay gives the keyframe's picture only after a few more).
inline constexpr int kMaxPacketsPerKeyframe = 64;
inline constexpr int kFullSize = -1;

DecodingReport check_decoding(const CheckRequest& request, const PictureSink& on_picture = nullptr);

// FFmpeg's libraries print their complaints about damaged data on standard error; a front end
// calls this once at its start so that its own lines are all the user reads. Process-wide.
void silence_decoder_messages();

// The file name of a keyframe's picture: its time, "keyframe-00h01m02.345s.png".
std::string picture_file_name(double seconds);
// Writes picture as a PNG file at path (through FFmpeg's PNG encoder). Throws FileError when the
// file cannot be written.
void write_png(const KeyframePicture& picture, const std::filesystem::path& path);

}  // namespace norvante::check
