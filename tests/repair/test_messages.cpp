// The catalogue's words for the front ends: what a repair recovered, sizes, and the platform's
// reasons for failures in Spanish.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "io/file_error.h"
#include "repair/errors.h"
#include "repair/messages.h"

namespace norvante {
namespace {

// The reports are filled in by hand and no repair runs, so a failure here points at the wording
// alone. Whole sentences are compared, which fixes number agreement, punctuation and units
// together.
TEST(RecoverySummary, NamesWhatEachMethodRecovered) {
  struct Case {
    MethodId method;
    // Zero is worded differently for the two counts. With sound at 0 the frame scan row says "sin
    // sonido", while keyframes at 0 in the reference-guided row makes the parenthesis disappear,
    // since "0 clave" would read as a finding.
    std::uint64_t video, keyframes, sound;
    double seconds;
    // Skipped bytes go through the size wording: 3u << 20 is 3145728 bytes and reads "3.0 MB",
    // while 21 and 0 stay in plain bytes.
    std::uint64_t skipped;
    std::string expected;
  };
  const Case cases[] = {
      {MethodId::kDeepRepair, 1200, 40, 1870, 40.0, 3u << 20,
       "Recuperado: 1200 fotogramas de video (40 clave), 1870 tramas de sonido, 40.00 s de "
       "duración; 3.0 MB omitidos."},
      // The frame scan recovers no sound.
      {MethodId::kFrameScan, 75, 3, 0, 2.5, 21,
       "Recuperado: 75 fotogramas de video (3 clave), sin sonido, 2.50 s de duración; 21 bytes "
       "omitidos."},
      {MethodId::kDeepRepair, 1, 1, 1, 0.04, 0,
       "Recuperado: 1 fotograma de video (1 clave), 1 trama de sonido, 0.04 s de duración; 0 "
       "bytes omitidos."},
      // Reference-guided reconstruction does not count key frames.
      {MethodId::kReferenceGuided, 56, 0, 93, 2.24, 202,
       "Recuperado: 56 fotogramas de video, 93 tramas de sonido, 2.24 s de duración; 202 bytes "
       "omitidos."},
  };
  // A fresh report per case keeps a field set by one row from leaking into the sentence of the
  // next.
  for (const Case& c : cases) {
    RepairReport report;
    report.method = c.method;
    report.video_frames = c.video;
    report.keyframes = c.keyframes;
    report.sound_frames = c.sound;
    report.duration_seconds = c.seconds;
    report.skipped_bytes = c.skipped;
    EXPECT_EQ(messages::recovery_summary(report), c.expected);
  }
  // For header restoration the summary is built from the size of the damaged file, not from frame
  // counts, which stay unset here. 173772 / 1024 is 169.699, shown as 169.7 KB.
  RepairReport kept;
  kept.method = MethodId::kHeaderRestoration;
  kept.damaged_size = 173772;
  EXPECT_EQ(messages::recovery_summary(kept),
            "Recuperado: el archivo completo (169.7 KB) conservado con su índice original.");
  // A file cut short whose tables were trimmed: what was kept, not the whole file.
  RepairReport trimmed = kept;
  // This flag switches the sentence from "el archivo completo" to the trimmed wording. Method and
  // size come along with the copy, so the flag and the two sample counts are what differ from the
  // case above.
  trimmed.tables_trimmed = true;
  // The second row exists for the singular: with 1 and 1 both the noun and its participles change,
  // "1 muestra conservada, 1 descartada". The counts carry the u suffix in both rows because the
  // braced list needs tuples of one and the same type.
  for (const auto& [kept_samples, dropped, expected] :
       {std::tuple{120u, 80u,
                   "Recuperado: el archivo (169.7 KB) con su índice recortado a los datos "
                   "presentes: 120 muestras conservadas, 80 descartadas."},
        std::tuple{1u, 1u,
                   "Recuperado: el archivo (169.7 KB) con su índice recortado a los datos "
                   "presentes: 1 muestra conservada, 1 descartada."}}) {
    trimmed.samples_kept = kept_samples;
    trimmed.samples_dropped = dropped;
    EXPECT_EQ(messages::recovery_summary(trimmed), expected);
  }
}

// What the decoding check found, in one sentence per verdict, and the failure of an output that
// does not decode.
TEST(DecodingSummary, NamesPicturesErrorsAndSize) {
  using Verdict = DecodingReport::Verdict;
  struct Case {
    Verdict verdict;
    // The scope picks the noun: key frames are "imágenes clave", a full pass is "imágenes y
    // tramas".
    DecodingReport::Scope scope;
    // Errors are a count of their own and cannot be derived from the other two: one row has 300
    // tried and 290 decoded, a difference of 10, but 12 errors.
    std::uint64_t tried, decoded, errors;
    // A reference size of 0x0 means there is nothing to compare with, so the picture size stands
    // alone, as in "640x480.". Equal sizes give "como la referencia", and differing ones put the
    // reference size in parentheses.
    int width, height, reference_width, reference_height;
    const char* expected;
  };
  const Case cases[] = {
      {Verdict::kDecodes, DecodingReport::Scope::kKeyframes, 7, 7, 0, 1920, 1080, 1920, 1080,
       "Decodificación: 7 de 7 imágenes clave decodificadas sin errores, 1920x1080 como la "
       "referencia."},
      {Verdict::kDecodes, DecodingReport::Scope::kKeyframes, 5, 5, 0, 1280, 720, 1920, 1080,
       "Decodificación: 5 de 5 imágenes clave decodificadas sin errores, 1280x720 (la referencia "
       "es 1920x1080)."},
      {Verdict::kDecodes, DecodingReport::Scope::kEveryPicture, 300, 300, 0, 640, 480, 0, 0,
       "Decodificación: 300 de 300 imágenes y tramas decodificadas sin errores, 640x480."},
      {Verdict::kPartly, DecodingReport::Scope::kKeyframes, 7, 6, 1, 640, 480, 640, 480,
       "Decodificación: 6 de 7 imágenes clave decodificadas, 1 error, 640x480 como la "
       "referencia."},
      {Verdict::kPartly, DecodingReport::Scope::kEveryPicture, 300, 290, 12, 640, 480, 640, 480,
       "Decodificación: 290 de 300 imágenes y tramas decodificadas, 12 errores, 640x480 como la "
       "referencia."},
      {Verdict::kNotDecoded, DecodingReport::Scope::kKeyframes, 7, 0, 7, 0, 0, 640, 480,
       "Decodificación: el archivo reparado no se pudo decodificar (0 de 7 imágenes clave)."},
      {Verdict::kNotChecked, DecodingReport::Scope::kKeyframes, 0, 0, 0, 0, 0, 640, 480,
       "Decodificación: no verificada; no hay decodificador para el video de este archivo."},
  };
  for (const Case& c : cases) {
    DecodingReport decoding;
    decoding.verdict = c.verdict;
    decoding.scope = c.scope;
    decoding.pictures_tried = c.tried;
    decoding.pictures_decoded = c.decoded;
    decoding.decoding_errors = c.errors;
    decoding.width = c.width;
    decoding.height = c.height;
    decoding.reference_width = c.reference_width;
    decoding.reference_height = c.reference_height;
    EXPECT_EQ(messages::decoding_summary(decoding), c.expected);
    // Of the four verdicts, failed() holds for kNotDecoded alone. A partly decoded output and one
    // that could not be checked for lack of a decoder do not count as failures.
    EXPECT_EQ(decoding.failed(), c.verdict == Verdict::kNotDecoded);
  }
  // With no picture tried, the message gives the reason as a file that did not open as video. The
  // path is still named, because the output is kept on disk.
  DecodingReport none;
  none.verdict = Verdict::kNotDecoded;
  EXPECT_EQ(messages::output_not_decoding(none, "/v/out.mp4"),
            "El archivo reparado no se pudo decodificar: no se abrió como video. Se conservó por "
            "si otro reproductor lo abre: /v/out.mp4");
  // The same report with one field changed: a nonzero number of tried pictures turns the reason
  // into "ninguna de las 4", which shows that this count chooses between the two wordings.
  none.pictures_tried = 4;
  EXPECT_EQ(messages::output_not_decoding(none, "/v/out.mp4"),
            "El archivo reparado no se pudo decodificar: ninguna de las 4 imágenes clave probadas "
            "se decodificó. Se conservó por si otro reproductor lo abre: /v/out.mp4");
}

// The whole line is compared once, with every optional part present, and later checks look at what
// must vanish. The method and the elapsed time are arguments here; the time arrives as ready text
// and is printed as given.
TEST(RecoverySummary, TheDeepLineNamesTheTracksLeftOut) {
  RepairReport report;
  report.video_frames = 75;
  report.keyframes = 7;
  report.sound_frames = 120;
  report.duration_seconds = 3.0;
  report.output_path = "/v/out.mp4";
  // The second entry, with 0 frames and false, produces the sentence about 'Opus'. The recovered
  // mp4a entry adds no sentence of its own, as its frames are already in the total of 120.
  report.sound_tracks = {{FourCC("mp4a"), 120, true}, {FourCC("Opus"), 0, false}};
  // Five codes go in and four come out, in the same order. 'soun' is passed over because lost
  // sound has its own sentence, and 'abcd', which has no special name, falls back to "datos".
  report.dropped_tracks = {FourCC("soun"), FourCC("tmcd"), FourCC("sbtl"), FourCC("meta"),
                           FourCC("abcd")};
  EXPECT_EQ(messages::success_line(MethodId::kDeepRepair, "0.50", report),
            "¡Reparación profunda completada en 0.50 s! 75 fotogramas de video (7 clave), 120 "
            "tramas de sonido, 3.00 s de duración, 0 bytes omitidos. El sonido 'Opus' no se pudo "
            "recuperar. Pistas no recuperadas: código de tiempo ('tmcd'), subtítulos ('sbtl'), "
            "metadatos ('meta'), datos ('abcd'). Guardado en: /v/out.mp4");
  // Sound left out is named by its note alone; nothing left out, nothing said.
  report.dropped_tracks = {FourCC("soun")};
  // Searching for the heading rather than for a track proves that an empty list leaves no dangling
  // "Pistas no recuperadas:" behind.
  EXPECT_EQ(messages::success_line(MethodId::kDeepRepair, "0.50", report).find("Pistas"),
            std::string::npos);
  // A recording of sound alone names no pictures.
  RepairReport sound;
  // The video count stays unset, and the line then opens directly with the sound. This differs
  // from missing sound in a video, which the summary does state as "sin sonido".
  sound.sound_frames = 160;
  sound.duration_seconds = 3.72;
  sound.output_path = "/v/out.m4a";
  EXPECT_EQ(messages::success_line(MethodId::kDeepRepair, "0.10", sound),
            "¡Reparación profunda completada en 0.10 s! 160 tramas de sonido, 3.72 s de duración, "
            "0 bytes omitidos. Guardado en: /v/out.m4a");
}

// Each track of the verdict in the words of the summary: counts grouped by thousands, sound named
// by its coding, adjectives agreeing with the kind of track, the code of a track that did not come
// back.
TEST(TrackVerdictsText, NamesEveryTrackAndWhatCameBack) {
  using Fate = TrackVerdict::Fate;
  using Reason = TrackVerdict::Reason;
  struct Case {
    // The handler decides the kind of track and the codec refines it: 'meta' with 'gpmd' becomes
    // "telemetría", while 'mebx' and 'rtmd' remain "metadatos". Sound codings with a known name
    // use it, as 'twos' gives PCM; 'samr' has none and is quoted.
    FourCC handler, codec;
    // The fate chooses the ending. Recovered and kept tracks show a count where one is meaningful,
    // but a kept time code or data track says "conservado" or "conservados". The participle
    // follows the noun's gender and number: "telemetría" takes "recuperada", "subtítulos" takes
    // "recuperados".
    Fate fate;
    std::uint64_t samples;
    const char* expected;
  };
  const Case cases[] = {
      {"vide", "avc1", Fate::kRecovered, 2417, "video: 2.417 fotogramas"},
      {"vide", "hvc1", Fate::kRecovered, 1, "video: 1 fotograma"},
      {"vide", "avc1", Fate::kKept, 1234567, "video: 1.234.567 fotogramas"},
      {"vide", "avc1", Fate::kLeftOut, 0, "video 'avc1': omitido"},
      {"soun", "ac-3", Fate::kRecovered, 3790, "sonido AC-3: 3.790 tramas"},
      {"soun", "ec-3", Fate::kRecovered, 999, "sonido E-AC-3: 999 tramas"},
      {"soun", "twos", Fate::kRecovered, 1000, "sonido PCM: 1.000 tramas"},
      {"soun", "mp4a", Fate::kLeftOut, 0, "sonido AAC: omitido"},
      {"soun", "samr", Fate::kNotRecovered, 0, "sonido 'samr': no recuperado"},
      {"tmcd", "tmcd", Fate::kKept, 1, "código de tiempo: conservado"},
      {"tmcd", "tmcd", Fate::kNotRecovered, 0, "código de tiempo: no recuperado"},
      {"meta", "gpmd", Fate::kNotRecovered, 0, "telemetría 'gpmd': no recuperada"},
      {"meta", "mebx", Fate::kRecovered, 12, "metadatos: 12 muestras"},
      {"meta", "rtmd", Fate::kLeftOut, 0, "metadatos 'rtmd': omitidos"},
      {"sbtl", "tx3g", Fate::kNotRecovered, 0, "subtítulos 'tx3g': no recuperados"},
      {"data", "????", Fate::kKept, 0, "datos: conservados"},
  };
  // Each row is checked twice: alone in a report of its own, then as part of this report, which
  // gathers all the tracks to test how they are joined.
  RepairReport report;
  std::string all = "Pistas: ";
  for (const Case& c : cases) {
    TrackVerdict track;
    // The size before the push is the position the track is about to take, so index and position
    // agree in the gathered report.
    track.index = report.tracks.size();
    track.handler = c.handler;
    track.codec = c.codec;
    track.fate = c.fate;
    // The reason is kept consistent with the fate, none for a track that is present. The expected
    // texts hold no trace of it, so the wording must not depend on it.
    track.reason =
        c.fate == Fate::kRecovered || c.fate == Fate::kKept ? Reason::kNone : Reason::kNotFound;
    track.samples = c.samples;
    RepairReport one;
    one.tracks = {track};
    EXPECT_EQ(messages::track_verdicts_text(one), std::string("Pistas: ") + c.expected + ".");
    // The separator is chosen before the push below. Were the track pushed first, the list would
    // never be empty here and the expected text would start with "; ". The std::string on the
    // right is needed because two character pointers cannot be added.
    all += (report.tracks.empty() ? "" : "; ") + std::string(c.expected);
    report.tracks.push_back(track);
  }
  // The full stop closes the joined list once, so it is added here and not inside the loop.
  EXPECT_EQ(messages::track_verdicts_text(report), all + ".");
  // Without a verdict per track, nothing is said.
  EXPECT_EQ(messages::track_verdicts_text(RepairReport{}), "");
}

// Rows sit on both sides of a group boundary: 999 has no point, 1000 gains one, and 100000 must
// not start with one. The last is the largest 64-bit value, whose leading group has two digits.
// This grouping belongs to the track verdicts; the summary's own frame counts stay plain, as in
// "1200 fotogramas".
TEST(GroupedCount, SeparatesThousandsWithPoints) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1.000"},
      {12345, "12.345"},
      {100000, "100.000"},
      {1234567, "1.234.567"},
      {~0ull, "18.446.744.073.709.551.615"},
  };
  for (const auto& [count, expected] : cases)
    EXPECT_EQ(messages::grouped_count(count), expected);
}

