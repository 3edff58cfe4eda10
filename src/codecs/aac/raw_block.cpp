#include "codecs/aac/raw_block.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "codecs/aac/huffman_tables.h"
#include "io/bytes.h"

namespace norvante::codecs {

namespace {

RawBlockMeasure verdict(RawBlockMeasure::Kind kind, std::uint32_t size) {
  RawBlockMeasure measure;
  measure.kind = kind;
  measure.size = size;
  return measure;
}

// Syntax element ids of a raw data block.
constexpr unsigned kSingleChannelElement = 0;
constexpr unsigned kChannelPairElement = 1;
constexpr unsigned kDataStreamElement = 4;
constexpr unsigned kFillElement = 6;
constexpr unsigned kEndElement = 7;
constexpr unsigned kEightShortSequence = 2;
constexpr unsigned kShortWindows = 8;
// Section codebooks that are not spectral Huffman books.
constexpr unsigned kZeroBook = 0;
constexpr unsigned kEscapeBook = 11;
constexpr unsigned kReservedBook = 12;
constexpr unsigned kNoiseBook = 13;
constexpr unsigned kIntensityBook2 = 14;
constexpr unsigned kIntensityBook = 15;
constexpr unsigned kSpectralBooks = 11;
constexpr unsigned kMaxBands = 64;  // max_sfb has at most 6 bits
constexpr int kScaleFactorIndexOffset = 60;
constexpr int kMaxScaleFactor = 255;
constexpr unsigned kNoiseStartBits = 9;
// An escape value's prefix has at most this many ones (values up to 8191).
constexpr unsigned kMaxEscapePrefix = 8;
constexpr unsigned kEscapeWordBits = 4;  // the escape word has prefix + 4 bits
// Temporal noise shaping filter orders of AAC-LC.
constexpr unsigned kMaxTnsOrderLong = 12;
constexpr unsigned kMaxTnsOrderShort = 7;
constexpr unsigned kLongWindowLines = 1024;
// Fill element payloads read here: plain fill and fill data; other extensions (SBR, dynamic
// range, data elements) have a syntax of their own that a decoder checks.
constexpr unsigned kExtensionFill = 0;
constexpr unsigned kExtensionFillData = 1;
// Spectral band replication data, with and without its check.
constexpr unsigned kExtensionBandReplication = 13;
constexpr unsigned kExtensionBandReplicationChecked = 14;
constexpr unsigned kEscapedCountBase = 15;

// ---- Huffman decoding
// A codeword is looked up by the next 8 bits; longer codewords continue in a second-level table
// indexed by the bits after those. A leaf holds the bits to pass over (the codeword and the sign
// bits of an unsigned book), how many escape sequences follow, and the codeword's index.
constexpr unsigned kFirstLevelBits = 8;
constexpr std::uint32_t kSubtable = 0x8000'0000u;
constexpr unsigned kLeafSkipMask = 0x3F;
constexpr unsigned kLeafEscapeShift = 6;
constexpr unsigned kLeafIndexShift = 8;
constexpr unsigned kSubtableBitsMask = 0x1F;
constexpr unsigned kSubtableOffsetShift = 8;
constexpr std::uint32_t kSubtableOffsetMask = 0x7F'FFFF;

struct BookShape {
  unsigned dimension;  // values per codeword: 4 or 2
  bool is_unsigned;    // signs follow as bits
  unsigned modulus;    // values per dimension
  unsigned offset;     // subtracted from each value (signed books)
};
// Spectral books 1 to 11.
constexpr std::array<BookShape, kSpectralBooks> kShapes = {{{4, false, 3, 1},
                                                            {4, false, 3, 1},
                                                            {4, true, 3, 0},
                                                            {4, true, 3, 0},
                                                            {2, false, 9, 4},
                                                            {2, false, 9, 4},
                                                            {2, true, 8, 0},
                                                            {2, true, 8, 0},
                                                            {2, true, 13, 0},
                                                            {2, true, 13, 0},
                                                            {2, true, 17, 0}}};
constexpr unsigned kEscapeFlagValue = 16;

using Table = std::vector<std::uint32_t>;

// The lookup table of one book; extra(index) gives the sign bits and escape sequences that follow
// a codeword.
template <typename Extra>
Table build_table(std::span<const std::uint32_t> codes, Extra extra) {
  Table table(std::size_t{1} << kFirstLevelBits, 0);
  std::array<unsigned, std::size_t{1} << kFirstLevelBits> sub_bits{};
  for (const std::uint32_t packed : codes) {
    const unsigned length = packed >> 24;
    if (length <= kFirstLevelBits) continue;
    const std::uint32_t prefix = (packed & 0xFF'FFFF) >> (length - kFirstLevelBits);
    sub_bits[prefix] = std::max(sub_bits[prefix], length - kFirstLevelBits);
  }
  for (std::size_t prefix = 0; prefix < sub_bits.size(); ++prefix) {
    if (sub_bits[prefix] == 0) continue;
    const std::size_t offset = table.size();
    table.resize(offset + (std::size_t{1} << sub_bits[prefix]), 0);
    table[prefix] =
        kSubtable | static_cast<std::uint32_t>(offset << kSubtableOffsetShift) | sub_bits[prefix];
  }
  for (std::uint32_t index = 0; index < codes.size(); ++index) {
    const unsigned length = codes[index] >> 24;
    const std::uint32_t code = codes[index] & 0xFF'FFFF;
    const auto [signs, escapes] = extra(index);
    const std::uint32_t leaf =
        (length + signs) | escapes << kLeafEscapeShift | index << kLeafIndexShift;
    if (length <= kFirstLevelBits) {
      const std::uint32_t first = code << (kFirstLevelBits - length);
      for (std::uint32_t j = 0; j < (1u << (kFirstLevelBits - length)); ++j)
        table[first + j] = leaf;
      continue;
    }
    const unsigned rest_bits = length - kFirstLevelBits;
    const std::uint32_t prefix = code >> rest_bits;
    const unsigned bits = sub_bits[prefix];
    const std::size_t base = (table[prefix] >> kSubtableOffsetShift) & kSubtableOffsetMask;
    const std::uint32_t first = (code & ((1u << rest_bits) - 1)) << (bits - rest_bits);
    for (std::uint32_t j = 0; j < (1u << (bits - rest_bits)); ++j)
      table[base + first + j] = leaf;
  }
  return table;
}

// The entry of the codeword at the front of bits (most significant first).
[[gnu::always_inline]] inline std::uint32_t entry_of(const std::uint32_t* table,
                                                     std::uint64_t bits) {
  const std::uint32_t entry = table[bits >> (64 - kFirstLevelBits)];
  if (!(entry & kSubtable)) return entry;
  return table[((entry >> kSubtableOffsetShift) & kSubtableOffsetMask) +
               ((bits << kFirstLevelBits) >> (64 - (entry & kSubtableBitsMask)))];
}

// Runs of short codewords, passed over in one step where only their length matters: for each
// value of the next kRunBits bits, how many whole codewords of a book without escapes they begin
// with (sign bits included, at most kMaxRun) and how many bits those take.
constexpr unsigned kRunBits = 12;
constexpr unsigned kMaxRun = 4;
constexpr unsigned kRunCountShift = 8;
constexpr std::uint16_t kRunBitsMask = 0xFF;
using RunTable = std::vector<std::uint16_t>;

RunTable build_runs(const Table& table) {
  RunTable runs(std::size_t{1} << kRunBits);
  for (std::uint64_t value = 0; value < runs.size(); ++value) {
    unsigned used = 0;
    unsigned count = 0;
    while (count < kMaxRun) {
      const std::uint32_t skip =
          entry_of(table.data(), (value << (64 - kRunBits)) << used) & kLeafSkipMask;
      if (skip == 0 || used + skip > kRunBits) break;
      used += skip;
      ++count;
    }
    runs[value] = static_cast<std::uint16_t>(count << kRunCountShift | used);
  }
  return runs;
}

struct Tables {
  Table scale_factors;
  std::array<Table, kSpectralBooks> spectral;
  std::array<RunTable, kSpectralBooks> runs;
};

const Tables& tables() {
  static const Tables built = [] {
    Tables t;
    t.scale_factors = build_table(aac_tables::kScaleFactorBook, [](std::uint32_t) {
      return std::pair{0u, 0u};
    });
    const std::array<std::span<const std::uint32_t>, kSpectralBooks> books = {
        aac_tables::kSpectralBook1,  aac_tables::kSpectralBook2, aac_tables::kSpectralBook3,
        aac_tables::kSpectralBook4,  aac_tables::kSpectralBook5, aac_tables::kSpectralBook6,
        aac_tables::kSpectralBook7,  aac_tables::kSpectralBook8, aac_tables::kSpectralBook9,
        aac_tables::kSpectralBook10, aac_tables::kSpectralBook11};
    for (unsigned b = 0; b < kSpectralBooks; ++b) {
      const BookShape shape = kShapes[b];
      const bool escape_book = b + 1 == kEscapeBook;
      t.spectral[b] = build_table(books[b], [&](std::uint32_t index) {
        unsigned signs = 0;
        unsigned escapes = 0;
        for (unsigned d = 0; d < shape.dimension; ++d) {
          const unsigned value = index % shape.modulus;
          index /= shape.modulus;
          if (shape.is_unsigned && value != 0) ++signs;
          if (escape_book && value == kEscapeFlagValue) ++escapes;
        }
        return std::pair{signs, escapes};
      });
      if (!escape_book) t.runs[b] = build_runs(t.spectral[b]);
    }
    return t;
  }();
  return built;
}

// Bits of the frame, most significant first. Reads past the end yield zeros; the parser checks
// past_end() after each bounded stretch of syntax, so no loop runs on for long on zeros.
//
// The bits from the position on are kept in a 64-bit cache, at least 32 of them at any time, so
// that a codeword is looked up from the cache and the next lookup waits only for the shift, not
// for a load from the frame.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size), limit_(std::uint64_t{size} * 8) {
    refill();
  }

