// Reference metadata and sample tables on arbitrary trak trees: the track description, the three
// readers, the chunk-size and samples-per-chunk derivations, and the two rewrites of a trak, with
// the properties that hold whatever the tables say.
//
// Input: byte 0 picks how the boxes parsed from the rest become a trak: 0 as its children, 1 as
// the children of its mdia/minf/stbl (mdhd and hdlr go to the mdia), 2 as top-level boxes among
// which every trak is tried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/engine.h"
#include "repair/errors.h"
#include "repair/reference.h"
#include "repair/reference_guided/reference_guided.h"

namespace {

using namespace norvante;

// The per-index lookup is linear in the entries; it is compared with the batched one on this many
// chunks at most so that a long table does not make every run slow.
constexpr std::size_t kComparedChunks = 512;

std::vector<Atom> traks_from(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t mode = data[0] % 3;
  BytesStream stream(Bytes(data + 1, data + size));
  std::vector<Atom> boxes = MP4Parser::parse_stream(stream);
  std::vector<Atom> traks;
  if (mode == 0) {
    traks.emplace_back(FourCC("trak"), Payload(), std::move(boxes));
  } else if (mode == 1) {
    std::vector<Atom> mdia_children;
    std::vector<Atom> stbl_children;
    for (Atom& box : boxes) {
      if (box.type_code == FourCC("mdhd") || box.type_code == FourCC("hdlr")) {
        mdia_children.push_back(std::move(box));
      } else {
        stbl_children.push_back(std::move(box));
      }
    }
    std::vector<Atom> minf_children;
    minf_children.emplace_back(FourCC("stbl"), Payload(), std::move(stbl_children));
    mdia_children.emplace_back(FourCC("minf"), Payload(), std::move(minf_children));
    std::vector<Atom> trak_children;
    trak_children.emplace_back(FourCC("mdia"), Payload(), std::move(mdia_children));
    traks.emplace_back(FourCC("trak"), Payload(), std::move(trak_children));
  } else {
    for (Atom& box : boxes)
      if (box.type_code == FourCC("trak")) traks.push_back(std::move(box));
  }
  return traks;
}

void check_trak(const Atom& original) {
  const Bytes before = original.to_bytes();
  const FourCC handler = handler_type_of(original);
  TrackInfo info(1, handler, &original);
  try {
    info.parse_metadata();
  } catch (const RepairError&) {
    // A version-1 media header too short for its time scale; the defaults stay.
  }

  const std::vector<std::uint32_t> sizes = sample_sizes_of(original);
  const std::vector<StscEntry> stsc = sample_to_chunk_of(original);
  const std::vector<std::uint64_t> offsets = chunk_offsets_of(original);
  const std::vector<std::uint64_t> chunk_sizes = build_chunk_sizes(sizes, stsc);
  if (original.to_bytes() != before) std::abort();  // readers leave the tree alone

  // Every sample lands in at most one chunk, so the chunks hold no more than all samples.
  const std::uint64_t all_samples = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
  if (std::accumulate(chunk_sizes.begin(), chunk_sizes.end(), std::uint64_t{0}) > all_samples)
    std::abort();

  std::vector<std::uint64_t> indexes(std::min(chunk_sizes.size(), kComparedChunks));
  std::iota(indexes.begin(), indexes.end(), std::uint64_t{0});
  for (const std::uint64_t far : {std::uint64_t{999998}, std::uint64_t{0xFFFFFFFE},
                                  std::uint64_t{0xFFFFFFFF}, ~std::uint64_t{0}})
    indexes.push_back(far);
  if (!stsc.empty()) indexes.push_back(stsc.back().first_chunk);
  std::reverse(indexes.begin(), indexes.end());  // the batch must not depend on the order
  const std::vector<std::uint32_t> batched = samples_in_chunks(indexes, stsc);
  if (batched.size() != indexes.size()) std::abort();
  for (std::size_t i = 0; i < indexes.size(); ++i)
    if (batched[i] != samples_in_chunk(indexes[i], stsc)) std::abort();

  // The rewrites act on a copy, as the repair methods do; what they install reads back as given.
  Atom trak = independent_copy(original);
  const bool has_stbl = trak.find_path({"mdia", "minf", "stbl"}) != nullptr;
  const std::vector<std::uint32_t> kept(sizes.begin(), sizes.begin() + sizes.size() / 2);
  try {
    trim_track(trak, kept, info);
  } catch (const RepairError&) {
    return;  // a duration that does not fit its media header
  }
  if (has_stbl && sample_sizes_of(trak) != kept) std::abort();
  if (!has_stbl && trak.to_bytes() != independent_copy(original).to_bytes()) std::abort();

  std::vector<std::uint64_t> new_offsets;
  std::uint64_t position = offsets.empty() ? 0 : offsets.front();
  for (const std::uint64_t chunk : chunk_sizes) {
    new_offsets.push_back(position);
    position += chunk;
  }
  replace_chunk_offsets(trak, chunk_offset_box(new_offsets));
  if (has_stbl && chunk_offsets_of(trak) != new_offsets) std::abort();
  const Atom again = independent_copy(trak);
  if (again.to_bytes() != trak.to_bytes()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  for (const Atom& trak : traks_from(data, size))
    check_trak(trak);
  return 0;
}
