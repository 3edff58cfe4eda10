/*
 * Finds where a damaged file's media data begins and ends from the raw bytes around its mdat tag,
 * without parsing the box tree. The start comes from a search near the head of the file. The end
 * comes from the header just before that start, and is believed only if what follows it fits;
 * otherwise the file's end is used. Nothing is kept between calls, so the caller passes the start
 * and the file size on.
 */
#include "repair/damaged_media.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "io/zeros.h"

namespace norvante {

namespace {

constexpr std::uint64_t kMdatSearchWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kDefaultPayloadStart = 32;
constexpr std::size_t kBoxHeader = 8;
// The tail after a declared end is read for zeros in blocks of this size.
constexpr std::size_t kZeroCheckBlock = 1024 * 1024;

// A box header at pos: a size that fits the file and a type of four letters, digits or spaces.
bool box_begins_at(const InputFile& file, std::uint64_t pos, std::uint64_t size) {
  std::array<std::uint8_t, kBoxHeader> head{};
  if (file.read_at(pos, head) < head.size()) return false;
  const std::uint64_t box_size = be::read_u32(head.data());
  // A size of 1 means that a 64-bit size follows the type; that size is not checked here.
  if (box_size != 1 && (box_size < kBoxHeader || box_size > size - pos)) return false;
  return std::all_of(head.begin() + 4, head.end(), [](std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
  });
}

// Whether every byte of [pos, size) is zero or in a hole.
bool only_zeros_from(const InputFile& file, std::uint64_t pos, std::uint64_t size) {
  Bytes block;
  while (pos < size) {
    // next_data jumps over holes. The max keeps pos from moving backwards and the min keeps it
    // within size.
    pos = std::min(size, std::max(pos, file.next_data(pos)));
    if (pos >= size) break;
    block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kZeroCheckBlock, size - pos)));
    const std::size_t got = file.read_at(pos, block);
    if (got == 0) break;
    if (zero_run_length(block.data(), got) < got) return false;
    pos += got;
  }
  return true;
}

// Whether the media data ends at end: a box begins there, or only zeros follow.
bool declared_end_holds(const InputFile& file, std::uint64_t end, std::uint64_t size) {
  return end == size || box_begins_at(file, end, size) || only_zeros_from(file, end, size);
}

}  // namespace

DamagedMedia locate_damaged_media(const std::string& path) {
  DamagedMedia media;
  media.size = file_size(path);
  const auto file = InputFile::open(path);
  media.payload_start = locate_payload_start(*file, media.size);
  // Signed, so that a 10-byte file without a tag gives 10 - 32 = -22 instead of wrapping.
  media.payload_size =
      static_cast<std::int64_t>(media.size) - static_cast<std::int64_t>(media.payload_start);
  return media;
}

std::uint64_t locate_payload_start(const InputFile& file, std::uint64_t file_size) {
  Bytes window(static_cast<std::size_t>(std::min(kMdatSearchWindow, file_size)));
  window.resize(file.read_at(0, window));
  const void* hit =
      window.size() >= 4 ? ::memmem(window.data(), window.size(), "mdat", 4) : nullptr;
  if (!hit) return kDefaultPayloadStart;
  const auto i = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - window.data());
  // A size field needs four bytes before the tag.
  if (i < 4) return kDefaultPayloadStart;
  const std::uint32_t size_field = be::read_u32(window.data() + i - 4);
  // For a tag at byte 36, the payload starts at 48 with a 64-bit size and at 40 without.
  if (size_field == 1 && i + 12 <= window.size()) return i + 12;
  return i + 4;
}

std::uint64_t media_data_end(const InputFile& file, std::uint64_t payload_start,
                             std::uint64_t size) {
  if (payload_start < 8 || payload_start > size) return size;
  std::array<std::uint8_t, 16> head{};
  // 16 bytes hold the longer header form: a size of 1, the type and the 64-bit size. The short
  // form uses the last 8.
  const std::uint64_t from = payload_start >= 16 ? payload_start - 16 : 0;
  const std::size_t got = file.read_at(from, std::span(head).first(payload_start - from));
  const std::uint8_t* before = head.data() + got;  // payload_start in head
  if (got >= 8 && std::memcmp(before - 4, "mdat", 4) == 0) {
    const std::uint32_t declared = be::read_u32(before - 8);
    if (declared >= 8) {
      // The declared size counts its own 8-byte header: a payload at 40 with 1000 declared ends at
      // 1032.
      const std::uint64_t end = payload_start - 8 + declared;
      if (end <= size && declared_end_holds(file, end, size)) return end;
    }
  } else if (got >= 16 && std::memcmp(before - 12, "mdat", 4) == 0 &&
             be::read_u32(before - 16) == 1) {
    const std::uint64_t declared = be::read_u64(before - 8);
    // The remaining bytes are compared before anything is added, so a huge declared size cannot
    // overflow the sum.
    if (declared >= 16 && declared - 16 <= size - payload_start &&
        declared_end_holds(file, payload_start + declared - 16, size))
      return payload_start + declared - 16;
  }
  return size;
}

}  // namespace norvante
