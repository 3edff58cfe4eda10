// What the rebuilding methods share: the framing of a rebuilt file (file-type box, movie box,
// media-data header, then the media copied from the damaged file), the layout of chunk offsets
// that count from the movie box as written, and duration writes that fail with the catalogue's
// errors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "io/output_file.h"
#include "isobmff/atom.h"
#include "repair/cancel.h"
#include "repair/progress.h"

namespace norvante {

// The 32-byte file-type box written when the reference has none.
Bytes default_ftyp_box();
// The file-type box of an output: the reference's serialized, or the default one.
Bytes output_ftyp_bytes(const Atom* ref_ftyp);
// The media-data header for a payload of payload_size bytes (8 bytes, or 16 with a 64-bit size).
Bytes mdat_header(std::uint64_t payload_size);

// Writes a duration into an mvhd, tkhd or mdhd (absent or short headers stay as they are).
// Throws RepairError: kHeaderTooShort for a version-1 header that ends inside its duration,
// kDurationTooLarge for a value beyond a version-0 header's 32-bit field.
void write_duration(Atom* header, std::uint64_t duration);
// The same, but a version-0 header too small for the value is rewritten as version 1 first.
void write_widened_duration(Atom* header, std::uint64_t duration);

// Lays out chunk offsets that count from the start of the output, where the payload follows the
// movie box: install(head) rebuilds the tables of moov for a payload starting at head, and the
// offsets' own widths (stco or co64) change the movie box's size. Starting from the smallest
// tables, the head is measured and the tables rebuilt until the head no longer changes; returns
// it. around: the bytes before the payload other than the movie box (file-type box and
// media-data header).
std::uint64_t settle_layout(std::uint64_t around, const Atom& moov,
                            const std::function<void(std::uint64_t head)>& install);

// Writes a rebuilt file through a temporary file: ftyp, moov, a free box of gap bytes (none when
// gap is 0) and the header of a media-data box of payload_size bytes, then whatever copy_payload
// writes, and renames it onto the output path. A cancelled token ends the copies with
// RepairError(kCancelled), and the temporary file goes. With a log, a large payload's copy is
// reported as it goes (report_copies_with).
void write_rebuilt_file(const std::string& output_path, ByteView ftyp, const Atom& moov,
                        std::uint64_t payload_size,
                        const std::function<void(OutputFile& out)>& copy_payload,
                        const CancelToken* cancel = nullptr, std::uint64_t gap = 0,
                        const ProgressLog* log = nullptr);

// The size of the free box that moves a payload which would begin at head to the same place
// within a page as source_pos, where it is copied from: 8 bytes (the box's header) up to a page
// and 7 bytes. The kernel then copies the payload page by page, as it copies a whole file.
// head + gap never decreases as head grows.
std::uint64_t page_alignment_gap(std::uint64_t head, std::uint64_t source_pos);

// Makes the output's copies end with RepairError(kCancelled) once the token is cancelled.
void cancel_copies_with(OutputFile& out, const CancelToken* cancel);

// Copies of at least this many bytes are reported as they go; smaller ones end before a report
// would be seen.
inline constexpr std::uint64_t kReportedCopyBytes = 64ull * 1024 * 1024;
// The percentage the copy of an output reaches before the success line's 100.
inline constexpr double kCopyLastPercent = 99.0;
// Reports the copies of total bytes that follow into out, when total is at least
// kReportedCopyBytes: a line at their start, then one as each piece of OutputFile's reaches the
// device, with the megabytes written, at percentages from the highest the log has shown to
// kCopyLastPercent.
void report_copies_with(OutputFile& out, const ProgressLog& log, std::uint64_t total);

}  // namespace norvante