  std::uint32_t peek32() const { return static_cast<std::uint32_t>(cache_ >> 32); }
  // count: 1 to 25
  std::uint32_t bits(unsigned count) {
    const auto value = static_cast<std::uint32_t>(cache_ >> (64 - count));
    consume(count);
    return value;
  }
  void skip(std::uint64_t count) {
    pos_ += count;
    refill();
  }
  // A skip of at most 32 bits.
  [[gnu::always_inline]] void pass(unsigned count) { consume(count); }
  void align() {
    pos_ = (pos_ + 7) & ~std::uint64_t{7};
    refill();
  }
  bool past_end() const { return pos_ > limit_; }
  std::uint64_t position() const { return pos_; }

  // The entry of the codeword that starts here, passed over with its sign bits.
  [[gnu::always_inline]] std::uint32_t decode(const std::uint32_t* table) {
    const std::uint32_t entry = entry_of(table, cache_);
    consume(entry & kLeafSkipMask);
    return entry;
  }
  // The next count bits (1 to 32), left where they are.
  [[gnu::always_inline]] std::uint32_t peek(unsigned count) const {
    return static_cast<std::uint32_t>(cache_ >> (64 - count));
  }

 private:
  // count: at most the 32 bits the cache holds beyond its guaranteed ones
  [[gnu::always_inline]] void consume(unsigned count) {
    pos_ += count;
    cache_ <<= count;
    cached_ -= count;
    if (cached_ < 32) refill();
  }
  [[gnu::always_inline]] void refill() {
    const std::uint64_t byte = pos_ >> 3;
    const std::uint64_t word =
        byte + 8 <= size_ ? be::read_u64(data_ + byte) : tail_word(data_, size_, byte);
    const auto offset = static_cast<unsigned>(pos_ & 7);
    cache_ = word << offset;
    cached_ = 64 - offset;
  }
  // The eight bytes from byte on where they run past the frame, zeros standing in for the rest.
  [[gnu::noinline]] static std::uint64_t tail_word(const std::uint8_t* data, std::size_t size,
                                                   std::uint64_t byte) {
    std::uint64_t word = 0;
    for (unsigned i = 0; i < 8; ++i)
      word = (word << 8) | (byte + i < size ? data[byte + i] : 0u);
    return word;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t limit_;
  std::uint64_t pos_ = 0;
  std::uint64_t cache_ = 0;  // the bits from pos_ on, most significant first
  unsigned cached_ = 0;      // how many of them are the frame's (at least 32)
};

enum class Step { kOk, kNotFrame, kUndecided };

struct Bands {
  std::span<const std::uint16_t> long_offsets;   // num_swb + 1 entries
  std::span<const std::uint16_t> short_offsets;  // num_swb + 1 entries
};

struct IcsInfo {
  bool short_windows = false;
  unsigned max_sfb = 0;
  unsigned groups = 1;
  std::array<std::uint8_t, kShortWindows> group_length{};
};

struct Section {
  std::uint8_t book;
  std::uint8_t end;  // the band after its last
};

class BlockReader {
 public:
  BlockReader(const std::uint8_t* data, std::size_t size, const Bands& bands)
      : cursor_(data, size), bands_(bands), tables_(tables()) {}

