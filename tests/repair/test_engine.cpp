// The pipeline's first method (header restoration), the payload start, progress reporting and the
// output file that appears only when complete.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/engine.h"
#include "repair/errors.h"
#include "repair/header_restoration.h"
#include "repair/messages.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::box;
using testing::bytes_of;
using testing::concat;
using testing::u32;

// Position of the first occurrence of a four-character tag.
std::ptrdiff_t tag_at(const Bytes& bytes, std::string_view tag) {
  return std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end()) - bytes.begin();
}

struct Report {
  std::string message;
  double percent;
};

class EngineTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string damaged = dir.file("damaged.mp4");
  std::string reference = dir.file("reference.mp4");
  std::string output = dir.file("out.mp4");
  std::vector<Report> reports;

  MP4RepairEngine engine() {
    return MP4RepairEngine(damaged, reference, output, [this](const std::string& m, double p) {
      reports.push_back({m, p});
    });
  }
  // Header restoration alone: whether it wrote the output.
  bool restore_header(const std::string& to = "") {
    const ProgressLog log;
    RepairContext context({damaged, reference, to.empty() ? output : to}, log, nullptr);
    RepairReport report;
    return HeaderRestoration().run(context, report) == Outcome::kWritten;
  }
};

// A small movie with a top-level moov holding a trak, and media data.
Bytes healthy_movie() {
  return concat({testing::ftyp_isom(),
                 testing::moov({testing::trak(
                     {.sizes = {4, 4}, .stsc = {{{1, 2, 1}}}, .chunk_offsets = {100}})}),
                 box("mdat", Bytes(64, 0x11))});
}

TEST_F(EngineTest, IntactMovieIsCopiedByteForByteAndEndsWithTheRestorationMessage) {
  const Bytes original = healthy_movie();
  testing::write_file(damaged, original);
  MP4RepairEngine repair = engine();
  repair.repair();

  EXPECT_EQ(testing::read_file(output), original);
  EXPECT_EQ(testing::read_file(damaged), original);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].message, "Iniciando motor de reparación de video Norvante...");
  EXPECT_EQ(reports[0].percent, 0.0);
  EXPECT_EQ(reports[1].message, "Nivel 1: Verificando integridad de cabeceras de contenedor...");
  EXPECT_EQ(reports[1].percent, 5.0);
  EXPECT_TRUE(
      std::regex_match(reports[2].message,
                       std::regex("¡Cabecera 'moov' restaurada con éxito en [0-9]+\\.[0-9]{2} s! "
                                  "Guardado en: " +
                                  output)))
      << reports[2].message;
  EXPECT_EQ(reports[2].percent, 100.0);
  ASSERT_TRUE(repair.report().method.has_value());
  EXPECT_EQ(*repair.report().method, MethodId::kHeaderRestoration);
  EXPECT_TRUE(repair.report().declined.empty());
  EXPECT_EQ(repair.report().map.cells().front()[static_cast<std::size_t>(ByteFate::kKept)],
            repair.report().map.cell_begin(1));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4", "out.mp4"}));
}

TEST_F(EngineTest, OverwrittenMovieBoxTypeIsPutBackAndNothingElseChanges) {
  const Bytes original = healthy_movie();
  Bytes damaged_bytes = original;
  const auto moov_at = tag_at(damaged_bytes, "moov");
  std::copy_n("free", 4, damaged_bytes.begin() + moov_at);
  testing::write_file(damaged, damaged_bytes);

  EXPECT_TRUE(restore_header());
  EXPECT_EQ(testing::read_file(output), original);
  EXPECT_EQ(testing::read_file(damaged), damaged_bytes);
}