// The summary ends with the verdict; a sound-only recording's counts no pictures.
TEST(RecoverySummary, EndsWithTheVerdictAndCountsNoPicturesOfASoundOnlyRecording) {
  RepairReport report;
  report.method = MethodId::kReferenceGuided;
  report.sound_frames = 77;
  report.duration_seconds = 1.79;
  report.skipped_bytes = 195;
  TrackVerdict sound;
  sound.handler = "soun";
  sound.codec = "mp4a";
  sound.fate = TrackVerdict::Fate::kRecovered;
  // The 77 appears twice in the expected text from two sources: sound_frames feeds the totals, and
  // this field feeds the track's own entry.
  sound.samples = 77;
  report.tracks = {sound};
  EXPECT_EQ(messages::recovery_summary(report),
            "Recuperado: 77 tramas de sonido, 1.79 s de duración; 195 bytes omitidos. Pistas: "
            "sonido AAC: 77 tramas.");
  RepairReport kept;
  kept.method = MethodId::kHeaderRestoration;
  kept.damaged_size = 2048;
  // A kept track with a count reads exactly like a recovered one, so the verdict part is the same
  // in both sentences and the opening, with 2048 bytes as 2.0 KB, is what differs.
  sound.fate = TrackVerdict::Fate::kKept;
  kept.tracks = {sound};
  EXPECT_EQ(messages::recovery_summary(kept),
            "Recuperado: el archivo completo (2.0 KB) conservado con su índice original. Pistas: "
            "sonido AAC: 77 tramas.");
}

