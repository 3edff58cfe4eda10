#include "repair/reference.h"

#include "codecs/registry.h"
#include "io/input_file.h"
#include "isobmff/media_headers.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/errors.h"

namespace norvante {

TrackInfo::TrackInfo(int id, FourCC handler, const Atom* trak)
    : track_id(id),
      handler_type(handler),
      trak_atom(trak),
      timescale(handler == FourCC("vide") ? 90000 : 44100) {}

void TrackInfo::parse_metadata() {
  if (!trak_atom) return;
  if (const Atom* mdhd = media_header_of(*trak_atom); mdhd && mdhd->data.size() >= 20) {
    // Twenty bytes hold a version-0 time scale but not all of a version-1 one.
    const auto value = header_timescale(*mdhd);
    if (!value) throw RepairError(ErrorCode::kReferenceTimescaleMissing);
    timescale = *value;
  }
  codec_type = sample_entry_code(*trak_atom);
  if (codec_type) video_codec = codecs::CodecRegistry::built_in().video(*codec_type);
  // The first entry's delta as stored, whatever the entry count says.
  if (const Atom* stts = sample_table_box(*trak_atom, "stts"); stts && stts->data.size() >= 16) {
    const std::uint32_t delta = be::read_u32(stts->data.bytes().data() + 12);
    if (delta > 0) default_sample_delta = delta;
  }
}

std::unique_ptr<ReferenceMovie> extract_reference_metadata(const std::string& path) {
  if (!path_exists(path))
    throw RepairError(ErrorCode::kReferenceMissing, ErrorFigures::of_path(path));
  auto movie = std::make_unique<ReferenceMovie>();
  movie->atoms = MP4Parser::parse_file(path);
  movie->moov = MP4Parser::find_moov(movie->atoms);
  movie->ftyp = MP4Parser::find_ftyp(movie->atoms);
  if (!movie->moov) throw RepairError(ErrorCode::kReferenceNoMovie);
  const auto traks = movie->moov->find_all("trak");
  if (traks.empty()) throw RepairError(ErrorCode::kReferenceNoTracks);
  int track_id = 1;
  movie->tracks.reserve(traks.size());
  for (const Atom* trak : traks) {
    TrackInfo info(track_id++, handler_type_of(*trak), trak);
    info.parse_metadata();
    movie->tracks.push_back(info);
  }
  for (const TrackInfo& track : movie->tracks) {
    if (!movie->video && track.handler_type == FourCC("vide")) movie->video = &track;
    if (!movie->sound && track.handler_type == FourCC("soun")) movie->sound = &track;
  }
  return movie;
}

}  // namespace norvante
