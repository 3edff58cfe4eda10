/*
 * Turns reports, diagnoses, decoding checks and errors into the Spanish text shown to the user.
 * The functions read only their arguments and return a new string, so they need no order of calls;
 * the one static is a constant table. Small helpers return fragments that carry their own leading
 * space or comma, or are empty, and the public functions join them without checking. The same
 * helpers serve several outputs: the settings notes close both the success line and the recovery
 * summary, and refusals in the diagnosis borrow the wording of errors. A change to one fragment
 * therefore shows in each text that joins it.
 */
#include "repair/messages.h"

#include <cerrno>
#include <cstdio>

#include "io/file_error.h"

namespace norvante::messages {

// Rounds to the given number of decimals, so 12.44 with one decimal gives "12.4". The text is cut
// at 63 characters, which only very large values or many decimals reach. The decimal mark follows
// the C locale in force.
std::string format_fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Callers must test the result before printing: deep repair yields no line here, and its running
// figures are worded by deep_walked.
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
  // Reached only by a value outside the cases above. The switch has no default label, so a
  // compiler that warns about unhandled enumerators points here when a method is added; the other
  // switches over enumerations below work the same way.
  return std::nullopt;
}

namespace {

// "M tramas de sonido", or with several sound tracks walked each one's count: "M1 y M2 tramas de
// sonido en 2 pistas".
std::string sound_counts(const RepairReport& report) {
  // Tracks that were not recovered are left out of the counts and of the number of tracks named at
  // the end; sound_notes speaks of them instead.
  std::vector<std::uint64_t> counts;
  for (const SoundTrackReport& track : report.sound_tracks)
    if (track.recovered) counts.push_back(track.frames);
  // With fewer than two recovered tracks the total of the report is used rather than counts[0], so
  // a report that fills in only sound_frames still gets its figure, and one without sound reads "0
  // tramas de sonido".
  if (counts.size() < 2) return std::to_string(report.sound_frames) + " tramas de sonido";
  std::string text;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The last count is joined with " y ", earlier ones with a comma: 5, 6 and 7 become "5, 6 y
    // 7".
    if (i > 0) text += i + 1 == counts.size() ? " y " : ", ";
    text += std::to_string(counts[i]);
  }
  return text + " tramas de sonido en " + std::to_string(counts.size()) + " pistas";
}

// A sentence for each sound track whose coding deep repair cannot walk.
std::string sound_notes(const RepairReport& report) {
  // Each sentence starts with a space and ends with a full stop, so the result can follow a
  // finished sentence directly, and is empty when every track came back.
  std::string notes;
  for (const SoundTrackReport& track : report.sound_tracks)
    if (!track.recovered) notes += " El sonido '" + track.codec.text() + "' no se pudo recuperar.";
  return notes;
}

// Without a reference: where the settings came from, and what of the recording could not be
// shown and is left out or assumed.
std::string settings_notes(const RepairReport& report) {
  // Shared by success_line and recovery_summary. The switch sets the sentence on the origin, and
  // the checks after it add what was assumed or left out, whichever of the other origins applies.
  std::string notes;
  switch (report.settings_origin) {
    case SettingsOrigin::kReference:
      // Returning instead of breaking also skips the notes below, which speak of a repair made
      // without a reference.
      return {};
    case SettingsOrigin::kOwnMovie:
      notes = " Sin referencia: los ajustes se tomaron de la cabecera 'moov' del propio archivo.";
      break;
    case SettingsOrigin::kInitSegment:
      notes =
          " Sin referencia: los ajustes se tomaron del segmento de inicio de la grabación "
          "fragmentada.";
      break;
    case SettingsOrigin::kMedia:
      // The description of the learned video goes in parentheses when there is one; otherwise the
      // sentence closes straight after "video", without an empty pair.
      notes = " Sin referencia: los ajustes se tomaron de los propios datos de video" +
              (report.learned_video.empty() ? std::string() : " (" + report.learned_video + ")") +
              ".";
      break;
  }
  if (report.picture_rate_assumed)
    notes += " El video no indica su velocidad de fotogramas: se supuso una.";
  // Sound that was found but left out is named first, and the vaguer note on unrecognised data is
  // tried only when there is none. Its threshold is measured against the kept bytes with integer
  // division: 1005 kept bytes give 100, so 101 skipped bytes bring the note and 100 do not. With
  // fewer than 10 kept bytes a single skipped byte is enough.
  if (!report.sound_left_out.empty())
    notes += " Se encontró sonido " + report.sound_left_out +
             ", pero sus ajustes no se pudieron determinar sin una referencia: se omitió.";
  else if (report.settings_origin == SettingsOrigin::kMedia && report.sound_frames == 0 &&
           report.skipped_bytes > report.kept_bytes / 10)
    // More than a tenth of the walked media was in no picture: what lay between the pictures
    // (a sound of settings no frame shows, or pictures the walk could not follow) is named, so
    // that the pictures alone are not taken for all of the recording.
    notes +=
        " Quedaron datos sin reconocer entre los fotogramas (quizá sonido cuyos ajustes no se "
        "pueden determinar sin una referencia): no se recuperaron.";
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
  // The plain list serves only a report without verdicts per track. Once there are verdicts, the
  // list is emptied and rebuilt from them, since merging the two would name a track twice.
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
    // Sound is passed over here because sound_notes has its own sentence for it in the same
    // success line.
    if (handler == FourCC("soun")) continue;
    names += (names.empty() ? "" : ", ") + track_kind(handler) + " ('" + handler.text() + "')";
  }
  // With no name collected the whole sentence is dropped, heading included. This also covers a
  // report whose only lost track is sound.
  return names.empty() ? "" : " Pistas no recuperadas: " + names + ".";
}

}  // namespace

