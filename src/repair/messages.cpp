#include "repair/messages.h"

#include <cerrno>
#include <cstdio>

#include "io/file_error.h"

namespace norvante::messages {

std::string format_fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::optional<std::string> announcement(MethodId method) {
  switch (method) {
    case MethodId::kHeaderRestoration:
      return "Nivel 1: Verificando integridad de cabeceras de contenedor...";
    case MethodId::kReferenceGuided:
      return "Probando reconstrucción de chunks intercalados guiada por referencia...";
    case MethodId::kFrameScan:
      return "Nivel 3: Ejecutando escaneo binario de tramas NAL/ADTS...";
    case MethodId::kDeepRepair:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// "M tramas de sonido", or with several sound tracks walked each one's count: "M1 y M2 tramas de
// sonido en 2 pistas".
std::string sound_counts(const RepairReport& report) {
  std::vector<std::uint64_t> counts;
  for (const SoundTrackReport& track : report.sound_tracks)
    if (track.recovered) counts.push_back(track.frames);
  if (counts.size() < 2) return std::to_string(report.sound_frames) + " tramas de sonido";
  std::string text;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) text += i + 1 == counts.size() ? " y " : ", ";
    text += std::to_string(counts[i]);
  }
  return text + " tramas de sonido en " + std::to_string(counts.size()) + " pistas";
}

// A sentence for each sound track whose coding deep repair cannot walk.
std::string sound_notes(const RepairReport& report) {
  std::string notes;
  for (const SoundTrackReport& track : report.sound_tracks)
    if (!track.recovered) notes += " El sonido '" + track.codec.text() + "' no se pudo recuperar.";
  return notes;
}

// What a track of the reference holds, by its handler type.
std::string track_kind(FourCC handler) {
  if (handler == FourCC("tmcd")) return "código de tiempo";
  if (handler == FourCC("sbtl") || handler == FourCC("subt")) return "subtítulos";
  if (handler == FourCC("text")) return "texto";
  if (handler == FourCC("meta")) return "metadatos";
  if (handler == FourCC("vide")) return "video";
  if (handler == FourCC("soun")) return "sonido";
  return "datos";
}

// The reference's tracks the output leaves out other than sound (whose notes say why): " Pistas no
// recuperadas: código de tiempo ('tmcd'), subtítulos ('sbtl')." Named from the verdict per track
// where the method gave one, so that both say the same.
std::string dropped_notes(const RepairReport& report) {
  std::vector<FourCC> dropped = report.dropped_tracks;
  if (!report.tracks.empty()) {
    dropped.clear();
    for (const TrackVerdict& track : report.tracks)
      if (track.fate == TrackVerdict::Fate::kNotRecovered ||
          track.fate == TrackVerdict::Fate::kLeftOut)
        dropped.push_back(track.handler);
  }
  std::string names;
  for (const FourCC handler : dropped) {
    if (handler == FourCC("soun")) continue;
    names += (names.empty() ? "" : ", ") + track_kind(handler) + " ('" + handler.text() + "')";
  }
  return names.empty() ? "" : " Pistas no recuperadas: " + names + ".";
}

}  // namespace

std::string success_line(MethodId method, const std::string& elapsed, const RepairReport& report) {
  const std::string saved = " Guardado en: " + report.output_path;
  switch (method) {
    case MethodId::kHeaderRestoration:
      if (report.tables_trimmed)
        return "¡Cabecera 'moov' restaurada con éxito en " + elapsed +
               " s! Las tablas de muestras se recortaron a los datos presentes en el archivo." +
               saved;
      return "¡Cabecera 'moov' restaurada con éxito en " + elapsed + " s!" + saved;
    case MethodId::kReferenceGuided:
      return "¡Reparación estructural guiada completada en " + elapsed + " s!" + saved;
    case MethodId::kFrameScan:
      return "¡Reparación completada con éxito en " + elapsed + " s!" + saved;
    case MethodId::kDeepRepair:
      return "¡Reparación profunda completada en " + elapsed + " s! " +
             std::to_string(report.video_frames) + " fotogramas de video (" +
             std::to_string(report.keyframes) + " clave), " + sound_counts(report) + ", " +
             format_fixed(report.duration_seconds, 2) + " s de duración, " +
             std::to_string(report.skipped_bytes) + " bytes omitidos." + sound_notes(report) +
             dropped_notes(report) + saved;
  }
  return {};
}

