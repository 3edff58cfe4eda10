/*
 * Decodes a media file with FFmpeg to judge whether its pictures, or the sound of a sound-only
 * file, come out, and writes chosen pictures as PNG. check_decoding opens the output, finds its
 * stream and decoder, and runs either the keyframe pass, which seeks, or the full pass, which
 * reads every packet. Both passes count into a DecodingReport, from which verdict_of draws the
 * verdict. In the full pass a requested set of pictures still comes from a keyframe pass, whose
 * counts are dropped. FFmpeg objects are held by unique_ptr, so an early return or an exception
 * frees them.
 */
#include "check/decoding_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

#include "io/file_error.h"

namespace norvante::check {

namespace {

// The deleters take their pointer by value because most FFmpeg free functions want the address of
// a pointer and set it to null; here that clears only the local copy.
struct FormatCloser {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecCloser {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerFree {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFree>;

// Opens path as a player does: the container read and its streams probed. Null when it does not
// open as media at all. probe: also read the first packets to learn what the index leaves out.
FormatPtr open_media(const std::string& path, bool probe) {
  AVFormatContext* raw = nullptr;
  // On failure avformat_open_input frees the context itself, so there is nothing to hold yet. From
  // the next line on the unique_ptr owns it, and a failed probe closes the file.
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  FormatPtr format(raw);
  if (probe && avformat_find_stream_info(format.get(), nullptr) < 0) return nullptr;
  return format;
}

// The decoder of a stream, opened; null when it cannot be. A decoder of its own per stream and
// slice threads only, so that a keyframe's picture comes out without frame threads' delay.
CodecPtr open_decoder(const AVStream& stream, const AVCodec& codec) {
  CodecPtr context(avcodec_alloc_context3(&codec));
  if (!context || avcodec_parameters_to_context(context.get(), stream.codecpar) < 0) return nullptr;
  // Gives the decoder the unit of the packets' timestamps, which seconds_of later reads back in
  // the same stream time base.
  context->pkt_timebase = stream.time_base;
  context->thread_type = FF_THREAD_SLICE;
  if (avcodec_open2(context.get(), &codec, nullptr) < 0) return nullptr;
  return context;
}

// A decoder can hide errors and still return a picture with success, so the frame's own marks have
// to be read as well as the return code.
bool damaged_picture(const AVFrame& frame) {
  return (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame.decode_error_flags != 0;
}

// A keyframe listed in the video stream's index: its decoding time and its sample number.
struct IndexedKeyframe {
  std::int64_t timestamp = 0;
  std::uint64_t sample = 0;
  bool pictured = false;  // its picture is one of those kept
};

// The sample number is the entry's position in the index, counted over all entries and not only
// keyframes. The list therefore rises by sample number, which the binary search in
// choose_keyframes depends on.
std::vector<IndexedKeyframe> index_keyframes(const AVStream& stream) {
  std::vector<IndexedKeyframe> keyframes;
  const int count = avformat_index_get_entries_count(&stream);
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(&stream), i);
    if (entry && (entry->flags & AVINDEX_KEYFRAME) != 0)
      keyframes.push_back({entry->timestamp, static_cast<std::uint64_t>(i), false});
  }
  return keyframes;
}

// The keyframes the default check decodes, in order: the first, kKeyframesBetween between, the
// last, and the first at or after each resume sample. Start, middle, end and resumes are pictured.
std::vector<IndexedKeyframe> choose_keyframes(const std::vector<IndexedKeyframe>& all,
                                              const std::vector<std::uint64_t>& resume_samples) {
  if (all.empty()) return {};
  const std::size_t last = all.size() - 1;
  // Both sets hold positions in all, not sample numbers. A set drops duplicates, so a short list
  // is not decoded twice, and keeps the positions rising, so the pictures come in file order.
  std::set<std::size_t> chosen;
  std::set<std::size_t> pictured = {0, last / 2, last};
  // Spreads the choices evenly: i = 0 gives position 0 and the final i gives last exactly. Integer
  // division rounds the others down, and with few keyframes several i fall on the same position.
  for (int i = 0; i <= kKeyframesBetween + 1; ++i)
    chosen.insert(last * static_cast<std::size_t>(i) / (kKeyframesBetween + 1));
  std::size_t resumes = 0;
  for (const std::uint64_t sample : resume_samples) {
    // Counts every resume sample looked at, including those with no keyframe after them, so the
    // limit bounds the list read and not just the keyframes added.
    if (resumes++ == kMaxResumeKeyframes) break;
    // With keyframes at samples 0, 30 and 60, a resume at 31 picks the one at 60, and a resume at
    // 61 finds none and is skipped.
    const auto at = std::lower_bound(
        all.begin(), all.end(), sample,
        [](const IndexedKeyframe& keyframe, std::uint64_t s) { return keyframe.sample < s; });
    if (at == all.end()) continue;
    pictured.insert(static_cast<std::size_t>(at - all.begin()));
  }
  chosen.insert(pictured.begin(), pictured.end());
  std::vector<IndexedKeyframe> keyframes;
  for (const std::size_t i : chosen) {
    keyframes.push_back(all[i]);
    keyframes.back().pictured = pictured.count(i) > 0;
  }
  return keyframes;
}

// Time from the start of the stream, never negative. With a time base of 1/90000, a start of 3000
// and a timestamp of 93000 this gives 1.0. A frame without any timestamp counts as 0.
double seconds_of(const AVStream& stream, const AVFrame& frame) {
  std::int64_t pts = frame.best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) pts = frame.pts;
  if (pts == AV_NOPTS_VALUE) return 0.0;
  if (stream.start_time != AV_NOPTS_VALUE) pts -= stream.start_time;
  return std::max(0.0, static_cast<double>(pts) * av_q2d(stream.time_base));
}

// The frame converted to 8-bit RGB at the size asked for; empty when it cannot be.
FramePtr to_rgb(const AVFrame& frame, int picture_height) {
  if (frame.width <= 0 || frame.height <= 0 || frame.format < 0) return nullptr;
  int height = frame.height;
  int width = frame.width;
  // Only shrinks, keeping the proportions: 1920x1080 at a height of 360 becomes 640x360. A height
  // of zero or less, or one above the frame's, keeps the full size. The width is held to at least
  // 1 because a very narrow picture could round to 0.
  if (picture_height > 0 && height > picture_height) {
    height = picture_height;
    width = std::max(1, static_cast<int>(std::lround(static_cast<double>(frame.width) *
                                                     picture_height / frame.height)));
  }
  ScalerPtr scaler(sws_getContext(frame.width, frame.height,
                                  static_cast<AVPixelFormat>(frame.format), width, height,
                                  AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scaler) return nullptr;
  FramePtr rgb(av_frame_alloc());
  if (!rgb) return nullptr;
  // Format and size must be set before av_frame_get_buffer, which works out the allocation from
  // them.
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = width;
  rgb->height = height;
  if (av_frame_get_buffer(rgb.get(), 0) < 0) return nullptr;
  if (sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, rgb->data,
                rgb->linesize) != height)
    return nullptr;
  return rgb;
}

// Expects an RGB24 frame. Its rows may be padded to linesize, while the result packs them at width
// * 3 bytes, so the copy goes row by row. write_png checks for exactly this packed size.
KeyframePicture picture_of(const AVFrame& rgb, double seconds) {
  KeyframePicture picture;
  picture.seconds = seconds;
  picture.width = rgb.width;
  picture.height = rgb.height;
  const auto row = static_cast<std::size_t>(rgb.width) * 3;
  picture.rgb.resize(row * static_cast<std::size_t>(rgb.height));
  for (int y = 0; y < rgb.height; ++y)
    std::copy_n(rgb.data[0] + static_cast<std::ptrdiff_t>(y) * rgb.linesize[0], row,
                picture.rgb.begin() + static_cast<std::ptrdiff_t>(row) * y);
  return picture;
}

// The reference's picture size as its index states it.
void read_reference_size(const std::string& path, DecodingReport& report) {
  if (path.empty()) return;
  // No probing, since only the size in the stream parameters is wanted. If the file does not open
  // or has no video stream, the report's reference size is left as it was.
  const FormatPtr format = open_media(path, false);
  if (!format) return;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return;
  const AVCodecParameters& parameters = *format->streams[index]->codecpar;
  report.reference_width = std::max(0, parameters.width);
  report.reference_height = std::max(0, parameters.height);
}

// One video stream of an opened file and its decoder.
struct VideoInput {
  // Borrowed pointers: check_decoding owns the format and the decoder and keeps both alive during
  // the keyframe pass.
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
  AVCodecContext* decoder = nullptr;
};

// kDamaged still means that a picture came out and sits in the frame; only kFailed leaves the
// caller without one.
enum class KeyframeOutcome { kDecoded, kDamaged, kFailed };

// Seeks to the keyframe and decodes until its picture comes out.
KeyframeOutcome decode_keyframe(const VideoInput& input, const IndexedKeyframe& keyframe,
                                AVPacket& packet, AVFrame& frame) {
  // Drops what the decoder holds from the previous keyframe and ends a drain, after which it would
  // otherwise accept no more packets.
  avcodec_flush_buffers(input.decoder);
  // The backward flag asks for a keyframe at or before the timestamp, so that decoding does not
  // begin after the one wanted.
  if (av_seek_frame(input.format, input.stream->index, keyframe.timestamp, AVSEEK_FLAG_BACKWARD) <
      0)
    return KeyframeOutcome::kFailed;
  int fed = 0;
  bool draining = false;
  for (;;) {
    // Asks for a picture before feeding, so each packet is sent only when the decoder has reported
    // that it needs input.
    const int received = avcodec_receive_frame(input.decoder, &frame);
    if (received == 0)
      return damaged_picture(frame) ? KeyframeOutcome::kDamaged : KeyframeOutcome::kDecoded;
    // EAGAIN means more input is wanted. Once the end has been signalled no more can come, so any
    // answer but a picture is then a failure, which also ends the loop.
    if (received != AVERROR(EAGAIN) || draining) return KeyframeOutcome::kFailed;
    // Limits the packets fed for one keyframe; packets of other streams are skipped below without
    // counting.
    if (fed == kMaxPacketsPerKeyframe) return KeyframeOutcome::kFailed;
    const int read = av_read_frame(input.format, &packet);
    if (read < 0) {
      draining = true;
      // A null packet signals the end of input, so that a decoder still holding the picture back
      // gives it out on the next turn.
      avcodec_send_packet(input.decoder, nullptr);
      continue;
    }
    if (packet.stream_index != input.stream->index) {
      av_packet_unref(&packet);
      continue;
    }
    ++fed;
    const int sent = avcodec_send_packet(input.decoder, &packet);
    av_packet_unref(&packet);
    // The keyframe itself refused: whatever later packets give is not its picture.
    if (sent < 0 && sent != AVERROR(EAGAIN) && fed == 1) return KeyframeOutcome::kFailed;
  }
}

void check_keyframes(const VideoInput& input, const CheckRequest& request, DecodingReport& report,
                     const PictureSink& on_picture) {
  const PacketPtr packet(av_packet_alloc());
  const FramePtr frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();
  std::vector<IndexedKeyframe> keyframes =
      choose_keyframes(index_keyframes(*input.stream), request.resume_samples);
  // A stream without an index: its first picture from the start.
  if (keyframes.empty()) keyframes.push_back({input.stream->start_time, 0, true});
  // Starts below zero so that a picture at 0 seconds passes. Later ones must be strictly later
  // than the last one handed over, so seeks that end on the same picture deliver it once.
  double last_seconds = -1.0;
  for (const IndexedKeyframe& keyframe : keyframes) {
    ++report.pictures_tried;
    const KeyframeOutcome outcome = decode_keyframe(input, keyframe, *packet, *frame);
    if (outcome == KeyframeOutcome::kFailed) {
      ++report.decoding_errors;
      continue;
    }
    ++report.pictures_decoded;
    // A damaged picture counts both as decoded and as an error, so a single damaged keyframe gives
    // the verdict kPartly and not kNotDecoded.
    if (outcome == KeyframeOutcome::kDamaged) ++report.decoding_errors;
    if (report.width == 0) {
      report.width = frame->width;
      report.height = frame->height;
    }
    const double seconds = seconds_of(*input.stream, *frame);
    if (keyframe.pictured && request.picture_height != 0 && on_picture && seconds > last_seconds) {
      if (const FramePtr rgb = to_rgb(*frame, request.picture_height)) {
        on_picture(picture_of(*rgb, seconds));
        last_seconds = seconds;
      }
    }
    av_frame_unref(frame.get());
  }
}

// Every packet of every track with a decoder, each decoder drained at the end. format is freshly
// opened: the packets its probe read come first.
void check_every_picture(AVFormatContext& format, int video_index, DecodingReport& report) {
  // One slot per stream, so a packet's stream_index finds its decoder directly. A slot stays null
  // for other kinds of stream and where no decoder opens, and packets of such streams are not
  // counted.
  std::vector<CodecPtr> decoders(format.nb_streams);
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream& stream = *format.streams[i];
    const AVMediaType kind = stream.codecpar->codec_type;
    if (kind != AVMEDIA_TYPE_VIDEO && kind != AVMEDIA_TYPE_AUDIO) continue;
    if (const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id))
      decoders[i] = open_decoder(stream, *codec);
  }
  // Without a decoder for the main stream nothing is counted, even if other tracks could be
  // decoded. For a sound-only file the main stream is the sound track.
  if (!decoders[static_cast<std::size_t>(video_index)]) return;
  const PacketPtr packet(av_packet_alloc());
  const FramePtr frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();
  const auto take_frames = [&](AVCodecContext& decoder, bool video) {
    // Empties the decoder after each packet, which leaves it ready to accept the next one.
    while (avcodec_receive_frame(&decoder, frame.get()) == 0) {
      if (damaged_picture(*frame)) ++report.decoding_errors;
      if (video && report.width == 0) {
        report.width = frame->width;
        report.height = frame->height;
      }
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(&format, packet.get()) >= 0) {
    const auto index = static_cast<std::size_t>(packet->stream_index);
    AVCodecContext* decoder = index < decoders.size() ? decoders[index].get() : nullptr;
    if (decoder) {
      ++report.pictures_tried;
      if (avcodec_send_packet(decoder, packet.get()) < 0) ++report.decoding_errors;
      take_frames(*decoder, static_cast<int>(index) == video_index);
    }
    av_packet_unref(packet.get());
  }
  for (std::size_t i = 0; i < decoders.size(); ++i) {
    if (!decoders[i]) continue;
    // The end signal makes each decoder release the frames it still holds; damage in those counts
    // too.
    avcodec_send_packet(decoders[i].get(), nullptr);
    take_frames(*decoders[i], static_cast<int>(i) == video_index);
  }
  // A packet decodes unless the decoder refused it or marked its picture as damaged; decoders
  // that give nothing back for a packet they took (sound priming that is cut off) are not wrong.
  report.decoding_errors = std::min(report.decoding_errors, report.pictures_tried);
  report.pictures_decoded = report.pictures_tried - report.decoding_errors;
}

// Nothing decoded is tested first, which also covers a run where nothing was tried.
DecodingReport::Verdict verdict_of(const DecodingReport& report) {
  if (report.pictures_decoded == 0) return DecodingReport::Verdict::kNotDecoded;
  if (report.decoding_errors > 0) return DecodingReport::Verdict::kPartly;
  return DecodingReport::Verdict::kDecodes;
}

}  // namespace

DecodingReport check_decoding(const CheckRequest& request, const PictureSink& on_picture) {
  DecodingReport report;
  report.scope = request.every_picture ? DecodingReport::Scope::kEveryPicture
                                       : DecodingReport::Scope::kKeyframes;
  // Read before the output is opened, so the reference size is reported even when the output does
  // not open.
  read_reference_size(request.reference_path, report);
  // Set early so that the returns below for a file, stream or decoder that does not open carry
  // this verdict. A stream for which FFmpeg has no decoder gets kNotChecked instead, as that says
  // nothing about the file.
  report.verdict = DecodingReport::Verdict::kNotDecoded;
  const FormatPtr format = open_media(request.output_path, true);
  if (!format) return report;
  const AVCodec* codec = nullptr;
  const int video_index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (video_index == AVERROR_STREAM_NOT_FOUND) {
    // A sound-only recording (a voice memo, an .m4a): its sound is what a player plays, and every
    // frame of it is decoded, which costs little beside pictures.
    const int sound_index =
        av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (sound_index == AVERROR_DECODER_NOT_FOUND) {
      report.verdict = DecodingReport::Verdict::kNotChecked;
      return report;
    }
    if (sound_index < 0 || !codec) return report;
    report.codec = codec->name;
    report.scope = DecodingReport::Scope::kEveryPicture;
    check_every_picture(*format, sound_index, report);
    report.verdict = verdict_of(report);
    return report;
  }
  if (video_index == AVERROR_DECODER_NOT_FOUND) {
    report.verdict = DecodingReport::Verdict::kNotChecked;
    return report;
  }
  if (video_index < 0 || !codec) return report;
  AVStream* stream = format->streams[video_index];
  report.codec = codec->name;
  const CodecPtr decoder = open_decoder(*stream, *codec);
  if (!decoder) return report;
  if (request.every_picture) {
    // A file of its own, read from its start; the keyframes' pass below seeks in the other.
    const FormatPtr whole = open_media(request.output_path, true);
    // If this second opening fails the counts stay as they were, with nothing decoded, and the
    // verdict is kNotDecoded.
    if (whole) check_every_picture(*whole, video_index, report);
  }
  if (!request.every_picture || (request.picture_height != 0 && on_picture)) {
    // A copy keeps the two passes' counts apart. It replaces the report only when the keyframe
    // pass is the whole check; otherwise the pass runs just to hand over pictures.
    DecodingReport keyframes = report;
    check_keyframes({format.get(), stream, decoder.get()}, request, keyframes, on_picture);
    if (!request.every_picture) report = keyframes;
  }
  report.verdict = verdict_of(report);
  return report;
}

// Sets the log level of the FFmpeg libraries for the whole process, not only for this check.
void silence_decoder_messages() {
  av_log_set_level(AV_LOG_QUIET);
}

std::string picture_file_name(double seconds) {
  // Rounds to whole milliseconds before splitting, so the parts carry correctly: 59.9996 becomes
  // 00h01m00.000s and not 60 seconds. 3725.5 gives keyframe-01h02m05.500s.png. Negative times
  // count as 0.
  const auto millis = static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds) * 1000.0));
  char name[64];
  std::snprintf(name, sizeof name, "keyframe-%02lluh%02llum%02llu.%03llus.png",
                static_cast<unsigned long long>(millis / 3600000),
                static_cast<unsigned long long>(millis / 60000 % 60),
                static_cast<unsigned long long>(millis / 1000 % 60),
                static_cast<unsigned long long>(millis % 1000));
  return name;
}

