// The box model: parsing rules, lookups, serialization, the independent copy and stored leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::box;
using testing::box64;
using testing::bytes_of;
using testing::concat;
using testing::u32;
using testing::u64;

std::vector<Atom> parse(const Bytes& bytes) {
  BytesStream stream(bytes);
  return MP4Parser::parse_stream(stream);
}

// Type and payload size of each box, for compact expectations: "free:4".
std::vector<std::string> shape(const std::vector<Atom>& atoms) {
  std::vector<std::string> out;
  for (const Atom& atom : atoms) {
    std::string text = atom.name() + ":" + std::to_string(atom.data.size());
    if (!atom.children.empty()) {
      text += "[";
      for (const std::string& child : shape(atom.children))
        text += child + " ";
      text += "]";
    }
    out.push_back(text);
  }
  return out;
}

struct ParseCase {
  const char* what;
  Bytes input;
  std::vector<std::string> expected;
};

TEST(ParseStream, EndsTheLevelWhereTheBytesStopMakingSense) {
  const Bytes free4 = box("free", Bytes(4, 0xAA));
  const std::vector<ParseCase> cases = {
      {"empty stream", {}, {}},
      {"one byte", Bytes(1, 0), {}},
      {"seven bytes", Bytes(7, 0), {}},
      {"32-bit size of 7", concat({free4, u32(7), bytes_of("free"), Bytes(8, 0)}), {"free:4"}},
      {"32-bit size of 2", concat({free4, u32(2), bytes_of("free")}), {"free:4"}},
      {"64-bit size below 16",
       concat({free4, u32(1), bytes_of("free"), u64(15), Bytes(8, 0)}),
       {"free:4"}},
      {"size 1 with fewer than 8 more bytes",
       concat({free4, u32(1), bytes_of("free"), Bytes(7, 0)}),
       {"free:4"}},
      {"64-bit header", box64("mdat", Bytes(5, 1)), {"mdat:5"}},
      {"64-bit size whose end is no position",
       concat({free4, u32(1), bytes_of("mdat"), u64(0xFFFFFFFFFFFFFFF0ull), Bytes(8, 0)}),
       {"free:4"}},
      {"size 0 leaf takes the rest",
       concat({free4, u32(0), bytes_of("mdat"), Bytes(10, 3)}),
       {"free:4", "mdat:10"}},
      {"size 0 container holds the rest",
       concat({u32(0), bytes_of("moov"), box("mvhd", Bytes(4, 0)), box("trak")}),
       {"moov:0[mvhd:4 trak:0 ]"}},
      {"leaf past the end gets what remains",
       concat({free4, u32(100), bytes_of("mdat"), Bytes(6, 9)}),
       {"free:4", "mdat:6"}},
      {"container of size 8", concat({box("trak"), free4}), {"trak:0", "free:4"}},
  };
  for (const ParseCase& c : cases)
    EXPECT_EQ(shape(parse(c.input)), c.expected) << c.what;
}

TEST(ParseStream, BadChildKeepsEarlierChildrenAndParentGoesOnAtDeclaredEnd) {
  // moov: a good child, then a child of size 3; the bytes after it inside moov are skipped.
  const Bytes inside = concat({box("mvhd", Bytes(4, 0)), u32(3), bytes_of("trak"), Bytes(6, 0)});
  const Bytes input = concat({box("moov", inside), box("free", Bytes(2, 0))});
  EXPECT_EQ(shape(parse(input)), (std::vector<std::string>{"moov:0[mvhd:4 ]", "free:2"}));
}

TEST(ParseStream, ChildRunningPastItsContainerIsReadWholeAndParsingReturnsToContainerEnd) {
  // trak declares 16 bytes (8 header + 8 body), its child declares 12: it takes 4 bytes beyond.
  const Bytes child = concat({u32(12), bytes_of("free"), Bytes{1, 2, 3, 4}});
  const Bytes trak = concat({u32(16), bytes_of("trak"), Bytes(child.begin(), child.begin() + 8)});
  // The 4 bytes beyond trak's end begin the next box; they were also read as the child's body.
  const Bytes after = concat({u32(12), bytes_of("skip"), Bytes{1, 2, 3, 4}});
  const Bytes input = concat({trak, after});
  const auto atoms = parse(input);
  EXPECT_EQ(shape(atoms), (std::vector<std::string>{"trak:0[free:4 ]", "skip:4"}));
  EXPECT_EQ(atoms[0].children[0].data.bytes(), (Bytes{0, 0, 0, 12}));
  EXPECT_EQ(atoms[1].offset, 16u);
}

