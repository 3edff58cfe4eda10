// The frame-scan repair: a video-only movie box built on the frame of the reference's, with every
// sample found by the scanner indexed as a chunk of its own, and the output file laid out from it.
#include <algorithm>
#include <cmath>

#include "mp4_repair.h"

namespace norvante {

namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// The movie time scale that the rebuilt durations assume: thousandths of a second.
constexpr double kMovieTicksPerSecond = 1000.0;
// 2^64: the first value a 64-bit duration field cannot hold.
constexpr double kDurationFieldLimit = 18446744073709551616.0;

Atom full_box(FourCC type, const Bytes& fields) {
  Bytes payload(4, 0);  // version 0, flags 0
  payload.insert(payload.end(), fields.begin(), fields.end());
  return Atom(type, Payload(std::move(payload)));
}

// A chunk-offset table of count zero entries, 32 or 64 bits wide: the size of the final table
// before its offsets are known.
Atom zero_offset_table(std::size_t count, bool wide) {
  Bytes payload(8 + count * (wide ? 8 : 4), 0);
  be::write_u32(payload.data() + 4, static_cast<std::uint32_t>(count));
  return Atom(wide ? FourCC("co64") : FourCC("stco"), Payload(std::move(payload)));
}

void remove_children(Atom& parent, std::initializer_list<FourCC> types) {
  std::erase_if(parent.children, [&](const Atom& child) {
    return std::find(types.begin(), types.end(), child.type_code) != types.end();
  });
}

void install_offset_table(Atom& stbl, Atom table) {
  remove_children(stbl, {"stco", "co64"});
  stbl.children.push_back(std::move(table));
}

// The trak that receives the rebuilt tables: the first video trak of the movie box.
Atom* first_video_trak(Atom& moov) {
  for (Atom& child : moov.children)
    if (child.type_code == FourCC("trak") && handler_type_of(child) == FourCC("vide"))
      return &child;
  return nullptr;
}

Atom& video_trak_of(Atom& moov) {
  Atom* trak = first_video_trak(moov);
  if (!trak) throw InvalidDataError("No se encontró la pista de video en la estructura 'moov'.");
  return *trak;
}

Atom& sample_table_of(Atom& video_trak) {
  Atom* stbl = video_trak.find_path({"mdia", "minf", "stbl"});
  if (!stbl)
    throw InvalidDataError(
        "La pista de video de la estructura 'moov' no tiene tabla de muestras "
        "('mdia/minf/stbl').");
  return *stbl;
}

// The five tables that index the samples, one sample per chunk, in the order they are written.
std::vector<Atom> sample_tables(const std::vector<FrameSample>& samples,
                                std::uint32_t sample_delta) {
  const auto count = static_cast<std::uint32_t>(samples.size());
  Bytes stsz;
  stsz.reserve(8 + 4 * samples.size());
  be::append_u32(stsz, 0);  // no constant size: one entry per sample
  be::append_u32(stsz, count);
  for (const FrameSample& sample : samples)
    be::append_u32(stsz, sample.size);

  Bytes stts;
  for (std::uint32_t field : {1u, count, sample_delta})
    be::append_u32(stts, field);

  Bytes stsc;
  for (std::uint32_t field : {1u, 1u, 1u, 1u})  // one entry: from chunk 1, 1 sample, entry 1
    be::append_u32(stsc, field);

  std::vector<std::uint32_t> keyframes;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (samples[i].is_keyframe) keyframes.push_back(static_cast<std::uint32_t>(i + 1));
  // With no keyframe found the first sample is listed, so that a player has a place to start.
  if (keyframes.empty()) keyframes.push_back(1);
  Bytes stss;
  stss.reserve(4 + 4 * keyframes.size());
  be::append_u32(stss, static_cast<std::uint32_t>(keyframes.size()));
  for (std::uint32_t number : keyframes)
    be::append_u32(stss, number);

  std::vector<Atom> tables;
  tables.push_back(full_box("stsz", stsz));
  tables.push_back(full_box("stts", stts));
  tables.push_back(full_box("stsc", stsc));
  tables.push_back(full_box("stss", stss));
  tables.push_back(zero_offset_table(samples.size(), false));
  return tables;
}

// Offsets of the samples laid back to back from head.
std::vector<std::uint64_t> lay_out(const std::vector<FrameSample>& samples, std::uint64_t head) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(samples.size());
  std::uint64_t next = head;
  for (const FrameSample& sample : samples) {
    offsets.push_back(next);
    next += sample.size;
  }
  return offsets;
}

}  // namespace

void MP4RepairEngine::_repair_standalone_scan(const TrackInfo& video_track,
                                              std::uint64_t mdat_start) {
  std::vector<FrameSample> samples = _scan_video_frames(video_track, mdat_start);
  if (samples.empty())
    throw InvalidDataError("No se detectaron tramas de video válidas en el archivo corrupto.");
  Atom moov = _rebuild_moov(video_track, samples);
  _write_output_file(moov, samples);
}