std::string deep_walked(double walked_megabytes, double total_megabytes) {
  return "Reparación profunda: " + format_fixed(walked_megabytes, 1) + " de " +
         format_fixed(total_megabytes, 1) + " MB analizados...";
}

std::string output_written(double written_megabytes, double total_megabytes) {
  return "Escribiendo el archivo reparado: " + format_fixed(written_megabytes, 1) + " de " +
         format_fixed(total_megabytes, 1) + " MB...";
}

std::string error_text(ErrorCode code, const ErrorFigures& f) {
  const std::string box = "'" + f.name + "'";
  const std::string value = std::to_string(f.value);
  switch (code) {
    case ErrorCode::kReferenceMissing:
      return "No se encontró el archivo de referencia: " + f.path;
    case ErrorCode::kReferenceNoMovie:
      return "El archivo de referencia no contiene un bloque 'moov' válido.";
    case ErrorCode::kReferenceNoTracks:
      return "El bloque 'moov' de referencia no tiene pistas ('trak').";
    case ErrorCode::kReferenceTimescaleMissing:
      return "La cabecera 'mdhd' de versión 1 de la referencia es demasiado corta para su escala "
             "de tiempo.";
    case ErrorCode::kNoVideoTrack:
      return "No se encontró una pista de video válida en la referencia.";
    case ErrorCode::kMovieNoVideoTrack:
      return "No se encontró la pista de video en la estructura 'moov'.";
    case ErrorCode::kVideoTrackNoSampleTable:
      return "La pista de video de la estructura 'moov' no tiene tabla de muestras "
             "('mdia/minf/stbl').";
    case ErrorCode::kZeroTimescale:
      return "La escala de tiempo de la pista de video de la referencia es 0; no se puede calcular "
             "la duración.";
    case ErrorCode::kHeaderTooShort:
      return "La cabecera " + box + " de versión 1 es demasiado corta para su campo de duración.";
    case ErrorCode::kDurationTooLarge:
      return "La duración " + value + " no cabe en el campo de 32 bits de la cabecera " + box + ".";
    case ErrorCode::kMovieDurationTooLarge:
      return "La duración de la película no cabe en un campo de 64 bits.";
    case ErrorCode::kNoFramesFound:
      return "No se detectaron tramas de video válidas en el archivo corrupto.";
    case ErrorCode::kTooManySamples:
      return "Se detectaron " + value +
             " tramas de video, más de las que admite la tabla de muestras.";
    case ErrorCode::kTooManyFrames:
      return "Se detectaron más de " + value +
             " tramas de video; los datos dañados no parecen un video reparable.";
    case ErrorCode::kTooManyPictures:
      return "Reparación profunda: se encontraron más de " + value +
             " fotogramas de video; los datos dañados no parecen una grabación reparable.";
    case ErrorCode::kTooManySoundFrames:
      return "Reparación profunda: se encontraron más de " + value +
             " tramas de sonido; los datos dañados no parecen una grabación reparable.";
    case ErrorCode::kUnsupportedCodec:
      return "El códec de video " + box +
             " no es compatible con la reparación: no se pudo recuperar ningún fotograma.";
    case ErrorCode::kCancelled:
      return "Reparación cancelada por el usuario.";
    case ErrorCode::kOutputIsReference:
      return "La ruta de salida es el archivo de referencia; elija otra para no sobrescribirlo: " +
             f.path;
    case ErrorCode::kNoKeyframeFound:
      return "No se encontró ningún fotograma clave entre las tramas de video del archivo "
             "corrupto; sin él el video reparado no se podría reproducir.";
  }
  return {};
}

