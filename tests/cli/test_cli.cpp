// The norvante command line, run as a subprocess: options, mode choice, console lines and exit
// statuses, and bad input that must end with a message, never a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::ProcessResult;
using testing::run_process;

const std::string kSamples = std::string(NORVANTE_SOURCE_DIR) + "/samples/";

// Runs the binary under test with args, which leave out the program name because it is inserted
// here. It sets no time limit, so the tests that expect a window call run_process themselves.
ProcessResult norvante(std::vector<std::string> args) {
  args.insert(args.begin(), NORVANTE_BINARY);
  return run_process(args);
}

// Splits at newlines without counting an empty line after the last one: "a\nb\n" gives 2 lines,
// while "a\n\n" gives "a" and an empty line. Without a final newline, end is npos and substr stops
// at the end of the text, so the remainder still becomes a line. The exact line counts below
// depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// googletest builds a new fixture for each test, so the files one test writes under dir are not
// seen by the next. The last argument of setenv, 1, replaces a value the variable already has.
class CommandLine : public ::testing::Test {
 protected:
  // A window these tests open reads its settings from the test's folder, never the user's.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1); }
  testing::TempDir dir;
};

TEST_F(CommandLine, HelpListsTheOptionsOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    const ProcessResult run = norvante({flag});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.err.empty());
    for (const char* text :
         {"Norvante - ", "MP4/MOV video repair tool", "-c,--corrupt",
          "Path to corrupted MP4/MOV video file", "-r,--reference",
          "Path to healthy reference MP4/MOV video file", "-o,--output",
          "Path for repaired output MP4/MOV video file", "--cli",
          "Force command-line mode instead of launching GUI", "--verify", "--thumbnails",
          // When a reference is needed.
          "unless --deep is given", "(avc3, hev1)", "(avc1, hvc1) needs a healthy reference"})
      EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

TEST_F(CommandLine, VersionPrintsTheProgramNameAndVersionOnStandardOutput) {
  const ProcessResult run = norvante({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.err.empty());
  // regex_match must cover the whole output, so one line with its newline is all that may be
  // printed. The version needs at least one dot: "norvante 1.2" fits, "norvante 1" does not.
  EXPECT_TRUE(std::regex_match(run.out, std::regex("norvante [0-9]+(\\.[0-9]+)+\n"))) << run.out;
  EXPECT_NE(norvante({"--help"}).out.find("--version"), std::string::npos);
}

TEST_F(CommandLine, OptionErrorsExitWithStatus2AndUsageOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-c"},
      {"-c", "--cli"},
      {"--cli", "-o", "-r", "x"},
      {"--cli=1"},
      {"--verify=1"},
      {"--thumbnails"},
      {"--thumbnails", "--cli"},
      // A file beside an option is a stray argument; files alone open the window (below).
      {"-c", "a", "stray"},
      {"stray", "--cli"},
      // A diagnosis takes the damaged file and writes nothing.
      {"--inspect"},
      {"--inspect", "--cli"},
      {"--inspect", "a", "-o", "b"},
      {"--inspect", "a", "--batch"},
      {"--inspect", "a", "--thumbnails", "d"},
  };
  for (const auto& args : cases) {
    const ProcessResult run = norvante(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_TRUE(run.out.empty()) << args[0];
    EXPECT_NE(run.err.find("Usage:"), std::string::npos) << args[0];
  }
}

TEST_F(CommandLine, MissingPathsInCommandLineMode) {
  // Compared whole and on standard output with status 1, unlike the option errors above, which use
  // status 2 and standard error.
  const std::string missing =
      "Error: CLI mode requires --corrupt, --reference, and --output flags.\n";
  // The last case gives -o an empty value, which must count as a missing path.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--cli"}, {"--cli", "-c", "a", "-r", "b"}, {"--cli", "-c", "a", "-r", "b", "-o", ""}}) {
    const ProcessResult run = norvante(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, missing);
    EXPECT_TRUE(run.err.empty());
  }
}

// Without --cli and without all three paths the window opens (and runs until it is closed); a
// build without the window says so and fails.
TEST_F(CommandLine, IncompletePathsWithoutCliOpenTheWindow) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-c", "a", "-r", "b"}, {"-c", "a", "-r", "b", "-o", ""}, {"-c", "a", "-o", "b"}}) {
    std::vector<std::string> argv = {NORVANTE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult run = run_process(argv, 3000);
    EXPECT_TRUE(run.out.empty()) << run.out;
#ifdef NORVANTE_HAVE_GUI
    EXPECT_TRUE(run.timed_out) << "status " << run.status << ": " << run.err;
#else
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no desktop window"), std::string::npos) << run.err;
#endif
  }
}