// The elapsed time arrives as finished text, and only the unit " s" is added here. The output path
// closes every variant, after any notes.
std::string success_line(MethodId method, const std::string& elapsed, const RepairReport& report) {
  const std::string saved = " Guardado en: " + report.output_path;
  switch (method) {
    case MethodId::kHeaderRestoration:
      // Cutting the sample tables loses samples, so the success line says so instead of announcing
      // a plain restoration.
      if (report.tables_trimmed)
        return "¡Cabecera 'moov' restaurada con éxito en " + elapsed +
               " s! Las tablas de muestras se recortaron a los datos presentes en el archivo." +
               saved;
      return "¡Cabecera 'moov' restaurada con éxito en " + elapsed + " s!" + saved;
    case MethodId::kReferenceGuided:
      return "¡Reparación estructural guiada completada en " + elapsed + " s!" + saved;
    case MethodId::kFrameScan:
      return "¡Reparación completada con éxito en " + elapsed + " s!" + saved;
    // The figures are joined by commas into one sentence, and the notes follow as sentences of
    // their own. A typical start is "120 fotogramas de video (4 clave), 200 tramas de sonido, 4.00
    // s de duración, 512 bytes omitidos." The fragment on pictures brings its own trailing comma,
    // so leaving it out does not leave a stray one.
    case MethodId::kDeepRepair:
      // A recording of sound alone succeeds without pictures, and names none.
      return "¡Reparación profunda completada en " + elapsed + " s! " +
             (report.video_frames == 0
                  ? std::string()
                  : std::to_string(report.video_frames) + " fotogramas de video (" +
                        std::to_string(report.keyframes) + " clave), ") +
             sound_counts(report) + ", " + format_fixed(report.duration_seconds, 2) +
             " s de duración, " + std::to_string(report.skipped_bytes) + " bytes omitidos." +
             sound_notes(report) + dropped_notes(report) + settings_notes(report) + saved;
  }
  return {};
}

// Both figures must already be in megabytes; nothing is converted here, unlike readable_size,
// which takes bytes and picks the unit.
std::string deep_walked(double walked_megabytes, double total_megabytes) {
  return "Reparación profunda: " + format_fixed(walked_megabytes, 1) + " de " +
         format_fixed(total_megabytes, 1) + " MB analizados...";
}

std::string output_written(double written_megabytes, double total_megabytes) {
  return "Escribiendo el archivo reparado: " + format_fixed(written_megabytes, 1) + " de " +
         format_fixed(total_megabytes, 1) + " MB...";
}

// The figures carry a name, a value and a path, and each code uses only those its sentence needs.
// The codes that use none can be worded from empty figures, as refusal_text and own_settings_text
// do.
std::string error_text(ErrorCode code, const ErrorFigures& f) {
  // Both strings are built before the switch whatever the code is, so a code that ignores them
  // simply leaves a quoted empty name and a number unused.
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
    // A 32-bit field holds at most 4294967295. The value is printed in full, in the units it was
    // given in, without conversion to seconds.
    case ErrorCode::kDurationTooLarge:
      return "La duración " + value + " no cabe en el campo de 32 bits de la cabecera " + box + ".";
    case ErrorCode::kMovieDurationTooLarge:
      return "La duración de la película no cabe en un campo de 64 bits.";
    case ErrorCode::kNoFramesFound:
      return "No se detectaron tramas de video válidas en el archivo corrupto.";
    case ErrorCode::kTooManySamples:
      return "Se detectaron " + value +
             " tramas de video, más de las que admite la tabla de muestras.";
    // Here the value is the limit that was passed, hence "más de", whereas the case above prints
    // the number of frames detected.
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
    case ErrorCode::kSoundOnlyNotRecovered:
      return "La referencia es una grabación de solo sonido y el escaneo de tramas solo recupera "
             "video: ningún método pudo recuperar el sonido (pruebe la reparación profunda si no "
             "estaba activada).";
    // The diagnosis shows this same sentence, both as a refusal and in the section on the file's
    // own settings, so it must stay readable without any figures and end with a full stop.
    case ErrorCode::kReferenceNeeded:
      return "Este video no guarda en sí mismo los ajustes de su codificación (estaban solo en la "
             "cabecera perdida): para repararlo hace falta un video de referencia en buen estado, "
             "grabado con la misma cámara y los mismos ajustes.";
  }
  return {};
}

