#include "repair/damaged_media.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace norvante {

namespace {

constexpr std::uint64_t kMdatSearchWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kDefaultPayloadStart = 32;

}  // namespace

DamagedMedia locate_damaged_media(const std::string& path) {
  DamagedMedia media;
  media.size = file_size(path);
  const auto file = InputFile::open(path);
  media.payload_start = locate_payload_start(*file, media.size);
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
  if (i < 4) return kDefaultPayloadStart;
  const std::uint32_t size_field = be::read_u32(window.data() + i - 4);
  if (size_field == 1 && i + 12 <= window.size()) return i + 12;
  return i + 4;
}

std::uint64_t media_data_end(const InputFile& file, std::uint64_t payload_start,
                             std::uint64_t size) {
  if (payload_start < 8 || payload_start > size) return size;
  std::array<std::uint8_t, 16> head{};
  const std::uint64_t from = payload_start >= 16 ? payload_start - 16 : 0;
  const std::size_t got = file.read_at(from, std::span(head).first(payload_start - from));
  const std::uint8_t* before = head.data() + got;  // payload_start in head
  if (got >= 8 && std::memcmp(before - 4, "mdat", 4) == 0) {
    const std::uint32_t declared = be::read_u32(before - 8);
    if (declared >= 8) {
      const std::uint64_t end = payload_start - 8 + declared;
      if (end <= size) return end;
    }
  } else if (got >= 16 && std::memcmp(before - 12, "mdat", 4) == 0 &&
             be::read_u32(before - 16) == 1) {
    const std::uint64_t declared = be::read_u64(before - 8);
    if (declared >= 16 && declared - 16 <= size - payload_start)
      return payload_start + declared - 16;
  }
  return size;
}

}  // namespace norvante
