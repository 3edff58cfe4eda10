#include "repair/header_restoration.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "io/byte_stream.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "isobmff/fragments.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/movie_trim.h"
#include "repair/rebuilt_file.h"
#include "repair/track_verdicts.h"

namespace norvante {

namespace {

constexpr std::uint64_t kMinHeaderRestorationSize = 32;
constexpr std::size_t kTagSearchBlock = 1024 * 1024;

// The first position of a four-byte tag in the bytes: the first byte found by memchr, which passes
// over the zeros and the media data that fill most of a file far faster than a search for the
// whole tag would.
const std::uint8_t* find_tag(const std::uint8_t* bytes, std::size_t size, FourCC tag) {
  const std::uint8_t* const end = bytes + size;
  const std::uint8_t* at = bytes;
  while (end - at >= 4) {
    at = static_cast<const std::uint8_t*>(std::memchr(at, tag.bytes[0], end - at - 3));
    if (!at) return nullptr;
    if (std::memcmp(at + 1, tag.bytes.data() + 1, 3) == 0) return at;
    ++at;
  }
  return nullptr;
}

// The first position of a four-byte tag in the file, searched block by block with an overlap of
// three bytes so that a tag across two blocks is found. Holes of the file hold no tag and are
// passed over without reading them.
std::optional<std::uint64_t> find_first_tag(const ByteSource& file, std::uint64_t size, FourCC tag,
                                            const CancelToken* cancel) {
  Bytes block(kTagSearchBlock + 3);
  std::uint64_t block_start = 0;
  std::size_t carried = 0;  // bytes at the front of block taken over from the previous one
  while (block_start + carried < size) {
    if (cancel) cancel->throw_if_cancelled();
    const std::uint64_t next = block_start + carried;
    if (const std::uint64_t data = file.next_data(next); data > next) {
      // The carried bytes end in zeros: no tag runs from them into the data.
      block_start = data;
      carried = 0;
      continue;
    }
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kTagSearchBlock, size - block_start - carried));
    const std::size_t got =
        file.read_at(block_start + carried, std::span(block).subspan(carried, want));
    const std::size_t filled = carried + got;
    if (const std::uint8_t* hit = find_tag(block.data(), filled, tag))
      return block_start + static_cast<std::uint64_t>(hit - block.data());
    if (got < want) break;  // the file ended early
    carried = std::min<std::size_t>(3, filled);
    std::memmove(block.data(), block.data() + filled - carried, carried);
    block_start += filled - carried;
  }
  return std::nullopt;
}

// A stream whose reads are watched for the one place where patching the movie header's tag could
// matter. The patch writes "moov" into the four bytes eight before the first "mvhd"; the header
// walk reads box headers only, so a patch that overlaps none of the header bytes it reads leaves
// the walk, and its verdict, as they were. A patch at q - 8 overlaps the bytes [s, e) when q lies
// in [s + 5, e + 8): the watch notes the first "mvhd" found in such a place.
class PatchWatch final : public ByteStream {
 public:
  PatchWatch(ByteStream& inner, const ByteSource& source) : inner_(inner), source_(source) {}
  std::size_t read(std::span<std::uint8_t> dst) override {
    const std::uint64_t start = inner_.tell();
    const std::size_t n = inner_.read(dst);
    note(start, start + n);
    return n;
  }
  std::uint64_t tell() const override { return inner_.tell(); }
  void seek(std::uint64_t pos) override { inner_.seek(pos); }
  std::uint64_t seek_end() override { return inner_.seek_end(); }
  // The first "mvhd" where a patch would touch a header the walk read; none when there is none.
  std::optional<std::uint64_t> first_sensitive_tag() const { return first_; }

 private:
  static constexpr std::uint64_t kFirst = 5;  // q - s at least
  static constexpr std::uint64_t kPast = 8;   // q - e at most, exclusive
  void note(std::uint64_t s, std::uint64_t e) {
    if (e <= s || (first_ && *first_ <= s + kFirst)) return;
    std::array<std::uint8_t, 16 + kPast - kFirst + 3> bytes{};
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(e + kPast + 3 - (s + kFirst), bytes.size()));
    const std::size_t got = source_.read_at(s + kFirst, std::span(bytes).first(want));
    if (const std::uint8_t* hit = find_tag(bytes.data(), got, "mvhd")) {
      const std::uint64_t q = s + kFirst + static_cast<std::uint64_t>(hit - bytes.data());
      if (!first_ || q < *first_) first_ = q;
    }
  }

  ByteStream& inner_;
  const ByteSource& source_;
  std::optional<std::uint64_t> first_;
};