// The cast on a pointer gives null instead of throwing when the error is of another type, and such
// an error then falls through to its own text.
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

// Sizes count in steps of 1024 although they are labelled KB, MB and GB. The constants are 64 bits
// wide, as are the byte counts compared with them.
constexpr std::uint64_t kKilobyte = 1024;
constexpr std::uint64_t kMegabyte = kKilobyte * 1024;
constexpr std::uint64_t kGigabyte = kMegabyte * 1024;

// The Spanish words of the platform's reasons that a user of this program meets; none for others.
std::optional<std::string> spanish_reason(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "No existe el archivo o la carpeta";
    // Both numbers mean a refused operation, one by the file's permissions and one because the
    // operation itself is not permitted; the user gets the same words.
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
    // One is the limit of the process and the other that of the whole system; the message does not
    // tell them apart.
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

// Groups the digits in threes with a point, as Spanish readers expect, without relying on the
// locale.
std::string grouped_count(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A point goes before a digit when the digits left, this one included, are a multiple of
    // three. For 1234567 that happens at i = 1 with 6 left and at i = 4 with 3 left, giving
    // "1.234.567". The test on i keeps a point from opening a number such as 123.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += '.';
    grouped += digits[i];
  }
  return grouped;
}

namespace {

// The name a listener knows a sound coding by: "AAC", "AC-3", "PCM"; none for others.
std::optional<std::string> sound_coding_name(FourCC codec) {
  // Codes are compared as whole four-character values, so the trailing space in "raw " counts.
  // Several codes share the name PCM, because they differ in how samples are stored and not in
  // what a listener would call them. The table is built once, on the first call.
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
  // Always a string literal, so it needs no owner. It completes a stem: "omitid" with "a" reads
  // "omitida".
  const char* ending = "o";
  bool names_codec = false;  // the code of its sample entry is said where it did not come back
};

// The tests run from specific to general and the first match wins, ending in "datos" for anything
// unknown, so the order of the lines matters.
TrackWords track_words(const TrackVerdict& track) {
  const FourCC handler = track.handler;
  const FourCC codec = track.codec;
  if (handler == FourCC("vide")) return {"video", "o", true};
  if (handler == FourCC("soun")) {
    // A known coding is already part of the name, as in "sonido AC-3", so its code is not
    // repeated. An unknown one is plain "sonido" and has its code added by track_verdict_text if
    // it was lost.
    if (const auto name = sound_coding_name(codec)) return {"sonido " + *name, "o", false};
    return {"sonido", "o", true};
  }
  if (handler == FourCC("tmcd")) return {"código de tiempo", "o", false};
  // Telemetry is recognised by its sample entry and not by its handler, and must be tested before
  // the handlers below; otherwise such a track under the handler 'meta' would be called
  // "metadatos".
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
  // Every other fate counts as lost. Among those only kLeftOut gets its own verb; the rest read as
  // not recovered.
  const bool came_back = track.fate == Fate::kRecovered || track.fate == Fate::kKept;
  std::string text = words.name;
  if (!came_back && words.names_codec) text += " '" + track.codec.text() + "'";
  text += ": ";
  // The stem and the ending are joined to agree with the name: "subtítulos" takes "os" and gives
  // "omitidos", "telemetría" takes "a" and gives "no recuperada".
  if (!came_back)
    return text + (track.fate == Fate::kLeftOut ? "omitid" : "no recuperad") + words.ending;
  // A time code track is reported as kept without a count, and so is any track that came back with
  // no samples counted, which avoids a verdict such as "0 muestras" for something that was
  // preserved.
  if (track.handler == FourCC("tmcd") || track.samples == 0)
    return text + "conservad" + words.ending;
  // The noun depends on the handler and its number on the count, and each noun brings its leading
  // space. Tracks other than picture and sound are counted in samples.
  const bool one = track.samples == 1;
  const char* unit = track.handler == FourCC("vide")   ? (one ? " fotograma" : " fotogramas")
                     : track.handler == FourCC("soun") ? (one ? " trama" : " tramas")
                                                       : (one ? " muestra" : " muestras");
  return text + grouped_count(track.samples) + unit;
}

}  // namespace