TEST(ParseStream, ZeroTerminatorInContainerReadsBeyondItAsChildToEndOfStream) {
  const Bytes udta = concat({u32(8 + 12 + 4), bytes_of("udta"), box("name", Bytes(4, 7)), u32(0)});
  const Bytes input = concat({udta, box("free", Bytes(4, 0))});
  const auto atoms = parse(input);
  ASSERT_EQ(atoms.size(), 2u);
  ASSERT_EQ(atoms[0].children.size(), 2u);
  // The size field 0 and the next box's size field, taken as a type, make a box to the end.
  EXPECT_EQ(atoms[0].children[1].type_code.bytes, (std::array<std::uint8_t, 4>{0, 0, 0, 12}));
  EXPECT_EQ(atoms[0].children[1].data.size(), 12u - 4u);
  EXPECT_EQ(atoms[0].children[1].offset, 20u);
  EXPECT_EQ(atoms[1].name(), "free");
}

TEST(ParseStream, RespectsMaxOffsetOnlyWhereABoxStarts) {
  const Bytes input = concat({box("free", Bytes(4, 0)), box("skip", Bytes(4, 0))});
  BytesStream stream(input);
  const auto atoms = MP4Parser::parse_stream(stream, 13);  // the second box starts at 12
  EXPECT_EQ(shape(atoms), (std::vector<std::string>{"free:4", "skip:4"}));
  stream.seek(0);
  EXPECT_EQ(shape(MP4Parser::parse_stream(stream, 12)), (std::vector<std::string>{"free:4"}));
}

TEST(ParseStream, NestingBeyondTheDepthLimitEndsThatLevel) {
  // 100000 nested traks, each declaring exactly what it holds.
  constexpr int kDepth = 100000;
  Bytes input(static_cast<std::size_t>(kDepth) * 8);
  for (int level = 0; level < kDepth; ++level) {
    be::write_u32(input.data() + level * 8, static_cast<std::uint32_t>((kDepth - level) * 8));
    std::copy_n("trak", 4, input.begin() + level * 8 + 4);
  }
  const auto atoms = parse(input);
  ASSERT_EQ(atoms.size(), 1u);
  int depth = 1;
  for (const Atom* node = &atoms[0]; !node->children.empty(); node = &node->children[0])
    ++depth;
  EXPECT_EQ(depth, MP4Parser::kMaxNestingDepth);
}

TEST(ParseStream, AFileOfTinyBoxesEndsAtTheBoxBudget) {
  const std::uint64_t count = MP4Parser::kMaxBoxCount + 10;
  Bytes input(static_cast<std::size_t>(count) * 8);
  for (std::uint64_t i = 0; i < count; ++i) {
    be::write_u32(input.data() + i * 8, 8);
    std::copy_n("free", 4, input.begin() + static_cast<std::ptrdiff_t>(i * 8 + 4));
  }
  const auto atoms = parse(input);
  EXPECT_EQ(atoms.size(), MP4Parser::kMaxBoxCount);
}

// Boxes and payload bytes of a tree, its root level included.
std::pair<std::uint64_t, std::uint64_t> tree_size(const std::vector<Atom>& atoms) {
  std::uint64_t boxes = 0;
  std::uint64_t payload = 0;
  for (const Atom& atom : atoms) {
    const auto [child_boxes, child_payload] = tree_size(atom.children);
    boxes += 1 + child_boxes;
    payload += atom.children.empty() ? atom.data.size() : child_payload;
  }
  return {boxes, payload};
}