// Deep repair's note of the tracks left out says what the verdict says, where there is one.
TEST(RecoverySummary, TheDeepNoteFollowsTheVerdict) {
  RepairReport report;
  report.output_path = "/v/out.mp4";
  // This list and the verdict below disagree on purpose: it names the time code, the verdict names
  // the metadata track. Only with such a conflict can the test tell which of the two the note is
  // built from.
  report.dropped_tracks = {FourCC("tmcd")};
  TrackVerdict video;
  video.handler = "vide";
  video.fate = TrackVerdict::Fate::kRecovered;
  TrackVerdict telemetry;
  telemetry.index = 1;
  telemetry.handler = "meta";
  telemetry.codec = "gpmd";
  // The recovered video must stay out of the note and this track must be in it. The note names it
  // by its handler, "metadatos ('meta')", not by the codec 'gpmd' as the track verdict text does.
  telemetry.fate = TrackVerdict::Fate::kNotRecovered;
  report.tracks = {video, telemetry};
  const std::string line = messages::success_line(MethodId::kDeepRepair, "0.50", report);
  EXPECT_NE(line.find(" Pistas no recuperadas: metadatos ('meta')."), std::string::npos) << line;
  // The dropped list must be ignored altogether once there are verdicts, not merged with them.
  EXPECT_EQ(line.find("tmcd"), std::string::npos) << line;
}

