// Box parser: any bytes parse without a crash, and the independent copy of every parsed tree
// serializes to the same bytes as the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvante;
  BytesStream stream(Bytes(data, data + size));
  std::vector<Atom> atoms = MP4Parser::parse_stream(stream);
  for (const Atom& atom : atoms) {
    const Bytes bytes = atom.to_bytes();
    if (bytes.size() != atom.serialized_size()) std::abort();
    const Atom copy = independent_copy(atom);
    if (copy.to_bytes() != bytes) std::abort();
    (void)atom.find_all_path({"moov", "trak", "mdia", "minf", "stbl"});
    (void)atom.find_path({"trak", "mdia", "hdlr"});
    (void)atom.to_string();
  }
  (void)MP4Parser::find_moov(atoms);
  return 0;
}
