// The pipeline, header restoration, the payload start and the framing of rebuilt files.
#include "mp4_repair.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace norvante {

namespace {

constexpr std::uint64_t kMdatSearchWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kDefaultPayloadStart = 32;
constexpr std::uint64_t kMinHeaderRestorationSize = 32;
constexpr std::size_t kTagSearchBlock = 1024 * 1024;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

std::string format_fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The first position of a four-byte tag in the file, searched block by block with an overlap of
// three bytes so that a tag across two blocks is found.
std::optional<std::uint64_t> find_first_tag(const InputFile& file, std::uint64_t size, FourCC tag) {
  Bytes block(kTagSearchBlock + 3);
  std::uint64_t block_start = 0;
  std::size_t carried = 0;  // bytes at the front of block taken over from the previous one
  while (block_start + carried < size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kTagSearchBlock, size - block_start - carried));
    const std::size_t got =
        file.read_at(block_start + carried, std::span(block).subspan(carried, want));
    const std::size_t filled = carried + got;
    if (filled >= 4) {
      const void* hit = ::memmem(block.data(), filled, tag.bytes.data(), 4);
      if (hit)
        return block_start +
               static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - block.data());
    }
    if (got < want) break;  // the file ended early
    carried = std::min<std::size_t>(3, filled);
    std::memmove(block.data(), block.data() + filled - carried, carried);
    block_start += filled - carried;
  }
  return std::nullopt;
}