// Verdicts are separated by semicolons because each one holds a colon. A report without verdicts
// gives an empty string, which recovery_summary uses to leave out the space before it.
std::string track_verdicts_text(const RepairReport& report) {
  if (report.tracks.empty()) return {};
  std::string text = "Pistas: ";
  for (std::size_t i = 0; i < report.tracks.size(); ++i)
    text += (i > 0 ? "; " : "") + track_verdict_text(report.tracks[i]);
  return text + ".";
}

// The unit is chosen from the exact byte count, before rounding: 1023 gives "1023 bytes", 1536
// gives "1.5 KB", and 1048575, one byte short of a megabyte, gives "1024.0 KB". Gigabytes get a
// second decimal, since a tenth of one is already about 100 MB.
std::string readable_size(std::uint64_t bytes) {
  // Both operands become double before the division, or the fraction would be lost and each size
  // would end in ".0".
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
  // The trimmed case must be tested before the general restoration below, which would otherwise
  // claim that the complete file and its original index were kept.
  if (report.method == MethodId::kHeaderRestoration && report.tables_trimmed)
    return "Recuperado: el archivo (" + readable_size(report.damaged_size) +
           ") con su índice recortado a los datos presentes: " +
           counted(report.samples_kept, "muestra conservada", "muestras conservadas") + ", " +
           counted(report.samples_dropped, "descartada", "descartadas") + ".";
  if (report.method == MethodId::kHeaderRestoration)
    return "Recuperado: el archivo completo (" + readable_size(report.damaged_size) +
           ") conservado con su índice original.";
  // Lack of sound is put into words here, unlike in success_line, where it reads as a count of
  // zero.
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
  // The key frames are therefore printed for the other methods only. A report with neither
  // pictures nor sound also gets this far and reads "0 fotogramas de video", followed by "sin
  // sonido".
  if (report.method != MethodId::kReferenceGuided)
    video += " (" + std::to_string(report.keyframes) + " clave)";
  return "Recuperado: " + video + ", " + sound + ", " + rest;
}

}  // namespace

// The sentence comes first, then the verdict on each track, then the notes on the settings. The
// verdicts lack a leading space, so one is added here when there are any, while the notes bring
// their own.
std::string recovery_summary(const RepairReport& report) {
  const std::string tracks = track_verdicts_text(report);
  return recovered_sentence(report) + (tracks.empty() ? "" : " " + tracks) + settings_notes(report);
}

// Only file errors are treated here; the rest go to describe_failure, which already words the
// engine's errors in Spanish.
std::string describe_failure_in_spanish(const std::exception& error) {
  const auto* file = dynamic_cast<const FileError*>(&error);
  if (!file) return describe_failure(error);
  // A file that shrank while it was read is told apart by its kind, so this test comes before the
  // error number is looked at.
  if (file->kind() == FileError::Kind::kShrank)
    return "El archivo se acortó mientras se leía: " + file->path();
  if (const auto reason = spanish_reason(file->error_number()))
    return *reason + ": " + file->path();
  // A file error whose number has no Spanish wording keeps the text it was thrown with.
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
  // Without a decoded width there is no size to state, and the summary goes on without the comma
  // that would introduce one.
  if (decoding.width <= 0) return {};
  const std::string size = ", " + picture_size(decoding.width, decoding.height);
  // With no known reference size the picture size stands alone, since neither agreement nor
  // difference can be claimed.
  if (decoding.reference_width <= 0) return size;
  if (decoding.size_differs())
    return size + " (la referencia es " +
           picture_size(decoding.reference_width, decoding.reference_height) + ")";
  return size + " como la referencia";
}

}  // namespace

// A size is given only for the verdicts in which pictures were decoded, and the number of errors
// only for a partial one.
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
  // When nothing could be tried, the count would read "ninguna de las 0", so the reason given is
  // that the file did not open as video.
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

// An empty list of candidates gets its own sentence, because "ninguno de los 0" would suggest that
// some had been compared.
std::string no_candidate_fits(std::size_t count) {
  if (count == 0) return "No hay archivos de referencia candidatos.";
  return "Ninguno de los " + std::to_string(count) +
         " archivos de referencia candidatos corresponde al archivo dañado.";
}

