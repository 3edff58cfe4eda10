#include "repair/reference.h"

#include "codecs/registry.h"
#include "io/input_file.h"
#include "isobmff/media_headers.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "isobmff/track_view.h"
#include "repair/errors.h"

namespace norvante {

namespace {

// A media header of this many payload bytes or more states a time scale (version 0).
constexpr std::size_t kMediaHeaderWithTimescale = 20;

}  // namespace

TrackInfo::TrackInfo(int id, FourCC handler, const Atom* trak)
    : track_id(id),
      handler_type(handler),
      trak_atom(trak),
      timescale(handler == FourCC("vide") ? 90000 : 44100) {}

void TrackInfo::parse_metadata() {
  if (trak_atom) parse_metadata(TrackView::read(*trak_atom));
}

void TrackInfo::parse_metadata(const TrackView& view) {
  if (view.media_header_size >= kMediaHeaderWithTimescale) {
    // Twenty bytes hold a version-0 time scale but not all of a version-1 one.
    if (!view.timescale) throw RepairError(ErrorCode::kReferenceTimescaleMissing);
    timescale = *view.timescale;
  }
  codec_type = view.sample_entry;
  if (codec_type) video_codec = codecs::CodecRegistry::built_in().video(*codec_type);
  // The first entry's delta as stored, whatever the entry count says.
  if (view.first_delta && *view.first_delta > 0) default_sample_delta = *view.first_delta;
}

std::unique_ptr<ReferenceMovie> extract_reference_metadata(const std::string& path) {
  if (!path_exists(path))
    throw RepairError(ErrorCode::kReferenceMissing, ErrorFigures::of_path(path));
  return describe_reference(MP4Parser::parse_file(path));
}

std::unique_ptr<ReferenceMovie> describe_reference(std::vector<Atom> atoms) {
  auto movie = std::make_unique<ReferenceMovie>();
  movie->atoms = std::move(atoms);
  movie->moov = MP4Parser::find_moov(movie->atoms);
  movie->ftyp = MP4Parser::find_ftyp(movie->atoms);
  if (!movie->moov) throw RepairError(ErrorCode::kReferenceNoMovie);
  const auto traks = movie->moov->find_all("trak");
  if (traks.empty()) throw RepairError(ErrorCode::kReferenceNoTracks);
  int track_id = 1;
  movie->tracks.reserve(traks.size());
  for (const Atom* trak : traks) {
    const TrackView view = TrackView::read(*trak);
    TrackInfo info(track_id++, view.handler, trak);
    info.parse_metadata(view);
    // A fragmented recording's movie box times no sample: its fragments do.
    if (!view.first_delta || *view.first_delta == 0)
      if (const auto delta =
              fragment_sample_delta(movie->atoms, *movie->moov, view.track_id.value_or(0)))
        info.default_sample_delta = *delta;
    movie->tracks.push_back(info);
  }
  for (const TrackInfo& track : movie->tracks) {
    if (!movie->video && track.handler_type == FourCC("vide")) movie->video = &track;
    if (!movie->sound && track.handler_type == FourCC("soun")) movie->sound = &track;
  }
  return movie;
}

}  // namespace norvante