// Units change at powers of 1024, and 1023 and 1024 pin the first change. KB and MB carry one
// decimal, GB two, so 1536 gives 1.5 KB.
TEST(ReadableSize, PicksTheUnitAReaderExpects) {
  EXPECT_EQ(messages::readable_size(0), "0 bytes");
  EXPECT_EQ(messages::readable_size(1023), "1023 bytes");
  EXPECT_EQ(messages::readable_size(1024), "1.0 KB");
  EXPECT_EQ(messages::readable_size(1536), "1.5 KB");
  EXPECT_EQ(messages::readable_size(5u << 20), "5.0 MB");
  // The ull suffix matters: 3 << 30 is 3221225472, too large for a signed 32-bit int.
  EXPECT_EQ(messages::readable_size(3ull << 30), "3.00 GB");
  // GB is the largest unit. The top 64-bit value is one byte short of 17179869184 GB, and two
  // decimals round that away.
  EXPECT_EQ(messages::readable_size(~0ull), "17179869184.00 GB");
}

// The errors are built straight from errno values, so no file has to exist or fail. The path holds
// an accented letter and must come through unchanged after the reason.
TEST(FailuresInSpanish, PlatformReasonsWithThePath) {
  const std::string path = "/home/ana/Vídeos/clip.mp4";
  const std::pair<int, std::string> cases[] = {
      {ENOENT, "No existe el archivo o la carpeta"},
      {EACCES, "Permiso denegado"},
      {EPERM, "Permiso denegado"},
      {EISDIR, "Es una carpeta, no un archivo"},
      {ENOTDIR, "Una parte de la ruta no es una carpeta"},
      {ENOSPC, "No queda espacio en el disco"},
      {EDQUOT, "Se superó la cuota de disco"},
      {EFBIG, "El archivo supera el tamaño máximo permitido"},
      {EROFS, "El disco es de solo lectura"},
      {EEXIST, "El archivo ya existe"},
      {ELOOP, "Demasiados enlaces simbólicos en la ruta"},
      {ENAMETOOLONG, "El nombre del archivo es demasiado largo"},
      {EIO, "Error de lectura o escritura en el dispositivo"},
      {EMFILE, "Demasiados archivos abiertos"},
  };
  for (const auto& [error_number, reason] : cases) {
    const FileError error(error_number, path);
    EXPECT_EQ(messages::describe_failure_in_spanish(error), reason + ": " + path);
    // The command line keeps the system's words.
    EXPECT_EQ(messages::describe_failure(error), error.what());
    // Without this check, a Spanish version that merely passed the system's text along could go
    // unnoticed on a system whose messages are already in Spanish.
    EXPECT_NE(messages::describe_failure(error), messages::describe_failure_in_spanish(error));
  }
  // A file that shrinks while being read has no errno value in the table above, so it is made by
  // its own factory and has its own sentence.
  EXPECT_EQ(messages::describe_failure_in_spanish(FileError::shrank(path)),
            "El archivo se acortó mientras se leía: " + path);
}