// Whether the stream's top level holds a moov with at least one direct trak: the test of header
// restoration, made on the boxes' headers alone so that no payload is read. The parser moves on
// from every box to its declared end (a leaf cut short by the end of the stream leaves nothing
// more to read either way), so walking headers visits the same boxes as a full parse.
bool top_level_moov_has_trak(ByteStream& stream) {
  const std::uint64_t end = stream.seek_end();
  stream.seek(0);
  while (true) {
    const auto header = MP4Parser::read_header(stream, end);
    if (!header) return false;
    if (header->type == FourCC("moov")) {
      while (stream.tell() < header->end()) {
        const auto child = MP4Parser::read_header(stream, end);
        if (!child) return false;
        if (child->type == FourCC("trak")) return true;
        stream.seek(child->end());
      }
      return false;
    }
    stream.seek(header->end());
  }
}

// A fragment header larger than this is not one a recorder writes; nor a movie-extends box.
constexpr std::uint64_t kMaxFragmentHeader = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxMovieExtends = 1024 * 1024;

// Whether a top-level box type is one a file can hold: four printable characters. Zeroed or
// overwritten bytes read as a box of another type (zeroed ones as type 0 running to the end).
bool plausible_box_type(FourCC type) {
  return std::all_of(type.bytes.begin(), type.bytes.end(),
                     [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// Whether the first top-level movie box has a movie-extends box (its tracks continue in movie
// fragments); defaults receives its trex boxes. Box headers and the mvex alone are read.
bool read_movie_extends(ByteStream& stream, std::vector<TrackExtends>& defaults) {
  const std::uint64_t end = stream.seek_end();
  stream.seek(0);
  while (true) {
    const auto header = MP4Parser::read_header(stream, end);
    if (!header) return false;
    if (header->type != FourCC("moov")) {
      stream.seek(header->end());
      continue;
    }
    while (stream.tell() < header->end()) {
      const auto child = MP4Parser::read_header(stream, end);
      if (!child) return false;
      if (child->type == FourCC("mvex")) {
        if (child->size > kMaxMovieExtends) return true;
        Bytes bytes(static_cast<std::size_t>(child->size));
        stream.seek(child->offset);
        if (stream.read_full(bytes) < bytes.size()) return true;
        BytesStream mvex(std::move(bytes));
        Atom moov(FourCC("moov"), {}, MP4Parser::parse_stream(mvex));
        defaults = read_track_extends(moov);
        return true;
      }
      stream.seek(child->end());
    }
    return false;
  }
}

// The file's positions [begin, end) that the samples of one movie fragment occupy; none when the
// fragment header cannot be read whole.
struct SampleSpan {
  std::uint64_t begin = UINT64_MAX;
  std::uint64_t end = 0;
};
std::optional<SampleSpan> fragment_samples(ByteStream& stream, const BoxHeader& moof,
                                           const std::vector<TrackExtends>& defaults) {
  if (moof.size > kMaxFragmentHeader || moof.header_size != 8) return std::nullopt;
  Bytes bytes(static_cast<std::size_t>(moof.size));
  stream.seek(moof.offset);
  if (stream.read_full(bytes) < bytes.size()) return std::nullopt;
  const auto fragments = read_movie_fragment(bytes, moof.offset, defaults);
  if (!fragments) return std::nullopt;
  SampleSpan span;
  for (const TrackFragment& fragment : *fragments) {
    for (const FragmentSample& sample : fragment.samples) {
      span.begin = std::min(span.begin, sample.offset);
      span.end = std::max(span.end, sample.offset + sample.size);
    }
  }
  return span;
}

// Whether a fragmented recording's fragments all check out: the top level reads as whole boxes
// to the end of the stream, and every movie fragment header is followed by a media-data box that
// holds every sample the header places, the first at its payload's first byte (where every
// recorder puts it: a data offset that says otherwise has been damaged). A file without a
// movie-extends box and without fragments is not judged here. Such a recording that does not check
// out is left to the methods after header restoration, since players read none of its frames as it
// is.
bool fragments_check_out(ByteStream& stream) {
  std::vector<TrackExtends> defaults;
  bool fragmented = read_movie_extends(stream, defaults);
  const std::uint64_t end = stream.seek_end();
  stream.seek(0);
  std::optional<SampleSpan> awaited;  // the samples of the last fragment header, until its media
  while (stream.tell() < end) {
    const auto header = MP4Parser::read_header(stream, end);
    if (!header || header->end() > end || !plausible_box_type(header->type)) return !fragmented;
    if (header->type == FourCC("moof")) {
      fragmented = true;
      if (awaited) return false;
      awaited = fragment_samples(stream, *header, defaults);
      if (!awaited) return false;
    } else if (header->type == FourCC("mdat") && awaited) {
      if (awaited->begin < awaited->end &&
          (awaited->begin != header->body_offset() || awaited->end > header->end()))
        return false;
      awaited.reset();
    }
    stream.seek(header->end());
  }
  return !awaited;
}

// Whether the first top-level movie box of the stream indexes any sample, or extends into movie
// fragments (whose movie box indexes none by design). Only the movie box is read, its large
// tables left in the file but for their counts.
bool movie_indexes_samples(ByteStream& stream) {
  const std::uint64_t end = stream.seek_end();
  stream.seek(0);
  while (const auto header = MP4Parser::read_header(stream, end)) {
    if (header->type != FourCC("moov")) {
      if (header->end() >= end) return true;
      stream.seek(header->end());
      continue;
    }
    stream.seek(header->offset);
    const std::vector<Atom> parsed = MP4Parser::parse_stream(stream, header->offset + 1);
    if (parsed.empty()) return true;
    const Atom& moov = parsed.front();
    if (moov.find_child("mvex")) return true;
    for (const Atom* trak : moov.find_all("trak")) {
      const Atom* stsz = sample_table_box(*trak, "stsz");
      const auto sizes = stsz ? SampleSizeTable::read(*stsz) : std::nullopt;
      if (sizes && sizes->sample_count > 0) return true;
      const Atom* stz2 = sample_table_box(*trak, "stz2");
      if (stz2 && stz2->data.size() >= 12 && be::read_u32(stz2->data.view().data() + 8) > 0)
        return true;
    }
    return false;
  }
  return true;
}

// Copies [from, to) of the file to the output with the patches laid over it, keeping the file's
// holes as holes.
void copy_patched(OutputFile& out, const InputFile& file, std::uint64_t from, std::uint64_t to,
                  const std::vector<CopyPatch>& patches) {
  for (const CopyPatch& patch : patches) {
    const std::uint64_t patch_end = patch.pos + patch.bytes.size();
    if (patch_end <= from || patch.pos >= to) continue;
    const std::uint64_t begin = std::max(from, patch.pos);
    const std::uint64_t end = std::min(to, patch_end);
    out.copy_exact_keeping_holes(file, from, begin - from);
    out.write(ByteView(patch.bytes)
                  .subspan(static_cast<std::size_t>(begin - patch.pos),
                           static_cast<std::size_t>(end - begin)));
    from = end;
  }
  out.copy_exact_keeping_holes(file, from, to - from);
}

// Writes the file as restored: a copy with the patches laid over it, and with the trimmed movie
// box in place of the old one when its tables were cut.
void write_restored(const InputFile& file, std::uint64_t size, std::vector<CopyPatch> patches,
                    const MovieTrim& trim, const RepairContext& context) {
  patches.insert(patches.end(), trim.patches.begin(), trim.patches.end());
  std::sort(patches.begin(), patches.end(),
            [](const CopyPatch& a, const CopyPatch& b) { return a.pos < b.pos; });
  OutputFile out(context.request().output_path);
  cancel_copies_with(out, context.cancel_token());
  report_copies_with(out, context.log(), size);
  if (trim.verdict == MovieTrim::Verdict::kTrimmed) {
    copy_patched(out, file, 0, trim.moov_offset, patches);
    out.write(trim.moov);
    copy_patched(out, file, trim.moov_end, size, patches);
  } else {
    copy_patched(out, file, 0, size, patches);
  }
  out.commit();
}

// The movie box's tables against the end of the file: a file cut short after its movie box keeps
// the samples it still holds, or the method declines.
MovieTrim check_tables_against_file(ByteStream& stream, std::uint64_t size) {
  return trim_movie_to_present_data(stream, size);
}

}  // namespace

std::optional<std::uint64_t> first_movie_header_tag(const ByteSource& file, std::uint64_t size,
                                                    std::optional<std::uint64_t> sensitive,
                                                    const CancelToken* cancel) {
  // No patch can change the header walk's verdict: only the first "mvhd" would be tried, and it
  // cannot give the top level a movie box with a trak, wherever it is. The file need not be read.
  if (!sensitive) return std::nullopt;
  // The first "mvhd" of the file lies at sensitive or before it.
  return find_first_tag(file, std::min(size, *sensitive + 4), "mvhd", cancel);
}

std::optional<std::uint64_t> first_movie_header_tag(const ByteSource& file,
                                                    const CancelToken* cancel) {
  FileStream stream(std::shared_ptr<const ByteSource>(&file, [](const ByteSource*) {}));
  PatchWatch watched(stream, file);
  top_level_moov_has_trak(watched);
  return first_movie_header_tag(file, file.size(), watched.first_sensitive_tag(), cancel);
}

RestorationPlan plan_header_restoration(const std::shared_ptr<InputFile>& file,
                                        const CancelToken* cancel) {
  RestorationPlan plan;
  const std::uint64_t size = file->size();
  plan.size = size;
  if (size < kMinHeaderRestorationSize) {
    plan.refusal = RestorationRefusal::kTooSmall;
    return plan;
  }
  {
    FileStream stream(file);
    PatchWatch watched(stream, *file);
    if (top_level_moov_has_trak(watched)) {
      plan.trim = check_tables_against_file(stream, size);
    } else {
      const auto mvhd = first_movie_header_tag(*file, size, watched.first_sensitive_tag(), cancel);
      if (!mvhd || *mvhd < 8) {
        plan.refusal = RestorationRefusal::kNoMovie;
        return plan;
      }
      plan.patch = BytePatch{*mvhd - 8, FourCC("moov").bytes};
      FileStream patched(file, plan.patch);
      if (!top_level_moov_has_trak(patched)) {
        plan.refusal = RestorationRefusal::kPatchGivesNoMovie;
        return plan;
      }
      plan.trim = check_tables_against_file(patched, size);
    }
    if (!plan.patch && !fragments_check_out(stream)) {
      plan.refusal = RestorationRefusal::kFragmentsBroken;
      return plan;
    }
    if (plan.trim.verdict == MovieTrim::Verdict::kWhole) {
      FileStream checked(file, plan.patch);
      if (!movie_indexes_samples(checked)) {
        plan.refusal = RestorationRefusal::kTablesEmpty;
        return plan;
      }
    }
  }
  if (plan.trim.verdict == MovieTrim::Verdict::kCannotTrim)
    plan.refusal = RestorationRefusal::kTablesPastEnd;
  return plan;
}

// Header restoration works on the file through positioned reads: the movie box test reads box
// headers only, the patched file is seen through an overlay of four bytes, and the output is a
// streaming copy that keeps the file's holes, so memory and time stay flat whatever the file's
// size.
Outcome HeaderRestoration::run(RepairContext& context, RepairReport& report) {
  const std::string& path = context.request().damaged_path;
  if (!path_exists(path)) return Outcome::kDeclined;
  const auto file = InputFile::open(path);
  RestorationPlan plan = plan_header_restoration(file, context.cancel_token());
  if (!plan.applies()) return Outcome::kDeclined;
  const std::uint64_t size = plan.size;
  const std::optional<BytePatch>& patch = plan.patch;
  const MovieTrim& trim = plan.trim;
  std::vector<CopyPatch> patches;
  if (patch) patches.push_back({patch->pos, Bytes(patch->bytes.begin(), patch->bytes.end())});
  write_restored(*file, size, std::move(patches), trim, context);
  report.damaged_size = size;
  report.map = RecoveryMap(size);
  report.record(0, size, ByteFate::kKept);
  report.tables_trimmed = trim.verdict == MovieTrim::Verdict::kTrimmed;
  if (report.tables_trimmed) {
    report.samples_kept = trim.samples_kept;
    report.samples_dropped = trim.samples_dropped;
  }
  // The file's own tracks, as its movie box written lists them.
  const std::vector<Atom> written = MP4Parser::parse_file(context.request().output_path);
  if (const Atom* moov = MP4Parser::find_moov(written)) report.tracks = kept_track_verdicts(*moov);
  return Outcome::kWritten;
}

}  // namespace norvante
