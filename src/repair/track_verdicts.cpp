#include "repair/track_verdicts.h"

namespace norvante {

namespace {

using Fate = TrackVerdict::Fate;
using Reason = TrackVerdict::Reason;

// A trak of a movie box, read once.
struct ReadTrak {
  const Atom* trak = nullptr;
  TrackView view;
};

std::vector<ReadTrak> traks_of(const Atom& moov) {
  std::vector<ReadTrak> traks;
  for (const Atom& child : moov.children)
    if (child.type_code == FourCC("trak")) traks.push_back({&child, TrackView::read(child)});
  return traks;
}

// Whether the output's trak is the reference's trak as a method left it: the same handler and
// track id (a copy of the reference's movie box keeps both).
bool same_trak(const TrackView& reference, const TrackView& output) {
  return reference.handler == output.handler && reference.track_id == output.track_id;
}

// The fate of a trak the output holds with count samples.
void set_present(TrackVerdict& verdict, std::uint64_t count) {
  verdict.samples = count;
  if (count == 0) {
    verdict.fate = Fate::kNotRecovered;
    verdict.reason = Reason::kNotFound;
  } else {
    // A timecode's sample is the one the damaged data holds, not a rebuilt run of them.
    verdict.fate = verdict.handler == FourCC("tmcd") ? Fate::kKept : Fate::kRecovered;
    verdict.reason = Reason::kNone;
  }
}

}  // namespace

std::uint64_t listed_samples(const TrackView& view) {
  if (view.constant_size() > 0) return view.constant_count();
  return view.listed_sizes().size();
}

TrackVerdict verdict_of(std::size_t index, const TrackView& view) {
  TrackVerdict verdict;
  verdict.index = index;
  verdict.handler = view.handler;
  verdict.codec = view.sample_entry.value_or(FourCC("????"));
  return verdict;
}

std::vector<TrackVerdict> track_verdicts(const Atom& reference_moov, const Atom& output_moov,
                                         const WhyMissing& why_missing) {
  const std::vector<ReadTrak> reference = traks_of(reference_moov);
  const std::vector<ReadTrak> output = traks_of(output_moov);
  std::vector<TrackVerdict> verdicts;
  std::size_t next = 0;  // the output's next trak to match
  for (std::size_t i = 0; i < reference.size(); ++i) {
    TrackVerdict verdict = verdict_of(i, reference[i].view);
    if (next < output.size() && same_trak(reference[i].view, output[next].view)) {
      set_present(verdict, listed_samples(output[next].view));
      ++next;
    } else {
      const MissingTrack missing = why_missing(reference[i].view);
      verdict.fate = missing.fate;
      verdict.reason = missing.reason;
    }
    verdicts.push_back(verdict);
  }
  return verdicts;
}

std::vector<TrackVerdict> track_verdicts(const Atom& reference_moov, const Atom& output_moov,
                                         TrackVerdict::Reason missing) {
  return track_verdicts(reference_moov, output_moov, [missing](const TrackView&) {
    return MissingTrack{Fate::kNotRecovered, missing};
  });
}

std::vector<TrackVerdict> kept_track_verdicts(const Atom& moov) {
  std::vector<TrackVerdict> verdicts;
  const std::vector<ReadTrak> traks = traks_of(moov);
  for (std::size_t i = 0; i < traks.size(); ++i) {
    TrackVerdict verdict = verdict_of(i, traks[i].view);
    verdict.fate = Fate::kKept;
    verdict.samples = listed_samples(traks[i].view);
    verdicts.push_back(verdict);
  }
  return verdicts;
}

}  // namespace norvante
