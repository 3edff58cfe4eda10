/*
 * Ranks candidate recordings by how much of the damaged file's media data a trial walk can read
 * with each one's codec settings. The damaged file's traits are read once, then every candidate
 * goes through the same measurement, which ends either in a fit with figures or in a refusal text.
 * Only after all are measured are the fits compared, first by explained bytes and then by the
 * tie-breakers, and the winner's path and a reason are returned. A separate check judges from the
 * movie box and the file size alone whether a recording looks intact; it shares no state with the
 * ranking.
 */
#include "repair/reference_choice.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track_view.h"
#include "repair/damaged_media.h"
#include "repair/errors.h"
#include "repair/messages.h"
#include "repair/reference.h"
#include "repair/walk/walk_config.h"
#include "repair/walk/walker.h"

namespace norvante {

namespace {

// What the choice knows of the damaged file besides its media data.
struct DamagedTraits {
  std::optional<FourCC> brand;
  // Stays empty when the movie box is gone, which later counts as no match rather than as a match
  // with another empty list.
  std::vector<FourCC> sample_entries;  // of its movie box's traks, when it still has one
  std::uint64_t payload_start = 0;
  std::uint64_t media_end = 0;
};

std::optional<FourCC> major_brand(const std::vector<Atom>& atoms) {
  const Atom* ftyp = MP4Parser::find_ftyp(atoms);
  // The major brand is the first four payload bytes of the box, so a shorter payload has none to
  // read.
  if (!ftyp || ftyp->data.size() < 4) return std::nullopt;
  return FourCC::from_bytes(ftyp->data.view().data());
}

std::vector<FourCC> sample_entries_of(const Atom& moov) {
  std::vector<FourCC> entries;
  // A trak without a sample entry adds nothing, so the list can be shorter than the number of
  // traks. Movie order is kept, and the later comparison depends on it.
  for (const Atom* trak : moov.find_all("trak"))
    if (const auto entry = TrackView::read(*trak).sample_entry) entries.push_back(*entry);
  return entries;
}

DamagedTraits read_damaged(const std::string& path) {
  DamagedTraits traits;
  const auto atoms = MP4Parser::parse_file(path);
  traits.brand = major_brand(atoms);
  if (const Atom* moov = MP4Parser::find_moov(atoms))
    traits.sample_entries = sample_entries_of(*moov);
  const auto file = InputFile::open(path);
  const std::uint64_t size = file->size();
  traits.payload_start = locate_payload_start(*file, size);
  traits.media_end = media_data_end(*file, traits.payload_start, size);
  return traits;
}

double mean_sample_size(const std::vector<std::uint32_t>& sizes) {
  // Zero stands for "no mean"; the caller tests for it before dividing.
  if (sizes.empty()) return 0.0;
  double total = 0.0;
  for (const std::uint32_t size : sizes)
    total += size;
  return total / static_cast<double>(sizes.size());
}

// Measures one candidate; its refusal says why it does not fit.
CandidateFit measure(const std::string& candidate, const std::string& damaged_path,
                     const ByteSource& damaged, const DamagedTraits& traits,
                     const CancelToken* cancel, std::uint64_t walk_bytes) {
  CandidateFit fit;
  fit.path = candidate;
  // Tested before any parsing, so this refusal leaves every figure at its default.
  if (same_file(candidate, damaged_path)) {
    fit.refusal = messages::kCandidateIsDamaged;
    return fit;
  }
  try {
    const auto movie = extract_reference_metadata(candidate);
    if (!movie->video || !movie->video->trak_atom) {
      fit.refusal = messages::error_text(ErrorCode::kNoVideoTrack, {});
      return fit;
    }
    std::vector<const Atom*> sound_traks;
    for (const TrackInfo& track : movie->tracks)
      if (track.handler_type == FourCC("soun") && track.trak_atom)
        sound_traks.push_back(track.trak_atom);
    auto config = deep::learn_walk_config(*movie->video->trak_atom, sound_traks);
    if (!config) {
      const std::string code = movie->video->codec_type ? movie->video->codec_type->text() : "?";
      fit.refusal = messages::error_text(ErrorCode::kUnsupportedCodec, ErrorFigures::of_name(code));
      return fit;
    }
    config->cancel = cancel;
    const std::uint64_t start = traits.payload_start;
    // The stretch is empty when the media data ends at or before its start. Otherwise it is
    // capped: start 48, media end 20000000 and a limit of 8388608 give end 8388656.
    const std::uint64_t end =
        traits.media_end > start ? std::min(traits.media_end, start + walk_bytes) : start;
    const deep::WalkResult found = deep::walk_media(damaged, start, end, *config);
    fit.walked_bytes = end - start;
    // The inner minimum keeps the unsigned subtraction from wrapping should more bytes be reported
    // skipped than were walked. With 1000 walked and 300 skipped, 700 are explained.
    fit.explained_bytes = fit.walked_bytes - std::min(fit.walked_bytes, found.skipped_bytes);
    fit.pictures = found.video.size();
    // Leaving here also guarantees a nonzero divisor for the mean picture size below.
    if (fit.pictures == 0) {
      fit.refusal = messages::candidate_explains_nothing(fit.walked_bytes);
      return fit;
    }
    // Two files that both lack a brand do not count as sharing one.
    fit.same_brand = traits.brand && movie->ftyp && major_brand(movie->atoms) == traits.brand;
    fit.same_sample_entries =
        !traits.sample_entries.empty() && sample_entries_of(*movie->moov) == traits.sample_entries;
    double found_video = 0.0;
    for (const deep::VideoSample& sample : found.video)
      found_video += sample.size;
    const double damaged_mean = found_video / static_cast<double>(fit.pictures);
    const double candidate_mean = mean_sample_size(sample_sizes_of(*movie->video->trak_atom));
    // Larger over smaller makes the ratio symmetric: means of 1200 and 1500 give 1.25 whichever
    // file has which. A missing mean gives infinity, which loses this last tie-break to any finite
    // ratio.
    fit.picture_size_ratio =
        candidate_mean > 0 && damaged_mean > 0
            ? std::max(candidate_mean, damaged_mean) / std::min(candidate_mean, damaged_mean)
            : HUGE_VAL;
    // Set last, so a refusal or exception on the way leaves the candidate unfit.
    fit.fits = true;
  } catch (const RepairError& error) {
    // Cancellation must end the whole choice, so it is passed on; any other repair error only
    // refuses this candidate.
    if (error.code() == ErrorCode::kCancelled) throw;
    fit.refusal = messages::describe_failure_in_spanish(error);
  } catch (const FileError& error) {
    fit.refusal = messages::describe_failure_in_spanish(error);
  }
  return fit;
}

// Whether a fits the damaged file better than b (both fit).
bool better(const CandidateFit& a, const CandidateFit& b) {
  // A single extra explained byte outranks every later criterion. Full equality yields false both
  // ways, so the candidate given first keeps its place.
  if (a.explained_bytes != b.explained_bytes) return a.explained_bytes > b.explained_bytes;
  if (a.same_brand != b.same_brand) return a.same_brand;
  if (a.same_sample_entries != b.same_sample_entries) return a.same_sample_entries;
  return a.picture_size_ratio < b.picture_size_ratio;
}

}  // namespace

ReferenceChoice choose_reference(const std::string& damaged_path,
                                 const std::vector<std::string>& candidate_paths,
                                 const CancelToken* cancel, std::uint64_t walk_bytes) {
  const DamagedTraits traits = read_damaged(damaged_path);
  const auto damaged = InputFile::open(damaged_path);
  ReferenceChoice choice;
  const CandidateFit* best = nullptr;
  for (const std::string& candidate : candidate_paths) {
    if (cancel) cancel->throw_if_cancelled();
    choice.candidates.push_back(
        measure(candidate, damaged_path, *damaged, traits, cancel, walk_bytes));
  }
  // Pointers into the list are taken only now that it is complete; a later push_back could move
  // the elements and leave them dangling.
  for (const CandidateFit& fit : choice.candidates)
    if (fit.fits && (!best || better(fit, *best))) best = &fit;
  if (!best) {
    choice.reason = messages::no_candidate_fits(choice.candidates.size());
    return choice;
  }
  // The second-best fit serves only the reason text, which is told whether explained bytes alone
  // left a tie.
  const CandidateFit* runner_up = nullptr;
  for (const CandidateFit& fit : choice.candidates)
    if (fit.fits && &fit != best && (!runner_up || better(fit, *runner_up))) runner_up = &fit;
  choice.chosen = best->path;
  choice.reason =
      messages::reference_chosen(best->explained_bytes, best->walked_bytes,
                                 runner_up && runner_up->explained_bytes == best->explained_bytes,
                                 best->same_brand, best->same_sample_entries);
  return choice;
}

bool looks_healthy(const std::string& path) {
  try {
    const auto atoms = MP4Parser::parse_file(path);
    const Atom* moov = MP4Parser::find_moov(atoms);
    if (!moov) return false;
    const std::uint64_t size = file_size(path);
    bool video = false;
    for (const Atom* trak : moov->find_all("trak")) {
      const TrackView view = TrackView::read(*trak);
      video = video || view.handler == FourCC("vide");
      const auto offsets = chunk_offsets_of(*trak);
      // Applies to every trak, not just video: one without chunk offsets fails the file. An offset
      // equal to the size is already outside, so in a 1000-byte file 999 passes and 1000 does not.
      if (offsets.empty() || *std::max_element(offsets.begin(), offsets.end()) >= size)
        return false;
    }
    return video;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace norvante