TEST_F(EngineTest, HeaderRestorationDeclinesWithoutWriting) {
  const Bytes movie = healthy_movie();
  const auto mvhd_at = static_cast<std::size_t>(tag_at(movie, "mvhd"));
  Bytes type_lost = movie;  // the moov tag and the mvhd tag both gone: nothing to patch
  std::copy_n("free", 4, type_lost.begin() + static_cast<std::ptrdiff_t>(mvhd_at - 8));
  std::copy_n("xxxx", 4, type_lost.begin() + static_cast<std::ptrdiff_t>(mvhd_at));
  Bytes no_trak =
      concat({testing::ftyp_isom(), box("free", testing::full_box("mvhd", 0, Bytes(96, 0))),
              box("mdat", Bytes(40, 0))});
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty file", {}},
      {"31 bytes holding a moov with a trak", concat({box("moov", box("trak")), Bytes(15, 0)})},
      {"mvhd first found below position 8", concat({bytes_of("mvhd"), Bytes(4, 0), movie})},
      {"no mvhd anywhere", type_lost},
      {"patched file still without a trak", no_trak},
      {"random bytes", Bytes(5000, 0x5A)},
  };
  for (const auto& c : cases) {
    testing::write_file(damaged, c.bytes);
    EXPECT_FALSE(restore_header()) << c.what;
    EXPECT_FALSE(path_exists(output)) << c.what;
  }
  std::remove(damaged.c_str());
  EXPECT_FALSE(restore_header()) << "missing damaged file";
}

TEST_F(EngineTest, PayloadStart) {
  const Bytes big_gap(4 * 1024 * 1024, 0);
  const struct {
    const char* what;
    Bytes bytes;
    std::uint64_t expected;
  } cases[] = {
      {"32-bit header", concat({testing::ftyp_isom(), box("mdat", Bytes(10, 0))}), 24 + 8},
      {"size 1 with its 64-bit size in the window",
       concat({Bytes(20, 0), u32(1), bytes_of("mdat"), Bytes(8, 0)}), 20 + 16},
      {"size 1 with fewer than 8 bytes after the tag",
       concat({Bytes(20, 0), u32(1), bytes_of("mdat"), Bytes(7, 0)}), 20 + 8},
      {"size 0", concat({Bytes(20, 0), u32(0), bytes_of("mdat"), Bytes(30, 0)}), 20 + 8},
      {"tag at position 0", concat({bytes_of("mdat"), Bytes(30, 0)}), 32},
      {"tag at position 3", concat({Bytes(3, 0), bytes_of("mdat"), Bytes(30, 0)}), 32},
      {"no tag", Bytes(100, 7), 32},
      {"tag beyond the first 4 MiB", concat({big_gap, u32(8), bytes_of("mdat")}), 32},
      {"tag ending exactly at 4 MiB",
       concat({Bytes(big_gap.size() - 8, 0), u32(8), bytes_of("mdat")}), big_gap.size()},
      {"first tag wins, not a box walk",
       concat({Bytes(9, 0), bytes_of("mdat"), u32(16), bytes_of("mdat")}), 9 + 4},
      {"short file", Bytes(10, 0), 32},
  };
  for (const auto& c : cases) {
    testing::write_file(damaged, c.bytes);
    EXPECT_EQ(locate_payload_start(*InputFile::open(damaged), c.bytes.size()), c.expected)
        << c.what;
  }
}

TEST_F(EngineTest, LogWithoutCallbackPrintsTheLine) {
  MP4RepairEngine quiet(damaged, reference, output);
  ::testing::internal::CaptureStdout();
  quiet.log("Iniciando motor de reparación de video Norvante...", 0.0);
  quiet.log("sin porcentaje");
  quiet.log("casi", 99.95);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "[0.0%] Iniciando motor de reparación de video Norvante...\nsin porcentaje\n[100.0%] casi\n");
}

