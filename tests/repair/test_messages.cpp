// The catalogue's words for the front ends: what a repair recovered, sizes, and the platform's
// reasons for failures in Spanish.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <tuple>

#include "io/file_error.h"
#include "repair/errors.h"
#include "repair/messages.h"

namespace norvante {
namespace {

TEST(RecoverySummary, NamesWhatEachMethodRecovered) {
  struct Case {
    MethodId method;
    std::uint64_t video, keyframes, sound;
    double seconds;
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
  RepairReport kept;
  kept.method = MethodId::kHeaderRestoration;
  kept.damaged_size = 173772;
  EXPECT_EQ(messages::recovery_summary(kept),
            "Recuperado: el archivo completo (169.7 KB) conservado con su índice original.");
  // A file cut short whose tables were trimmed: what was kept, not the whole file.
  RepairReport trimmed = kept;
  trimmed.tables_trimmed = true;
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

TEST(ReadableSize, PicksTheUnitAReaderExpects) {
  EXPECT_EQ(messages::readable_size(0), "0 bytes");
  EXPECT_EQ(messages::readable_size(1023), "1023 bytes");
  EXPECT_EQ(messages::readable_size(1024), "1.0 KB");
  EXPECT_EQ(messages::readable_size(1536), "1.5 KB");
  EXPECT_EQ(messages::readable_size(5u << 20), "5.0 MB");
  EXPECT_EQ(messages::readable_size(3ull << 30), "3.00 GB");
  EXPECT_EQ(messages::readable_size(~0ull), "17179869184.00 GB");
}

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
    EXPECT_NE(messages::describe_failure(error), messages::describe_failure_in_spanish(error));
  }
  EXPECT_EQ(messages::describe_failure_in_spanish(FileError::shrank(path)),
            "El archivo se acortó mientras se leía: " + path);
}

TEST(FailuresInSpanish, EverythingElseAsTheCommandLineShowsIt) {
  const FileError unusual(EPIPE, "/tmp/x.mp4");
  const RepairError engine(ErrorCode::kNoVideoTrack);
  const std::runtime_error other("otro fallo");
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
  const Case cases[] = {
      {ErrorCode::kReferenceMissing, ErrorFigures::of_path("/tmp/ref.mp4"),
       "No se encontró el archivo de referencia: /tmp/ref.mp4"},
      {ErrorCode::kDurationTooLarge, ErrorFigures::of_name("mvhd", 4294967296),
       "La duración 4294967296 no cabe en el campo de 32 bits de la cabecera 'mvhd'."},
      {ErrorCode::kTooManyFrames, ErrorFigures::of_value(9),
       "Se detectaron más de 9 tramas de video; los datos dañados no parecen un video reparable."},
      {ErrorCode::kCancelled, {}, "Reparación cancelada por el usuario."},
  };
  for (const Case& c : cases) {
    const RepairError error(c.code, c.figures);
    const std::exception& caught = error;
    EXPECT_EQ(messages::describe_failure(caught), c.words);
    EXPECT_EQ(messages::describe_failure_in_spanish(caught), c.words);
    EXPECT_EQ(messages::error_text(c.code, c.figures), c.words);
    EXPECT_EQ(std::string(error.what()).find(c.words), std::string::npos);
  }
}

}  // namespace
}  // namespace norvante