// EPIPE stands for a platform error without a Spanish entry. It, the engine error and a plain
// runtime_error must all fall back to describe_failure instead of yielding an empty or generic
// text.
TEST(FailuresInSpanish, EverythingElseAsTheCommandLineShowsIt) {
  const FileError unusual(EPIPE, "/tmp/x.mp4");
  const RepairError engine(ErrorCode::kNoVideoTrack);
  const std::runtime_error other("otro fallo");
  // The list's type is spelled out because the three pointers have different types. Through the
  // base class, the functions have to find out for themselves which kind of error they hold.
  for (const std::exception* error :
       std::initializer_list<const std::exception*>{&unusual, &engine, &other})
    EXPECT_EQ(messages::describe_failure_in_spanish(*error), messages::describe_failure(*error));
  EXPECT_EQ(messages::describe_failure_in_spanish(engine),
            "No se encontró una pista de video válida en la referencia.");
}

// An engine error carries a code and figures; only the catalogue words it, however it is caught.
TEST(FailuresInSpanish, EngineErrorsWordedFromCodeAndFigures) {
  struct Case {
    ErrorCode code;
    ErrorFigures figures;
    std::string words;
  };
  // The rows cover a path, a name with a value, a value alone, and no figures at all. 4294967296
  // is 2^32, one more than a 32-bit field can hold, so it also shows that the figure is carried in
  // a wider type.
  const Case cases[] = {
      {ErrorCode::kReferenceMissing, ErrorFigures::of_path("/tmp/ref.mp4"),
       "No se encontró el archivo de referencia: /tmp/ref.mp4"},
      {ErrorCode::kDurationTooLarge, ErrorFigures::of_name("mvhd", 4294967296),
       "La duración 4294967296 no cabe en el campo de 32 bits de la cabecera 'mvhd'."},
      {ErrorCode::kTooManyFrames, ErrorFigures::of_value(9),
       "Se detectaron más de 9 tramas de video; los datos dañados no parecen un video "
       "reparable."},
      {ErrorCode::kCancelled, {}, "Reparación cancelada por el usuario."},
  };
  for (const Case& c : cases) {
    const RepairError error(c.code, c.figures);
    // Binding to the base class imitates a catch of std::exception: code and figures must still be
    // reachable from there.
    const std::exception& caught = error;
    EXPECT_EQ(messages::describe_failure(caught), c.words);
    EXPECT_EQ(messages::describe_failure_in_spanish(caught), c.words);
    EXPECT_EQ(messages::error_text(c.code, c.figures), c.words);
    // what() must not contain the catalogue's sentence. Otherwise the checks above could pass by
    // echoing what() instead of wording the code.
    EXPECT_EQ(std::string(error.what()).find(c.words), std::string::npos);
  }
}