// `norvante FILE...`, as a file manager's "Open with" runs it, opens the window with the files.
TEST_F(CommandLine, FilesAloneOpenTheWindow) {
  // The last case passes three names that this test does not create, so files that cannot be found
  // must still lead to the window and not to an error on the command line.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {kSamples + "truncated_no_moov.mp4"},
           {kSamples + "truncated_no_moov.mp4", kSamples + "truncated_reference.mp4"},
           {"no-existe.mp4", "b.mov", "c.mov"}}) {
    std::vector<std::string> argv = {NORVANTE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult run = run_process(argv, 3000);
    EXPECT_TRUE(run.out.empty()) << run.out;
#ifdef NORVANTE_HAVE_GUI
    EXPECT_TRUE(run.timed_out) << "status " << run.status << ": " << run.err;
#else
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no desktop window"), std::string::npos) << run.err;
#endif
  }
}

// The verdict on a recording that holds no settings of its own.
const std::string kReferenceNeededText =
    "Este video no guarda en sí mismo los ajustes de su codificación (estaban solo en la cabecera "
    "perdida): para repararlo hace falta un video de referencia en buen estado, grabado con la "
    "misma cámara y los mismos ajustes.";

// Deep repair may go without a reference: the damaged file and the output are then all the paths
// the command line needs, with or without --cli. Without --deep the reference is still required.
TEST_F(CommandLine, DeepRepairTakesNoReference) {
  const std::string damaged = kSamples + "truncated_no_moov.mp4";
  const std::string output = dir.file("out.mp4");
  const std::string without_reference =
      "Error: CLI mode requires --corrupt, --reference, and --output flags.\n";
  const std::string without_paths =
      "Error: CLI mode requires --corrupt and --output flags (and --reference unless the "
      "recording holds its own settings).\n";
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: the repair runs
  };
  const std::vector<Case> cases = {
      {{"--cli", "-c", damaged, "-o", output}, without_reference},
      {{"--cli", "-c", damaged, "-r", "", "-o", output}, without_reference},
      {{"--cli", "--deep", "-c", damaged}, without_paths},
      {{"--cli", "--deep", "-o", output}, without_paths},
      {{"--cli", "--deep", "-c", damaged, "-o", output}, ""},
      {{"-c", damaged, "-o", output, "--deep"}, ""},
      {{"--deep", "-c", damaged, "-r", "", "-o", output}, ""},
  };
  for (const Case& c : cases) {
    const ProcessResult run = norvante(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run.status, 1);
    if (!c.refusal.empty()) {
      EXPECT_EQ(run.out, c.refusal);
      EXPECT_TRUE(run.err.empty()) << run.err;
      continue;
    }
    // The repair ran with no reference: this recording's settings were in its lost movie box, so
    // it fails with the verdict that a reference is needed, and writes nothing.
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0], "Starting Norvante CLI Repair Engine...");
    EXPECT_EQ(lines[1], "Corrupt: " + damaged);
    EXPECT_EQ(lines[2], "Reference: none (the damaged file's own settings)");
    EXPECT_EQ(lines[3], "Output: " + output);
    EXPECT_EQ(lines[4], "[  0.0%] Iniciando motor de reparación de video Norvante...");
    EXPECT_EQ(run.err, "Error during video repair: " + kReferenceNeededText + "\n");
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

TEST_F(CommandLine, RepairsTheBundledSampleByteForByte) {
  const std::string output = dir.file("repaired.mp4");
  const std::string damaged = kSamples + "overwritten_moov.mp4";
  const Bytes damaged_before = testing::read_file(damaged);
  // Without --cli: all three paths choose the command line; a repeated option takes its last value.
  const ProcessResult run = norvante(
      {"-c", "ignored.mp4", "-c", damaged, "-r", kSamples + "reference.mp4", "-o", output});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.empty());
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 11u) << run.out;
  EXPECT_EQ(lines[0], "Starting Norvante CLI Repair Engine...");
  EXPECT_EQ(lines[1], "Corrupt: " + damaged);
  EXPECT_EQ(lines[2], "Reference: " + kSamples + "reference.mp4");
  EXPECT_EQ(lines[3], "Output: " + output);
  EXPECT_EQ(lines[4], "[  0.0%] Iniciando motor de reparación de video Norvante...");
  EXPECT_EQ(lines[5], "[  5.0%] Nivel 1: Verificando integridad de cabeceras de contenedor...");
  EXPECT_TRUE(std::regex_match(lines[6],
                               std::regex("\\[100\\.0%\\] ¡Cabecera 'moov' restaurada con éxito en "
                                          "[0-9]+\\.[0-9]{2} s! Guardado en: " +
                                          output)))
      << lines[6];
  // The decoding check of the output, before the verdict.
  EXPECT_EQ(lines[7],
            "[LOG] Verificando la decodificación de las imágenes clave del archivo reparado...");
  EXPECT_EQ(lines[8], "Repair completed successfully!");
  // What was recovered, after the specified lines, and what of it decodes.
  EXPECT_EQ(lines[9],
            "[LOG] Recuperado: el archivo completo (169.7 KB) conservado con su índice original. "
            "Pistas: video: 100 fotogramas; sonido AAC: 174 tramas.");
  EXPECT_EQ(lines[10],
            "[LOG] Decodificación: 1 de 1 imágenes clave decodificadas sin errores, 320x240 como "
            "la referencia.");
  EXPECT_EQ(testing::read_file(output),
            testing::read_file(kSamples + "overwritten_moov_original.mp4"));
  EXPECT_EQ(testing::read_file(damaged), damaged_before);
}

