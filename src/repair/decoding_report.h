// What the decoding check found when it opened a repaired file as a player would: plain figures,
// filled by the check (which alone links a decoder) and worded by the message catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvante {

// One decoded keyframe as 8-bit RGB, rows of width * 3 bytes.
struct KeyframePicture {
  double seconds = 0.0;  // its presentation time from the start of the recording
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

struct DecodingReport {
  enum class Scope {
    kKeyframes,     // the keyframes at the start, the end, a few between and after each stretch
                    // the repair skipped
    kEveryPicture,  // every picture of every track
  };
  enum class Verdict {
    kDecodes,     // every picture tried decoded
    kPartly,      // some decoded, some failed
    kNotDecoded,  // the file did not open as a video, or no picture tried decoded
    kNotChecked,  // no decoder for the video's coding: nothing could be judged
  };

  Scope scope = Scope::kKeyframes;
  Verdict verdict = Verdict::kNotChecked;
  std::string codec;                 // the video's coding as the decoder names it ("h264")
  std::uint64_t pictures_tried = 0;  // video pictures (and with kEveryPicture, sound frames too)
  std::uint64_t pictures_decoded = 0;
  std::uint64_t decoding_errors = 0;  // pictures the decoder refused or marked as damaged
  int width = 0;                      // the decoded pictures' size; 0 when none decoded
  int height = 0;
  int reference_width = 0;  // the reference's picture size as its index states; 0 when unknown
  int reference_height = 0;
  // Small pictures of the keyframes at the start, the middle, the end and after each skipped
  // stretch, in time order, where the front end asked for them.
  std::vector<KeyframePicture> pictures;

  // A repair whose output decodes not at all is not a success.
  bool failed() const { return verdict == Verdict::kNotDecoded; }
  bool size_differs() const {
    return width > 0 && reference_width > 0 &&
           (width != reference_width || height != reference_height);
  }
};

}  // namespace norvante
