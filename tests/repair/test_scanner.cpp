// The frame scanner: the header bytes of both codecs in both passes, the length and overrun
// limits, start codes and the sizes of their samples, and scans through small windows checked
// against a plain scan of the whole buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/engine.h"
#include "repair/errors.h"
#include "repair/frame_scan/frame_scan.h"
#include "repair/messages.h"
#include "support/plain_scan.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::concat;
using testing::u32;

// Bytes in memory read as a payload source; it notes the largest read it was asked for.
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override {
    largest_read_ = std::max(largest_read_, dst.size());
    if (pos >= bytes_.size()) return 0;
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), bytes_.size() - pos));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos), n, dst.begin());
    return n;
  }
  std::uint64_t size() const override { return bytes_.size(); }
  const std::string& path() const override { return path_; }
  std::size_t largest_read() const { return largest_read_; }

 private:
  Bytes bytes_;
  std::string path_ = "memory";
  mutable std::size_t largest_read_ = 0;
};

constexpr std::size_t kLargeWindow = 1 << 20;

const codecs::NalHeaderTable& headers_of(bool h265) {
  return (h265 ? codecs::h265_codec() : codecs::h264_codec()).scan_headers();
}

std::vector<FrameSample> scan(const Bytes& payload, bool h265, std::size_t window = kLargeWindow,
                              std::uint64_t start = 0, int track_id = 1) {
  const RecordingSource source(concat({Bytes(static_cast<std::size_t>(start), 0xEE), payload}));
  return scan_frame_samples(source, start, payload.size(), headers_of(h265), track_id, window)
      .to_vector();
}

// The plain whole-buffer scan, over a buffer of bytes.
std::vector<FrameSample> plain_length_pass(const Bytes& d, std::uint64_t start, bool h265,
                                           int track_id) {
  return testing::plain_length_pass(d.data(), d.size(), start, h265, track_id);
}
std::vector<FrameSample> plain_start_pass(const Bytes& d, std::uint64_t start, bool h265,
                                          int track_id) {
  return testing::plain_start_pass(d.data(), d.size(), start, h265, track_id);
}
std::vector<FrameSample> plain_scan(const Bytes& d, std::uint64_t start, bool h265, int track_id) {
  return testing::plain_scan(d.data(), d.size(), start, h265, track_id);
}

// ---------------------------------------------------------------------------------------------
// Building blocks. Filler bytes have the forbidden-zero bit set, so they make no unit of their own.
constexpr std::uint8_t kFill = 0xFF;

// A length-prefixed unit: the length n, the header byte and n - 1 filler bytes.
Bytes unit(std::uint32_t n, std::uint8_t header) {
  return concat({u32(n), Bytes{header}, Bytes(n - 1, kFill)});
}
// A start code of 3 or 4 bytes, the header byte and body filler bytes.
Bytes coded(int code_length, std::uint8_t header, std::size_t body) {
  Bytes code = code_length == 3 ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
  return concat({code, Bytes{header}, Bytes(body, kFill)});
}

FrameSample sample(std::uint64_t offset, std::uint32_t size, bool keyframe) {
  return FrameSample(offset, size, keyframe, 1);
}

// ---------------------------------------------------------------------------------------------
enum class Found { nothing, slice, keyframe };

struct HeaderCase {
  bool h265;
  std::uint8_t header;
  Found after_length;  // behind a 4-byte length
  Found after_start;   // behind a start code
};

class HeaderByteTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderByteTest, DecidesBothPasses) {
  const HeaderCase c = GetParam();
  constexpr std::uint64_t kStart = 1000;

  // One unit of 20 bytes behind its length: a sample of 24 bytes or nothing at all.
  const std::vector<FrameSample> by_length = scan(unit(20, c.header), c.h265, kLargeWindow, kStart);
  if (c.after_length == Found::nothing) {
    EXPECT_TRUE(by_length.empty());
  } else {
    EXPECT_EQ(by_length, (std::vector{sample(kStart, 24, c.after_length == Found::keyframe)}));
  }