TEST_F(CommandLine, ARebuiltFileEndsWithTheCountsOfWhatWasRecovered) {
  // The cut-off sample, with and without deep repair: the frames, sound frames, duration and
  // bytes skipped of each, in one line after the success line.
  for (const bool deep : {false, true}) {
    std::vector<std::string> args = {"-c", kSamples + "truncated_no_moov.mp4",
                                     "-r", kSamples + "truncated_reference.mp4",
                                     "-o", dir.file("repaired.mp4")};
    if (deep) args.insert(args.begin(), "--deep");
    const ProcessResult run = norvante(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Repair completed successfully!");
    const std::string keyframes = deep ? " \\([0-9]+ clave\\)" : "";
    // Then every track of the reference and what came back of it (deep repair's own verdict may
    // not name them).
    const std::string tracks =
        std::string(
            "( Pistas: video: [1-9][0-9.]* fotogramas; sonido AAC: [1-9][0-9.]* tramas\\.)") +
        (deep ? "?" : "");
    EXPECT_TRUE(std::regex_match(
        lines[lines.size() - 2],
        std::regex("\\[LOG\\] Recuperado: [1-9][0-9]* fotogramas de video" + keyframes +
                   ", [1-9][0-9]* tramas de sonido, [0-9]+\\.[0-9]{2} s de "
                   "duración; [0-9]+ bytes omitidos\\." +
                   tracks)))
        << lines[lines.size() - 2];
    EXPECT_TRUE(std::regex_match(
        lines.back(), std::regex("\\[LOG\\] Decodificación: [1-9][0-9]* de [1-9][0-9]* "
                                 "imágenes clave decodificadas sin errores, [0-9]+x[0-9]+ "
                                 "como la referencia\\.")))
        << lines.back();
  }
}

// A reference of sound alone is read (a sound-only recording may be repaired from it), and the
// missing video is named where a method needs it: the frame scan, which looks for pictures.
TEST_F(CommandLine, ReferenceWithoutVideoFailsWhereVideoIsNeeded) {
  const std::string damaged = dir.file("damaged.mp4");
  const std::string reference = dir.file("sound.mp4");
  testing::write_file(damaged, Bytes(64, 0));
  testing::write_file(reference, testing::moov({testing::trak({.handler = "soun"})}));
  const ProcessResult run =
      norvante({"--cli", "-c", damaged, "-r", reference, "-o", dir.file("out.mp4")});
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 9u) << run.out;
  EXPECT_EQ(lines[6], "[ 15.0%] Nivel 2: Extrayendo metadatos del archivo de referencia sano...");
  EXPECT_EQ(lines[8], "[ 50.0%] Nivel 3: Ejecutando escaneo binario de tramas NAL/ADTS...");
  EXPECT_EQ(
      run.err,
      "Error during video repair: La referencia es una grabación de solo sonido y el escaneo de "
      "tramas solo recupera video: ningún método pudo recuperar el sonido (pruebe la reparación "
      "profunda si no estaba activada).\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.mp4")));
}

// Inputs of every bad kind, named: empty, a few bytes, random bytes (their count and seed given),
// the bundled sample's head and its tail.
Bytes random_bytes(unsigned seed, std::size_t n) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(random());
  return bytes;
}

std::vector<std::pair<std::string, Bytes>> bad_inputs(unsigned seed, std::size_t random_size) {
  Bytes noise = random_bytes(seed, random_size);
  const Bytes sample = testing::read_file(kSamples + "overwritten_moov_original.mp4");
  std::vector<std::pair<std::string, Bytes>> files = {{"empty", {}}};
  for (std::size_t n : {1, 7, 8, 16, 31})
    files.push_back({"short" + std::to_string(n), Bytes(n, 0)});
  files.push_back({"random", std::move(noise)});
  files.push_back({"truncated", Bytes(sample.begin(), sample.begin() + 5000)});
  files.push_back({"truncated_tail", Bytes(sample.end() - 3000, sample.end())});
  return files;
}

