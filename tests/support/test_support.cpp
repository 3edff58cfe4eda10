/*
 * Builds MP4 boxes as byte strings, writes and reads test files, and runs child programs with
 * their output captured. Boxes are made from the inside out: box measures a finished body, so
 * inner boxes must be complete before they are wrapped, and full_box, trak and moov all end in it.
 * Set-up failures such as a failed mkdtemp, open or fork throw, while a child's own failure comes
 * back in its ProcessResult.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace norvante::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvante-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's writable buffer, and pattern holds
  // the real name only afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // A destructor must not throw, so both calls take an error code. Owner rights are added back
  // first because a test may have made the folder read-only, which would stop the removal; folders
  // inside it are not changed.
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  // The sizes are summed first so that the output is allocated once; at then moves to the end of
  // each copied part.
  std::size_t total = 0;
  for (const Bytes& part : parts)
    total += part.size();
  Bytes out(total);
  auto at = out.begin();
  for (const Bytes& part : parts)
    at = std::copy(part.begin(), part.end(), at);
  return out;
}

Bytes u32(std::uint32_t value) {
  Bytes out;
  be::append_u32(out, value);
  return out;
}

Bytes u64(std::uint64_t value) {
  Bytes out;
  be::append_u64(out, value);
  return out;
}

Bytes u32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values)
    be::append_u32(out, v);
  return out;
}

Bytes box(const std::string& type, const Bytes& body) {
  // The size counts its own 4 bytes and the 4 of the type: a 20-byte body gives 28. The type must
  // have four characters, and the total must fit in 32 bits.
  return concat({u32(static_cast<std::uint32_t>(8 + body.size())), bytes_of(type), body});
}

Bytes box64(const std::string& type, const Bytes& body) {
  // A 32-bit size of 1 says that the real size follows the type as 64 bits, which makes the header
  // 16 bytes.
  return concat({u32(1), bytes_of(type), u64(16 + body.size()), body});
}

Bytes full_box(const std::string& type, std::uint8_t version, const Bytes& fields) {
  return box(type, concat({Bytes{version, 0, 0, 0}, fields}));
}

Bytes trak(const TrakSpec& shape) {
  Bytes mdhd = full_box("mdhd", 0, u32s({0, 0, shape.timescale, 0, 0}));
  Bytes hdlr =
      full_box("hdlr", 0, concat({u32(0), bytes_of(shape.handler), u32s({0, 0, 0}), Bytes{0}}));
  Bytes stsd = full_box("stsd", 0, concat({u32(1), u32(16), bytes_of(shape.codec), Bytes(8, 0)}));
  // One run covers all samples, so its count comes from sizes, as the stsz count does.
  Bytes stts = full_box(
      "stts", 0, u32s({1, static_cast<std::uint32_t>(shape.sizes.size()), shape.sample_delta}));
  Bytes stsc_fields = u32(static_cast<std::uint32_t>(shape.stsc.size()));
  for (const auto& e : shape.stsc)
    stsc_fields = concat({stsc_fields, u32s({e[0], e[1], e[2]})});
  // The leading 0 means there is no common sample size, so one size per sample follows.
  Bytes stsz_fields = u32s({0, static_cast<std::uint32_t>(shape.sizes.size())});
  for (std::uint32_t s : shape.sizes)
    stsz_fields = concat({stsz_fields, u32(s)});
  Bytes offsets = u32(static_cast<std::uint32_t>(shape.chunk_offsets.size()));
  // The co64 flag picks the entry width here and the box type below; the two must agree or the
  // offsets are misread.
  for (std::uint64_t o : shape.chunk_offsets)
    offsets = concat({offsets, shape.co64 ? u64(o) : u32(static_cast<std::uint32_t>(o))});
  Bytes stbl = box("stbl", concat({stsd, stts, full_box("stsc", 0, stsc_fields),
                                   full_box("stsz", 0, stsz_fields),
                                   full_box(shape.co64 ? "co64" : "stco", 0, offsets)}));
  // 80 zero bytes are the length of a version 0 tkhd after its version and flags; the track ID is
  // therefore 0.
  Bytes tkhd = full_box("tkhd", 0, Bytes(80, 0));
  return box("trak", concat({tkhd, box("mdia", concat({mdhd, hdlr, box("minf", stbl)}))}));
}

bool write_sparse_file(const std::string& path, std::uint64_t size,
                       const std::vector<std::pair<std::uint64_t, Bytes>>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // Setting the length first leaves everything outside the pieces unwritten, which is what can
  // become holes. After one failure the later writes are skipped, but the descriptor is still
  // closed before the throw.
  bool written = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& [pos, bytes] : pieces)
    written = written && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(pos)) ==
                             static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path);
  const auto file = InputFile::open(path);
  // A hole shows either as data that does not start at 0 or as a hole before the end. With no
  // pieces the answer is true without asking the file system.
  return pieces.empty() || file->next_data(0) != 0 || file->next_hole(0) < size;
}

Bytes moov(std::initializer_list<Bytes> children) {
  // The four words and 80 zero bytes fill a version 0 mvhd, with the time scale in the third word
  // and a duration of 0.
  Bytes body = full_box("mvhd", 0, concat({u32s({0, 0, 1000, 0}), Bytes(80, 0)}));
  for (const Bytes& child : children)
    body = concat({body, child});
  return box("moov", body);
}

Bytes ftyp_isom() {
  return box("ftyp", concat({bytes_of("isom"), u32(512), bytes_of("isomavc1")}));
}

namespace {
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  // A read error ends the loop just as the end of the file does, so a descriptor that failed to
  // open gives empty text.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}
}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, int time_limit_ms,
                          std::uint64_t file_size_limit) {
  // Output goes to files, not pipes, so a child that prints a lot cannot block while the parent
  // only waits. The folder must live until both files are read.
  TempDir capture;
  const std::string out_path = capture.file("out");
  const std::string err_path = capture.file("err");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The limit survives execv and also covers the captured output files, as they are regular
    // files too.
    if (file_size_limit > 0) {
      const rlimit limit{file_size_limit, file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    // execv needs the null at the end and takes args[0] as a path, without a PATH search. It
    // returns only on failure; _exit then ends the child without running destructors, which would
    // remove the parent's capture folder.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ProcessResult result;
  int status = 0;
  if (time_limit_ms > 0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(time_limit_ms);
    // WNOHANG gives 0 while the child runs, so the deadline is checked only for a child not yet
    // ended. The 20 ms sleep means the limit can be overrun slightly.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // The blocking wait after the kill reaps the child and fills status, which normally turns
        // into 128 + 9 = 137.
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    // waitpid can fail when a signal interrupts it, so it is called again until the child is
    // reaped.
    while (::waitpid(pid, &status, 0) < 0) {
    }
  }
  // An exit with 3 gives 3. A 127 can mean that execv failed or that the program itself returned
  // it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const int out = ::open(out_path.c_str(), O_RDONLY);
  const int err = ::open(err_path.c_str(), O_RDONLY);
  result.out = drain(out);
  result.err = drain(err);
  ::close(out);
  ::close(err);
  return result;
}

}  // namespace norvante::testing