// Whether the stream's top level holds a moov with at least one direct trak: the test of header
// restoration, made on the boxes' headers alone so that no payload is read. The parser moves on
// from every box to its declared end (a leaf cut short by the end of the stream leaves nothing
// more to read either way), so walking headers visits the same boxes as a full parse.
bool top_level_moov_has_trak(ByteStream& stream) {
  const std::uint64_t end = stream.seek_end();
  stream.seek(0);
  while (true) {
    const auto header = MP4Parser::read_header(stream, end);
    if (!header) return false;
    if (header->type == FourCC("moov")) {
      while (stream.tell() < header->end()) {
        const auto child = MP4Parser::read_header(stream, end);
        if (!child) return false;
        if (child->type == FourCC("trak")) return true;
        stream.seek(child->end());
      }
      return false;
    }
    stream.seek(header->end());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
Bytes default_ftyp_box() {
  Bytes box;
  be::append_u32(box, 32);
  for (const char* field : {"ftyp", "isom"})
    box.insert(box.end(), field, field + 4);
  be::append_u32(box, 512);
  for (const char* brand : {"isom", "iso2", "avc1", "mp41"})
    box.insert(box.end(), brand, brand + 4);
  return box;
}

Bytes output_ftyp_bytes(const Atom* ref_ftyp) {
  return ref_ftyp ? ref_ftyp->to_bytes() : default_ftyp_box();
}

Bytes mdat_header(std::uint64_t payload_size) {
  return box_header("mdat", payload_size);
}

void write_header_duration(Atom* header, std::uint64_t duration) {
  if (!header) return;
  std::uint64_t minimum = 24;
  std::uint64_t long_pos = 24;
  std::uint64_t short_pos = 16;
  if (header->type_code == FourCC("tkhd")) {
    minimum = 28;
    long_pos = 28;
    short_pos = 20;
  }
  if (header->data.size() < minimum) return;
  Bytes& payload = header->data.mutable_bytes();
  const std::string box = "'" + header->name() + "'";
  if (payload[0] == 1) {
    if (payload.size() < long_pos + 8)
      throw InvalidDataError("La cabecera " + box +
                             " de versión 1 es demasiado corta para su campo de duración.");
    be::write_u64(payload.data() + long_pos, duration);
    return;
  }
  if (duration > kMax32)
    throw InvalidDataError("La duración " + std::to_string(duration) +
                           " no cabe en el campo de 32 bits de la cabecera " + box + ".");
  be::write_u32(payload.data() + short_pos, static_cast<std::uint32_t>(duration));
}

// ---------------------------------------------------------------------------------------------
MP4RepairEngine::MP4RepairEngine(std::string corrupt, std::string reference, std::string output,
                                 ProgressCallback callback)
    : corrupt_path(std::move(corrupt)),
      reference_path(std::move(reference)),
      output_path(std::move(output)),
      progress_callback(std::move(callback)) {}

void MP4RepairEngine::log(const std::string& message, double percent) const {
  highest_percent_ = std::max(highest_percent_, percent);
  if (progress_callback) {
    progress_callback(message, percent);
    return;
  }
  if (percent >= 0) {
    std::cout << "[" << format_fixed(percent, 1) << "%] " << message << std::endl;
  } else {
    std::cout << message << std::endl;
  }
}

void MP4RepairEngine::repair() {
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    return format_fixed(seconds.count(), 2);
  };

  log("Iniciando motor de reparación de video Norvante...", 0.0);
  log("Nivel 1: Verificando integridad de cabeceras de contenedor...", 5.0);
  if (_try_fix_corrupted_moov_header()) {
    log("¡Cabecera 'moov' restaurada con éxito en " + elapsed() + " s! Guardado en: " + output_path,
        100.0);
    return;
  }

  log("Nivel 2: Extrayendo metadatos del archivo de referencia sano...", 15.0);
  extract_reference_metadata();
  const TrackInfo* video_track = nullptr;
  const TrackInfo* audio_track = nullptr;
  for (const TrackInfo& track : tracks) {
    if (!video_track && track.handler_type == FourCC("vide")) video_track = &track;
    if (!audio_track && track.handler_type == FourCC("soun")) audio_track = &track;
  }
  if (!video_track)
    throw InvalidDataError("No se encontró una pista de video válida en la referencia.");

  const std::uint64_t corrupt_size = file_size(corrupt_path);
  const std::uint64_t mdat_start = _locate_mdat_start(corrupt_size);
  const std::int64_t corrupt_payload_size =
      static_cast<std::int64_t>(corrupt_size) - static_cast<std::int64_t>(mdat_start);

  if (deep_repair && _try_deep_repair(*video_track, audio_track, mdat_start, start)) return;
  // Without deep repair the percentages only rise; after a deep walk that declined they may lie
  // below what was shown, and such a step is reported without one.
  const auto rising = [this](double percent) {
    return percent >= highest_percent_ ? percent : -1.0;
  };

  log("Probando reconstrucción de chunks intercalados guiada por referencia...", rising(30.0));
  if (_try_reference_guided_repair(*video_track, audio_track, mdat_start, corrupt_payload_size)) {
    log("¡Reparación estructural guiada completada en " + elapsed() +
            " s! Guardado en: " + output_path,
        100.0);
    return;
  }

  log("Nivel 3: Ejecutando escaneo binario de tramas NAL/ADTS...", rising(50.0));
  _repair_standalone_scan(*video_track, mdat_start);
  log("¡Reparación completada con éxito en " + elapsed() + " s! Guardado en: " + output_path,
      100.0);
}

// Header restoration works on the file through positioned reads: the movie box test reads box
// headers only, the patched file is seen through an overlay of four bytes, and the output is a
// streaming copy, so memory stays flat whatever the file's size.
bool MP4RepairEngine::_try_fix_corrupted_moov_header() {
  if (!path_exists(corrupt_path)) return false;
  const auto file = InputFile::open(corrupt_path);
  const std::uint64_t size = file->size();
  if (size < kMinHeaderRestorationSize) return false;

  const auto write_copy = [&](const std::optional<BytePatch>& patch) {
    OutputFile out(output_path);
    std::uint64_t copied = 0;
    if (patch) {
      copied += out.copy_from(*file, 0, patch->pos);
      out.write(patch->bytes);
      copied += patch->bytes.size();
      const std::uint64_t rest = patch->pos + patch->bytes.size();
      copied += out.copy_from(*file, rest, size - rest);
    } else {
      copied = out.copy_from(*file, 0, size);
    }
    if (copied != size)
      throw FileError("File became shorter while it was being read", corrupt_path);
    out.commit();
  };

  {
    FileStream stream(file);
    if (top_level_moov_has_trak(stream)) {
      write_copy(std::nullopt);
      return true;
    }
  }

  const auto mvhd = find_first_tag(*file, size, "mvhd");
  if (!mvhd || *mvhd < 8) return false;
  const BytePatch patch{*mvhd - 8, FourCC("moov").bytes};
  FileStream patched(file, patch);
  if (!top_level_moov_has_trak(patched)) return false;
  write_copy(patch);
  return true;
}

std::uint64_t MP4RepairEngine::_locate_mdat_start(std::uint64_t file_size) {
  const auto file = InputFile::open(corrupt_path);
  Bytes window(static_cast<std::size_t>(std::min(kMdatSearchWindow, file_size)));
  window.resize(file->read_at(0, window));
  const void* hit =
      window.size() >= 4 ? ::memmem(window.data(), window.size(), "mdat", 4) : nullptr;
  if (!hit) return kDefaultPayloadStart;
  const auto i = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - window.data());
  if (i < 4) return kDefaultPayloadStart;
  const std::uint32_t size_field = be::read_u32(window.data() + i - 4);
  if (size_field == 1 && i + 12 <= window.size()) return i + 12;
  return i + 4;
}

}  // namespace norvante
