#include "repair/rebuilt_file.h"

#include <algorithm>
#include <stdexcept>

#include "isobmff/media_headers.h"
#include "repair/errors.h"
#include "repair/messages.h"

namespace norvante {

namespace {

// Each chunk-offset table can only widen once (stco to co64), so the layout settles within a pass
// per table and one more; the bound guards against a caller whose tables never settle.
constexpr int kMaxLayoutPasses = 8;
// The payload is lined up with the pages the output's copies are cut by.
constexpr std::uint64_t kPageSize = OutputFile::kPageSize;
constexpr std::uint64_t kFreeBoxHeader = 8;

void throw_unless_written(DurationWrite result, const Atom* header, std::uint64_t duration) {
  switch (result) {
    case DurationWrite::kWritten:
    case DurationWrite::kSkipped:
      return;
    case DurationWrite::kTooShort:
      throw RepairError(ErrorCode::kHeaderTooShort, ErrorFigures::of_name(header->name()));
    case DurationWrite::kDoesNotFit:
      throw RepairError(ErrorCode::kDurationTooLarge,
                        ErrorFigures::of_name(header->name(), duration));
  }
}

}  // namespace

Bytes default_ftyp_box() {
  Bytes box;
  box.reserve(32);
  const auto append = [&box](FourCC code) {
    box.insert(box.end(), code.bytes.begin(), code.bytes.end());
  };
  be::append_u32(box, 32);
  append("ftyp");
  append("isom");  // major brand
  be::append_u32(box, 512);
  for (const FourCC brand : {FourCC("isom"), FourCC("iso2"), FourCC("avc1"), FourCC("mp41")})
    append(brand);
  return box;
}

Bytes output_ftyp_bytes(const Atom* ref_ftyp) {
  return ref_ftyp ? ref_ftyp->to_bytes() : default_ftyp_box();
}

Bytes mdat_header(std::uint64_t payload_size) {
  return box_header("mdat", payload_size);
}

void write_duration(Atom* header, std::uint64_t duration) {
  throw_unless_written(write_header_duration(header, duration), header, duration);
}

void write_widened_duration(Atom* header, std::uint64_t duration) {
  throw_unless_written(widen_and_write_header_duration(header, duration), header, duration);
}

std::uint64_t settle_layout(std::uint64_t around, const Atom& moov,
                            const std::function<void(std::uint64_t head)>& install) {
  install(0);
  std::uint64_t head = around + moov.serialized_size();
  for (int pass = 0; pass < kMaxLayoutPasses; ++pass) {
    install(head);
    const std::uint64_t measured = around + moov.serialized_size();
    if (measured == head) return head;
    head = measured;
  }
  throw std::logic_error("chunk-offset layout did not settle");
}

void cancel_copies_with(OutputFile& out, const CancelToken* cancel) {
  if (cancel) out.set_checkpoint([cancel] { cancel->throw_if_cancelled(); });
}

void report_copies_with(OutputFile& out, const ProgressLog& log, std::uint64_t total) {
  if (total < kReportedCopyBytes) return;
  constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;
  const std::uint64_t start = out.bytes_written();
  const double first_percent = std::clamp(log.highest(), 0.0, kCopyLastPercent);
  const double total_megabytes = static_cast<double>(total) / kBytesPerMegabyte;
  const auto report = [&log, start, total, first_percent, total_megabytes](std::uint64_t written) {
    const std::uint64_t copied = std::min(written - start, total);
    const double share = static_cast<double>(copied) / static_cast<double>(total);
    log.log(
        messages::output_written(static_cast<double>(copied) / kBytesPerMegabyte, total_megabytes),
        first_percent + (kCopyLastPercent - first_percent) * share);
  };
  report(start);
  out.set_progress(report);
}

void write_rebuilt_file(const std::string& output_path, ByteView ftyp, const Atom& moov,
                        std::uint64_t payload_size,
                        const std::function<void(OutputFile& out)>& copy_payload,
                        const CancelToken* cancel, std::uint64_t gap, const ProgressLog* log) {
  OutputFile out(output_path);
  cancel_copies_with(out, cancel);
  out.write(ftyp);
  // The movie box goes out in pieces, never whole in memory: its largest tables may be made only
  // as they are written.
  moov.write_to([&out](ByteView piece) { out.write(piece); });
  if (gap >= kFreeBoxHeader) {
    Bytes free = box_header("free", gap - kFreeBoxHeader);
    free.resize(gap, 0);
    out.write(free);
  }
  out.write(mdat_header(payload_size));
  if (log) report_copies_with(out, *log, payload_size);
  copy_payload(out);
  out.commit();
}

std::uint64_t page_alignment_gap(std::uint64_t head, std::uint64_t source_pos) {
  // Always a box, even where the payload would already line up: the payload's start, head plus
  // the gap, then only grows with the head, which settle_layout needs to settle.
  const std::uint64_t earliest = head + kFreeBoxHeader;
  return kFreeBoxHeader + (source_pos % kPageSize + kPageSize - earliest % kPageSize) % kPageSize;
}

}  // namespace norvante
