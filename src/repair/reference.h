// The healthy reference: its box tree read whole, and what the engine knows of each of its tracks.
// The rebuilding methods take the frame of the repaired file from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "isobmff/atom.h"
#include "isobmff/track_view.h"

namespace norvante {

// What the engine knows of one track of the reference.
struct TrackInfo {
  // The 1-based position of the trak among the trak children of the moov: an index, not the
  // track_ID of its tkhd (that one is TrackView::track_id, which fragments and tref refer to).
  int track_id = 1;
  FourCC handler_type;               // "vide", "soun", ...
  const Atom* trak_atom = nullptr;   // the trak inside the reference tree (not a copy)
  std::uint32_t timescale = 90000;   // 90000 for video, else 44100, until read from mdhd
  std::optional<FourCC> codec_type;  // type of the first sample entry of stsd
  std::uint32_t default_sample_delta = 3000;
  // The video codec the registry knows for codec_type; null for other tracks and unknown codings.
  const codecs::VideoCodec* video_codec = nullptr;

  TrackInfo(int id, FourCC handler, const Atom* trak);
  // Replaces the defaults with what the trak's boxes hold; a missing or short box keeps them.
  // Throws RepairError(kReferenceTimescaleMissing) for a version-1 media header too short for its
  // time scale.
  void parse_metadata();
  // The same from the trak as already read.
  void parse_metadata(const TrackView& view);
};

// The reference's tree and tracks. The records point into the tree, which the object owns: it is
// neither copied nor moved.
struct ReferenceMovie {
  ReferenceMovie() = default;
  ReferenceMovie(const ReferenceMovie&) = delete;
  ReferenceMovie& operator=(const ReferenceMovie&) = delete;

  std::vector<Atom> atoms;     // the reference's top-level boxes
  const Atom* moov = nullptr;  // node of atoms
  const Atom* ftyp = nullptr;  // node of atoms
  std::vector<TrackInfo> tracks;
  // The first video and the first sound track, in movie order.
  const TrackInfo* video = nullptr;
  const TrackInfo* sound = nullptr;
};

// Reads the reference at path and describes its tracks. Throws RepairError for a missing file
// (kReferenceMissing), no movie box (kReferenceNoMovie) or no track (kReferenceNoTracks), and
// FileError where the platform fails; the video and sound choices may stay null.
std::unique_ptr<ReferenceMovie> extract_reference_metadata(const std::string& path);

// The same for a box tree already read (a reference's, or one learned from the damaged file
// itself): throws RepairError(kReferenceNoMovie) without a movie box and (kReferenceNoTracks)
// without a trak.
std::unique_ptr<ReferenceMovie> describe_reference(std::vector<Atom> atoms);

}  // namespace norvante
