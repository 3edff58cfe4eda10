// Byte strings and the big-endian integers of ISO base media files. Every integer the engine reads
// from or writes into a box goes through these helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvante {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

namespace be {
inline std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t read_u24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
}
inline std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t read_u64(const std::uint8_t* p) {
  return (std::uint64_t{read_u32(p)} << 32) | read_u32(p + 4);
}
// An unsigned integer of width bytes (1 to 8).
inline std::uint64_t read_uint(const std::uint8_t* p, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value = (value << 8) | p[i];
  return value;
}
inline void write_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void write_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void write_u64(std::uint8_t* p, std::uint64_t v) {
  write_u32(p, static_cast<std::uint32_t>(v >> 32));
  write_u32(p + 4, static_cast<std::uint32_t>(v));
}
inline void append_u16(Bytes& out, std::uint16_t v) {
  const std::size_t at = out.size();
  out.resize(at + 2);
  write_u16(out.data() + at, v);
}
inline void append_u32(Bytes& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  write_u32(out.data() + at, v);
}
inline void append_u64(Bytes& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  write_u64(out.data() + at, v);
}
// Reads at pos of a payload when the whole field lies inside it.
inline std::optional<std::uint16_t> u16_at(ByteView data, std::uint64_t pos) {
  if (pos > data.size() || data.size() - pos < 2) return std::nullopt;
  return read_u16(data.data() + pos);
}
inline std::optional<std::uint32_t> u32_at(ByteView data, std::uint64_t pos) {
  if (pos > data.size() || data.size() - pos < 4) return std::nullopt;
  return read_u32(data.data() + pos);
}
inline std::optional<std::uint64_t> u64_at(ByteView data, std::uint64_t pos) {
  if (pos > data.size() || data.size() - pos < 8) return std::nullopt;
  return read_u64(data.data() + pos);
}
}  // namespace be

// The largest value of a 32-bit field of a box.
inline constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

}  // namespace norvante