// Encodes in memory first and opens the file only once the PNG is complete, so a picture that
// cannot be encoded leaves an existing file at path untouched. Each failure is thrown as a
// FileError.
void write_png(const KeyframePicture& picture, const std::filesystem::path& path) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  CodecPtr encoder(codec ? avcodec_alloc_context3(codec) : nullptr);
  FramePtr frame(av_frame_alloc());
  const PacketPtr packet(av_packet_alloc());
  if (!encoder || !frame || !packet) throw FileError(ENOMEM, path.string());
  encoder->width = picture.width;
  encoder->height = picture.height;
  encoder->pix_fmt = AV_PIX_FMT_RGB24;
  encoder->time_base = {1, 1};
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = picture.width;
  frame->height = picture.height;
  const auto row = static_cast<std::size_t>(picture.width) * 3;
  // The size is compared before any row is copied, because the loop below reads width * 3 bytes
  // for each of height rows from picture.rgb.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgb.size() != row * static_cast<std::size_t>(picture.height) ||
      avcodec_open2(encoder.get(), codec, nullptr) < 0 || av_frame_get_buffer(frame.get(), 0) < 0)
    throw FileError(EINVAL, path.string());
  for (int y = 0; y < picture.height; ++y)
    std::copy_n(picture.rgb.begin() + static_cast<std::ptrdiff_t>(row) * y, row,
                frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0]);
  if (avcodec_send_frame(encoder.get(), frame.get()) < 0 ||
      avcodec_receive_packet(encoder.get(), packet.get()) < 0)
    throw FileError(EINVAL, path.string());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw FileError(errno, path.string());
  // Cleared so that a stale value is not reported as the write's error; a short write that sets no
  // errno is reported as EIO.
  errno = 0;
  const bool written = std::fwrite(packet->data, 1, static_cast<std::size_t>(packet->size), file) ==
                       static_cast<std::size_t>(packet->size);
  const int write_error = errno != 0 ? errno : EIO;
  // fclose stands first so that the file is closed after a short write too. It also writes out
  // buffered bytes, so its failure means the PNG may be incomplete.
  if (std::fclose(file) != 0 || !written) throw FileError(write_error, path.string());
}

}  // namespace norvante::check