TEST(ParseStream, NestedRereadsCannotMultiplyBoxesOrPayload) {
  // Each unit is a trak of 16 bytes whose child trak runs to the end of the stream: the rest of
  // the stream is parsed once inside the child and once more after the 16-byte trak, so every
  // unit doubles the reads of what follows, the 60000-byte leaf at the end included. Read without
  // bounds, 40 units would make about 2^40 boxes (the depth limit trims that only a little).
  constexpr int kUnits = 40;
  Bytes input;
  for (int unit = 0; unit < kUnits; ++unit)
    input = concat({input, u32(16), bytes_of("trak"), u32(0), bytes_of("trak")});
  input = concat({input, box("free", Bytes(60000, 7))});
  const auto atoms = parse(input);
  const auto [boxes, payload] = tree_size(atoms);
  // Where the parse ends, its first reading of the stream is complete: the leaf lies at the end of
  // the innermost run of child traks.
  ASSERT_FALSE(atoms.empty());
  EXPECT_LE(boxes, input.size() / 8 + 4096);
  EXPECT_LE(payload, input.size() + 64 * 1024 * 1024);
  EXPECT_GE(payload, 60000u);
  // The copy of a bounded tree is the same tree.
  EXPECT_EQ(independent_copy(atoms[0]).to_bytes(), atoms[0].to_bytes());
}

TEST(AtomLookup, FindPathAndFindAllPath) {
  const Bytes trak1 = box("trak", box("mdia", box("hdlr", Bytes(12, 1))));
  const Bytes trak2 = box("trak", box("mdia", box("hdlr", Bytes(12, 2))));
  const auto atoms = parse(box("moov", concat({box("mvhd"), trak1, trak2})));
  const Atom& moov = atoms.at(0);

  EXPECT_EQ(moov.find_path({}), &moov);
  EXPECT_EQ(moov.find_path({"moov", "trak"}), &moov.children[1]);
  EXPECT_EQ(moov.find_path({"trak", "mdia", "hdlr"}), moov.children[1].find_path({"mdia", "hdlr"}));
  EXPECT_EQ(moov.children[1].find_path({"trak", "mdia", "hdlr"}),
            moov.children[1].find_path({"mdia", "hdlr"}));
  EXPECT_EQ(moov.find_path({"trak", "minf"}), nullptr);

  EXPECT_TRUE(moov.find_all_path(std::span<const FourCC>{}).empty());
  const std::vector<const Atom*> traks = {&moov.children[1], &moov.children[2]};
  EXPECT_EQ(moov.find_all_path({"moov", "trak"}), traks);
  EXPECT_EQ(moov.find_all_path({"trak"}), traks);
  const auto handlers = moov.find_all_path({"trak", "mdia", "hdlr"});
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[1]->data.bytes(), Bytes(12, 2));
  // After the first item a node's own type is not matched again.
  EXPECT_TRUE(moov.find_all_path({"moov", "moov", "trak"}).empty());

  EXPECT_EQ(moov.find_all("trak"), traks);
  EXPECT_EQ(moov.find_child("udta"), nullptr);
}

TEST(AtomLookup, TypeCodesFromText) {
  EXPECT_EQ(FourCC::from_text("moov"), FourCC("moov"));
  EXPECT_EQ(FourCC::from_text("\xC2\xA9nam").bytes,
            (std::array<std::uint8_t, 4>{0xA9, 'n', 'a', 'm'}));
  EXPECT_EQ(FourCC::from_text("\xC2\xA9nam").text(), "\xC2\xA9nam");
  EXPECT_THROW(FourCC::from_text("\xE2\x82\xAC"
                                 "abc"),
               std::invalid_argument);  // U+20AC
  EXPECT_THROW(FourCC::from_text("abc"), std::invalid_argument);
  EXPECT_TRUE(Atom("trak").is_container());
  EXPECT_FALSE(Atom("stsd").is_container());
  EXPECT_TRUE(Atom("meta", {}, {Atom("hdlr")}).is_container());
}