  // One unit behind a start code, running to the end of the buffer.
  const std::vector<FrameSample> by_start =
      scan(coded(4, c.header, 20), c.h265, kLargeWindow, kStart);
  if (c.after_start == Found::nothing) {
    EXPECT_TRUE(by_start.empty());
  } else {
    EXPECT_EQ(by_start, (std::vector{sample(kStart, 25, c.after_start == Found::keyframe)}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, HeaderByteTest,
    ::testing::Values(
        // H.264: type in the low five bits, bit 7 forbidden.
        HeaderCase{false, 0x65, Found::keyframe, Found::keyframe},  // IDR slice
        HeaderCase{false, 0x41, Found::slice, Found::slice},        // non-IDR slice
        HeaderCase{false, 0x01, Found::slice, Found::slice},
        HeaderCase{false, 0x06, Found::slice, Found::nothing},     // SEI
        HeaderCase{false, 0x67, Found::slice, Found::nothing},     // SPS
        HeaderCase{false, 0x68, Found::slice, Found::nothing},     // PPS
        HeaderCase{false, 0x09, Found::slice, Found::nothing},     // access unit delimiter
        HeaderCase{false, 0x85, Found::nothing, Found::keyframe},  // forbidden bit, IDR slice
        HeaderCase{false, 0xC1, Found::nothing, Found::slice},
        HeaderCase{false, 0x00, Found::nothing, Found::nothing},
        HeaderCase{false, 0x62, Found::nothing, Found::nothing},  // type 2, data partition
        HeaderCase{false, 0x64, Found::nothing, Found::nothing},  // type 4
        HeaderCase{false, 0x6A, Found::nothing, Found::nothing},  // type 10
        HeaderCase{false, 0x7F, Found::nothing, Found::nothing},  // type 31
        HeaderCase{false, 0x26, Found::slice, Found::nothing},    // an H.265 IDR read as SEI
        // H.265: type in bits 1 to 6, bit 7 forbidden, bit 0 part of the layer id.
        HeaderCase{true, 0x26, Found::keyframe, Found::keyframe},  // IDR_W_RADL
        HeaderCase{true, 0x28, Found::keyframe, Found::keyframe},  // IDR_N_LP
        HeaderCase{true, 0x2A, Found::keyframe, Found::keyframe},  // CRA
        HeaderCase{true, 0x20, Found::keyframe, Found::keyframe},  // BLA_W_LP
        HeaderCase{true, 0x24, Found::keyframe, Found::keyframe},  // BLA_N_LP
        HeaderCase{true, 0x2C, Found::slice, Found::slice},        // type 22, reserved IRAP
        HeaderCase{true, 0x00, Found::slice, Found::slice},        // type 0
        HeaderCase{true, 0x03, Found::slice, Found::slice},        // type 1, layer bit set
        HeaderCase{true, 0x3E, Found::slice, Found::slice},        // type 31, reserved
        HeaderCase{true, 0x40, Found::slice, Found::nothing},      // VPS
        HeaderCase{true, 0x42, Found::slice, Found::nothing},      // SPS
        HeaderCase{true, 0x44, Found::slice, Found::nothing},      // PPS
        HeaderCase{true, 0x46, Found::slice, Found::nothing},      // access unit delimiter
        HeaderCase{true, 0x48, Found::nothing, Found::nothing},    // type 36
        HeaderCase{true, 0x4E, Found::nothing, Found::nothing},    // prefix SEI
        HeaderCase{true, 0x50, Found::nothing, Found::nothing},    // suffix SEI
        HeaderCase{true, 0x7E, Found::nothing, Found::nothing},    // type 63
        HeaderCase{true, 0xA6, Found::nothing, Found::keyframe},   // forbidden bit, IDR
        HeaderCase{true, 0x65, Found::nothing, Found::nothing}));  // an H.264 IDR read as type 50

// ---------------------------------------------------------------------------------------------
struct LengthCase {
  std::uint32_t length;
  bool accepted;
};

class UnitLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(UnitLengthTest, AcceptsFourToFifteenMebibytes) {
  const LengthCase c = GetParam();
  // The buffer holds the whole unit, so only the length itself decides.
  Bytes payload = unit(std::max<std::uint32_t>(c.length, 1), 0x65);
  be::write_u32(payload.data(), c.length);
  payload.resize(std::max<std::size_t>(payload.size(), 24), kFill);
  const std::vector<FrameSample> found = scan(payload, false);
  if (c.accepted) {
    EXPECT_EQ(found, (std::vector{sample(0, c.length + 4, true)}));
  } else {
    EXPECT_TRUE(found.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, UnitLengthTest,
                         ::testing::Values(LengthCase{3, false}, LengthCase{4, true},
                                           LengthCase{15728640, true},
                                           LengthCase{15728641, false}));

TEST(LengthPrefixPassTest, LastUnitMayEndUpToSixtyFourBytesPastTheBuffer) {
  // Two whole units, then a header whose unit would end 64 or 65 bytes past the buffer's end.
  const Bytes whole = concat({unit(20, 0x67), unit(30, 0x41)});  // 24 + 34 bytes
  for (const auto& [beyond, accepted] : {std::pair{64u, true}, std::pair{65u, false}}) {
    SCOPED_TRACE(beyond);
    const std::uint64_t size = whole.size() + 15;
    const auto length = static_cast<std::uint32_t>(size + beyond - whole.size() - 4);
    const Bytes payload = concat({whole, u32(length), Bytes{0x65}, Bytes(10, kFill)});
    ASSERT_EQ(payload.size(), size);
    std::vector<FrameSample> expected = {sample(0, 24, false), sample(24, 34, false)};
    if (accepted) expected.push_back(sample(58, length + 4, true));
    EXPECT_EQ(scan(payload, false), expected);
  }
}

TEST(LengthPrefixPassTest, OneLengthPrefixedUnitAnywhereOutweighsStartCodes) {
  const Bytes coded_units = concat({coded(4, 0x65, 40), coded(3, 0x41, 40)});
  const Bytes more_coded = concat({coded(4, 0x41, 40), coded(4, 0x41, 40)});
  // Without the length-prefixed unit the start codes make four samples.
  EXPECT_EQ(scan(concat({coded_units, more_coded}), false).size(), 4u);

  const Bytes sei = unit(12, 0x06);
  const std::vector<FrameSample> found = scan(concat({coded_units, sei, more_coded}), false);
  EXPECT_EQ(found, (std::vector{sample(coded_units.size(), 16, false)}));
}

TEST(LengthPrefixPassTest, AUnitCutOffByTheEndAloneLeavesTheStreamToTheStartCodes) {
  // Five start-code units, then 15 bytes that read as the head of a length-prefixed unit running
  // past the end (within the allowance).
  Bytes coded_units;
  for (int i = 0; i < 5; ++i)
    coded_units = concat({coded_units, coded(4, i == 0 ? 0x65 : 0x41, 40)});
  const Bytes cut = concat({u32(60), Bytes{0x41}, Bytes(10, kFill)});
  const std::vector<FrameSample> alone = scan(coded_units, false);
  ASSERT_EQ(alone.size(), 5u);
  const std::vector<FrameSample> found = scan(concat({coded_units, cut}), false);
  ASSERT_EQ(found.size(), 5u);
  EXPECT_TRUE(std::equal(found.begin(), found.end() - 1, alone.begin()));
  // The last start's sample reaches the end of the payload, the 15 bytes with it.
  EXPECT_EQ(found.back().size, alone.back().size + cut.size());
  // A stream with a whole length-prefixed unit keeps that reading.
  const std::vector<FrameSample> whole = scan(concat({coded_units, unit(12, 0x06), cut}), false);
  EXPECT_EQ(whole.size(), 2u);
}

TEST(LengthPrefixPassTest, AnUntrustedLengthIsTakenOnlyWhereItEndsOnAUnitOrTheEnd) {
  // A keyframe, then sound whose first bytes read as the length of a unit that would run over the
  // ten units after it into the zeros at the end (as appended or a hole reads).
  const Bytes keyframe = unit(100, 0x65);
  Bytes units;
  for (int i = 0; i < 10; ++i)
    units = concat({units, unit(100, 0x41)});
  const Bytes zeros(4096, 0);
  const auto reach = static_cast<std::uint32_t>(20 + units.size() + 1000);
  const Bytes sound = concat({u32(reach), Bytes{0x41}, Bytes(15, 0xAA)});
  const Bytes payload = concat({keyframe, sound, units, zeros});
  const auto scan_trusting = [&](const Bytes& bytes, std::uint64_t trusted) {
    const RecordingSource source(bytes);
    return scan_frame_samples(source, 0, bytes.size(), headers_of(false), 1, kLargeWindow,
                              kMaxFrameSamples, nullptr, nullptr, trusted)
        .to_vector();
  };
  // Taken on its length alone, the sound's length carries the scan over every unit after it.
  EXPECT_EQ(scan_trusting(payload, kEveryUnitLengthTrusted),
            (std::vector{sample(0, 104, true), sample(104, reach + 4, false)}));
  // Longer than the trusted length and ending in the zeros, it is not a unit.
  std::vector<FrameSample> expected = {sample(0, 104, true)};
  for (std::uint64_t at = 104 + sound.size(); at < 104 + sound.size() + units.size(); at += 104)
    expected.push_back(sample(at, 104, false));
  EXPECT_EQ(scan_trusting(payload, 800), expected);

  // Units longer than the trusted length are taken where they end on another unit or at the end.
  const Bytes large = unit(2000, 0x65);
  EXPECT_EQ(
      scan_trusting(concat({large, unit(50, 0x41), large}), 800),
      (std::vector{sample(0, 2004, true), sample(2004, 54, false), sample(2058, 2004, true)}));
}

TEST(LengthPrefixPassTest, EveryAcceptedUnitIsASampleOfItsOwn) {
  // An access unit as an encoder writes it: delimiter, parameter sets, SEI, slice.
  const Bytes payload = concat({unit(4, 0x09), unit(10, 0x67), unit(6, 0x68), unit(30, 0x06),
                                unit(100, 0x65), unit(50, 0x41)});
  EXPECT_EQ(scan(payload, false, kLargeWindow, 40),
            (std::vector{sample(40, 8, false), sample(48, 14, false), sample(62, 10, false),
                         sample(72, 34, false), sample(106, 104, true), sample(210, 54, false)}));
}

// ---------------------------------------------------------------------------------------------
TEST(StartCodePassTest, StartCodesAreRecordedAtTheirFirstZeroByte) {
  const Bytes lead(20, kFill);
  const Bytes three = coded(3, 0x65, 30);                            // at 20
  const Bytes four = coded(4, 0x41, 29);                             // at 54
  const Bytes long_run = concat({Bytes{0, 0}, coded(4, 0x65, 20)});  // 00 00 00 00 00 01 at 88
  const Bytes payload = concat({lead, three, four, long_run});
  ASSERT_EQ(payload.size(), 115u);
  // The run of five zeros is found at its last three zeros and the 01, as a 4-byte code at 90.
  EXPECT_EQ(scan(payload, false, kLargeWindow, 500),
            (std::vector{sample(520, 34, true), sample(554, 36, false), sample(590, 25, true)}));
}

TEST(StartCodePassTest, UnrecordedUnitsJoinThePrecedingSample) {
  // SPS and PPS before the first slice belong to no sample; between slices they join the sample
  // of the slice before them.
  const Bytes payload = concat({coded(3, 0x67, 10), coded(4, 0x68, 6), coded(4, 0x65, 30),
                                coded(3, 0x67, 10), coded(3, 0x41, 20)});
  EXPECT_EQ(scan(payload, false), (std::vector{sample(25, 35 + 14, true), sample(74, 24, false)}));
}

TEST(StartCodePassTest, StartsCloserThanSixteenBytesLeaveAGap) {
  const Bytes payload = concat({coded(3, 0x65, 6), coded(3, 0x41, 26), coded(3, 0x65, 26)});
  // The start at 0 has 10 bytes to the next one: skipped, not merged.
  EXPECT_EQ(scan(payload, false), (std::vector{sample(10, 30, false), sample(40, 30, true)}));
}

TEST(StartCodePassTest, LastStartNeedsSixteenBytesToTheEnd) {
  for (const auto& [tail, kept] : {std::pair{11u, false}, std::pair{12u, true}}) {
    SCOPED_TRACE(tail);
    const Bytes payload = concat({coded(3, 0x65, 20), coded(3, 0x41, tail)});
    std::vector<FrameSample> expected = {sample(0, 24, true)};
    if (kept) expected.push_back(sample(24, 16, false));
    EXPECT_EQ(scan(payload, false), expected);
  }
}

TEST(StartCodePassTest, SamplesReachTwentyMebibytesAtMost) {
  for (const auto& [size, kept] : {std::pair{20971520u, true}, std::pair{20971521u, false}}) {
    SCOPED_TRACE(size);
    const Bytes payload = coded(3, 0x65, size - 4);
    const std::vector<FrameSample> found = scan(payload, false);
    if (kept) {
      EXPECT_EQ(found, (std::vector{sample(0, size, true)}));
    } else {
      EXPECT_TRUE(found.empty());
    }
  }
}

TEST(StartCodePassTest, LastPositionExaminedIsSixBytesFromTheEnd) {
  const Bytes first = coded(3, 0x65, 20);  // 24 bytes
  // A code at L - 6 ends the first sample there (its own 6 bytes are too few for a sample).
  for (int code_length : {3, 4}) {
    SCOPED_TRACE(code_length);
    const Bytes at_six =
        concat({first, coded(code_length, 0x41, static_cast<std::size_t>(5 - code_length))});
    ASSERT_EQ(at_six.size(), first.size() + 6);
    EXPECT_EQ(scan(at_six, false), (std::vector{sample(0, 24, true)}));
    // A code at L - 5 is not seen: the first sample runs to the end.
    const Bytes at_five =
        concat({first, coded(code_length, 0x41, static_cast<std::size_t>(4 - code_length))});
    ASSERT_EQ(at_five.size(), first.size() + 5);
    EXPECT_EQ(scan(at_five, false), (std::vector{sample(0, 29, true)}));
  }
}

TEST(ScanTest, ShortBuffers) {
  EXPECT_TRUE(scan({}, false).empty());
  EXPECT_TRUE(scan({0, 0, 0, 4}, false).empty());
  // Five bytes: position 0 alone is examined, and its unit ends 3 bytes past the buffer; a unit
  // cut off by the end alone is no stream of length-prefixed units.
  EXPECT_TRUE(scan({0, 0, 0, 4, 0x65}, false).empty());
  EXPECT_TRUE(scan({kFill, 0, 0, 0, 4, 0x65}, false).empty());
  // With a whole unit before it, the cut-off one is a sample as well.
  EXPECT_EQ(scan({0, 0, 0, 4, 0x65, kFill, kFill, kFill, 0, 0, 0, 4, 0x41}, false),
            (std::vector{sample(0, 8, true), sample(8, 8, false)}));
  EXPECT_TRUE(scan({0, 0, 1, 0x65, kFill, kFill}, false).empty());
}

// ---------------------------------------------------------------------------------------------
// Windowed scans against the whole-buffer scan. With every window size from the smallest up, the
// window ends fall inside lengths, header bytes, start codes and the overrun zone alike.

// Units behind lengths, some rejected, with junk between them and a last unit that ends past the
// buffer.
Bytes length_prefixed_mix(std::mt19937& random, bool h265) {
  const std::vector<std::uint8_t> headers =
      h265 ? std::vector<std::uint8_t>{0x26, 0x28, 0x2A, 0x02, 0x40, 0x42, 0x44, 0x4E, 0x48}
           : std::vector<std::uint8_t>{0x65, 0x41, 0x67, 0x68, 0x06, 0x09, 0x85, 0x6A};
  Bytes payload;
  for (int i = 0; i < 60; ++i) {
    const auto n = static_cast<std::uint32_t>(4 + random() % 40);
    const Bytes u = unit(n, headers[random() % headers.size()]);
    payload.insert(payload.end(), u.begin(), u.end());
    for (unsigned junk = random() % 4; junk > 0; --junk)
      payload.push_back(static_cast<std::uint8_t>(random()));
  }
  const Bytes last = unit(100, headers[0]);
  payload.insert(payload.end(), last.begin(), last.begin() + 60);  // ends 44 bytes past the buffer
  return payload;
}

// Units behind 3- and 4-byte start codes and longer zero runs, some closer than 16 bytes.
Bytes start_coded_mix(std::mt19937& random, bool h265) {
  const std::vector<std::uint8_t> headers =
      h265 ? std::vector<std::uint8_t>{0x26, 0x28, 0x2A, 0x02, 0x40, 0x4E}
           : std::vector<std::uint8_t>{0x65, 0x41, 0x67, 0x68, 0x06, 0x85};
  Bytes payload;
  for (int i = 0; i < 80; ++i) {
    payload.insert(payload.end(), random() % 3, 0);  // 0 to 2 more zeros before the code
    const Bytes u = coded(3 + static_cast<int>(random() % 2), headers[random() % headers.size()],
                          random() % 30);
    payload.insert(payload.end(), u.begin(), u.end());
  }
  return payload;
}

// Bytes drawn from the values that make lengths, start codes and headers.
Bytes dense_noise(std::mt19937& random) {
  static constexpr std::uint8_t kAlphabet[] = {0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x0C, 0x10,
                                               0x26, 0x41, 0x65, 0x67, 0x40, 0x85, 0xFF};
  Bytes payload(3000);
  for (std::uint8_t& b : payload)
    b = kAlphabet[random() % std::size(kAlphabet)];
  return payload;
}

TEST(WindowedScanTest, EveryWindowSizeGivesTheWholeBufferResult) {
  std::mt19937 random(20240611);
  for (bool h265 : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      const Bytes lengths = length_prefixed_mix(random, h265);
      const Bytes codes = start_coded_mix(random, h265);
      const Bytes noise = dense_noise(random);
      // The mixes are made so that each exercises its own pass.
      ASSERT_GT(plain_length_pass(lengths, 0, h265, 1).size(), 30u);
      if (!h265) {
        ASSERT_TRUE(plain_length_pass(codes, 0, h265, 1).empty());
        ASSERT_GT(plain_start_pass(codes, 0, h265, 1).size(), 10u);
      }
      for (const Bytes* payload : {&lengths, &codes, &noise}) {
        const std::vector<FrameSample> expected = plain_scan(*payload, 7, h265, 2);
        for (std::size_t window = 5; window <= 80; ++window) {
          SCOPED_TRACE(::testing::PrintToString(std::tuple{h265, round, payload->size(), window}));
          const RecordingSource source(concat({Bytes(7, 0), *payload}));
          ASSERT_EQ(scan_frame_samples(source, 7, payload->size(), headers_of(h265), 2, window)
                        .to_vector(),
                    expected);
          EXPECT_LE(source.largest_read(), window);
        }
      }
    }
  }
}

TEST(WindowedScanTest, StartCodePassOverNoiseMatchesTheWholeBufferResult) {
  // Zeros, start codes and header bytes whose forbidden-zero bit is set: a 01 only ever follows
  // two zeros here, so no length fits and the start-code pass runs over every buffer.
  std::mt19937 random(7);
  const std::vector<Bytes> tokens = {
      {0x00}, {0x00, 0x00, 0x01}, {0x00, 0x00, 0x00, 0x01}, {0x85}, {0xC1}, {0xE7},
      {0xFF}, Bytes(12, kFill)};
  for (int round = 0; round < 5; ++round) {
    Bytes payload;
    while (payload.size() < 2000) {
      const Bytes& token = tokens[random() % tokens.size()];
      payload.insert(payload.end(), token.begin(), token.end());
    }
    ASSERT_TRUE(plain_length_pass(payload, 0, false, 1).empty());
    const std::vector<FrameSample> expected = plain_start_pass(payload, 0, false, 1);
    ASSERT_GT(expected.size(), 10u);
    for (std::size_t window = 5; window <= 64; ++window) {
      SCOPED_TRACE(window);
      ASSERT_EQ(scan(payload, false, window), expected);
    }
  }
}

TEST(WindowedScanTest, ReadsStayWithinTheWindow) {
  std::mt19937 random(3);
  Bytes payload;
  while (payload.size() < 3 * 1024 * 1024) {
    const Bytes u = unit(static_cast<std::uint32_t>(4 + random() % 5000), 0x41);
    payload.insert(payload.end(), u.begin(), u.end());
  }
  const RecordingSource source(payload);
  const std::vector<FrameSample> found =
      scan_frame_samples(source, 0, payload.size(), headers_of(false), 1, 64 * 1024).to_vector();
  EXPECT_EQ(found, plain_scan(payload, 0, false, 1));
  EXPECT_LE(source.largest_read(), 64u * 1024);
}

TEST(WindowedScanTest, RunsOfZerosMatchTheWholeBufferResult) {
  // Units and start codes between runs of zeros of every length around the lanes and blocks
  // that the scan passes at once, lengths whose high bytes are the run's last zeros among them.
  std::mt19937 random(29);
  for (bool h265 : {false, true}) {
    for (const bool start_codes : {false, true}) {
      Bytes payload;
      for (int i = 0; i < 60; ++i) {
        const std::size_t run = i % 3 == 0 ? random() % 20 : random() % 9000;
        payload.insert(payload.end(), run, 0);
        const std::uint8_t header = h265 ? 0x26 : (i % 2 ? 0x41 : 0x65);
        const Bytes piece = start_codes
                                ? concat({Bytes{0, 0, 1, header}, Bytes(20 + random() % 40, 0x37)})
                                : unit(static_cast<std::uint32_t>(5 + random() % 300), header);
        payload.insert(payload.end(), piece.begin(), piece.end());
      }
      payload.insert(payload.end(), 5000, 0);
      const std::vector<FrameSample> expected = plain_scan(payload, 3, h265, 1);
      ASSERT_GT(expected.size(), 30u);
      for (const std::size_t window : {5, 6, 17, 100, 4096, 1 << 20}) {
        SCOPED_TRACE(::testing::PrintToString(std::tuple{h265, start_codes, window}));
        const RecordingSource source(concat({Bytes(3, 0), payload}));
        EXPECT_EQ(
            scan_frame_samples(source, 3, payload.size(), headers_of(h265), 1, window).to_vector(),
            expected);
      }
    }
  }
}

TEST(WindowedScanTest, HolesArePassedWithoutReadingThem) {
  // Units before and after 6 GiB that the file system keeps as a hole: the same samples as the
  // zeros would give, and only the data is read.
  testing::TempDir dir;
  const std::string path = dir.file("sparse.bin");
  constexpr std::uint64_t kAfterHole = (6ull << 30) + 5;
  const Bytes first = unit(300, 0x65);
  const Bytes second = unit(200, 0x41);
  if (!testing::write_sparse_file(path, kAfterHole + second.size() + 4096,
                                  {{0, first}, {kAfterHole, second}}))
    GTEST_SKIP() << "the file system keeps no holes";
  const auto file = InputFile::open(path);
  const testing::CountingSource counted(*file);
  const std::vector<FrameSample> found =
      scan_frame_samples(counted, 0, file->size(), headers_of(false), 1, 4 * 1024 * 1024)
          .to_vector();
  EXPECT_EQ(found, (std::vector<FrameSample>{FrameSample(0, 304, true),
                                             FrameSample(kAfterHole, 204, false)}));
  EXPECT_LT(counted.bytes(), 64u * 1024 * 1024);
}

TEST(WindowedScanTest, LargeUnitsAreFollowedFromLengthToLengthWithoutReadingTheirBodies) {
  // Large units (the pictures of a recording), a stretch of noise, small units, and large ones
  // again: the same samples as the whole-buffer scan for every window size, while the bodies of
  // the large units are not read.
  std::mt19937 random(21);
  Bytes payload;
  const auto add_units = [&](int count, std::uint32_t smallest, std::uint32_t spread) {
    for (int k = 0; k < count; ++k) {
      const Bytes u =
          unit(smallest + static_cast<std::uint32_t>(random() % spread), k % 10 == 0 ? 0x65 : 0x41);
      payload.insert(payload.end(), u.begin(), u.end());
    }
  };
  add_units(40, 40 * 1024, 200 * 1024);
  for (int k = 0; k < 5000; ++k)
    payload.push_back(static_cast<std::uint8_t>(random() | 1u));
  add_units(200, 100, 3000);
  add_units(40, 32 * 1024 - 4, 8);  // just at the size where the pass starts jumping
  add_units(400, 40 * 1024, 200 * 1024);
  const std::vector<FrameSample> expected = plain_scan(payload, 0, false, 1);
  ASSERT_EQ(expected.size(), 680u);
  for (std::size_t window : {std::size_t{64}, std::size_t{4096}, std::size_t{4 * 1024 * 1024}}) {
    const MemorySource memory(payload);
    const testing::CountingSource counted(memory);
    EXPECT_EQ(
        scan_frame_samples(counted, 0, payload.size(), headers_of(false), 1, window).to_vector(),
        expected)
        << window;
    if (window == 4 * 1024 * 1024) {
      EXPECT_LT(counted.bytes(), payload.size() / 3);
    }
  }
}

TEST(WindowedScanTest, ACancelledScanStopsAtTheNextWindow) {
  // Bytes without a zero: no unit and no start code, so the scan reads every window.
  std::mt19937 random(13);
  Bytes payload(16 * 1024 * 1024);
  for (std::uint8_t& b : payload)
    b = static_cast<std::uint8_t>(random() | 1u);
  const MemorySource memory(payload);
  CancelToken cancel;
  const testing::CountingSource counted(memory, &cancel, 3);
  try {
    scan_frame_samples(counted, 0, payload.size(), headers_of(false), 1, 1024 * 1024,
                       kMaxFrameSamples, &cancel);
    FAIL() << "no error";
  } catch (const RepairError& error) {
    EXPECT_EQ(error.code(), ErrorCode::kCancelled);
  }
  EXPECT_EQ(counted.reads(), 3u);
}

// ---------------------------------------------------------------------------------------------
class ScanFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string damaged = dir.file("damaged.mp4");

  std::vector<FrameSample> scan_file(bool h265, std::uint64_t mdat_start, int track_id = 1) {
    TrackInfo video(track_id, "vide", nullptr);
    video.video_codec = h265 ? &codecs::h265_codec() : nullptr;
    return scan_video_frames(*InputFile::open(damaged), video, mdat_start).to_vector();
  }
};

TEST_F(ScanFileTest, ScansFromThePayloadStartToTheEndOfTheFileAcrossWindows) {
  // Units across the reader's window ends, behind a head of 48 bytes that the scan skips.
  std::mt19937 random(11);
  Bytes payload;
  while (payload.size() < 9 * 1024 * 1024) {
    const Bytes u =
        unit(static_cast<std::uint32_t>(4 + random() % 400000), random() % 8 == 0 ? 0x26 : 0x02);
    payload.insert(payload.end(), u.begin(), u.end());
  }
  testing::write_file(damaged, concat({Bytes(48, 0x01), payload}));
  const std::vector<FrameSample> found = scan_file(true, 48, 3);
  EXPECT_GT(found.size(), 30u);
  EXPECT_EQ(found, plain_scan(payload, 48, true, 3));

  // The same units behind start codes.
  Bytes coded_payload;
  for (const FrameSample& s : found) {
    const Bytes u = coded(4, payload[s.offset - 48 + 4], s.size - 5);
    coded_payload.insert(coded_payload.end(), u.begin(), u.end());
  }
  testing::write_file(damaged, concat({Bytes(48, 0x01), coded_payload}));
  ASSERT_TRUE(plain_length_pass(coded_payload, 48, true, 3).empty());
  const std::vector<FrameSample> coded_found = scan_file(true, 48, 3);
  EXPECT_EQ(coded_found.size(), found.size());
  EXPECT_EQ(coded_found, plain_start_pass(coded_payload, 48, true, 3));
}

TEST_F(ScanFileTest, PayloadStartAtOrPastTheEndGivesNothing) {
  testing::write_file(damaged, unit(20, 0x65));
  EXPECT_EQ(scan_file(false, 0), (std::vector{sample(0, 24, true)}));
  EXPECT_TRUE(scan_file(false, 24).empty());
  EXPECT_TRUE(scan_file(false, 1000).empty());
  // Four bytes left: too few for a length and a header byte.
  testing::write_file(damaged, concat({unit(20, 0x65), Bytes{0, 0, 0, 4}}));
  EXPECT_TRUE(scan_file(false, 24).empty());
}

TEST_F(ScanFileTest, SamplesCarryTheVideoTrackId) {
  testing::write_file(damaged, concat({unit(20, 0x65), unit(20, 0x41)}));
  EXPECT_EQ(scan_file(false, 0, 4),
            (std::vector{FrameSample(0, 24, true, 4), FrameSample(24, 24, false, 4)}));
}

TEST_F(ScanFileTest, MissingFileIsAFileError) {
  EXPECT_THROW(scan_file(false, 0), FileError);
}

TEST(ScanSourceTest, SourceShorterThanItsLengthIsAFileError) {
  const RecordingSource source(Bytes(100, kFill));
  EXPECT_THROW(scan_frame_samples(source, 0, 200, headers_of(false), 1, 64), FileError);
}

TEST(ScanSourceTest, SampleListIsBounded) {
  // Ten minimal units, one start code sample each way: at the bound the scan stops with an error.
  Bytes units;
  for (int i = 0; i < 10; ++i)
    units = concat({units, u32(4), Bytes{0x65, 1, 2, 3}});
  Bytes codes;
  for (int i = 0; i < 10; ++i)
    codes = concat({codes, Bytes{0, 0, 1, 0x65}, Bytes(16, 7)});
  for (const Bytes& payload : {units, codes}) {
    const RecordingSource source(payload);
    EXPECT_EQ(scan_frame_samples(source, 0, payload.size(), headers_of(false), 1, 64, 10).size(),
              10u);
    try {
      scan_frame_samples(source, 0, payload.size(), headers_of(false), 1, 64, 9);
      ADD_FAILURE() << "no error";
    } catch (const RepairError& error) {
      EXPECT_EQ(messages::describe_failure(error),
                "Se detectaron más de 9 tramas de video; los datos dañados no parecen un video "
                "reparable.");
    }
  }
}

TEST(FrameSampleTest, TextForm) {
  FrameSample key(40, 100, true, 2);
  key.out_offset = 1234;
  EXPECT_EQ(key.to_string(), "<FrameSample track=2 src_off=40 out_off=1234 size=100 key=True>");
  EXPECT_EQ(FrameSample(0, 8).to_string(),
            "<FrameSample track=1 src_off=0 out_off=0 size=8 key=False>");
}

}  // namespace
}  // namespace norvante
