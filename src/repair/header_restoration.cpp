#include "repair/header_restoration.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "io/byte_stream.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "isobmff/parser.h"

namespace norvante {

namespace {

constexpr std::uint64_t kMinHeaderRestorationSize = 32;
constexpr std::size_t kTagSearchBlock = 1024 * 1024;

// The first position of a four-byte tag in the file, searched block by block with an overlap of
// three bytes so that a tag across two blocks is found.
std::optional<std::uint64_t> find_first_tag(const InputFile& file, std::uint64_t size, FourCC tag) {
  Bytes block(kTagSearchBlock + 3);
  std::uint64_t block_start = 0;
  std::size_t carried = 0;  // bytes at the front of block taken over from the previous one
  while (block_start + carried < size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kTagSearchBlock, size - block_start - carried));
    const std::size_t got =
        file.read_at(block_start + carried, std::span(block).subspan(carried, want));
    const std::size_t filled = carried + got;
    if (filled >= 4) {
      const void* hit = ::memmem(block.data(), filled, tag.bytes.data(), 4);
      if (hit)
        return block_start +
               static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - block.data());
    }
    if (got < want) break;  // the file ended early
    carried = std::min<std::size_t>(3, filled);
    std::memmove(block.data(), block.data() + filled - carried, carried);
    block_start += filled - carried;
  }
  return std::nullopt;
}

// Whether the stream's top level holds a moov with at least one direct trak: the test of header
// restoration, made on the boxes' headers alone so that no payload is read. The parser moves on
// from every box to its declared end (a leaf cut short by the end of the stream leaves nothing
// more to read either way), so walking headers visits the same boxes as a full parse.
bool top_level_moov_has_trak(ByteStream& stream) {
  const std::uint64_t end = stream.seek_end();
  stream.seek(0);
  while (true) {
    const auto header = MP4Parser::read_header(stream, end);
    if (!header) return false;
    if (header->type == FourCC("moov")) {
      while (stream.tell() < header->end()) {
        const auto child = MP4Parser::read_header(stream, end);
        if (!child) return false;
        if (child->type == FourCC("trak")) return true;
        stream.seek(child->end());
      }
      return false;
    }
    stream.seek(header->end());
  }
}

// Whether the stream's top level holds movie fragments that are not all complete: a box that runs
// past the end of the stream or whose header cannot be read, or a fragment header without the
// media data after it. Such a recording is left to deep repair; one whose fragments are all
// intact plays as it is. Box headers alone are read.
bool has_incomplete_fragments(ByteStream& stream) {
  const std::uint64_t end = stream.seek_end();
  stream.seek(0);
  bool fragments = false;
  bool media_expected = false;  // a moof was the last box
  bool complete = true;
  while (stream.tell() < end) {
    const auto header = MP4Parser::read_header(stream, end);
    // Zeroed bytes read as a box of type 0 that runs to the end: no box of a recording.
    const bool zeroed = header && header->type == FourCC(std::array<std::uint8_t, 4>{});
    if (!header || header->end() > end || zeroed) {
      complete = false;
      break;
    }
    if (header->type == FourCC("moof")) {
      if (media_expected) complete = false;
      fragments = true;
      media_expected = true;
    } else if (header->type == FourCC("mdat")) {
      media_expected = false;
    }
    stream.seek(header->end());
  }
  return fragments && (!complete || media_expected);
}

// Copies the whole file to the output, with the patch laid over it when there is one.
void write_copy(const InputFile& file, std::uint64_t size, const std::optional<BytePatch>& patch,
                const std::string& output_path) {
  OutputFile out(output_path);
  if (patch) {
    out.copy_exact(file, 0, patch->pos);
    out.write(patch->bytes);
    const std::uint64_t rest = patch->pos + patch->bytes.size();
    out.copy_exact(file, rest, size - rest);
  } else {
    out.copy_exact(file, 0, size);
  }
  out.commit();
}

}  // namespace

// Header restoration works on the file through positioned reads: the movie box test reads box
// headers only, the patched file is seen through an overlay of four bytes, and the output is a
// streaming copy, so memory stays flat whatever the file's size.
Outcome HeaderRestoration::run(RepairContext& context, RepairReport& report) {
  const std::string& path = context.request().damaged_path;
  if (!path_exists(path)) return Outcome::kDeclined;
  const auto file = InputFile::open(path);
  const std::uint64_t size = file->size();
  if (size < kMinHeaderRestorationSize) return Outcome::kDeclined;

  std::optional<BytePatch> patch;
  {
    FileStream stream(file);
    if (!top_level_moov_has_trak(stream)) {
      const auto mvhd = find_first_tag(*file, size, "mvhd");
      if (!mvhd || *mvhd < 8) return Outcome::kDeclined;
      patch = BytePatch{*mvhd - 8, FourCC("moov").bytes};
      FileStream patched(file, patch);
      if (!top_level_moov_has_trak(patched)) return Outcome::kDeclined;
    }
    if (!patch && has_incomplete_fragments(stream)) return Outcome::kDeclined;
  }
  write_copy(*file, size, patch, context.request().output_path);
  report.damaged_size = size;
  report.map = RecoveryMap(size);
  report.record(0, size, ByteFate::kKept);
  return Outcome::kWritten;
}

}  // namespace norvante