// Bad input of every kind ends with status 1 and one clear failure line, and changes no input.
TEST_F(CommandLine, BadInputNeverCrashes) {
  std::vector<std::pair<std::string, Bytes>> files = bad_inputs(7, 100000);

  const std::string healthy = kSamples + "reference.mp4";
  const std::string folder = dir.file("folder");
  ::mkdir(folder.c_str(), 0755);
  const std::string some_damaged = dir.file("damaged.mp4");
  testing::write_file(some_damaged, random_bytes(8, 5000));
  std::vector<std::pair<std::string, std::string>> pairs;  // damaged, reference
  for (const auto& [name, bytes] : files) {
    const std::string path = dir.file(name + ".mp4");
    testing::write_file(path, bytes);
    pairs.push_back({path, healthy});
    pairs.push_back({some_damaged, path});
  }
  pairs.push_back({folder, healthy});
  pairs.push_back({dir.file("random.mp4"), folder});
  pairs.push_back({dir.file("missing.mp4"), healthy});

  for (const auto& [damaged, reference] : pairs) {
    const auto before_damaged =
        std::filesystem::is_regular_file(damaged) ? testing::read_file(damaged) : Bytes{};
    const auto before_reference =
        std::filesystem::is_regular_file(reference) ? testing::read_file(reference) : Bytes{};
    const std::string output = dir.file("out.mp4");
    const ProcessResult run = norvante({"--cli", "-c", damaged, "-r", reference, "-o", output});
    const std::string label = damaged + " / " + reference;
    EXPECT_TRUE(run.status == 0 || run.status == 1) << label << ": status " << run.status;
    if (run.status != 0) {
      EXPECT_EQ(run.err.rfind("Error during video repair: ", 0), 0u) << label << ": " << run.err;
      EXPECT_EQ(lines_of(run.err).size(), 1u) << label << ": " << run.err;
    }
    if (std::filesystem::is_regular_file(damaged)) {
      EXPECT_EQ(testing::read_file(damaged), before_damaged) << label;
    }
    if (std::filesystem::is_regular_file(reference)) {
      EXPECT_EQ(testing::read_file(reference), before_reference) << label;
    }
    std::filesystem::remove(output);
  }
  // A damaged folder (without --batch) and missing files fail with the platform's reason and the
  // path; a reference folder is searched for a recording that fits, and one without any says so.
  EXPECT_EQ(norvante({"--cli", "-c", folder, "-r", healthy, "-o", dir.file("o.mp4")}).err,
            "Error during video repair: Is a directory: " + folder + "\n");
  EXPECT_EQ(
      norvante({"--cli", "-c", dir.file("random.mp4"), "-r", folder, "-o", dir.file("o.mp4")}).err,
      "Error during video repair: No hay archivos de referencia candidatos.\n");
  EXPECT_EQ(
      norvante({"--cli", "-c", dir.file("missing.mp4"), "-r", healthy, "-o", dir.file("o.mp4")})
          .err,
      "Error during video repair: No such file or directory: " + dir.file("missing.mp4") + "\n");
}

// ---- The diagnosis without repairing (--inspect).

nlohmann::json inspect_json(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--inspect"};
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), {"--json", "-"});
  const ProcessResult run = norvante(all);
  EXPECT_EQ(run.status, 0) << run.err;
  return nlohmann::json::parse(run.out);
}