  Cursor& cursor() { return cursor_; }

  // A reserved bit set or more bands than the window has is no frame of the stream: the decoder
  // refuses each of them too.
  Step ics_info(IcsInfo& info) {
    if (cursor_.bits(1) != 0) return Step::kNotFrame;  // reserved
    const unsigned sequence = cursor_.bits(2);
    cursor_.skip(1);  // window shape
    info.group_length = {};
    info.group_length[0] = 1;
    info.groups = 1;
    if (sequence == kEightShortSequence) {
      info.short_windows = true;
      info.max_sfb = cursor_.bits(4);
      const unsigned grouping = cursor_.bits(7);
      // Bit 6 is window 1: set, the window joins the group of the window before it.
      for (int bit = 6; bit >= 0; --bit) {
        if ((grouping >> bit) & 1u)
          ++info.group_length[info.groups - 1];
        else
          info.group_length[info.groups++] = 1;
      }
      if (info.max_sfb > bands_.short_offsets.size() - 1) return Step::kNotFrame;
    } else {
      info.short_windows = false;
      info.max_sfb = cursor_.bits(6);
      if (info.max_sfb > bands_.long_offsets.size() - 1) return Step::kNotFrame;
      // Prediction belongs to other object types than AAC-LC, yet the decoder reads long-term
      // prediction data there and may take the block: it decides.
      if (cursor_.bits(1) != 0) return Step::kUndecided;
    }
    return Step::kOk;
  }

