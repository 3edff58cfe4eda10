/*
 * Reads and rewrites single fields of header payloads in place, choosing each position by the
 * version byte. Widening rebuilds a version 0 payload with 64-bit times, then hands it to the
 * ordinary duration write, so the value is stored in one place only.
 */
#include "isobmff/media_headers.h"

namespace norvante {

namespace {

// A 32-bit field that version 1 of a header keeps at v1_pos and the other versions at v0_pos.
std::optional<std::uint32_t> field_by_version(const Atom& header, std::size_t v1_pos,
                                              std::size_t v0_pos) {
  const ByteView p = header.data.view();
  if (p.empty()) return std::nullopt;
  return p[0] == 1 ? be::u32_at(p, v1_pos) : be::u32_at(p, v0_pos);
}

}  // namespace

// Version 1 puts 4 + 8 + 8 = 20 bytes of version, flags and times before the field; 32-bit times
// make that 12.
std::optional<std::uint32_t> header_timescale(const Atom& header) {
  return field_by_version(header, 20, 12);
}

std::optional<std::uint32_t> header_track_id(const Atom& tkhd) {
  return field_by_version(tkhd, 20, 12);
}

DurationWrite write_header_duration(Atom* header, std::uint64_t duration) {
  if (!header) return DurationWrite::kSkipped;
  // The minimum also covers the whole 32-bit field, which ends at 20, or 24 in a tkhd, so only
  // version 1 needs a second length check. A tkhd shifts everything by 4 for the reserved word
  // after its track id.
  std::uint64_t minimum = 24;
  std::uint64_t long_pos = 24;
  std::uint64_t short_pos = 16;
  if (header->type_code == FourCC("tkhd")) {
    minimum = 28;
    long_pos = 28;
    short_pos = 20;
  }
  if (header->data.size() < minimum) return DurationWrite::kSkipped;
  Bytes& payload = header->data.mutable_bytes();
  if (payload[0] == 1) {
    if (payload.size() < long_pos + 8) return DurationWrite::kTooShort;
    be::write_u64(payload.data() + long_pos, duration);
    return DurationWrite::kWritten;
  }
  if (duration > kMax32) return DurationWrite::kDoesNotFit;
  be::write_u32(payload.data() + short_pos, static_cast<std::uint32_t>(duration));
  return DurationWrite::kWritten;
}

DurationWrite widen_and_write_header_duration(Atom* header, std::uint64_t duration) {
  if (!header) return DurationWrite::kSkipped;
  const ByteView p = header->data.view();
  const bool tkhd = header->type_code == FourCC("tkhd");
  const std::size_t v0_fixed = 24;  // version, flags, two times, scale or id (+ reserved), duration
  if (duration > kMax32 && p.size() >= v0_fixed + (tkhd ? 4u : 0u) && p[0] == 0) {
    Bytes widened = {1, p[1], p[2], p[3]};
    be::append_u64(widened, be::read_u32(p.data() + 4));  // creation time
    be::append_u64(widened, be::read_u32(p.data() + 8));  // modification time
    std::size_t at = 12;
    const std::size_t kept = tkhd ? 8 : 4;  // track id and reserved, or time scale
    widened.insert(widened.end(), p.begin() + static_cast<std::ptrdiff_t>(at),
                   p.begin() + static_cast<std::ptrdiff_t>(at + kept));
    // In a tkhd, at goes from 12 to 24, where the fields after the duration begin.
    at += kept + 4;  // past the 32-bit duration
    // Holds the place of the duration; the final call sees version 1 and fills it in.
    be::append_u64(widened, 0);
    widened.insert(widened.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
    // Replaced only after the last copy, because p views the old payload.
    header->data = Payload(std::move(widened));
  }
  return write_header_duration(header, duration);
}

// Splitting off whole units keeps rest * to within 64 bits, as both factors are below 2^32. For 5
// from 3 to 10: 1 * 10 + (2 * 10 + 1) / 3 = 17.
std::uint64_t rescale(std::uint64_t value, std::uint32_t from, std::uint32_t to) {
  if (from == 0) return 0;
  const std::uint64_t whole = value / from;
  const std::uint64_t rest = value % from;
  return whole * to + (rest * to + from / 2) / from;
}

}  // namespace norvante