std::string describe_failure(const std::exception& error) {
  // The engine's errors are worded here from their code and figures; file errors carry the
  // platform's words.
  if (const auto* repair = dynamic_cast<const RepairError*>(&error))
    return error_text(repair->code(), repair->figures());
  return error.what();
}

}  // namespace norvante::messages

// ---- What the front ends show of a finished repair, and failures in the window's language.
namespace norvante::messages {

namespace {

constexpr std::uint64_t kKilobyte = 1024;
constexpr std::uint64_t kMegabyte = kKilobyte * 1024;
constexpr std::uint64_t kGigabyte = kMegabyte * 1024;

// The Spanish words of the platform's reasons that a user of this program meets; none for others.
std::optional<std::string> spanish_reason(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "No existe el archivo o la carpeta";
    case EACCES:
    case EPERM:
      return "Permiso denegado";
    case EISDIR:
      return "Es una carpeta, no un archivo";
    case ENOTDIR:
      return "Una parte de la ruta no es una carpeta";
    case ENOSPC:
      return "No queda espacio en el disco";
    case EDQUOT:
      return "Se superó la cuota de disco";
    case EFBIG:
      return "El archivo supera el tamaño máximo permitido";
    case EROFS:
      return "El disco es de solo lectura";
    case EEXIST:
      return "El archivo ya existe";
    case ELOOP:
      return "Demasiados enlaces simbólicos en la ruta";
    case ENAMETOOLONG:
      return "El nombre del archivo es demasiado largo";
    case EIO:
      return "Error de lectura o escritura en el dispositivo";
    case EMFILE:
    case ENFILE:
      return "Demasiados archivos abiertos";
    default:
      return std::nullopt;
  }
}

// "1 trama de sonido", "2 tramas de sonido".
std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string grouped_count(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += '.';
    grouped += digits[i];
  }
  return grouped;
}

namespace {

// The name a listener knows a sound coding by: "AAC", "AC-3", "PCM"; none for others.
std::optional<std::string> sound_coding_name(FourCC codec) {
  static const std::pair<FourCC, const char*> names[] = {
      {"mp4a", "AAC"},  {"ac-3", "AC-3"}, {"ec-3", "E-AC-3"}, {"fLaC", "FLAC"}, {"alac", "ALAC"},
      {"Opus", "Opus"}, {".mp3", "MP3"},  {"twos", "PCM"},    {"sowt", "PCM"},  {"lpcm", "PCM"},
      {"in24", "PCM"},  {"in32", "PCM"},  {"fl32", "PCM"},    {"fl64", "PCM"},  {"ipcm", "PCM"},
      {"fpcm", "PCM"},  {"raw ", "PCM"},
  };
  for (const auto& [code, name] : names)
    if (codec == code) return std::string(name);
  return std::nullopt;
}

// What a track holds, worded for the verdict, with the ending its adjectives take ("o", "a",
// "os", "as").
struct TrackWords {
  std::string name;
  const char* ending = "o";
  bool names_codec = false;  // the code of its sample entry is said where it did not come back
};

TrackWords track_words(const TrackVerdict& track) {
  const FourCC handler = track.handler;
  const FourCC codec = track.codec;
  if (handler == FourCC("vide")) return {"video", "o", true};
  if (handler == FourCC("soun")) {
    if (const auto name = sound_coding_name(codec)) return {"sonido " + *name, "o", false};
    return {"sonido", "o", true};
  }
  if (handler == FourCC("tmcd")) return {"código de tiempo", "o", false};
  if (codec == FourCC("gpmd") || codec == FourCC("camm")) return {"telemetría", "a", true};
  if (handler == FourCC("sbtl") || handler == FourCC("subt")) return {"subtítulos", "os", true};
  if (handler == FourCC("text")) return {"texto", "o", true};
  if (handler == FourCC("meta")) return {"metadatos", "os", true};
  return {"datos", "os", true};
}

// "video: 2.417 fotogramas", "sonido AC-3: 3.790 tramas", "código de tiempo: conservado",
// "telemetría 'gpmd': no recuperada".
std::string track_verdict_text(const TrackVerdict& track) {
  const TrackWords words = track_words(track);
  using Fate = TrackVerdict::Fate;
  const bool came_back = track.fate == Fate::kRecovered || track.fate == Fate::kKept;
  std::string text = words.name;
  if (!came_back && words.names_codec) text += " '" + track.codec.text() + "'";
  text += ": ";
  if (!came_back)
    return text + (track.fate == Fate::kLeftOut ? "omitid" : "no recuperad") + words.ending;
  if (track.handler == FourCC("tmcd") || track.samples == 0)
    return text + "conservad" + words.ending;
  const bool one = track.samples == 1;
  const char* unit = track.handler == FourCC("vide")   ? (one ? " fotograma" : " fotogramas")
                     : track.handler == FourCC("soun") ? (one ? " trama" : " tramas")
                                                       : (one ? " muestra" : " muestras");
  return text + grouped_count(track.samples) + unit;
}

}  // namespace