  // One individual channel stream; common is the pair's shared ics_info, or null.
  Step channel_stream(const IcsInfo* common, bool intensity_allowed) {
    const int global_gain = static_cast<int>(cursor_.bits(8));
    IcsInfo own;
    if (!common) {
      if (const Step step = ics_info(own); step != Step::kOk) return step;
    }
    const IcsInfo& info = common ? *common : own;
    const std::span<const std::uint16_t> offsets =
        info.short_windows ? bands_.short_offsets : bands_.long_offsets;

    // Section data: per window group, runs of bands sharing a codebook.
    std::array<std::array<Section, kMaxBands>, kShortWindows> sections;
    std::array<unsigned, kShortWindows> section_count{};
    const unsigned length_bits = info.short_windows ? 3 : 5;
    const unsigned escape = (1u << length_bits) - 1;
    for (unsigned g = 0; g < info.groups; ++g) {
      unsigned band = 0;
      while (band < info.max_sfb) {
        const unsigned book = cursor_.bits(4);
        if (book == kReservedBook) return Step::kUndecided;
        if ((book == kIntensityBook || book == kIntensityBook2) && !intensity_allowed)
          return Step::kUndecided;
        unsigned length = 0;
        while (true) {
          const unsigned increment = cursor_.bits(length_bits);
          length += increment;
          if (increment != escape || length > info.max_sfb) break;
        }
        if (length == 0 || band + length > info.max_sfb) return undecided_or_overrun();
        band += length;
        sections[g][section_count[g]++] = {static_cast<std::uint8_t>(book),
                                           static_cast<std::uint8_t>(band)};
      }
    }
    if (cursor_.past_end()) return Step::kNotFrame;

    // Scale factors, noise energies and intensity positions, each coded as a difference; read
    // through a copy of the cursor, which the compiler keeps in registers.
    const std::uint32_t* scale_table = tables_.scale_factors.data();
    int scale_factor = global_gain;
    bool first_noise = true;
    bool in_range = true;
    Cursor c = cursor_;
    for (unsigned g = 0; g < info.groups && in_range; ++g) {
      unsigned band = 0;
      for (unsigned s = 0; s < section_count[g] && in_range; ++s) {
        const Section section = sections[g][s];
        if (section.book == kZeroBook) {
          band = section.end;
          continue;
        }
        for (; band < section.end; ++band) {
          if (section.book == kNoiseBook && first_noise) {
            c.pass(kNoiseStartBits);
            first_noise = false;
            continue;
          }
          const std::uint32_t entry = c.decode(scale_table);
          if (section.book == kNoiseBook || section.book == kIntensityBook ||
              section.book == kIntensityBook2)
            continue;
          scale_factor += static_cast<int>(entry >> kLeafIndexShift) - kScaleFactorIndexOffset;
          if (scale_factor < 0 || scale_factor > kMaxScaleFactor) {
            in_range = false;
            break;
          }
        }
      }
    }
    cursor_ = c;
    if (!in_range) return undecided_or_overrun();
    if (cursor_.past_end()) return Step::kNotFrame;

    if (cursor_.bits(1) != 0) {  // pulse data
      if (info.short_windows) return Step::kUndecided;
      const unsigned pulses = cursor_.bits(2) + 1;
      const unsigned start = cursor_.bits(6);
      if (start >= bands_.long_offsets.size() - 1) return Step::kUndecided;
      unsigned line = bands_.long_offsets[start];
      for (unsigned i = 0; i < pulses; ++i) {
        line += cursor_.bits(5);
        cursor_.skip(4);  // amplitude
      }
      if (line >= kLongWindowLines) return undecided_or_overrun();
    }
    if (cursor_.bits(1) != 0) {  // temporal noise shaping
      const unsigned windows = info.short_windows ? kShortWindows : 1;
      const unsigned filter_bits = info.short_windows ? 1 : 2;
      const unsigned region_bits = info.short_windows ? 4 : 6;
      const unsigned order_bits = info.short_windows ? 3 : 5;
      const unsigned max_order = info.short_windows ? kMaxTnsOrderShort : kMaxTnsOrderLong;
      for (unsigned w = 0; w < windows; ++w) {
        const unsigned filters = cursor_.bits(filter_bits);
        if (filters == 0) continue;
        const unsigned resolution = cursor_.bits(1);
        for (unsigned f = 0; f < filters; ++f) {
          cursor_.skip(region_bits);
          const unsigned order = cursor_.bits(order_bits);
          if (order == 0) continue;
          if (order > max_order) return undecided_or_overrun();
          cursor_.skip(1);  // direction
          const unsigned compress = cursor_.bits(1);
          cursor_.skip(std::uint64_t{order} * (3 + resolution - compress));
        }
      }
    }
    if (cursor_.bits(1) != 0) return undecided_or_overrun();  // gain control: not in AAC-LC
    if (cursor_.past_end()) return Step::kNotFrame;

    // Spectral data: the quantised lines of each section, two or four to a codeword.
    for (unsigned g = 0; g < info.groups; ++g) {
      unsigned band = 0;
      for (unsigned s = 0; s < section_count[g]; ++s) {
        const Section section = sections[g][s];
        const unsigned start = band;
        band = section.end;
        if (section.book == kZeroBook || section.book > kSpectralBooks) continue;
        const BookShape shape = kShapes[section.book - 1];
        const unsigned lines =
            static_cast<unsigned>(offsets[section.end] - offsets[start]) * info.group_length[g];
        const std::uint32_t* table = tables_.spectral[section.book - 1].data();
        const std::uint16_t* runs =
            section.book == kEscapeBook ? nullptr : tables_.runs[section.book - 1].data();
        const unsigned codewords = lines / shape.dimension;
        if (!pass_codewords(cursor_, table, runs, codewords)) return undecided_or_overrun();
        if (cursor_.past_end()) return Step::kNotFrame;
      }
    }
    return Step::kOk;
  }

