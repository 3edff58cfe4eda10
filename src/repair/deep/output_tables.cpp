/*
 * Turns the walk's sample lists into sequences that are pulled one sample at a time, and passes
 * them on with the form of the tables. Each call of walk() gives a new cursor that starts at the
 * first list entry and table sample number 1, and the cursor asks TrackTiming for the timing of
 * that number. The numbers count table samples, not list entries, to match the vectors of
 * OutputTrack. add_sample has to have counted the whole track before a cursor is made or
 * write_tables is called, since both read table_samples().
 */
#include "repair/deep/output_tables.h"

#include <algorithm>

namespace norvante::deep {

namespace {

// The timing and composition a track gives its table samples, by number (1-based).
class TrackTiming {
 public:
  // The durations count only when there is exactly one per table sample: with 1000 table samples
  // and 999 durations the list is ignored and every sample gets delta.
  explicit TrackTiming(const OutputTrack& track)
      : track_(track), timed_(track.durations.size() == track.table_samples()) {}
  // Fills in the duration and composition offset of the sample whose first table sample is
  // number.
  void describe(std::uint64_t number, TrackSample& sample) const {
    sample.duration = timed_ && number <= track_.durations.size()
                          ? track_.durations[static_cast<std::size_t>(number - 1)]
                          : track_.delta;
    // Unlike the durations, a shorter list still serves the samples it reaches; those past its end
    // get 0.
    sample.composition = number <= track_.composition.size()
                             ? track_.composition[static_cast<std::size_t>(number - 1)]
                             : 0;
  }

 private:
  const OutputTrack& track_;
  bool timed_;
};

class VideoSamples final : public SampleSequence {
 public:
  VideoSamples(const VideoSampleList& video, const OutputTrack& track)
      : video_(video), track_(track) {}
  std::unique_ptr<Cursor> walk() const override {
    return std::make_unique<VideoCursor>(video_, track_);
  }

 private:
  class VideoCursor final : public Cursor {
   public:
    VideoCursor(const VideoSampleList& video, const OutputTrack& track)
        : it_(video.begin()), end_(video.end()), timing_(track) {}
    bool next(TrackSample& sample) override {
      if (it_ == end_) return false;
      const VideoSample& s = *it_;
      sample.offset = s.offset;
      sample.size = s.size;
      sample.frames = 1;
      sample.sync = s.keyframe;
      timing_.describe(number_, sample);
      ++it_;
      ++number_;
      return true;
    }

   private:
    VideoSampleList::const_iterator it_;
    VideoSampleList::const_iterator end_;
    TrackTiming timing_;
    std::uint64_t number_ = 1;
  };
  const VideoSampleList& video_;
  const OutputTrack& track_;
};

class SoundSamples final : public SampleSequence {
 public:
  SoundSamples(const SoundSampleList& sound, std::uint32_t sound_track, std::uint32_t frame_bytes,
               const OutputTrack& track)
      : sound_(sound), sound_track_(sound_track), frame_bytes_(frame_bytes), track_(track) {}
  // The cursor refers back to this sequence, which must therefore outlive it.
  std::unique_ptr<Cursor> walk() const override { return std::make_unique<SoundCursor>(*this); }

 private:
  class SoundCursor final : public Cursor {
   public:
    explicit SoundCursor(const SoundSamples& samples)
        : samples_(samples),
          it_(samples.sound_.begin()),
          end_(samples.sound_.end()),
          timing_(samples.track_) {}
    bool next(TrackSample& sample) override {
      // Entries of other sound tracks are passed over without raising number_, which counts this
      // track alone.
      while (it_ != end_ && it_->track != samples_.sound_track_)
        ++it_;
      if (it_ == end_) return false;
      const SoundSample& s = *it_;
      sample.offset = s.offset;
      sample.size = s.size;
      // A PCM run of 4096 bytes at 4 bytes a frame gives 1024; the division rounds down.
      sample.frames = samples_.frame_bytes_ > 0 ? s.size / samples_.frame_bytes_ : 1;
      sample.sync = false;
      // The whole run takes the timing of its first frame. After 1024 frames from number 1, the
      // next run is looked up at 1025.
      timing_.describe(number_, sample);
      ++it_;
      number_ += sample.frames;
      return true;
    }

   private:
    const SoundSamples& samples_;
    SoundSampleList::const_iterator it_;
    SoundSampleList::const_iterator end_;
    TrackTiming timing_;
    std::uint64_t number_ = 1;  // the table sample number of the next sample's first frame
  };
  const SoundSampleList& sound_;
  std::uint32_t sound_track_;
  std::uint32_t frame_bytes_;
  const OutputTrack& track_;
};

}  // namespace

void OutputTrack::add_sample(std::uint64_t offset, std::uint32_t size, std::uint32_t frames) {
  // The first sample sets both bounds, as the initial 0 would otherwise stay the lowest offset.
  // Samples at 500 (100 bytes) and then 300 (50 bytes) give 300 and 600.
  lowest_offset_ = samples_ == 0 ? offset : std::min(lowest_offset_, offset);
  highest_end_ = samples_ == 0 ? offset + size : std::max(highest_end_, offset + size);
  ++samples_;
  table_samples_ += frames;
}

std::shared_ptr<const SampleSequence> video_samples(const VideoSampleList& video,
                                                    const OutputTrack& track) {
  return std::make_shared<VideoSamples>(video, track);
}

std::shared_ptr<const SampleSequence> sound_samples(const SoundSampleList& sound,
                                                    std::uint32_t sound_track,
                                                    std::uint32_t frame_bytes,
                                                    const OutputTrack& track) {
  return std::make_shared<SoundSamples>(sound, sound_track, frame_bytes, track);
}

void write_tables(Atom& trak, const OutputTrack& track,
                  std::shared_ptr<const SampleSequence> samples, std::uint64_t media_start,
                  std::uint64_t copy_start) {
  TableForm form;
  // Frames rather than runs for PCM, so it has to equal the sum of the frames the cursors hand
  // out.
  form.table_samples = track.table_samples();
  form.constant_size = track.constant_size;
  form.description_index = track.description_index;
  form.composition = !track.composition.empty();
  form.sync = track.write_sync ? TableForm::Sync::kListed : TableForm::Sync::kNone;
  write_sample_tables(trak, TrackEdit::kWalked, std::move(samples), form,
                      ChunkPlacement{false, media_start, copy_start});
}

}  // namespace norvante::deep