std::string track_verdicts_text(const RepairReport& report) {
  if (report.tracks.empty()) return {};
  std::string text = "Pistas: ";
  for (std::size_t i = 0; i < report.tracks.size(); ++i)
    text += (i > 0 ? "; " : "") + track_verdict_text(report.tracks[i]);
  return text + ".";
}

std::string readable_size(std::uint64_t bytes) {
  const auto in = [bytes](std::uint64_t unit) {
    return static_cast<double>(bytes) / static_cast<double>(unit);
  };
  if (bytes < kKilobyte) return std::to_string(bytes) + " bytes";
  if (bytes < kMegabyte) return format_fixed(in(kKilobyte), 1) + " KB";
  if (bytes < kGigabyte) return format_fixed(in(kMegabyte), 1) + " MB";
  return format_fixed(in(kGigabyte), 2) + " GB";
}

namespace {

// The recovery summary's first sentence.
std::string recovered_sentence(const RepairReport& report) {
  if (report.method == MethodId::kHeaderRestoration && report.tables_trimmed)
    return "Recuperado: el archivo (" + readable_size(report.damaged_size) +
           ") con su índice recortado a los datos presentes: " +
           counted(report.samples_kept, "muestra conservada", "muestras conservadas") + ", " +
           counted(report.samples_dropped, "descartada", "descartadas") + ".";
  if (report.method == MethodId::kHeaderRestoration)
    return "Recuperado: el archivo completo (" + readable_size(report.damaged_size) +
           ") conservado con su índice original.";
  const std::string sound =
      report.sound_frames > 0 ? counted(report.sound_frames, "trama de sonido", "tramas de sonido")
                              : std::string("sin sonido");
  const std::string rest = format_fixed(report.duration_seconds, 2) + " s de duración; " +
                           readable_size(report.skipped_bytes) + " omitidos.";
  // A sound-only recording has no pictures to count.
  if (report.video_frames == 0 && report.sound_frames > 0)
    return "Recuperado: " + sound + ", " + rest;
  // Reference-guided reconstruction takes the reference's key frames and does not count them.
  std::string video = counted(report.video_frames, "fotograma de video", "fotogramas de video");
  if (report.method != MethodId::kReferenceGuided)
    video += " (" + std::to_string(report.keyframes) + " clave)";
  return "Recuperado: " + video + ", " + sound + ", " + rest;
}

}  // namespace

std::string recovery_summary(const RepairReport& report) {
  const std::string tracks = track_verdicts_text(report);
  return recovered_sentence(report) + (tracks.empty() ? "" : " " + tracks);
}

std::string describe_failure_in_spanish(const std::exception& error) {
  const auto* file = dynamic_cast<const FileError*>(&error);
  if (!file) return describe_failure(error);
  if (file->kind() == FileError::Kind::kShrank)
    return "El archivo se acortó mientras se leía: " + file->path();
  if (const auto reason = spanish_reason(file->error_number()))
    return *reason + ": " + file->path();
  return describe_failure(error);
}

}  // namespace norvante::messages