// The text goes to standard output and the JSON object to the --json file, or with "-" the object
// alone to standard output; the object holds every documented field, the methods in the order the
// repair tries them.
TEST_F(CommandLine, InspectPrintsTextAndJsonWithTheDocumentedFields) {
  const std::string damaged = kSamples + "truncated_no_moov.mp4";
  const std::string reference = kSamples + "truncated_reference.mp4";
  const std::string json_path = dir.file("diagnosis.json");
  const ProcessResult text =
      norvante({"--inspect", damaged, "-r", reference, "--deep", "--json", json_path});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.err.empty()) << text.err;
  EXPECT_EQ(text.out.rfind("Diagnóstico de Norvante", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("Método que se aplicaría: Reparación profunda"), std::string::npos)
      << text.out;
  const Bytes written = testing::read_file(json_path);
  const nlohmann::json from_file = nlohmann::json::parse(written.begin(), written.end());
  const nlohmann::json object = inspect_json({damaged, "-r", reference, "--deep"});
  EXPECT_EQ(object, from_file);

  for (const char* key : {"damaged", "reference", "reference_problem", "deep", "size", "boxes",
                          "more_boxes", "media", "zeros", "frames_without_reference",
                          "frames_with_reference", "recognisable_time", "method", "methods"})
    EXPECT_TRUE(object.contains(key)) << key;
  EXPECT_EQ(object["damaged"], damaged);
  EXPECT_EQ(object["reference"], reference);
  EXPECT_EQ(object["size"], std::filesystem::file_size(damaged));
  EXPECT_EQ(object["method"], "deep_repair");
  for (const char* key : {"start_codes", "length_prefixed_units", "adts_frames"})
    EXPECT_TRUE(object["frames_without_reference"].contains(key)) << key;
  EXPECT_GT(object["frames_with_reference"]["video_frames"], 0);
  EXPECT_GT(object["frames_with_reference"]["sound_frames"], 0);
  EXPECT_GT(object["recognisable_time"]["last_seconds"], 0.0);
  const std::vector<std::string> order = {"header_restoration", "deep_repair", "reference_guided",
                                          "frame_scan"};
  ASSERT_EQ(object["methods"].size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const nlohmann::json& verdict = object["methods"][i];
    EXPECT_EQ(verdict["method"], order[i]);
    for (const char* key : {"applies", "reason", "reason_text", "partial", "video_frames",
                            "keyframes", "sound_frames", "bytes", "seconds"})
      EXPECT_TRUE(verdict.contains(key)) << order[i] << " " << key;
    // A method that applies has no reason; one that does not says why, in words too.
    EXPECT_EQ(verdict["applies"].get<bool>(), verdict["reason"].is_null()) << order[i];
    EXPECT_EQ(verdict["reason"].is_null(), verdict["reason_text"].is_null()) << order[i];
  }
  EXPECT_EQ(object["methods"][0]["reason"], "no_movie");
  // The walk found the media data's first pictures; reference-guided reconstruction would keep as
  // many.
  EXPECT_EQ(object["methods"][2]["video_frames"], object["methods"][1]["video_frames"]);
}

// Without a reference the diagnosis says what the file holds of its own settings and whether
// deep repair can run with them: an avc1 recording whose movie box is lost holds none, so a
// reference of the same camera and settings is needed; a healthy file needs none (its index is
// restored); with a reference the question does not arise.
TEST_F(CommandLine, InspectWithoutAReferenceTellsWhetherOneIsNeeded) {
  const std::string lost_moov = kSamples + "truncated_no_moov.mp4";
  const std::string healthy = kSamples + "reference.mp4";
  const std::string& needed_text = kReferenceNeededText;
  for (const bool deep : {false, true}) {
    std::vector<std::string> args = {"--inspect", lost_moov};
    if (deep) args.push_back("--deep");
    const ProcessResult text = norvante(args);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nAjustes propios del archivo: ninguno\n"
                            "Reparación sin referencia: " +
                            needed_text + "\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Método que se aplicaría: ninguno"), std::string::npos) << text.out;
    args.erase(args.begin());
    const nlohmann::json object = inspect_json(args);
    const nlohmann::json& own = object["own_settings"];
    EXPECT_EQ(own["source"], "none") << own.dump();
    EXPECT_TRUE(own["tracks"].empty());
    EXPECT_TRUE(own["reference_needed"]);
    EXPECT_EQ(own["reference_needed_text"], needed_text);
    EXPECT_FALSE(own["deep_repair_possible"]);
    EXPECT_TRUE(own["frames"].is_null());
    EXPECT_EQ(object["methods"][1]["method"], "deep_repair");
    EXPECT_EQ(object["methods"][1]["reason"], "reference_needed");
    EXPECT_EQ(object["methods"][1]["reason_text"], needed_text);
    EXPECT_TRUE(object["method"].is_null());
  }
  const nlohmann::json whole = inspect_json({healthy});
  EXPECT_FALSE(whole["own_settings"]["reference_needed"]) << whole.dump();
  EXPECT_EQ(whole["method"], "header_restoration");
  EXPECT_NE(norvante({"--inspect", healthy})
                .out.find("Reparación sin referencia: no hace falta referencia: se aplicaría la "
                          "restauración de cabecera.\n"),
            std::string::npos);
  const ProcessResult with_reference = norvante({"--inspect", lost_moov, "-r", healthy});
  EXPECT_EQ(with_reference.out.find("Reparación sin referencia"), std::string::npos);
  EXPECT_TRUE(inspect_json({lost_moov, "-r", healthy})["own_settings"].is_null());
}