TEST(Serialization, HeaderFormsAndTextForm) {
  // A box read with a 64-bit header or with size 0 is written back with its explicit 8-byte form.
  const auto from64 = parse(box64("free", Bytes(3, 5)));
  EXPECT_EQ(from64.at(0).to_bytes(), box("free", Bytes(3, 5)));
  const auto from0 = parse(concat({u32(0), bytes_of("free"), Bytes(3, 5)}));
  EXPECT_EQ(from0.at(0).to_bytes(), box("free", Bytes(3, 5)));
  EXPECT_EQ(parse(box("trak")).at(0).to_bytes(), box("trak"));

  // The 8-byte header holds totals up to 0xFFFFFFFF; one more byte of body needs 16 bytes.
  EXPECT_EQ(box_header("mdat", 0xFFFFFFFFull - 8), concat({u32(0xFFFFFFFF), bytes_of("mdat")}));
  EXPECT_EQ(box_header("mdat", 0xFFFFFFFFull - 7),
            concat({u32(1), bytes_of("mdat"), u64(0xFFFFFFFFull + 9)}));

  const Atom moov("moov", {}, {Atom("mvhd", Bytes(100, 0)), Atom("trak")});
  EXPECT_EQ(moov.to_string(), "<Atom moov size=124 children=2>");
  EXPECT_EQ(moov.serialized_size(), moov.to_bytes().size());
}

TEST(IndependentCopy, EqualsSourceAndSharesNothing) {
  const Bytes input = box(
      "moov",
      concat(
          {box("mvhd", Bytes(20, 1)),
           box("trak", concat({box("tkhd", Bytes(8, 2)), box("edts"),
                               box("mdia", box("minf", box("stbl", box("stsz", Bytes(12, 3)))))})),
           box("udta", box("meta", Bytes(5, 4)))}));
  auto atoms = parse(input);
  Atom& source = atoms.at(0);
  source.children[1].children[0].data = Bytes{9, 9};  // changes of the source are copied too
  source.children.push_back(Atom("free", Bytes{7}));

  Atom copy = independent_copy(source);
  EXPECT_EQ(copy.to_bytes(), source.to_bytes());
  EXPECT_EQ(copy.offset, 0u);
  EXPECT_EQ(copy.children[1].offset, 8u + 28u);

  copy.children[1].children[0].data = Bytes{1};
  copy.children.pop_back();
  EXPECT_EQ(source.children[1].children[0].data.bytes(), (Bytes{9, 9}));
  EXPECT_EQ(source.children.size(), 4u);
}

class StoredLeaves : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(StoredLeaves, BigLeavesStayInTheFileUntilAskedFor) {
  Bytes media(MP4Parser::kStoredLeafThreshold + 1000);
  for (std::size_t i = 0; i < media.size(); ++i)
    media[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes file =
      concat({box("ftyp", bytes_of("isom")), box("mdat", media), box("free", Bytes(3, 1))});
  const std::string path = dir.file("big.mp4");
  testing::write_file(path, file);

  auto atoms = MP4Parser::parse_file(path);
  ASSERT_EQ(atoms.size(), 3u);
  const Atom& mdat = atoms[1];
  EXPECT_TRUE(mdat.data.is_stored());
  EXPECT_EQ(mdat.data.size(), media.size());
  EXPECT_EQ(mdat.offset, 12u);
  EXPECT_EQ(mdat.to_bytes(), box("mdat", media));
  EXPECT_FALSE(atoms[0].data.is_stored());
  EXPECT_EQ(mdat.data.bytes(), media);
  EXPECT_FALSE(mdat.data.is_stored());

  // A file that became shorter than a stored payload is an error of the file, not a short payload.
  auto again = MP4Parser::parse_file(path);
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  EXPECT_THROW(again[1].data.bytes(), FileError);
}

TEST_F(StoredLeaves, PlatformErrorsNameTheFile) {
  try {
    MP4Parser::parse_file(dir.file("missing.mp4"));
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), "No such file or directory: " + dir.file("missing.mp4"));
  }
  try {
    MP4Parser::parse_file(dir.path().string());
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), "Is a directory: " + dir.path().string());
  }
}

}  // namespace
}  // namespace norvante