// ---- The decoding check of a repaired file.
namespace norvante::messages {

namespace {

std::string picture_size(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// "7 de 7 imágenes clave" or, for the whole file, "7 de 7 imágenes y tramas".
std::string pictures_of(const DecodingReport& decoding) {
  const char* what = decoding.scope == DecodingReport::Scope::kKeyframes ? " imágenes clave"
                                                                         : " imágenes y tramas";
  return std::to_string(decoding.pictures_decoded) + " de " +
         std::to_string(decoding.pictures_tried) + what;
}

// ", 1920x1080 como la referencia" or ", 1280x720 (la referencia es 1920x1080)".
std::string size_against_reference(const DecodingReport& decoding) {
  if (decoding.width <= 0) return {};
  const std::string size = ", " + picture_size(decoding.width, decoding.height);
  if (decoding.reference_width <= 0) return size;
  if (decoding.size_differs())
    return size + " (la referencia es " +
           picture_size(decoding.reference_width, decoding.reference_height) + ")";
  return size + " como la referencia";
}

}  // namespace

std::string decoding_summary(const DecodingReport& decoding) {
  switch (decoding.verdict) {
    case DecodingReport::Verdict::kNotChecked:
      return "Decodificación: no verificada; no hay decodificador para el video de este archivo.";
    case DecodingReport::Verdict::kNotDecoded:
      return "Decodificación: el archivo reparado no se pudo decodificar (" +
             pictures_of(decoding) + ").";
    case DecodingReport::Verdict::kPartly:
      return "Decodificación: " + pictures_of(decoding) + " decodificadas, " +
             counted(decoding.decoding_errors, "error", "errores") +
             size_against_reference(decoding) + ".";
    case DecodingReport::Verdict::kDecodes:
      return "Decodificación: " + pictures_of(decoding) + " decodificadas sin errores" +
             size_against_reference(decoding) + ".";
  }
  return {};
}

std::string output_not_decoding(const DecodingReport& decoding, const std::string& output_path) {
  const char* what = decoding.scope == DecodingReport::Scope::kKeyframes ? " imágenes clave"
                                                                         : " imágenes y tramas";
  const std::string why = decoding.pictures_tried == 0
                              ? std::string("no se abrió como video")
                              : "ninguna de las " + std::to_string(decoding.pictures_tried) + what +
                                    " probadas se decodificó";
  return "El archivo reparado no se pudo decodificar: " + why +
         ". Se conservó por si otro reproductor lo abre: " + output_path;
}

std::string pictures_written(std::size_t count, const std::string& folder) {
  return counted(count, "imagen clave guardada", "imágenes clave guardadas") + " en: " + folder;
}

}  // namespace norvante::messages

// ---- The reference chosen among candidates.
namespace norvante::messages {

std::string candidate_explains_nothing(std::uint64_t walked_bytes) {
  return "Ninguno de los primeros " + readable_size(walked_bytes) +
         " de datos del archivo dañado se reconoce como tramas de sus códecs y parámetros.";
}

std::string no_candidate_fits(std::size_t count) {
  if (count == 0) return "No hay archivos de referencia candidatos.";
  return "Ninguno de los " + std::to_string(count) +
         " archivos de referencia candidatos corresponde al archivo dañado.";
}

std::string reference_chosen(std::uint64_t explained_bytes, std::uint64_t walked_bytes, bool tied,
                             bool same_brand, bool same_sample_entries) {
  const double share =
      walked_bytes > 0 ? 100.0 * static_cast<double>(explained_bytes) / walked_bytes : 0.0;
  std::string text = "Explica " + readable_size(explained_bytes) + " de " +
                     readable_size(walked_bytes) + " (" + format_fixed(share, 1) +
                     " %) de los datos como tramas de sus códecs y parámetros";
  if (tied) {
    if (same_brand)
      text += "; a igualdad, tiene la misma marca que el archivo dañado";
    else if (same_sample_entries)
      text += "; a igualdad, tiene las mismas entradas de muestra que el archivo dañado";
    else
      text += "; a igualdad, su tamaño medio de fotograma es el más cercano";
  }
  return text + ".";
}

}  // namespace norvante::messages
