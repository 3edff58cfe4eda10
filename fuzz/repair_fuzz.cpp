// The whole repair on a damaged file and a reference cut from the input, written into a private
// folder, with and without deep repair. Any exception is an answer; a crash, a leak or a hang is a
// fault. After every run the inputs are unchanged and no temporary file is left in the folder.
//
// Input: byte 0 bit 0 turns deep repair on, and with it bit 1 repairs without a reference (the
// settings learned from the damaged file itself); bytes 1 to 4 (big-endian) give the damaged
// file's length, taken modulo what follows; then the damaged file, then the reference.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/engine.h"
#include "repair/errors.h"

namespace {

using namespace norvante;
namespace fs = std::filesystem;

// A folder of this process, removed when the fuzzer ends.
struct WorkFolder {
  fs::path path;
  WorkFolder() {
    std::string pattern = (fs::temp_directory_path() / "norvante-repair-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& work_folder() {
  static const WorkFolder folder;
  return folder.path;
}

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

bool file_holds(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.size() == size &&
         std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const char*>(data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const bool deep = (data[0] & 1) != 0;
  const bool without_reference = deep && (data[0] & 2) != 0;
  const std::size_t rest = size - 5;
  const std::size_t damaged_size = rest == 0 ? 0 : be::read_u32(data + 1) % (rest + 1);
  const std::uint8_t* damaged_bytes = data + 5;
  const std::uint8_t* reference_bytes = damaged_bytes + damaged_size;
  const std::size_t reference_size = rest - damaged_size;

  const fs::path& folder = work_folder();
  const fs::path damaged = folder / "damaged.mp4";
  const fs::path reference = folder / "reference.mp4";
  const fs::path output = folder / "out.mp4";
  write_file(damaged, damaged_bytes, damaged_size);
  write_file(reference, reference_bytes, reference_size);
  fs::remove(output);

  MP4RepairEngine engine(damaged.string(), without_reference ? "" : reference.string(),
                         output.string(), [](const std::string&, double) {});
  engine.deep_repair = deep;
  bool repaired = false;
  try {
    engine.repair();
    repaired = true;
  } catch (const std::exception&) {
    // Damaged or unsuitable inputs end the repair with a message: a valid outcome.
  }

  if (!file_holds(damaged, damaged_bytes, damaged_size) ||
      !file_holds(reference, reference_bytes, reference_size))
    std::abort();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
    ++entries;
  // The two inputs, and the output exactly when the repair succeeded.
  if (entries != 2u + (repaired ? 1u : 0u) || fs::exists(output) != repaired) std::abort();
  return 0;
}