TEST_F(EngineTest, ReferenceFailuresAfterDecliningHeaderRestoration) {
  testing::write_file(damaged, Bytes(100, 0));
  const struct {
    const char* what;
    std::optional<Bytes> reference;
    std::string message;
  } cases[] = {
      {"missing", std::nullopt, "No se encontró el archivo de referencia: " + reference},
      {"not an MP4 file", Bytes(64, 0x41),
       "El archivo de referencia no contiene un bloque 'moov' válido."},
      {"moov without trak", testing::moov({}),
       "El bloque 'moov' de referencia no tiene pistas ('trak')."},
      {"neither video nor sound", testing::moov({testing::trak({.handler = "text"})}),
       "No se encontró una pista de video válida en la referencia."},
  };
  for (const auto& c : cases) {
    std::remove(reference.c_str());
    if (c.reference) testing::write_file(reference, *c.reference);
    reports.clear();
    MP4RepairEngine repair = engine();
    try {
      repair.repair();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const RepairError& error) {
      EXPECT_EQ(messages::describe_failure(error), c.message) << c.what;
    }
    ASSERT_EQ(reports.size(), 3u) << c.what;
    EXPECT_EQ(reports.back().percent, 15.0);
    EXPECT_FALSE(path_exists(output)) << c.what;
  }
}