Atom MP4RepairEngine::_rebuild_moov(const TrackInfo& video_track,
                                    const std::vector<FrameSample>& video_samples) {
  if (!ref_moov)
    throw InvalidDataError("No se encontró la pista de video en la estructura 'moov'.");
  Atom moov = independent_copy(*ref_moov);
  std::erase_if(moov.children, [](const Atom& child) {
    return child.type_code == FourCC("trak") && handler_type_of(child) != FourCC("vide");
  });
  Atom& trak = video_trak_of(moov);
  Atom& stbl = sample_table_of(trak);

  // Like the header writes below, these checks come before the output file is opened, so a failure
  // leaves nothing behind.
  if (video_samples.size() > kMax32)
    throw InvalidDataError("Se detectaron " + std::to_string(video_samples.size()) +
                           " tramas de video, más de las que admite la tabla de muestras.");
  if (video_track.timescale == 0)
    throw InvalidDataError(
        "La escala de tiempo de la pista de video de la referencia es 0; no se puede calcular la "
        "duración.");
  const std::uint64_t total_ticks =
      std::uint64_t{video_samples.size()} * video_track.default_sample_delta;
  // The quotient is taken in double precision before the scaling and the truncation, so 969
  // samples of 3000 ticks at 90000 give 32299, not 32300.
  const double movie_seconds =
      static_cast<double>(total_ticks) / static_cast<double>(video_track.timescale);
  const double movie_ticks = std::trunc(movie_seconds * kMovieTicksPerSecond);
  if (!(movie_ticks < kDurationFieldLimit))
    throw InvalidDataError("La duración de la película no cabe en un campo de 64 bits.");
  const auto movie_dur = static_cast<std::uint64_t>(movie_ticks);

  remove_children(stbl, {"stsz", "stts", "stsc", "stss", "stco", "co64"});
  for (Atom& table : sample_tables(video_samples, video_track.default_sample_delta))
    stbl.children.push_back(std::move(table));

  write_header_duration(moov.find_child("mvhd"), movie_dur);
  write_header_duration(trak.find_child("tkhd"), movie_dur);
  if (Atom* mdia = trak.find_child("mdia"))
    write_header_duration(mdia->find_child("mdhd"), total_ticks);
  return moov;
}

void MP4RepairEngine::_write_output_file(Atom& moov_atom, std::vector<FrameSample>& video_samples) {
  const Bytes ftyp = output_ftyp_bytes(ref_ftyp);
  Atom& stbl = sample_table_of(video_trak_of(moov_atom));

  std::uint64_t payload_size = 0;
  for (const FrameSample& sample : video_samples)
    payload_size += sample.size;
  const Bytes mdat = mdat_header(payload_size);

  // Offsets follow from the movie box exactly as it is written, so the chunk-offset table is
  // measured at its final entry count and width. A 32-bit table is tried first; when the last
  // (largest) offset does not fit it, the table becomes 64 bits wide, the head grows, and every
  // offset is laid out again. Offsets only grow then, so the second layout is final.
  const auto head_size = [&] { return ftyp.size() + moov_atom.serialized_size() + mdat.size(); };
  install_offset_table(stbl, zero_offset_table(video_samples.size(), false));
  std::vector<std::uint64_t> offsets = lay_out(video_samples, head_size());
  if (!offsets.empty() && offsets.back() > kMax32) {
    install_offset_table(stbl, zero_offset_table(video_samples.size(), true));
    offsets = lay_out(video_samples, head_size());
  }
  for (std::size_t i = 0; i < video_samples.size(); ++i)
    video_samples[i].out_offset = offsets[i];
  install_offset_table(stbl, _build_stco_box(offsets));
  const Bytes moov = moov_atom.to_bytes();

  const auto damaged = InputFile::open(corrupt_path);
  // The bytes the samples were found in: the file as it was scanned, or as it is now.
  const std::uint64_t source_size = scanned_corrupt_size ? *scanned_corrupt_size : damaged->size();
  OutputFile out(output_path);
  out.write(ftyp);
  out.write(moov);
  out.write(mdat);
  // Samples are copied in list order; samples that follow each other in the damaged file go in one
  // copy. A sample that runs past the end of the damaged file gives the bytes that exist; a copy
  // shorter than that means the file shrank, and the output is not made.
  for (std::size_t i = 0; i < video_samples.size();) {
    const std::uint64_t from = video_samples[i].offset;
    std::uint64_t length = 0;
    do {
      length += video_samples[i].size;
      ++i;
    } while (i < video_samples.size() && video_samples[i].offset == from + length);
    const std::uint64_t present = from < source_size ? std::min(length, source_size - from) : 0;
    if (out.copy_from(*damaged, from, length) < present)
      throw FileError("File became shorter while it was being read", corrupt_path);
  }
  out.commit();
}

}  // namespace norvante
