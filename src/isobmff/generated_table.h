// Table payloads made on demand instead of held in memory: a table of millions of entries whose
// values follow from a compact list (sample sizes, keyframe numbers, chunk offsets) is produced
// piece by piece while the box is written, so the movie box of a long recording costs no more
// memory than the list it is made from.
//
// Thread-safety: a table belongs to one thread (reading it moves its cursor).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/byte_source.h"
#include "isobmff/atom.h"

namespace norvante {

// The payload of a table box as a source of bytes: fixed leading bytes (version, flags, counts),
// then entry_count entries of entry_width bytes (4 or 8), big-endian, that the subclass produces in
// order. Reads in order, as a writer makes them, produce each entry once; a read behind the
// entries produced last starts the subclass over.
class GeneratedTable : public ByteSource {
 public:
  GeneratedTable(Bytes head, std::uint64_t entry_count, unsigned entry_width);
  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const final;
  std::uint64_t size() const final { return head_.size() + entry_count_ * entry_width_; }
  const std::string& path() const final;

 protected:
  // Goes back to the first entry.
  virtual void rewind() const = 0;
  // Produces the next values.size() entries (never more than are left).
  virtual void produce(std::span<std::uint64_t> values) const = 0;

 private:
  // Makes batch_ hold entry e.
  void reach(std::uint64_t e) const;

  Bytes head_;
  std::uint64_t entry_count_;
  unsigned entry_width_;
  mutable std::vector<std::uint64_t> batch_;
  mutable std::uint64_t batch_first_ = 0;  // the entry number of batch_[0]
};

// A leaf box whose payload is the table's bytes, produced when the box is written.
Atom generated_box(FourCC type, std::shared_ptr<const GeneratedTable> table);

// A chunk-offset table of count zero entries, 32 or 64 bits wide (the same bytes as
// zero_chunk_offset_box), produced when written.
Atom generated_zero_chunk_offsets(std::uint64_t count, bool wide);

}  // namespace norvante