// A file that cannot be read fails the repair with the platform's reason and its path. Permission
// bits do not stop the superuser, so as root the repair runs in a child that has given up its
// privileges.
TEST_F(EngineTest, UnreadableInputFailsWithThePlatformReason) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const struct {
    const char* what;
    std::string unreadable;
  } cases[] = {{"damaged file", damaged}, {"reference", reference}};
  for (const auto& c : cases) {
    testing::write_file(damaged, Bytes(100, 0));
    testing::write_file(reference, testing::moov({testing::trak({})}));
    ASSERT_EQ(::chmod(damaged.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(reference.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(c.unreadable.c_str(), 0), 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      constexpr uid_t kNobody = 65534;
      if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
      std::string message = "no error";
      try {
        MP4RepairEngine(damaged, reference, output, [](const std::string&, double) {}).repair();
      } catch (const std::exception& error) {
        message = messages::describe_failure(error);
      }
      const bool written = ::write(pipe_ends[1], message.data(), message.size()) ==
                           static_cast<ssize_t>(message.size());
      ::_exit(written ? 0 : 3);
    }
    ::close(pipe_ends[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
      message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    EXPECT_EQ(message, "Permission denied: " + c.unreadable) << c.what;
    EXPECT_FALSE(path_exists(output)) << c.what;
  }
}

TEST_F(EngineTest, FailedOutputLeavesWhatWasAtTheOutputPathAndNoTemporaryFile) {
  testing::write_file(damaged, healthy_movie());
  // The output names a folder, which a file cannot replace.
  ASSERT_EQ(::mkdir(output.c_str(), 0755), 0);
  EXPECT_THROW(engine().repair(), FileError);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4", "out.mp4"}));

  // A missing folder cannot take the output at all.
  try {
    restore_header(dir.file("no/such/folder/out.mp4"));
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "No such file or directory: " + dir.file("no/such/folder/out.mp4"));
  }
}

TEST_F(EngineTest, OutputPathNamingTheDamagedFileIsReplacedOnlyOnceComplete) {
  const Bytes original = healthy_movie();
  Bytes damaged_bytes = original;
  const auto moov_at = tag_at(damaged_bytes, "moov");
  std::copy_n("free", 4, damaged_bytes.begin() + moov_at);
  testing::write_file(damaged, damaged_bytes);
  MP4RepairEngine in_place(damaged, reference, damaged);
  ::testing::internal::CaptureStdout();
  in_place.repair();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::read_file(damaged), original);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4"}));
}

TEST_F(EngineTest, MovieHeaderTagAcrossTheSearchBlocksIsFound) {
  // The file is searched in blocks of 1 MiB; put the mvhd tag across the first boundary, and
  // around it, so that each split of the tag is tried.
  constexpr std::size_t kBlock = 1024 * 1024;
  const Bytes movie =
      testing::moov({testing::trak({.sizes = {4}, .stsc = {{{1, 1, 1}}}, .chunk_offsets = {40}})});
  for (std::size_t tag_pos : {kBlock - 4, kBlock - 3, kBlock - 2, kBlock - 1, kBlock}) {
    // ftyp (24 bytes), mdat, then the movie box whose mvhd tag lies at moov + 12.
    const std::size_t mdat_size = tag_pos - 12 - 24;
    const Bytes original =
        concat({testing::ftyp_isom(), box("mdat", Bytes(mdat_size - 8, 0x33)), movie});
    ASSERT_EQ(std::string(original.begin() + static_cast<std::ptrdiff_t>(tag_pos),
                          original.begin() + static_cast<std::ptrdiff_t>(tag_pos) + 4),
              "mvhd");
    Bytes damaged_bytes = original;
    std::copy_n("wide", 4, damaged_bytes.begin() + static_cast<std::ptrdiff_t>(tag_pos - 8));
    testing::write_file(damaged, damaged_bytes);
    EXPECT_TRUE(restore_header()) << tag_pos;
    EXPECT_EQ(testing::read_file(output), original) << tag_pos;
  }
}

// ---------------------------------------------------------------------------------------------
// A movie box whose tables point past the end of the file: a file whose movie box comes first,
// its media data cut short.

// A fast-start movie: ftyp, moov with a video trak (ten samples of 100 bytes, two per chunk) and a
// sound trak (ten samples of 30 bytes, two per chunk), then the media data with the chunks
// interleaved. mdat_64: the media-data box has a 16-byte header.
struct FastStart {
  Bytes file;
  std::uint64_t payload_start = 0;
};
FastStart fast_start_movie(bool mdat_64 = false) {
  const auto make = [&](std::uint64_t payload_start) {
    std::vector<std::uint64_t> video_chunks, sound_chunks;
    for (std::uint64_t k = 0; k < 5; ++k) {
      video_chunks.push_back(payload_start + k * 260);
      sound_chunks.push_back(payload_start + k * 260 + 200);
    }
    testing::TrakSpec video{.sizes = std::vector<std::uint32_t>(10, 100),
                            .stsc = {{{1, 2, 1}}},
                            .chunk_offsets = video_chunks};
    testing::TrakSpec sound{.handler = "soun",
                            .timescale = 44100,
                            .codec = "mp4a",
                            .sizes = std::vector<std::uint32_t>(10, 30),
                            .stsc = {{{1, 2, 1}}},
                            .chunk_offsets = sound_chunks,
                            .sample_delta = 1024};
    Bytes media(5 * 260);
    for (std::size_t i = 0; i < media.size(); ++i)
      media[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    const Bytes head =
        concat({testing::ftyp_isom(), testing::moov({testing::trak(video), testing::trak(sound)})});
    return concat({head, mdat_64 ? testing::box64("mdat", media) : box("mdat", media)});
  };
  // The movie box's size does not depend on the offsets' values: lay out once, then again.
  const Bytes first = make(0);
  const std::uint64_t payload_start = first.size() - 5 * 260;
  return {make(payload_start), payload_start};
}

// The samples of a trak as (offset, size), read from its tables.
std::vector<std::pair<std::uint64_t, std::uint32_t>> samples_of(const Atom& trak) {
  const std::vector<std::uint32_t> sizes = sample_sizes_of(trak);
  const std::vector<std::uint64_t> chunks = chunk_offsets_of(trak);
  const std::vector<StscEntry> runs = sample_to_chunk_of(trak);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> samples;
  std::size_t run = 0;
  for (std::size_t k = 0; k < chunks.size() && samples.size() < sizes.size(); ++k) {
    while (run + 1 < runs.size() && runs[run + 1].first_chunk <= k + 1)
      ++run;
    std::uint64_t at = chunks[k];
    for (std::uint32_t n = 0; n < runs[run].samples_per_chunk && samples.size() < sizes.size();
         ++n) {
      samples.emplace_back(at, sizes[samples.size()]);
      at += samples.back().second;
    }
  }
  return samples;
}

std::uint32_t duration_at(const Atom& header, std::size_t pos) {
  return be::read_u32(header.data.bytes().data() + pos);
}

TEST_F(EngineTest, MovieWhoseMediaDataWasCutIsTrimmedToTheSamplesPresent) {
  for (const bool mdat_64 : {false, true}) {
    const FastStart movie = fast_start_movie(mdat_64);
    const std::uint64_t p = movie.payload_start;
    const struct {
      const char* what;
      std::uint64_t keep;         // bytes of the file kept
      std::size_t video_samples;  // samples each trak keeps
      std::size_t sound_samples;
      std::vector<StscEntry> video_runs;
    } cases[] = {
        // Inside the second sample of video chunk 2 (chunk 2 at p + 260): one of its two samples.
        {"cut inside a chunk", p + 260 + 150, 3, 2, {{1, 2, 1}, {2, 1, 1}}},
        // Right after video chunk 3: its samples whole, the sound chunk after it gone.
        {"cut after a chunk", p + 520 + 200, 6, 4, {{1, 2, 1}}},
        // One byte short of the end: only the last sound sample goes.
        {"cut in the last sample", movie.file.size() - 1, 10, 9, {{1, 2, 1}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (mdat_64 ? ", 64-bit media-data header" : ""));
      const Bytes cut(movie.file.begin(), movie.file.begin() + static_cast<std::ptrdiff_t>(c.keep));
      testing::write_file(damaged, cut);
      reports.clear();
      MP4RepairEngine repair = engine();
      repair.repair();
      EXPECT_TRUE(repair.report().tables_trimmed);
      EXPECT_TRUE(std::regex_match(
          reports.back().message,
          std::regex("¡Cabecera 'moov' restaurada con éxito en [0-9]+\\.[0-9]{2} s! Las tablas de "
                     "muestras se recortaron a los datos presentes en el archivo\\. Guardado en: " +
                     output)))
          << reports.back().message;

      const Bytes out = testing::read_file(output);
      BytesStream stream(out);
      const std::vector<Atom> boxes = MP4Parser::parse_stream(stream);
      ASSERT_EQ(boxes.size(), 3u);
      // The media-data box ends where the file ends.
      const std::uint64_t mdat_at = boxes[2].offset;
      const std::uint64_t declared =
          mdat_64 ? be::read_u64(out.data() + mdat_at + 8) : be::read_u32(out.data() + mdat_at);
      EXPECT_EQ(mdat_at + declared, out.size());
      // Everything from the media data on is the damaged file's, moved by the movie box's change.
      const std::uint64_t old_mdat_at = p - (mdat_64 ? 16 : 8);
      const std::int64_t shift =
          static_cast<std::int64_t>(mdat_at) - static_cast<std::int64_t>(old_mdat_at);
      EXPECT_EQ(out.size(),
                static_cast<std::uint64_t>(static_cast<std::int64_t>(cut.size()) + shift));
      EXPECT_TRUE(
          std::equal(out.begin() + static_cast<std::ptrdiff_t>(mdat_at) + (mdat_64 ? 16 : 8),
                     out.end(), cut.begin() + static_cast<std::ptrdiff_t>(p)));

      const Atom& moov = boxes[1];
      const auto traks = moov.find_all("trak");
      ASSERT_EQ(traks.size(), 2u);
      const auto video = samples_of(*traks[0]);
      const auto sound = samples_of(*traks[1]);
      EXPECT_EQ(video.size(), c.video_samples);
      EXPECT_EQ(sound.size(), c.sound_samples);
      EXPECT_EQ(sample_to_chunk_of(*traks[0]), c.video_runs);
      // Every sample lies in the file, where the media data moved it.
      BytesStream original_stream(movie.file);
      const std::vector<Atom> original_boxes = MP4Parser::parse_stream(original_stream);
      const auto original_video = samples_of(*original_boxes[1].find_all("trak")[0]);
      for (std::size_t i = 0; i < video.size(); ++i) {
        ASSERT_LE(video[i].first + video[i].second, out.size()) << i;
        EXPECT_EQ(static_cast<std::int64_t>(video[i].first),
                  static_cast<std::int64_t>(original_video[i].first) + shift)
            << i;
      }
      for (const auto& [at, size] : sound)
        EXPECT_LE(at + size, out.size());
      // Durations of a cut trak: its media's in its own time scale, its track's in the movie's
      // (1000); a trak that keeps every sample keeps its headers (the fixture's are 0). The movie
      // lasts as long as its longest track.
      const bool video_cut = c.video_samples < 10;
      const Atom* video_mdhd = traks[0]->find_path({"mdia", "mdhd"});
      const Atom* sound_mdhd = traks[1]->find_path({"mdia", "mdhd"});
      EXPECT_EQ(duration_at(*video_mdhd, 16), video_cut ? c.video_samples * 3000 : 0);
      EXPECT_EQ(duration_at(*sound_mdhd, 16), c.sound_samples * 1024);
      const std::uint32_t video_ms =
          video_cut ? static_cast<std::uint32_t>((c.video_samples * 3000 * 1000 + 45000) / 90000)
                    : 0;
      const std::uint32_t sound_ms =
          static_cast<std::uint32_t>((c.sound_samples * 1024 * 1000 + 22050) / 44100);
      EXPECT_EQ(duration_at(*traks[0]->find_child("tkhd"), 20), video_ms);
      EXPECT_EQ(duration_at(*traks[1]->find_child("tkhd"), 20), sound_ms);
      EXPECT_EQ(duration_at(*moov.find_child("mvhd"), 16), std::max(video_ms, sound_ms));
      EXPECT_EQ(testing::read_file(damaged), cut);
    }
  }
}

TEST_F(EngineTest, MovieThatCannotBeTrimmedIsLeftToTheNextMethods) {
  const FastStart movie = fast_start_movie();
  const std::uint64_t moov_at = static_cast<std::uint64_t>(tag_at(movie.file, "moov")) - 4;
  const struct {
    const char* what;
    std::uint64_t keep;
  } cases[] = {
      {"no video sample present", movie.payload_start + 50},
      {"the movie box itself cut short", moov_at + 200},
  };
  for (const auto& c : cases) {
    testing::write_file(damaged, Bytes(movie.file.begin(),
                                       movie.file.begin() + static_cast<std::ptrdiff_t>(c.keep)));
    EXPECT_FALSE(restore_header()) << c.what;
    EXPECT_FALSE(path_exists(output)) << c.what;
  }
}

TEST_F(EngineTest, HeaderRestorationKeepsTheHolesOfASparseFile) {
  // A whole movie followed by a long hole (a recording preallocated by its camera): the copy is
  // the same bytes, and the hole stays a hole.
  const Bytes movie = concat(
      {testing::ftyp_isom(),
       testing::moov({testing::trak({.sizes = {4}, .stsc = {{{1, 1, 1}}}, .chunk_offsets = {24}})}),
       u32(0), bytes_of("free")});
  testing::write_file(damaged, movie);
  constexpr std::uint64_t kSize = 8ull << 30;
  ASSERT_EQ(::truncate(damaged.c_str(), static_cast<off_t>(kSize)), 0);
  EXPECT_TRUE(restore_header());
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kSize);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 16ull << 20);
  const auto copy = InputFile::open(output);
  Bytes head(movie.size());
  copy->read_exact(0, head);
  EXPECT_EQ(head, movie);
  Bytes tail(4096);
  copy->read_exact(kSize - tail.size(), tail);
  EXPECT_EQ(tail, Bytes(4096, 0));
}

// ---------------------------------------------------------------------------------------------
TEST_F(EngineTest, OutputNamingTheReferenceIsRefusedAndTheReferenceStays) {
  testing::write_file(damaged, healthy_movie());
  const Bytes reference_bytes = concat({testing::ftyp_isom(), testing::moov({testing::trak({})})});
  testing::write_file(reference, reference_bytes);
  const std::string hard = dir.file("hard-link.mp4");
  ASSERT_EQ(::link(reference.c_str(), hard.c_str()), 0);
  const std::string soft = dir.file("soft-link.mp4");
  std::filesystem::create_symlink("reference.mp4", soft);
  for (const std::string& named :
       {reference, hard, soft, dir.path().string() + "/./reference.mp4"}) {
    MP4RepairEngine repair(damaged, reference, named, [](const std::string&, double) {});
    try {
      repair.repair();
      ADD_FAILURE() << named << ": no error";
    } catch (const RepairError& error) {
      EXPECT_EQ(error.code(), ErrorCode::kOutputIsReference);
      EXPECT_EQ(messages::describe_failure(error),
                "La ruta de salida es el archivo de referencia; elija otra para no "
                "sobrescribirlo: " +
                    named);
    }
    EXPECT_EQ(testing::read_file(reference), reference_bytes) << named;
    EXPECT_TRUE(std::filesystem::is_symlink(soft));
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4", "hard-link.mp4",
                                                     "reference.mp4", "soft-link.mp4"}));
}