// States how much of the walked data the chosen reference explains, and what decided between
// equals. The two flags on likeness have no effect unless there was a tie.
std::string reference_chosen(std::uint64_t explained_bytes, std::uint64_t walked_bytes, bool tied,
                             bool same_brand, bool same_sample_entries) {
  // The test keeps an empty walk from dividing by zero and gives 0.0 instead. With 3 MB explained
  // out of 4 MB the share is 75.0.
  const double share =
      walked_bytes > 0 ? 100.0 * static_cast<double>(explained_bytes) / walked_bytes : 0.0;
  std::string text = "Explica " + readable_size(explained_bytes) + " de " +
                     readable_size(walked_bytes) + " (" + format_fixed(share, 1) +
                     " %) de los datos como tramas de sus códecs y parámetros";
  // The deciding reason is named in order of weight: the brand first, then the sample entries, and
  // the average frame size when neither matches. If both flags are set only the brand is
  // mentioned.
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

// ---- The diagnosis of a damaged file without repairing it.
namespace norvante::messages {

namespace {

std::string box_state_text(DiagnosedBox::State state) {
  switch (state) {
    case DiagnosedBox::State::kWhole:
      return "completo";
    case DiagnosedBox::State::kCut:
      return "cortado";
    case DiagnosedBox::State::kZeroed:
      return "puesto a cero";
    case DiagnosedBox::State::kUnreadable:
      return "ilegible";
  }
  return {};
}

// "'mdat' en el byte 48, 12.4 MB: cortado (declara 20.0 MB)".
std::string box_line(const DiagnosedBox& box) {
  // A block without a type is described by its state: a zeroed stretch as "Ceros", and anything
  // else as bytes without a block header.
  std::string what;
  if (box.type)
    what = "'" + box.type->text() + "'";
  else if (box.state == DiagnosedBox::State::kZeroed)
    what = "Ceros";
  else
    what = "Bytes sin cabecera de bloque";
  std::string line = what + " en el byte " + std::to_string(box.offset) + ", " +
                     readable_size(box.size) + ": " + box_state_text(box.state);
  // The declared size must be at least the size present, because the difference is unsigned and
  // would otherwise wrap to a huge number. Declaring 20.0 MB with 12.4 MB present reads "faltan
  // 7.6 MB".
  if (box.state == DiagnosedBox::State::kCut)
    line += " (declara " + readable_size(box.declared) + ", faltan " +
            readable_size(box.declared - box.size) + ")";
  return line;
}

// " en los primeros 32.0 MB" for a verdict judged on a stretch of a longer media data.
std::string stretch_note(const Diagnosis& d, const MethodDiagnosis& verdict) {
  // The flag belongs to the verdict of one method, but the length of the stretch is kept once for
  // the whole diagnosis.
  return verdict.partial ? " en los primeros " + readable_size(d.walk_bytes) : "";
}

std::string seconds_text(double seconds) {
  return format_fixed(seconds, 2) + " s";
}

}  // namespace

std::string method_title(MethodId method) {
  switch (method) {
    case MethodId::kHeaderRestoration:
      return "Restauración de cabecera";
    case MethodId::kDeepRepair:
      return "Reparación profunda";
    case MethodId::kReferenceGuided:
      return "Reconstrucción guiada por referencia";
    case MethodId::kFrameScan:
      return "Escaneo de tramas";
  }
  return {};
}

// Gives a clause in the conditional without a capital or a final full stop, as it is set inside
// other sentences: after the title of the chosen method, in parentheses for the others, and within
// a refusal.
std::string would_recover(const Diagnosis& diagnosis, const MethodDiagnosis& v) {
  switch (v.method) {
    case MethodId::kHeaderRestoration:
      if (v.tables_trimmed)
        return "conservaría el archivo (" + readable_size(v.kept_bytes) +
               ") con su índice recortado a los datos presentes: " +
               counted(v.samples_kept, "muestra conservada", "muestras conservadas") + ", " +
               counted(v.samples_dropped, "descartada", "descartadas") + ", " +
               seconds_text(v.seconds);
      return "conservaría el archivo completo (" + readable_size(v.kept_bytes) +
             ") con su índice original, " + seconds_text(v.seconds);
    // The guided method states its recovered bytes in place of a count of key frames, as
    // recovered_sentence also leaves those out for it.
    case MethodId::kReferenceGuided:
      return "recuperaría " + counted(v.video_frames, "fotograma de video", "fotogramas de video") +
             ", " + counted(v.sound_frames, "trama de sonido", "tramas de sonido") + ", " +
             seconds_text(v.seconds) + " (" + readable_size(v.kept_bytes) + " de datos)";
    case MethodId::kDeepRepair:
      return "recuperaría " + counted(v.video_frames, "fotograma de video", "fotogramas de video") +
             " (" + std::to_string(v.keyframes) + " clave), " +
             counted(v.sound_frames, "trama de sonido", "tramas de sonido") + ", " +
             seconds_text(v.seconds) + stretch_note(diagnosis, v);
    // The scan takes pictures only, so the lack of sound is said outright and no count of sound
    // frames is read.
    case MethodId::kFrameScan:
      return "recuperaría " + counted(v.video_frames, "fotograma de video", "fotogramas de video") +
             " (" + std::to_string(v.keyframes) + " clave), sin sonido, " +
             seconds_text(v.seconds) + stretch_note(diagnosis, v);
  }
  return {};
}

// Gives the reason to follow "title: " in the diagnosis, which is why most begin in lower case.
// The full stop belongs to the text here, as the callers add none.
std::string refusal_text(const Diagnosis& diagnosis, const MethodDiagnosis& v) {
  switch (v.refusal) {
    case MethodRefusal::kNone:
      return {};
    case MethodRefusal::kFileTooSmall:
      return "el archivo tiene menos de 32 bytes.";
    case MethodRefusal::kNoMovie:
      return "el archivo no contiene un bloque 'moov' con pistas, ni una cabecera 'mvhd' a la que "
             "devolverle su bloque.";
    case MethodRefusal::kPatchGivesNoMovie:
      return "con 'moov' restituido delante de la primera cabecera 'mvhd' sigue sin haber un "
             "bloque 'moov' con pistas.";
    case MethodRefusal::kFragmentsBroken:
      return "los fragmentos de la grabación no concuerdan con sus datos.";
    case MethodRefusal::kTablesPastEnd:
      return "las tablas del índice apuntan más allá del final del archivo y no se pueden "
             "recortar.";
    case MethodRefusal::kTablesEmpty:
      return "las tablas del índice no describen ninguna muestra (se perdieron o se borraron).";
    // This method would work but was not asked for, so the refusal also tells what it would
    // recover. The figures of the verdict must therefore be filled in even though it does not
    // apply.
    case MethodRefusal::kNeedsDeepOption:
      return "requiere la reparación profunda (--deep); " + would_recover(diagnosis, v) + ".";
    case MethodRefusal::kCodingNotWalkable:
      return "no sabe leer el códec de video de la referencia.";
    case MethodRefusal::kReferenceNeeded:
      return error_text(ErrorCode::kReferenceNeeded, {});
    case MethodRefusal::kNoPictureFound:
      return "no se encontró ningún fotograma de video de la referencia en los datos" +
             stretch_note(diagnosis, v) + ".";
    case MethodRefusal::kNothingFits:
      return "la referencia no tiene una pista de video con dos muestras o más, o ninguno de sus "
             "bloques de datos cabe en los datos dañados.";
    case MethodRefusal::kLayoutDiffers:
      return "el video de los datos dañados no está dispuesto bloque a bloque como el de la "
             "referencia.";
    case MethodRefusal::kNoFramesFound:
      return "no se detectaron tramas de video H.264/H.265 válidas" + stretch_note(diagnosis, v) +
             ".";
    // The count is that of frames found by the scan, which is above zero in spirit but useless
    // here without a key frame to start decoding from.
    case MethodRefusal::kNoKeyframeFound:
      return "se detectaron " + std::to_string(v.video_frames) +
             " tramas de video pero ningún fotograma clave" + stretch_note(diagnosis, v) + ".";
    case MethodRefusal::kUnsupportedCodec:
      return "el códec de video de la referencia no es H.264 ni H.265.";
    case MethodRefusal::kNoReference:
      return "necesita un archivo de referencia sano.";
    // The problem is appended exactly as it stands in the diagnosis, so its own punctuation ends
    // the sentence.
    case MethodRefusal::kReferenceUnusable:
      return "la referencia no se puede usar: " + diagnosis.reference_problem;
    case MethodRefusal::kReferenceNoVideo:
      return "la referencia no tiene pista de video.";
  }
  return {};
}

namespace {

std::string own_source_text(OwnSettingsSource source) {
  switch (source) {
    case OwnSettingsSource::kNone:
      return "ninguno";
    case OwnSettingsSource::kOwnMovie:
      return "las descripciones de muestras de su propio bloque 'moov'";
    case OwnSettingsSource::kInitSegment:
      return "el segmento de inicialización de la grabación fragmentada";
    case OwnSettingsSource::kMedia:
      return "los propios datos multimedia";
  }
  return {};
}

std::string own_track_text(const OwnTrack& track) {
  // Tracks other than picture and sound are named by their handler code, which keeps unfamiliar
  // ones identifiable.
  std::string text = track.handler == FourCC("vide")   ? "video"
                     : track.handler == FourCC("soun") ? "sonido"
                                                       : "pista '" + track.handler.text() + "'";
  // A track whose sample entry has no known type shows "?" in its place. A timescale of zero is
  // taken as absent and not printed, so a full entry reads "video 'avc1' (escala de tiempo
  // 30000)".
  text += " '" + (track.codec_type ? track.codec_type->text() : std::string("?")) + "'";
  if (track.timescale > 0) text += " (escala de tiempo " + std::to_string(track.timescale) + ")";
  return text;
}

}  // namespace

// Builds the section on what the file says about its own coding: source, tracks, coding of picture
// and sound, frames found with those settings, and last whether a repair without a reference is
// possible. It is empty when the diagnosis holds no such finding, so diagnosis_text can append it
// unconditionally.
std::string own_settings_text(const Diagnosis& d) {
  if (!d.own_settings) return {};
  const OwnSettingsDiagnosis& own = *d.own_settings;
  std::string text = "Ajustes propios del archivo: " + own_source_text(own.source) + "\n";
  if (!own.tracks.empty()) {
    text += "  Pistas:";
    for (std::size_t i = 0; i < own.tracks.size(); ++i)
      text += (i == 0 ? " " : ", ") + own_track_text(own.tracks[i]);
    text += "\n";
  }
  if (!own.video_coding.empty())
    text += "  Video en los datos: " + own.video_coding +
            (own.video_timing_shown ? ", con su cadencia de imágenes"
                                    : ", sin cadencia de imágenes (se supone una)") +
            "\n";
  switch (own.sound) {
    case deep::SoundFinding::kNone:
      // Absence of sound is stated only when the settings were learned from the media itself; for
      // the other sources the list of tracks above already shows whether there is any.
      if (own.source == OwnSettingsSource::kMedia) text += "  Sonido en los datos: ninguno\n";
      break;
    case deep::SoundFinding::kShown:
      text += "  Sonido en los datos: " + own.sound_coding + ", " + std::to_string(own.sound_rate) +
              " Hz, " + counted(own.sound_channels, "canal", "canales") + "\n";
      break;
    // The coding was recognised but not its rate or channels, so only its name is printed, with
    // the warning that it would be left out.
    case deep::SoundFinding::kNotShown:
      text += "  Sonido en los datos: " + own.sound_coding +
              ", sus ajustes no se pueden determinar: se dejaría fuera\n";
      break;
  }
  if (own.frames) {
    const ReferenceFrames& r = *own.frames;
    text += "  Tramas con los ajustes propios (en " + readable_size(r.walked_bytes) +
            "): " + counted(r.pictures, "fotograma de video", "fotogramas de video") + " (" +
            std::to_string(r.keyframes) + " clave), " +
            counted(r.sound_frames, "trama de sonido", "tramas de sonido") + "\n";
  }
  // The first condition that holds decides the answer. Header restoration goes first because it
  // needs no reference and makes the question of one moot; a needed reference comes next, then
  // deep repair.
  text += "Reparación sin referencia: ";
  // Either verdict may be null. The branch that reports deep repair as possible reads the pointer
  // without a test, so deep_repair_without_reference() may be true only when the diagnosis holds a
  // verdict for deep repair.
  const MethodDiagnosis* deep = d.verdict_of(MethodId::kDeepRepair);
  const MethodDiagnosis* restoration = d.verdict_of(MethodId::kHeaderRestoration);
  if (restoration && restoration->applies)
    text += "no hace falta referencia: se aplicaría la restauración de cabecera.";
  else if (d.reference_needed())
    text += error_text(ErrorCode::kReferenceNeeded, {});
  else if (d.deep_repair_without_reference())
    text += deep->applies ? "posible con la reparación profunda."
                          : "posible con la reparación profunda (--deep).";
  else
    text += "no posible: " + (deep ? refusal_text(d, *deep) : std::string());
  return text + "\n";
}

// Writes the whole diagnosis as lines of plain text, from what the file contains to what could be
// done with it. Each part ends its own line, so parts can be moved or left out without disturbing
// their neighbours.
std::string diagnosis_text(const Diagnosis& d) {
  std::string text = "Diagnóstico de Norvante (no se reparó ni se escribió nada)\n";
  text += "Archivo dañado: " + d.damaged_path + " (" + readable_size(d.size) + ", " +
          std::to_string(d.size) + " bytes)\n";
  // Three cases: no reference given, one given that cannot be used, with the reason, and a usable
  // one.
  if (d.reference_path.empty())
    text += "Referencia: ninguna\n";
  else if (!d.reference_problem.empty())
    text +=
        "Referencia: " + d.reference_path + " (no se puede usar: " + d.reference_problem + ")\n";
  else
    text += "Referencia: " + d.reference_path + "\n";

  text += "Bloques de primer nivel:";
  if (d.boxes.empty()) text += " ninguno (archivo vacío)";
  text += "\n";
  for (const DiagnosedBox& box : d.boxes)
    text += "  " + box_line(box) + "\n";
  // The list of blocks may stop before the end of the file; this line keeps it from being read as
  // complete.
  if (d.more_boxes) text += "  ... y más bloques después\n";

  // A media end at or before the start counts as 0 bytes, because the unsigned difference would
  // wrap. Without a header there is no end to state, only the byte from which the data are taken.
  if (d.media_header_found)
    text += "Datos multimedia: del byte " + std::to_string(d.payload_start) + " al " +
            std::to_string(d.media_end) + " (" +
            readable_size(d.media_end > d.payload_start ? d.media_end - d.payload_start : 0) +
            ")\n";
  else
    text +=
        "Datos multimedia: no hay cabecera 'mdat' en los primeros 4 MB; se toman desde el byte " +
        std::to_string(d.payload_start) + "\n";

  if (d.zero_stretch_count == 0) {
    text += "Huecos y ceros: ninguno\n";
  } else {
    text += "Huecos y ceros: " + counted(d.zero_stretch_count, "tramo", "tramos") + ", " +
            readable_size(d.zero_bytes);
    if (d.hole_bytes > 0) text += " (" + readable_size(d.hole_bytes) + " en huecos)";
    text += "\n";
    // The end is one past the last byte, so the length is the plain difference: a stretch from
    // 4096 to 8192 measures 4.0 KB.
    for (const ZeroStretch& z : d.zero_stretches)
      text += std::string("  ") + (z.hole ? "Hueco" : "Ceros") + " del byte " +
              std::to_string(z.begin) + " al " + std::to_string(z.end) + " (" +
              readable_size(z.end - z.begin) + ")\n";
    // The count covers all stretches while the list may hold only some of them. With 10 counted
    // and 3 listed the line says that 7 more follow; the test also keeps the subtraction from
    // wrapping.
    if (d.zero_stretch_count > d.zero_stretches.size())
      text +=
          "  ... y " + std::to_string(d.zero_stretch_count - d.zero_stretches.size()) + " más\n";
  }

  const SelfDescribedFrames& s = d.self_described;
  text += "Tramas reconocibles sin referencia (en " + readable_size(s.looked_at) + "): " +
          counted(s.length_prefixed_units, "unidad NAL en cadenas de prefijos de longitud",
                  "unidades NAL en cadenas de prefijos de longitud") +
          ", " + counted(s.start_codes, "código de inicio", "códigos de inicio") + ", " +
          counted(s.adts_frames, "trama ADTS", "tramas ADTS") + "\n";
  if (d.with_reference) {
    const ReferenceFrames& r = *d.with_reference;
    // As in reference_chosen, an empty walk gives a share of 0.0 instead of a division by zero.
    const double share =
        r.walked_bytes > 0 ? 100.0 * static_cast<double>(r.explained_bytes) / r.walked_bytes : 0.0;
    text += "Tramas con la referencia (en " + readable_size(r.walked_bytes) +
            "): " + counted(r.pictures, "fotograma de video", "fotogramas de video") + " (" +
            std::to_string(r.keyframes) + " clave), " +
            counted(r.sound_frames, "trama de sonido", "tramas de sonido") + "; " +
            format_fixed(share, 1) + " % de los datos reconocidos\n";
  }
  if (d.recognisable) {
    const RecognisableTime& t = *d.recognisable;
    text += "Tiempo reconocible: de " + seconds_text(t.first_seconds) + " a " +
            seconds_text(t.last_seconds);
    // The source tells how far the times can be relied on: read from the file's own index, taken
    // from frames found, or estimated from the first stretch of data.
    switch (t.source) {
      case RecognisableTime::Source::kOwnIndex:
        text += " (según el índice del propio archivo)\n";
        break;
      case RecognisableTime::Source::kWalk:
        text += " (según los fotogramas encontrados)\n";
        break;
      case RecognisableTime::Source::kScan:
        // The verdict of the scan is read without a null test, so a time taken from the scan
        // requires the diagnosis to hold a verdict for that method.
        text += " (según las tramas del escaneo" +
                stretch_note(d, *d.verdict_of(MethodId::kFrameScan)) + ")\n";
        break;
      case RecognisableTime::Source::kWalkEstimated:
        text += " (estimado a partir de los primeros " + readable_size(d.walk_bytes) + ")\n";
        break;
    }
  } else {
    text += "Tiempo reconocible: ninguno\n";
  }

  text += own_settings_text(d);
  // Null when no method was chosen, or when the chosen one has no verdict; either way the text
  // announces that the repair would fail.
  const MethodDiagnosis* chosen = d.chosen ? d.verdict_of(*d.chosen) : nullptr;
  if (chosen)
    text += "Método que se aplicaría: " + method_title(chosen->method) + ": " +
            would_recover(d, *chosen) + ".\n";
  else
    text += "Método que se aplicaría: ninguno; la reparación fallaría.\n";
  text += "Los demás métodos:\n";
  for (const MethodDiagnosis& v : d.methods) {
    // The chosen method is skipped by comparing addresses, which works only while verdict_of
    // returns a pointer into this same list and not to a copy.
    if (&v == chosen) continue;
    text += "  " + method_title(v.method) + ": ";
    // A method that applies but was not chosen is shown as second to the chosen one. This reads
    // d.chosen without a test, so whenever any verdict applies a method must have been chosen.
    if (v.applies)
      text += "también se aplicaría (" + would_recover(d, v) + "), pero antes se aplica " +
              method_title(*d.chosen) + ".\n";
    else
      text += refusal_text(d, v) + "\n";
  }
  return text;
}

}  // namespace norvante::messages
