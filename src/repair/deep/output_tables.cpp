#include "repair/deep/output_tables.h"

namespace norvante::deep {

namespace {

// The samples of an output track one by one, with the duration, composition offset and sync
// flag the track gives each.
class OutputSamples final : public SampleSequence {
 public:
  explicit OutputSamples(const OutputTrack& track) : track_(track) {}
  std::unique_ptr<Cursor> walk() const override { return std::make_unique<OutputCursor>(track_); }

 private:
  class OutputCursor final : public Cursor {
   public:
    explicit OutputCursor(const OutputTrack& track)
        : track_(track), timed_(track.durations.size() == track.table_samples()) {}
    bool next(TrackSample& sample) override {
      if (index_ >= track_.samples.size()) return false;
      const OutputSample& s = track_.samples[index_];
      sample.offset = s.offset;
      sample.size = s.size;
      sample.frames = s.frames;
      sample.duration = timed_ && number_ <= track_.durations.size()
                            ? track_.durations[static_cast<std::size_t>(number_ - 1)]
                            : track_.delta;
      sample.composition = number_ <= track_.composition.size()
                               ? track_.composition[static_cast<std::size_t>(number_ - 1)]
                               : 0;
      while (sync_ < track_.sync.size() && track_.sync[sync_] < number_)
        ++sync_;
      sample.sync = sync_ < track_.sync.size() && track_.sync[sync_] == number_;
      ++index_;
      number_ += s.frames;
      return true;
    }

   private:
    const OutputTrack& track_;
    bool timed_;
    std::size_t index_ = 0;
    std::uint64_t number_ = 1;  // the table sample number of the next sample's first frame
    std::size_t sync_ = 0;
  };
  const OutputTrack& track_;
};

}  // namespace

std::uint64_t OutputTrack::table_samples() const {
  std::uint64_t n = 0;
  for (const OutputSample& s : samples)
    n += s.frames;
  return n;
}

void write_tables(Atom& trak, const OutputTrack& track, std::uint64_t payload_start,
                  std::uint64_t copy_start) {
  TableForm form;
  form.table_samples = track.table_samples();
  form.constant_size = track.constant_size;
  form.description_index = track.description_index;
  form.composition = !track.composition.empty();
  form.sync = track.write_sync ? TableForm::Sync::kListed : TableForm::Sync::kNone;
  write_sample_tables(trak, TrackEdit::kWalked, std::make_shared<OutputSamples>(track), form,
                      ChunkPlacement{false, payload_start, copy_start});
}

}  // namespace norvante::deep
