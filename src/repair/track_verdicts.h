// The verdict per track of a finished repair: every trak of the reference (or of the damaged file,
// for a file kept whole) and what the output holds of it.
#pragma once

#include <functional>
#include <vector>

#include "isobmff/atom.h"
#include "isobmff/track_view.h"
#include "repair/report.h"

namespace norvante {

// The samples a trak's tables list: the constant-size table's count, or its listed sizes.
std::uint64_t listed_samples(const TrackView& view);

// A trak's verdict without its fate: index, handler and the first sample entry's code.
TrackVerdict verdict_of(std::size_t index, const TrackView& view);

// Why the output lacks a trak of the reference, and whether it was looked for.
struct MissingTrack {
  TrackVerdict::Fate fate = TrackVerdict::Fate::kNotRecovered;
  TrackVerdict::Reason reason = TrackVerdict::Reason::kNotFound;
};
using WhyMissing = std::function<MissingTrack(const TrackView& reference_trak)>;

// Every trak of the reference's movie box against the output's, which holds some of them in the
// same order with their track ids: a trak the output keeps is recovered with the samples its tables
// list (a timecode trak is kept: its one sample is the damaged file's own), one that lists none is
// not recovered, and one the output lacks gets why_missing's fate and reason.
std::vector<TrackVerdict> track_verdicts(const Atom& reference_moov, const Atom& output_moov,
                                         const WhyMissing& why_missing);
// The same where every trak the output lacks was looked for and not found.
std::vector<TrackVerdict> track_verdicts(const Atom& reference_moov, const Atom& output_moov,
                                         TrackVerdict::Reason missing);

// The traks of a movie box carried into the output as the file held them, each with its count.
std::vector<TrackVerdict> kept_track_verdicts(const Atom& moov);

}  // namespace norvante