// A batch with --deep and no reference: a file that no candidate fits, or without candidates, is
// repaired from its own settings (this one holds none and fails with the engine's verdict);
// without --deep it fails for want of a reference. A reference folder with nothing that fits
// does the same for one file.
TEST_F(CommandLine, BatchAndFolderReferenceWithDeepRepairGoWithoutAReference) {
  const std::string damaged = dir.file("cut.mp4");
  testing::write_file(damaged, testing::read_file(kSamples + "truncated_no_moov.mp4"));
  const std::string out = dir.file("out");
  for (const bool deep : {false, true}) {
    std::vector<std::string> args = {"--batch", "-o", out, "--json", "-", damaged};
    if (deep) args.insert(args.begin(), "--deep");
    const ProcessResult run = norvante(args);
    SCOPED_TRACE(deep ? "deep" : "not deep");
    EXPECT_EQ(run.status, 1) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    const nlohmann::json record = nlohmann::json::parse(lines[0]);
    EXPECT_TRUE(record["reference"].is_null());
    if (deep) {
      EXPECT_EQ(record["error_code"], "reference_needed") << record.dump();
      EXPECT_EQ(record["error_message"], kReferenceNeededText);
      EXPECT_NE(run.err.find(" " + damaged + ": "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("; without a reference\n"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(record["error_code"], "no_reference_fits") << record.dump();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/cut.mp4")));
  }
  // A folder whose one candidate is no recording.
  const std::string folder = dir.file("refs");
  std::filesystem::create_directories(folder);
  testing::write_file(folder + "/junk.mp4", random_bytes(4, 3000));
  const ProcessResult refused =
      norvante({"--cli", "-c", damaged, "-r", folder, "-o", out + ".mp4"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out.find("repairing from the damaged file's own settings"), std::string::npos);
  const ProcessResult own =
      norvante({"--cli", "--deep", "-c", damaged, "-r", folder, "-o", out + ".mp4"});
  EXPECT_EQ(own.status, 1);
  EXPECT_NE(own.out.find("Refused reference: " + folder + "/junk.mp4"), std::string::npos)
      << own.out;
  EXPECT_NE(own.out.find("): repairing from the damaged file's own settings.\n"), std::string::npos)
      << own.out;
  EXPECT_EQ(own.err, "Error during video repair: " + kReferenceNeededText + "\n");
  EXPECT_FALSE(std::filesystem::exists(out + ".mp4"));
}

// An avc3 recording (parameter sets before every keyframe) with AAC, cut off with its movie box
// lost: --inspect without a reference finds its settings in the media data and says deep repair
// can run, and the repair without a reference gives back its first pictures and its sound.
TEST_F(CommandLine, AnAvc3RecordingIsInspectedAndRepairedWithoutAReference) {
  if (!testing::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  testing::ClipOptions clip;
  clip.extra_args = {"-tag:v", "avc3", "-x264-params", "repeat-headers=1", "-g", "10"};
  const std::string original = dir.file("avc3.mp4");
  testing::make_clip(original, clip);
  const Bytes whole = testing::read_file(original);
  const std::string_view tag = "mdat";
  const auto mdat = std::search(whole.begin(), whole.end(), tag.begin(), tag.end());
  ASSERT_GE(mdat - whole.begin(), 4);
  const auto cut_at = (mdat - whole.begin()) - 4 + be::read_u32(&*(mdat - 4)) * 2 / 3;
  const std::string damaged = dir.file("cut.mp4");
  testing::write_file(damaged, Bytes(whole.begin(), whole.begin() + cut_at));

  const nlohmann::json object = inspect_json({damaged});
  const nlohmann::json& own = object["own_settings"];
  EXPECT_EQ(own["source"], "media") << own.dump();
  EXPECT_EQ(own["video_coding"], "H.264");
  ASSERT_FALSE(own["tracks"].empty());
  EXPECT_EQ(own["tracks"][0]["handler"], "vide");
  EXPECT_EQ(own["tracks"][0]["codec"], "avc3");
  EXPECT_TRUE(own["deep_repair_possible"]);
  EXPECT_FALSE(own["reference_needed"]);
  EXPECT_GT(own["frames"]["video_frames"], 0);
  EXPECT_EQ(object["methods"][1]["reason"], "needs_deep_option");
  EXPECT_EQ(inspect_json({damaged, "--deep"})["method"], "deep_repair");
  const std::string text = norvante({"--inspect", damaged}).out;
  EXPECT_NE(text.find("Ajustes propios del archivo: los propios datos multimedia\n"
                      "  Pistas: video 'avc3'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Reparación sin referencia: posible con la reparación profunda (--deep).\n"),
            std::string::npos)
      << text;

  const std::string output = dir.file("repaired.mp4");
  const ProcessResult run = norvante({"-c", damaged, "-o", output, "--deep"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Reference: none (the damaged file's own settings)\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nRepair completed successfully!\n"), std::string::npos) << run.out;
  EXPECT_EQ(testing::probe(output, "stream=codec_name", "v:0"), "h264");
  EXPECT_TRUE(testing::first_keyframe_decodes(output));
  // ffmpeg's judgement: the pictures that came back are the original's first ones, and the
  // sound has the original's settings.
  const std::vector<std::string> recovered = testing::frame_md5s(output);
  const std::vector<std::string> pictures = testing::frame_md5s(original);
  ASSERT_FALSE(recovered.empty());
  ASSERT_LE(recovered.size(), pictures.size());
  EXPECT_TRUE(std::equal(recovered.begin(), recovered.end(), pictures.begin()));
  for (const char* entry : {"stream=codec_name", "stream=sample_rate", "stream=channels"})
    EXPECT_EQ(testing::probe(output, entry, "a:0"), testing::probe(original, entry, "a:0"))
        << entry;
}

// The states of the top-level boxes, told by their headers and by what they hold.
TEST_F(CommandLine, InspectNamesTheStateOfEachTopLevelBox) {
  const Bytes ftyp = testing::ftyp_isom();
  const Bytes zeroed_free = testing::box("free", Bytes(100 * 1024, 0));
  const Bytes loose_zeros(70 * 1024, 0);
  Bytes cut_media = testing::concat({testing::u32(1024 * 1024), testing::bytes_of("mdat")});
  cut_media.resize(cut_media.size() + 5000, 0x5A);
  Bytes unknown = testing::concat({testing::u32(20), Bytes{1, 2, 3, 4}});
  unknown.resize(20, 0x33);
  Bytes to_end = testing::concat({testing::u32(0), testing::bytes_of("mdat")});
  to_end.resize(108, 0x44);

  struct Expected {
    const char* type;  // "" for none
    const char* state;
    std::uint64_t offset;
    std::uint64_t size;
  };
  const std::uint64_t z = ftyp.size() + zeroed_free.size();
  const std::vector<std::pair<Bytes, std::vector<Expected>>> cases = {
      {testing::concat({ftyp, zeroed_free, loose_zeros, cut_media}),
       {{"ftyp", "whole", 0, ftyp.size()},
        {"free", "zeroed", ftyp.size(), zeroed_free.size()},
        {"", "zeroed", z, loose_zeros.size()},
        {"mdat", "cut", z + loose_zeros.size(), cut_media.size()}}},
      {testing::concat({ftyp, unknown}),
       {{"ftyp", "whole", 0, ftyp.size()}, {"", "unreadable", ftyp.size(), unknown.size()}}},
      {testing::concat({ftyp, to_end}),
       {{"ftyp", "whole", 0, ftyp.size()}, {"mdat", "whole", ftyp.size(), to_end.size()}}},
      // The zeros end where the size field of the box after them begins, zeros of its own.
      {testing::concat({ftyp, loose_zeros, to_end}),
       {{"ftyp", "whole", 0, ftyp.size()},
        {"", "zeroed", ftyp.size(), loose_zeros.size()},
        {"mdat", "whole", ftyp.size() + loose_zeros.size(), to_end.size()}}},
  };
  const std::string path = dir.file("boxes.mp4");
  for (const auto& [bytes, expected] : cases) {
    testing::write_file(path, bytes);
    const nlohmann::json boxes = inspect_json({path})["boxes"];
    ASSERT_EQ(boxes.size(), expected.size()) << boxes.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(boxes[i].dump());
      EXPECT_EQ(boxes[i]["type"].is_null() ? "" : boxes[i]["type"].get<std::string>(),
                expected[i].type);
      EXPECT_EQ(boxes[i]["state"], expected[i].state);
      EXPECT_EQ(boxes[i]["offset"], expected[i].offset);
      EXPECT_EQ(boxes[i]["size"], expected[i].size);
    }
  }
  EXPECT_FALSE(inspect_json({path})["more_boxes"]);
  // A top level of many boxes is listed up to a bound, and says that more follow.
  Bytes many;
  for (int i = 0; i < 100; ++i)
    many = testing::concat({many, testing::box("free")});
  testing::write_file(path, many);
  const nlohmann::json listed = inspect_json({path});
  EXPECT_EQ(listed["boxes"].size(), 64u);
  EXPECT_TRUE(listed["more_boxes"]);
}

// Holes and long runs of zeros are listed where they lie; short runs inside data are not.
TEST_F(CommandLine, InspectListsHolesAndRunsOfZeros) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::mt19937 random(3);
  auto data = [&](std::uint64_t n) {
    Bytes bytes(n);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(1 + random() % 254);
    return bytes;
  };
  Bytes head = testing::concat(
      {testing::ftyp_isom(), testing::u32(4 * kMiB - 24), testing::bytes_of("mdat")});
  const std::uint64_t head_size = head.size();
  Bytes first = data(kMiB - head_size);
  first[1000] = first[1001] = 0;  // a short run: ordinary in media data
  head.insert(head.end(), first.begin(), first.end());
  Bytes second = data(2 * kMiB);
  std::fill_n(second.begin() + static_cast<std::ptrdiff_t>(kMiB / 2), 128 * 1024, 0);
  const std::string path = dir.file("sparse.mp4");
  // The file: head and data to 1 MiB, a hole to 2 MiB, data to 4 MiB with 128 KiB of zeros at
  // 2.5 MiB.
  const bool sparse = testing::write_sparse_file(path, 4 * kMiB, {{0, head}, {2 * kMiB, second}});
  const nlohmann::json zeros = inspect_json({path})["zeros"];
  ASSERT_EQ(zeros["stretches"], 2) << zeros.dump();
  const nlohmann::json& hole = zeros["listed"][0];
  const nlohmann::json& run = zeros["listed"][1];
  EXPECT_EQ(hole["begin"], kMiB);
  EXPECT_EQ(hole["end"], 2 * kMiB);
  EXPECT_EQ(hole["hole"], sparse);
  EXPECT_EQ(run["begin"], 2 * kMiB + kMiB / 2);
  EXPECT_EQ(run["end"], 2 * kMiB + kMiB / 2 + 128 * 1024);
  EXPECT_EQ(run["hole"], false);
  EXPECT_EQ(zeros["bytes"], kMiB + 128 * 1024);
  EXPECT_EQ(zeros["hole_bytes"], sparse ? kMiB : 0);
}

// Without a reference, frames that describe themselves are counted exactly: ADTS frames one after
// another, Annex B start codes before NAL unit headers, and chains of length-prefixed NAL units.
TEST_F(CommandLine, InspectCountsSelfDescribingFramesWithoutAReference) {
  std::mt19937 random(11);
  // Payload bytes that hold no zero and no 0xFF: no start code or sync word begins inside them.
  auto payload = [&](std::size_t n) {
    Bytes bytes(n);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(1 + random() % 254);
    return bytes;
  };
  Bytes media;
  constexpr int kAdts = 40;
  for (int i = 0; i < kAdts; ++i) {
    const std::size_t length = 7 + 100 + static_cast<std::size_t>(i);
    // Sync word, MPEG-4, layer 0, no CRC; AAC LC, 44.1 kHz, two channels; the frame length.
    const Bytes header = {0xFF,
                          0xF1,
                          0x50,
                          static_cast<std::uint8_t>(0x80 | (length >> 11)),
                          static_cast<std::uint8_t>(length >> 3),
                          static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
                          0xFC};
    media = testing::concat({media, header, payload(length - 7)});
  }
  media = testing::concat({media, payload(50)});
  constexpr int kStartCodes = 25;
  for (int i = 0; i < kStartCodes; ++i)
    media = testing::concat(
        {media, i % 2 ? Bytes{0, 0, 0, 1, 0x41} : Bytes{0, 0, 1, 0x65}, payload(300)});
  constexpr int kUnits = 30;
  for (int i = 0; i < kUnits; ++i)
    media = testing::concat({media, testing::u32(200 + i), Bytes{0x41}, payload(199 + i)});
  const std::string path = dir.file("frames.mp4");
  testing::write_file(path, testing::concat({testing::ftyp_isom(), testing::box("mdat", media)}));
  const nlohmann::json found = inspect_json({path})["frames_without_reference"];
  EXPECT_EQ(found["adts_frames"], kAdts) << found.dump();
  EXPECT_EQ(found["start_codes"], kStartCodes) << found.dump();
  EXPECT_EQ(found["length_prefixed_units"], kUnits) << found.dump();
  EXPECT_EQ(found["bytes_looked_at"], media.size());
}

// Garbage, empty and short files, with and without a reference and as the reference, give a
// diagnosis and no crash, and change no input; a damaged file that cannot be read fails with the
// platform's reason.
TEST_F(CommandLine, InspectOnBadInputNeverCrashes) {
  std::vector<std::pair<std::string, Bytes>> files = bad_inputs(5, 200000);
  const std::string healthy = kSamples + "reference.mp4";
  for (const auto& [name, bytes] : files) {
    const std::string path = dir.file(name + ".mp4");
    testing::write_file(path, bytes);
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--inspect", path},
                                               {"--inspect", path, "-r", healthy, "--deep"},
                                               {"--inspect", healthy, "-r", path},
                                               {"--inspect", path, "-r", path, "--json", "-"}}) {
      const ProcessResult run = norvante(args);
      EXPECT_EQ(run.status, 0) << name << ": " << run.err;
      EXPECT_TRUE(run.err.empty()) << name << ": " << run.err;
      EXPECT_FALSE(run.out.empty()) << name;
      EXPECT_EQ(testing::read_file(path), bytes) << name;
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(files.size()));
  const ProcessResult missing = norvante({"--inspect", dir.file("missing.mp4")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error during diagnosis: No such file or directory: " + dir.file("missing.mp4") + "\n");
}

}  // namespace
}  // namespace norvante