// Scripts branch on the codes' names: each code has its own, in lower case with underscores.
// Without a reference the summary says where the settings came from, and what of the recording
// could not be shown: an assumed picture rate, a sound left out.
TEST(RecoverySummary, SaysWhereSettingsLearnedWithoutAReferenceCameFrom) {
  // The last three members have defaults, so rows that do not concern leftover data can omit them:
  // nothing skipped, 1000 bytes kept, no sound.
  struct Case {
    SettingsOrigin origin;
    std::string video;
    bool rate_assumed;
    std::string sound_left_out;
    std::string expected;  // what the summary ends with
    std::uint64_t skipped = 0;
    std::uint64_t kept = 1000;
    std::uint64_t sound_frames = 0;
  };
  const Case cases[] = {
      {SettingsOrigin::kReference, "", false, "", "0 bytes omitidos."},
      {SettingsOrigin::kOwnMovie, "", false, "",
       " Sin referencia: los ajustes se tomaron de la cabecera 'moov' del propio archivo."},
      {SettingsOrigin::kInitSegment, "", false, "",
       " Sin referencia: los ajustes se tomaron del segmento de inicio de la grabación "
       "fragmentada."},
      {SettingsOrigin::kMedia, "H.265", true, "AAC",
       " Sin referencia: los ajustes se tomaron de los propios datos de video (H.265). El video "
       "no indica su velocidad de fotogramas: se supuso una. Se encontró sonido AAC, pero sus "
       "ajustes no se pudieron determinar sin una referencia: se omitió."},
      // Most of the media between the pictures unrecognised and no sound found: named.
      {SettingsOrigin::kMedia, "H.264", false, "",
       " Sin referencia: los ajustes se tomaron de los propios datos de video (H.264). Quedaron "
       "datos sin reconocer entre los fotogramas (quizá sonido cuyos ajustes no se pueden "
       "determinar sin una referencia): no se recuperaron.",
       5000, 1000},
      // A few bytes skipped, or sound recovered: nothing more to say.
      {SettingsOrigin::kMedia, "H.264", false, "",
       " Sin referencia: los ajustes se tomaron de los propios datos de video (H.264).", 50, 1000},
      {SettingsOrigin::kMedia, "H.264", false, "",
       " Sin referencia: los ajustes se tomaron de los propios datos de video (H.264).", 5000, 1000,
       40},
  };
  for (const Case& c : cases) {
    RepairReport report;
    report.method = MethodId::kDeepRepair;
    report.video_frames = 10;
    report.settings_origin = c.origin;
    report.learned_video = c.video;
    report.picture_rate_assumed = c.rate_assumed;
    report.sound_left_out = c.sound_left_out;
    // The note on unrecognised data depends on these three counts together. 5000 skipped against
    // 1000 kept with no sound brings it; 50 against 1000 does not, and neither does 5000 against
    // 1000 with 40 sound frames. The exact threshold between those ratios is not pinned here.
    report.skipped_bytes = c.skipped;
    report.kept_bytes = c.kept;
    report.sound_frames = c.sound_frames;
    const std::string summary = messages::recovery_summary(report);
    // Guards the subtraction below. With a summary shorter than the expected ending, the unsigned
    // difference would wrap round and substr would throw; the assertion ends the test with the
    // text printed instead.
    ASSERT_GE(summary.size(), c.expected.size()) << summary;
    EXPECT_EQ(summary.substr(summary.size() - c.expected.size()), c.expected) << summary;
    report.output_path = "/v/out.mp4";
    const std::string line = messages::success_line(MethodId::kDeepRepair, "0.50", report);
    // The success line must carry the same note, placed just before the output path. With a
    // reference, what counts is that the phrase does not appear at all.
    if (c.origin != SettingsOrigin::kReference) {
      EXPECT_NE(line.find(c.expected + " Guardado en: /v/out.mp4"), std::string::npos) << line;
    } else {
      EXPECT_EQ(line.find("Sin referencia"), std::string::npos) << line;
    }
  }
}

