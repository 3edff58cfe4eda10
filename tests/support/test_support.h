// Helpers shared by the tests: temporary folders, files, hand-made boxes and subprocesses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "repair/cancel.h"

namespace norvante::testing {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

// Bytes of a string literal, without its terminating zero.
Bytes bytes_of(const std::string& text);
Bytes concat(std::initializer_list<Bytes> parts);

// A box with a 32-bit header around the body.
Bytes box(const std::string& type, const Bytes& body = {});
// A box with a 64-bit header around the body.
Bytes box64(const std::string& type, const Bytes& body = {});
// A full box: version, three flag bytes, then the fields.
Bytes full_box(const std::string& type, std::uint8_t version, const Bytes& fields);
Bytes u32(std::uint32_t value);
Bytes u64(std::uint64_t value);
Bytes u32s(std::initializer_list<std::uint32_t> values);

// A trak with the given handler type, media time scale (mdhd version 0), first sample entry,
// sample sizes, sample-to-chunk entries (first chunk, samples per chunk, description index),
// chunk offsets (stco) and one stts entry with the given delta.
struct TrakSpec {
  std::string handler = "vide";
  std::uint32_t timescale = 90000;
  std::string codec = "avc1";
  std::vector<std::uint32_t> sizes{};
  std::vector<std::array<std::uint32_t, 3>> stsc{};
  std::vector<std::uint64_t> chunk_offsets{};
  bool co64 = false;
  std::uint32_t sample_delta = 3000;
};
Bytes trak(const TrakSpec& shape);
// A movie box: an mvhd (version 0, time scale 1000) followed by the given children.
Bytes moov(std::initializer_list<Bytes> children);
Bytes ftyp_isom();

// A source seen through a counter of the reads and bytes it serves; with a token, it cancels the
// token when it serves its cancel_after-th read (a cancellation that arrives in the middle of a
// long loop). Holes are reported as the inner source reports them.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(const ByteSource& inner, CancelToken* cancel = nullptr,
                          std::uint64_t cancel_after = 0)
      : inner_(inner), cancel_(cancel), cancel_after_(cancel_after) {}
  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override {
    const std::size_t n = inner_.read_at(pos, dst);
    ++reads_;
    bytes_ += n;
    if (cancel_ && reads_ == cancel_after_) cancel_->cancel();
    return n;
  }
  std::uint64_t size() const override { return inner_.size(); }
  const std::string& path() const override { return inner_.path(); }
  std::uint64_t next_data(std::uint64_t pos) const override { return inner_.next_data(pos); }
  std::uint64_t next_hole(std::uint64_t pos) const override { return inner_.next_hole(pos); }
  std::uint64_t reads() const { return reads_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  const ByteSource& inner_;
  CancelToken* cancel_;
  std::uint64_t cancel_after_;
  mutable std::uint64_t reads_ = 0;
  mutable std::uint64_t bytes_ = 0;
};

// A file at path of size bytes holding the given pieces at their positions and holes elsewhere;
// false when the file system keeps no holes there (the file is then whole, of zeros).
bool write_sparse_file(const std::string& path, std::uint64_t size,
                       const std::vector<std::pair<std::uint64_t, Bytes>>& pieces);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;  // still running after the time limit, then ended with SIGKILL
};
// Runs a program with arguments (no shell) and collects what it printed. With a time limit in
// milliseconds (0: none), a program still running then is killed. With a file size limit in bytes
// (0: none), the program runs under that RLIMIT_FSIZE, as on a disk that fills up.
ProcessResult run_process(const std::vector<std::string>& argv, int time_limit_ms = 0,
                          std::uint64_t file_size_limit = 0);

}  // namespace norvante::testing