  Step channel_pair() {
    cursor_.skip(4);             // element instance tag, checked by the caller
    if (cursor_.bits(1) == 0) {  // no common window
      if (const Step step = channel_stream(nullptr, false); step != Step::kOk) return step;
      return channel_stream(nullptr, true);
    }
    IcsInfo common;
    if (const Step step = ics_info(common); step != Step::kOk) return step;
    const unsigned mask = cursor_.bits(2);
    if (mask == 3) return Step::kUndecided;  // reserved
    if (mask == 1) cursor_.skip(std::uint64_t{common.groups} * common.max_sfb);
    if (const Step step = channel_stream(&common, false); step != Step::kOk) return step;
    return channel_stream(&common, true);
  }

 private:
  // Values out of their ranges: no frame when the syntax had already run past the bytes.
  Step undecided_or_overrun() const {
    return cursor_.past_end() ? Step::kNotFrame : Step::kUndecided;
  }

  // Passes over the codewords of a section; false at an escape sequence out of range. runs: the
  // book's runs of short codewords, none for the book with escapes. The loops work on a copy of
  // the cursor, which the compiler keeps in registers.
  static bool pass_codewords(Cursor& cursor, const std::uint32_t* table, const std::uint16_t* runs,
                             unsigned codewords) {
    Cursor c = cursor;
    bool ok = true;
    if (runs) {
      unsigned left = codewords;
      while (left > 0) {
        const std::uint16_t run = runs[c.peek(kRunBits)];
        const unsigned count = run >> kRunCountShift;
        if (count > 0 && count <= left) {
          c.pass(run & kRunBitsMask);
          left -= count;
        } else {
          c.decode(table);
          --left;
        }
      }
    } else {
      for (unsigned i = 0; i < codewords && ok; ++i) {
        const std::uint32_t entry = c.decode(table);
        for (unsigned e = (entry >> kLeafEscapeShift) & 3u; e > 0 && ok; --e)
          ok = escape_sequence(c);
      }
    }
    cursor = c;
    return ok;
  }

