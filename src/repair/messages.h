// The message catalogue: every text a user reads from the engine, in Spanish, in one place. The
// engine's progress lines, the success lines of each method, and the words of each error code.
// Front ends show failures through describe_failure.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "repair/decoding_report.h"
#include "repair/diagnosis.h"
#include "repair/errors.h"
#include "repair/report.h"

namespace norvante::messages {

// value with exactly decimals digits after the point ("12.50").
std::string format_fixed(double value, int decimals);

// The pipeline's own lines.
inline constexpr char kStarting[] = "Iniciando motor de reparación de video Norvante...";
inline constexpr char kReadingReference[] =
    "Nivel 2: Extrayendo metadatos del archivo de referencia sano...";

// Deep repair without a reference: the settings are looked for in the damaged file itself, and
// the methods that need a recording of the same device are passed over.
inline constexpr char kLearningOwnSettings[] =
    "Nivel 2: Sin referencia: buscando los ajustes de codificación en el propio archivo dañado...";
inline constexpr char kNeedsRecordingOfDevice[] =
    "Sin referencia: la reconstrucción guiada y el escaneo de tramas necesitan una grabación de la "
    "misma cámara; no se ejecutan.";

// The line shown before a method runs; none for a method that reports its own start.
std::optional<std::string> announcement(MethodId method);
// The line that ends a successful repair: elapsed seconds as text, the output path, and for deep
// repair the counts of the report.
std::string success_line(MethodId method, const std::string& elapsed, const RepairReport& report);

// Deep repair's lines.
inline constexpr char kDeepDeclined[] =
    "Reparación profunda: no se encontró video reconocible en los datos dañados; se continúa con "
    "los métodos estándar.";
inline constexpr char kDeepWalking[] =
    "Reparación profunda: analizando tramas de video y audio de los datos dañados...";
inline constexpr char kDeepWriting[] = "Reparación profunda: escribiendo el archivo reparado...";
std::string deep_walked(double walked_megabytes, double total_megabytes);

// The copy of a large output's media data as it goes.
std::string output_written(double written_megabytes, double total_megabytes);

// The words of an error code with its figures.
std::string error_text(ErrorCode code, const ErrorFigures& figures);
// What a front end shows for a failure of a repair: the catalogue's words for the engine's own
// errors, the platform's for file errors, and whatever other exceptions carry.
std::string describe_failure(const std::exception& error);

// ---- What the front ends show of a finished repair, and failures in the window's language.
// A size as a reader takes it in: "512 bytes", "170.1 KB", "12.4 MB", "3.25 GB".
std::string readable_size(std::uint64_t bytes);
// A count with the Spanish thousands separator: "2.417", "1.234.567".
std::string grouped_count(std::uint64_t count);
// Every track of the report's verdict and what came back of it, in one sentence: "Pistas: video:
// 2.417 fotogramas; sonido AC-3: 3.790 tramas; código de tiempo: conservado; telemetría 'gpmd':
// no recuperada."; empty when the report has no verdict per track.
std::string track_verdicts_text(const RepairReport& report);
// What a successful repair recovered, in one line: the frames, sound frames, duration and bytes
// skipped of the report, or for a file kept whole its size, then the verdict per track. The
// command line prints it after its success line; the window shows it under the picture of the
// recovered file.
std::string recovery_summary(const RepairReport& report);

// ---- The decoding check of a repaired file.
inline constexpr char kCheckingKeyframes[] =
    "Verificando la decodificación de las imágenes clave del archivo reparado...";
inline constexpr char kCheckingEveryPicture[] =
    "Verificando la decodificación de todas las imágenes y tramas del archivo reparado...";
// One sentence: how many pictures decoded, the errors, and the picture size against the
// reference's.
std::string decoding_summary(const DecodingReport& decoding);
// Why a repair whose output does not decode failed; the output is kept at output_path so that
// the user can still try it in another player.
std::string output_not_decoding(const DecodingReport& decoding, const std::string& output_path);
// The pictures of keyframes written to a folder.
std::string pictures_written(std::size_t count, const std::string& folder);

// describe_failure for a reader of Spanish: the platform's reasons for the common failures of
// files (missing, refused, a folder, a full or read-only disk, an input that shrank...) in
// Spanish with the path, any other reason in the system's own words.
std::string describe_failure_in_spanish(const std::exception& error);

// ---- The reference chosen among candidates (reference_choice.h).
inline constexpr char kCandidateIsDamaged[] = "Es el propio archivo dañado.";
// A candidate under which a walk of walked_bytes of media data found no picture.
std::string candidate_explains_nothing(std::uint64_t walked_bytes);
// Why no candidate was chosen among count.
std::string no_candidate_fits(std::size_t count);
// Why the chosen candidate was: the share of the walked bytes it explains, and when another
// explained as many, the tie-break that decided.
std::string reference_chosen(std::uint64_t explained_bytes, std::uint64_t walked_bytes, bool tied,
                             bool same_brand, bool same_sample_entries);

}  // namespace norvante::messages

// ---- The diagnosis of a damaged file without repairing it (diagnosis.h).
namespace norvante::messages {

// The method's name as the diagnosis names it: "Restauración de cabecera", ...
std::string method_title(MethodId method);
// Why a method would not apply, in one sentence (with the diagnosis's figures).
std::string refusal_text(const Diagnosis& diagnosis, const MethodDiagnosis& verdict);
// What a method would recover, in one clause ("recuperaría 150 fotogramas de video ...").
std::string would_recover(const Diagnosis& diagnosis, const MethodDiagnosis& verdict);
// Without a reference: where the file's own settings come from, what they hold, and whether deep
// repair can run with them or a reference is needed (and what kind), as lines.
std::string own_settings_text(const Diagnosis& diagnosis);
// The whole diagnosis as lines short enough to paste into a bug report: the inputs' paths and
// the figures above, nothing of the recording's contents.
std::string diagnosis_text(const Diagnosis& diagnosis);

}  // namespace norvante::messages