TEST_F(EngineTest, FortyByteFileWithoutMediaFails) {
  // A file-type box of 32 bytes and an empty free box: the scan takes the free box's header for a
  // unit that runs past the data, which no table may list.
  testing::write_file(
      damaged,
      concat({box("ftyp", concat({bytes_of("isom"), u32(512), bytes_of("isomiso2avc1mp41")})),
              box("free")}));
  ASSERT_EQ(std::filesystem::file_size(damaged), 40u);
  testing::write_file(
      reference,
      concat({testing::ftyp_isom(),
              testing::moov({testing::trak(
                  {.sizes = {100, 100}, .stsc = {{{1, 1, 1}}}, .chunk_offsets = {400, 500}})})}));
  try {
    engine().repair();
    FAIL() << "no error";
  } catch (const RepairError& error) {
    EXPECT_EQ(error.code(), ErrorCode::kNoFramesFound);
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4", "reference.mp4"}));
}

// Only the first "mvhd" of a file is ever tried, and a patch there can only give the top level a
// movie box when it lies under a box header that the top-level walk reads: elsewhere the file
// need not be searched. Where the search runs, it still finds the first "mvhd" of the file.
TEST(MovieHeaderSearch, ReadsTheFileOnlyWhereAPatchCouldMatter) {
  constexpr std::size_t kMedia = 16 * 1024 * 1024;
  Bytes media(kMedia, 0x5A);
  std::copy_n("mvhd", 4, media.begin() + kMedia / 2);  // a tag inside the media data
  const Bytes mdat = concat({u32(1), bytes_of("mdat"), testing::u64(16 + kMedia), media});
  const Bytes movie =
      testing::moov({testing::trak({.sizes = {4}, .stsc = {{{1, 1, 1}}}, .chunk_offsets = {40}})});
  Bytes lost_type = movie;  // the movie box's type overwritten: "mvhd" stands at its start + 12
  std::copy_n("free", 4, lost_type.begin() + 4);
  const Bytes clean_media(kMedia, 0x5A);
  const Bytes clean_mdat =
      concat({u32(1), bytes_of("mdat"), testing::u64(16 + kMedia), clean_media});
  const std::uint64_t head = testing::ftyp_isom().size();
  const struct {
    const char* what;
    Bytes file;
    std::optional<std::uint64_t> expected;
    bool searches;  // whether the search reads the file up to the first tag
  } cases[] = {
      {"a tag in the media data only", concat({testing::ftyp_isom(), mdat}), std::nullopt, false},
      {"a lost movie box type after clean media",
       concat({testing::ftyp_isom(), clean_mdat, lost_type}), head + clean_mdat.size() + 12, true},
      {"a tag in the media data before a lost movie box type",
       concat({testing::ftyp_isom(), mdat, lost_type}), head + 16 + kMedia / 2, true},
      {"a lost movie box type at the front", concat({testing::ftyp_isom(), lost_type, mdat}),
       head + 12, false},
  };
  for (const auto& c : cases) {
    const MemorySource memory(c.file);
    const testing::CountingSource counted(memory);
    EXPECT_EQ(first_movie_header_tag(counted), c.expected) << c.what;
    if (c.searches) {
      EXPECT_GE(counted.bytes(), *c.expected) << c.what;
    } else {
      EXPECT_LT(counted.bytes(), 64u * 1024) << c.what;
    }
  }
}

}  // namespace
}  // namespace norvante