  // An escape sequence: a prefix of ones ended by a zero, then a word of prefix + 4 bits.
  [[gnu::always_inline]] static bool escape_sequence(Cursor& c) {
    const std::uint32_t peek = c.peek32();
    if (~peek == 0) return false;
    const auto ones = static_cast<unsigned>(__builtin_clz(~peek));
    if (ones > kMaxEscapePrefix) return false;
    c.pass(ones + 1 + ones + kEscapeWordBits);
    return true;
  }

  Cursor cursor_;
  const Bands& bands_;
  const Tables& tables_;
};

Bands bands_of(unsigned frequency_index) {
  namespace t = aac_tables;
  switch (frequency_index) {
    case 0:
    case 1:
      return {t::kLong96, t::kShort64};
    case 2:
      return {t::kLong64, t::kShort64};
    case 3:
    case 4:
      return {t::kLong48, t::kShort48};
    case 5:
      return {t::kLong32, t::kShort48};
    case 6:
    case 7:
      return {t::kLong24, t::kShort24};
    case 8:
    case 9:
    case 10:
      return {t::kLong16, t::kShort16};
    default:
      return {t::kLong8, t::kShort8};
  }
}

constexpr unsigned kAacLowComplexity = 2;
constexpr unsigned kLastTabledFrequencyIndex = 11;

// The channel elements of channel configurations 1 to 7, in the order a frame holds them.
struct StandardLayout {
  std::uint8_t count;
  std::array<std::uint8_t, 5> ids;
  unsigned channels;
};
constexpr std::uint8_t S = kAacSingleChannel;
constexpr std::uint8_t P = kAacChannelPair;
constexpr std::uint8_t L = kAacLowFrequency;
constexpr std::array<StandardLayout, 7> kStandardLayouts = {{{1, {S}, 1},
                                                             {1, {P}, 2},
                                                             {2, {S, P}, 3},
                                                             {3, {S, P, S}, 4},
                                                             {3, {S, P, P}, 5},
                                                             {4, {S, P, P, L}, 6},
                                                             {5, {S, P, P, P, L}, 8}}};

}  // namespace

unsigned channel_configuration_of(const ChannelElements& elements) {
  for (unsigned c = 0; c < kStandardLayouts.size(); ++c) {
    const StandardLayout& layout = kStandardLayouts[c];
    if (layout.count == elements.count &&
        std::equal(layout.ids.begin(), layout.ids.begin() + layout.count, elements.ids.begin()))
      return c + 1;
  }
  return 0;
}

unsigned channels_of_configuration(unsigned channel_configuration) {
  if (channel_configuration < 1 || channel_configuration > kStandardLayouts.size()) return 0;
  return kStandardLayouts[channel_configuration - 1].channels;
}

std::optional<RawBlockParser> RawBlockParser::any_layout(unsigned frequency_index) {
  if (frequency_index > kLastTabledFrequencyIndex) return std::nullopt;
  return RawBlockParser(frequency_index, kAnyLayout);
}

RawBlockMeasure RawBlockParser::measure_any_layout(const std::uint8_t* data,
                                                   std::size_t size) const {
  using Kind = RawBlockMeasure::Kind;
  const Bands bands = bands_of(frequency_index_);
  BlockReader reader(data, size, bands);
  Cursor& cursor = reader.cursor();
  RawBlockMeasure result;
  while (true) {
    if (cursor.past_end()) return verdict(Kind::kNotFrame, 0);
    const unsigned element = cursor.bits(3);
    if (element == kEndElement) break;
    Step step = Step::kOk;
    if (element == kDataStreamElement) {
      cursor.skip(4);  // element instance tag
      const bool align = cursor.bits(1) != 0;
      unsigned count = cursor.bits(8);
      if (count == 255) count += cursor.bits(8);
      if (align) cursor.align();
      cursor.skip(std::uint64_t{count} * 8);
    } else if (element == kFillElement) {
      // The count bounds the payload whatever its extension holds.
      unsigned count = cursor.bits(4);
      if (count == kEscapedCountBase) count += cursor.bits(8) - 1;
      if (count > 0) {
        const unsigned extension = cursor.peek32() >> 28;
        if (extension == kExtensionBandReplication || extension == kExtensionBandReplicationChecked)
          result.band_replication = true;
        cursor.skip(std::uint64_t{count} * 8);
      }
    } else if (element == kSingleChannelElement || element == kAacLowFrequency ||
               element == kChannelPairElement) {
      if (result.elements.count == kMaxChannelElements) return verdict(Kind::kUndecided, 0);
      result.elements.ids[result.elements.count++] = static_cast<std::uint8_t>(element);
      if (element == kChannelPairElement) {
        step = reader.channel_pair();
      } else {
        cursor.skip(4);  // element instance tag
        step = reader.channel_stream(nullptr, false);
      }
    } else {
      // Coupling channels and program configurations are read by a decoder.
      step = Step::kUndecided;
    }
    if (cursor.past_end()) return verdict(Kind::kNotFrame, 0);
    if (step == Step::kNotFrame) return verdict(Kind::kNotFrame, 0);
    if (step == Step::kUndecided) return verdict(Kind::kUndecided, 0);
  }
  if (cursor.past_end()) return verdict(Kind::kNotFrame, 0);
  if (result.elements.count == 0) return verdict(Kind::kUndecided, 0);
  cursor.align();
  result.kind = Kind::kFrame;
  result.size = static_cast<std::uint32_t>(cursor.position() / 8);
  return result;
}

std::optional<RawBlockParser> RawBlockParser::create(unsigned object_type, unsigned frequency_index,
                                                     unsigned channel_configuration) {
  if (object_type != kAacLowComplexity || frequency_index > kLastTabledFrequencyIndex)
    return std::nullopt;
  if (channel_configuration != 1 && channel_configuration != 2) return std::nullopt;
  return RawBlockParser(frequency_index, channel_configuration);
}

RawBlockMeasure RawBlockParser::measure(const std::uint8_t* data, std::size_t size) const {
  using Kind = RawBlockMeasure::Kind;
  if (channel_configuration_ == kAnyLayout) return measure_any_layout(data, size);
  const Bands bands = bands_of(frequency_index_);
  BlockReader reader(data, size, bands);
  Cursor& cursor = reader.cursor();
  const unsigned channel_element =
      channel_configuration_ == 1 ? kSingleChannelElement : kChannelPairElement;
  bool channels_seen = false;
  while (true) {
    if (cursor.past_end()) return verdict(Kind::kNotFrame, 0);
    const unsigned element = cursor.bits(3);
    if (element == kEndElement) break;
    Step step = Step::kOk;
    if (element == kDataStreamElement) {
      cursor.skip(4);  // element instance tag
      const bool align = cursor.bits(1) != 0;
      unsigned count = cursor.bits(8);
      if (count == 255) count += cursor.bits(8);
      if (align) cursor.align();
      cursor.skip(std::uint64_t{count} * 8);
    } else if (element == kFillElement) {
      unsigned count = cursor.bits(4);
      if (count == kEscapedCountBase) count += cursor.bits(8) - 1;
      if (count > 0) {
        const unsigned extension = cursor.peek32() >> 28;
        if (extension != kExtensionFill && extension != kExtensionFillData) step = Step::kUndecided;
        cursor.skip(std::uint64_t{count} * 8);
      }
    } else if ((element == kSingleChannelElement || element == kChannelPairElement) &&
               (element != channel_element || channels_seen)) {
      // A second channel element, or one of the other kind, is more channels than the layout has,
      // yet the decoder takes some such blocks as frames: it decides.
      step = Step::kUndecided;
    } else if (element == channel_element) {
      // The layout's one channel element, instance 0.
      if ((cursor.peek32() >> 28) != 0) {
        step = Step::kUndecided;
      } else if (element == kSingleChannelElement) {
        cursor.skip(4);
        step = reader.channel_stream(nullptr, false);
      } else {
        step = reader.channel_pair();
      }
      channels_seen = true;
    } else {
      step = Step::kUndecided;
    }
    if (cursor.past_end()) return verdict(Kind::kNotFrame, 0);
    if (step == Step::kNotFrame) return verdict(Kind::kNotFrame, 0);
    if (step == Step::kUndecided) return verdict(Kind::kUndecided, 0);
  }
  if (cursor.past_end()) return verdict(Kind::kNotFrame, 0);
  if (!channels_seen) return verdict(Kind::kUndecided, 0);
  cursor.align();
  return verdict(Kind::kFrame, static_cast<std::uint32_t>(cursor.position() / 8));
}

}  // namespace norvante::codecs