TEST(ErrorCodeNames, EachCodeHasItsOwnName) {
  std::set<std::string> names;
  // The loop relies on the codes running from 0 without gaps up to this one. A code added after it
  // goes unchecked until this constant is moved along.
  const ErrorCode last = ErrorCode::kReferenceNeeded;
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    const std::string name = code_name(static_cast<ErrorCode>(i));
    // "unknown" would pass the character check below, so a code without a name has to be refused
    // explicitly.
    EXPECT_NE(name, "unknown") << i;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789"), std::string::npos)
        << name;
    names.insert(name);
  }
  // The set drops duplicates, so two codes sharing a name make it smaller than the number of
  // codes, which is the last value plus one because counting starts at 0.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(last) + 1);
  EXPECT_STREQ(code_name(ErrorCode::kNoFramesFound), "no_frames_found");
  EXPECT_STREQ(code_name(ErrorCode::kCancelled), "cancelled");
}

// Bytes that went into the output count as kept, skipped ones as skipped, each once.
TEST(RepairReportRecord, CountsKeptBytesBesideTheSkippedOnes) {
  RepairReport report;
  // The map spans 1000 bytes but only the first 400 are recorded, so bytes never recorded must not
  // slip into the kept count.
  report.map = RecoveryMap(1000);
  report.record(0, 100, ByteFate::kKept);
  report.record(100, 300, ByteFate::kVideo);
  report.record(300, 350, ByteFate::kSkipped);
  report.record(350, 400, ByteFate::kSound);
  report.record(400, 400, ByteFate::kVideo);  // empty
  // Ranges exclude their end: 100 kept, 200 of video and 50 of sound make 350. The 50 skipped
  // bytes in the middle are not included, and the empty range adds nothing.
  EXPECT_EQ(report.kept_bytes, 350u);
  ASSERT_EQ(report.skipped.size(), 1u);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(report.skipped[0], (ByteRange{300, 350}));
}

}  // namespace
}  // namespace norvante
