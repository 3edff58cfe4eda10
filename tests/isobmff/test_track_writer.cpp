// The movie-edit layer: a trak read once, the fate of every sample-describing table under each
// kind of edit, composition offsets kept only for the samples they describe, the writer fed by
// any sequence of samples, and a fragmented recording's timing taken from its fragments.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "io/byte_stream.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "isobmff/track_view.h"
#include "isobmff/track_writer.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

// EXPECT is used since a fatal assertion cannot return from a function with a value. After a
// failed parse the caller gets a placeholder atom and the test goes on, already marked as failed.
Atom parse_one(const Bytes& bytes) {
  BytesStream stream = io_bytes_stream(bytes);
  std::vector<Atom> atoms = MP4Parser::parse_stream(stream);
  EXPECT_EQ(atoms.size(), 1u);
  return atoms.empty() ? Atom(FourCC("none")) : std::move(atoms.front());
}

std::vector<Atom> parse_all(const Bytes& bytes) {
  BytesStream stream = io_bytes_stream(bytes);
  return MP4Parser::parse_stream(stream);
}

// A ctts of runs (count, offset).
Bytes ctts_box(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs) {
  // The run count comes first, then 8 bytes per run. In the finished box it sits at byte 12, after
  // 8 bytes of box header and 4 of version and flags, and a test below overwrites it there.
  Bytes fields = u32(static_cast<std::uint32_t>(runs.size()));
  for (const auto& [count, offset] : runs)
    fields = concat({fields, u32s({count, offset})});
  return full_box("ctts", 0, fields);
}

// A video trak of count samples of 10 bytes, one per chunk from offset 1000, with extra tables
// appended to its sample table.
Bytes trak_with(std::uint32_t count, std::initializer_list<Bytes> extra) {
  TrakSpec spec;
  spec.sizes.assign(count, 10);
  // A single run of one sample per chunk makes chunk and sample counts equal, so cutting to three
  // samples also means three chunks.
  spec.stsc = {{1, 1, 1}};
  for (std::uint32_t i = 0; i < count; ++i)
    spec.chunk_offsets.push_back(1000 + 10 * i);
  Bytes trak_bytes = trak(spec);
  // The extra tables are attached to the parsed tree and then written out with it, so they end up
  // after the tables that trak() makes, in the order given.
  Atom trak_atom = parse_one(trak_bytes);
  Atom* stbl = sample_table_of(trak_atom);
  for (const Bytes& table : extra)
    stbl->children.push_back(parse_one(table));
  return trak_atom.to_bytes();
}

// The order of the boxes is kept, so comparisons with this list check where a table stands as well
// as whether it is there.
std::vector<std::string> table_types(const Atom& trak) {
  std::vector<std::string> types;
  for (const Atom& child : sample_table_of(trak)->children)
    types.push_back(child.type_code.text());
  return types;
}

// Runs (count, value) of a ctts in the trak, none without one.
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> ctts_runs(const Atom& trak) {
  const TrackView view = TrackView::read(trak);
  // No ctts gives nullopt, which callers can tell from a ctts that has no runs.
  if (!view.has_composition) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (const CompositionRun& run : view.composition)
    runs.emplace_back(run.sample_count, run.offset);
  return runs;
}

// Samples given one by one, as a vector of a struct of the caller's.
struct Found {
  std::uint64_t offset;
  std::uint32_t size;
  bool key;
};
std::shared_ptr<const SampleSequence> sequence_of(std::vector<Found> found,
                                                  std::uint32_t delta = 512) {
  // The samples are moved into the sequence and the lambda holds its own copy of delta, so the
  // result depends on nothing local to this call. Fields of TrackSample not set here keep their
  // defaults.
  return sample_sequence(std::move(found), [delta](const Found& f) {
    TrackSample s;
    s.offset = f.offset;
    s.size = f.size;
    s.duration = delta;
    s.sync = f.key;
    return s;
  });
}

TableForm scanned_form(std::uint64_t count) {
  TableForm form;
  // Must equal the number of samples in the sequence that is passed with this form.
  form.table_samples = count;
  form.chunk_per_sample = true;
  form.sync = TableForm::Sync::kListedOrFirst;
  return form;
}

// ---------------------------------------------------------------------------------------------

TEST(TrackView, ReadsEveryTableOnce) {
  TrakSpec spec;
  spec.timescale = 15360;
  spec.sizes = {5, 6, 7, 8, 9};
  // Two samples in chunks 1 and 2 and one from chunk 3 on, which uses up the five sizes. The
  // description index is 3 and not the usual 1, so a view that assumed 1 would fail.
  spec.stsc = {{1, 2, 3}, {3, 1, 3}};
  spec.chunk_offsets = {100, 200, 300};
  spec.sample_delta = 512;
  Atom trak_atom =
      parse_one(trak_with(0, {}));  // replaced below: the tables of spec with a ctts and an stss
  trak_atom = parse_one(trak(spec));
  sample_table_of(trak_atom)->children.push_back(parse_one(ctts_box({{2, 1024}, {3, 0}})));
  // The first number is the entry count; samples 1 and 4 are the sync samples.
  sample_table_of(trak_atom)->children.push_back(parse_one(full_box("stss", 0, u32s({2, 1, 4}))));
  const TrackView view = TrackView::read(trak_atom);
  EXPECT_EQ(view.handler, FourCC("vide"));
  EXPECT_EQ(view.timescale, 15360u);
  EXPECT_EQ(view.duration_timescale(), 15360u);
  EXPECT_EQ(view.sample_entry, FourCC("avc1"));
  EXPECT_EQ(view.listed_sizes(), (std::vector<std::uint32_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(view.chunk_offsets, (std::vector<std::uint64_t>{100, 200, 300}));
  // Sizes and runs are combined: 5+6, 7+8 and 9.
  EXPECT_EQ(view.chunk_sizes(), (std::vector<std::uint64_t>{11, 15, 9}));
  // Takes zero-based chunk indexes: chunks 1 and 3 hold 2 and 1 samples.
  EXPECT_EQ(view.samples_in({0, 2}), 3u);
  EXPECT_EQ(view.first_delta, 512u);
  EXPECT_EQ(view.typical_delta(), 512u);
  EXPECT_EQ(view.description_index(), 3u);
  EXPECT_EQ(view.composition.size(), 2u);
  EXPECT_EQ(view.sync_samples, (std::vector<std::uint32_t>{1, 4}));
}

TEST(TrackWriter, EveryEditDecidesTheFateOfEveryTable) {
  // Every table that describes samples one by one, each holding entries for 4 samples.
  const std::vector<std::pair<std::string, Bytes>> stale = {
      {"ctts", ctts_box({{4, 0}})},
      {"cslg", full_box("cslg", 0, u32s({0, 0, 0, 0, 0}))},
      {"stss", full_box("stss", 0, u32s({1, 1}))},
      {"stps", full_box("stps", 0, u32s({1, 1}))},
      {"sdtp", full_box("sdtp", 0, Bytes(4, 0x10))},
      {"stsh", full_box("stsh", 0, u32(0))},
      {"sbgp", full_box("sbgp", 0, concat({bytes_of("roll"), u32s({1, 4, 1})}))},
      {"sgpd", full_box("sgpd", 1, concat({bytes_of("roll"), u32s({2, 1}), Bytes{0, 0}}))},
      {"subs", full_box("subs", 0, u32(0))},
      {"saiz", full_box("saiz", 0, Bytes{0, 0, 0, 0, 0})},
      {"saio", full_box("saio", 0, u32(0))},
      {"padb", full_box("padb", 0, u32(0))},
      {"stdp", full_box("stdp", 0, Bytes(8, 0))},
  };
  // Each edit needs a fresh track, as it changes the tree in place. The stale tables follow the
  // basic ones in list order, which the expected lists below rely on.
  const auto make = [&] {
    Atom t = parse_one(trak_with(4, {}));
    for (const auto& [type, table] : stale)
      sample_table_of(t)->children.push_back(parse_one(table));
    return t;
  };
  // Kept tables hold their places and rebuilt ones move to the end, which is why stsz and stts
  // come last after a retimed prefix and stss changes its place after a scan. A plain prefix cut
  // drops stsh, subs, saiz, saio, padb and stdp; a walk leaves none of the stale tables.
  const std::map<TrackEdit, std::vector<std::string>> expected = {
      {TrackEdit::kKeptPrefix,
       {"stsd", "stts", "stsc", "stsz", "stco", "ctts", "cslg", "stss", "stps", "sdtp", "sbgp",
        "sgpd"}},
      {TrackEdit::kRetimedPrefix,
       {"stsd", "stsc", "stco", "ctts", "cslg", "stss", "stps", "sdtp", "stsh", "sbgp", "sgpd",
        "subs", "saiz", "saio", "padb", "stdp", "stsz", "stts"}},
      {TrackEdit::kScanned,
       {"stsd", "ctts", "cslg", "stps", "sdtp", "stsh", "sbgp", "sgpd", "subs", "saiz", "saio",
        "padb", "stdp", "stsz", "stts", "stsc", "stss", "stco"}},
      {TrackEdit::kWalked, {"stsd", "stts", "stsc", "stsz", "stco"}},
  };
  for (const auto& [edit, types] : expected) {
    SCOPED_TRACE(static_cast<int>(edit));
    Atom t = make();
    // The view is taken before the edit, so it describes all four samples while the edit keeps
    // three.
    const TrackView view = TrackView::read(t);
    const std::vector<Found> found = {{0, 10, true}, {10, 10, false}, {20, 10, false}};
    switch (edit) {
      case TrackEdit::kKeptPrefix:
        // This edit can refuse, so its result is asserted; the checks after the switch would mean
        // nothing on an uncut track.
        ASSERT_TRUE(cut_to_prefix(t, view, PrefixCut{3, 3, 0}));
        break;
      case TrackEdit::kRetimedPrefix:
        // The caller supplies the new sizes and the time-to-sample run here, and both must count
        // the same three samples as the cut.
        retime_prefix(t, PrefixCut{3, 3, 0}, SampleSizeTable{0, 3, {10, 10, 10}}.box(), {3, 512});
        break;
      case TrackEdit::kScanned:
        write_sample_tables(t, edit, sequence_of(found), scanned_form(3), std::nullopt);
        break;
      case TrackEdit::kWalked: {
        // Composition and sync stay at their defaults, so neither a ctts nor an stss comes out,
        // unlike in the walked test further down.
        TableForm form;
        form.table_samples = 3;
        write_sample_tables(t, edit, sequence_of(found), form, ChunkPlacement{false, 100, 0});
        break;
      }
    }
    EXPECT_EQ(table_types(t), types);
    for (const auto& [type, table] : stale) {
      // The table of fates is checked against what the edit really did, so the two cannot drift
      // apart unnoticed.
      const TableFate fate = table_fate(FourCC::from_bytes(bytes_of(type).data()), edit);
      if (fate == TableFate::kRebuilt) continue;  // present when the writer makes one
      const bool present =
          sample_table_of(t)->find_child(FourCC::from_bytes(bytes_of(type).data())) != nullptr;
      // Anything not dropped has to be present, whether it was left whole or trimmed.
      EXPECT_EQ(present, fate != TableFate::kDropped) << type;
    }
    // Whatever stays describes the three samples kept, never the fourth.
    if (const auto runs = ctts_runs(t)) {
      EXPECT_EQ(*runs, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 0}}));
    }
  }
}

TEST(TrackWriter, CompositionOffsetsAreKeptOnlyForTheSamplesTheyDescribe) {
  const struct {
    const char* what;
    // Runs of (sample count, offset) in the source table; their counts add up to the samples the
    // table describes.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    std::uint32_t samples;
    // Runs expected after the edit, or nullopt when the whole table must go. A table that is too
    // short is dropped and not padded: runs for 2 samples in a track of 3 leave nothing. One that
    // is too long is trimmed: of 2+2+5 samples the first three keep {2, 1024} and {1, 0}.
    std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> kept;
  } cases[] = {
      {"exactly the samples", {{1, 1024}, {2, 0}}, 3, {{{1, 1024}, {2, 0}}}},
      {"more samples than the track keeps",
       {{2, 1024}, {2, 0}, {5, 512}},
       3,
       {{{2, 1024}, {1, 0}}}},
      {"fewer samples than the track has", {{1, 1024}, {1, 0}}, 3, std::nullopt},
      {"a table whose count claims more than it holds", {{1, 1024}}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both edits keep old offsets for a prefix of the samples, through different functions, and
    // must reach the same decision.
    for (const TrackEdit edit : {TrackEdit::kRetimedPrefix, TrackEdit::kScanned}) {
      Bytes ctts = ctts_box(c.runs);
      // The wording of the label selects this case, so keep "claims" in it when renaming. The
      // count at byte 12 becomes 40 although only one run follows.
      if (std::string(c.what).find("claims") != std::string::npos)
        be::write_u32(ctts.data() + 12, 40);
      Atom t =
          parse_one(trak_with(c.samples, {ctts, full_box("cslg", 0, u32s({0, 0, 1024, 0, 0}))}));
      std::vector<Found> found;
      std::vector<std::uint32_t> sizes;
      // Sizes and samples are built together, so either edit describes the same track of 10-byte
      // samples, with the first one as the only key.
      for (std::uint32_t i = 0; i < c.samples; ++i) {
        found.push_back({10 * i, 10, i == 0});
        sizes.push_back(10);
      }
      if (edit == TrackEdit::kScanned) {
        write_sample_tables(t, edit, sequence_of(found), scanned_form(c.samples), std::nullopt);
      } else {
        // Passing the full sample count cuts nothing by itself, so any change to the ctts comes
        // from its own runs not matching the track.
        retime_prefix(t, PrefixCut{c.samples, c.samples, 0},
                      SampleSizeTable{0, c.samples, sizes}.box(), {c.samples, 512});
      }
      EXPECT_EQ(ctts_runs(t), c.kept);
      // The composition-to-decode box goes with the offsets it bounds.
      EXPECT_EQ(sample_table_of(t)->find_child("cslg") != nullptr, c.kept.has_value());
    }
  }
}

TEST(TrackWriter, AnySequenceOfSamplesGivesTheTablesBuiltInMemory) {
  // Walked samples: durations, composition offsets and sync flags of their own; samples that
  // follow each other in the source share a chunk, and chunks keep their distances.
  struct Walked {
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t duration;
    std::uint32_t composition;
    bool sync;
  };
  // The first two samples touch (5000+100 = 5100), then 50 bytes are skipped (5150 to 5200), and
  // the last three touch again. That makes two chunks, one of two samples and one of three.
  // Durations, offsets and sync flags change at other places than the chunks do, so each table has
  // to find its own runs.
  const std::vector<Walked> walked = {
      {5000, 100, 512, 1024, true}, {5100, 50, 512, 0, false},    {5200, 60, 512, 0, false},
      {5260, 70, 1024, 512, true},  {5330, 80, 1024, 512, false},
  };
  // The track starts with tables for two samples, none of which may survive in the result.
  Atom t = parse_one(trak_with(2, {}));
  TableForm form;
  form.table_samples = walked.size();
  // Shows up as the third field of each stsc entry below.
  form.description_index = 2;
  // Asks for a ctts; together with the listed sync samples in the next line it adds two tables to
  // the five basic ones.
  form.composition = true;
  form.sync = TableForm::Sync::kListed;
  write_sample_tables(t, TrackEdit::kWalked,
                      sample_sequence(walked,
                                      [](const Walked& w) {
                                        TrackSample s;
                                        s.offset = w.offset;
                                        s.size = w.size;
                                        s.duration = w.duration;
                                        s.composition = w.composition;
                                        s.sync = w.sync;
                                        return s;
                                      }),
                      form, ChunkPlacement{false, 64, 5000});
  const Atom& stbl = *sample_table_of(t);
  EXPECT_EQ(table_types(t),
            (std::vector<std::string>{"stsd", "stts", "ctts", "stss", "stsc", "stsz", "stco"}));
  const TimeToSampleEntry times[] = {{3, 512}, {2, 1024}};
  // Each table is compared byte for byte with the one its in-memory builder makes from runs
  // written out by hand.
  EXPECT_EQ(stbl.find_child("stts")->to_bytes(), time_to_sample_box(times).to_bytes());
  // Offsets 1024, 0, 0, 512, 512 fold into three runs, while the durations above fold into two.
  const std::pair<std::uint32_t, std::uint32_t> offsets[] = {{1, 1024}, {2, 0}, {2, 512}};
  EXPECT_EQ(stbl.find_child("ctts")->to_bytes(), composition_offset_box(offsets).to_bytes());
  // Sample numbers count from 1, so the flags on the first and fourth sample give 1 and 4.
  const std::uint32_t sync[] = {1, 4};
  EXPECT_EQ(stbl.find_child("stss")->to_bytes(), sync_sample_box(sync).to_bytes());
  const StscEntry runs[] = {{1, 2, 2}, {2, 3, 2}};
  EXPECT_EQ(stbl.find_child("stsc")->to_bytes(), sample_to_chunk_box(runs).to_bytes());
  EXPECT_EQ(stbl.find_child("stsz")->to_bytes(),
            (SampleSizeTable{0, 5, {100, 50, 60, 70, 80}}.box().to_bytes()));
  // Source position 5000 maps to 64, and the second chunk keeps its distance: 5200 - 5000 + 64 =
  // 264. The skipped 50 bytes thus stay between the chunks.
  EXPECT_EQ(stbl.find_child("stco")->to_bytes(), chunk_offset_box({64, 264}).to_bytes());

  // Uncompressed sound: one stored sample holds many table samples of one size.
  Atom pcm = parse_one(trak_with(2, {}));
  TableForm pcm_form;
  // Counts frames and not stored samples: 4000/4 + 8000/4 = 1000 + 2000 = 3000. The number has to
  // match the sum of the frames the sequence yields.
  pcm_form.table_samples = 3000;
  pcm_form.constant_size = 4;
  const std::vector<Found> runs_of_frames = {{0, 4000, false}, {4000, 8000, false}};
  write_sample_tables(pcm, TrackEdit::kWalked,
                      sample_sequence(runs_of_frames,
                                      [](const Found& f) {
                                        TrackSample s;
                                        s.offset = f.offset;
                                        s.size = f.size;
                                        // One stored sample stands for this many table samples,
                                        // and the duration set next applies to each of them, not
                                        // to the stored sample as a whole.
                                        s.frames = f.size / 4;
                                        s.duration = 1;
                                        return s;
                                      }),
                      pcm_form, ChunkPlacement{false, 0, 0});
  const TimeToSampleEntry one_run = {3000, 1};
  EXPECT_EQ(sample_table_of(pcm)->find_child("stts")->to_bytes(),
            time_to_sample_box({&one_run, 1}).to_bytes());
  // With a constant size of 4 the table holds only that size and the count, and no list of
  // entries.
  EXPECT_EQ(sample_table_of(pcm)->find_child("stsz")->to_bytes(),
            (SampleSizeTable{4, 3000, {}}.box().to_bytes()));
  // The second stored sample begins at 4000, where the first one ends, so both fall into a single
  // chunk of 3000 table samples.
  const StscEntry one_chunk = {1, 3000, 1};
  EXPECT_EQ(sample_table_of(pcm)->find_child("stsc")->to_bytes(),
            sample_to_chunk_box({&one_chunk, 1}).to_bytes());
}

// ---------------------------------------------------------------------------------------------
// Timing of a fragmented recording, whose movie box lists no sample.

Bytes flagged(const std::string& type, std::uint8_t version, std::uint32_t flags,
              const Bytes& fields) {
  // The flags take 24 bits after the version byte, high byte first. The fragment boxes need them
  // because they say which optional fields follow.
  return box(type,
             concat({Bytes{version, static_cast<std::uint8_t>(flags >> 16),
                           static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)},
                     fields}));
}

TEST(TrackView, FragmentedRecordingsAreTimedByTheirFragments) {
  // Track number, description index, default duration, default size and default flags. A default
  // duration of 0, as in the next box, counts as no default.
  const Bytes trex = flagged("trex", 0, 0, u32s({1, 1, 1000, 0, 0}));
  const Bytes no_default = flagged("trex", 0, 0, u32s({1, 1, 0, 0, 0}));
  const Bytes other_track = flagged("trex", 0, 0, u32s({2, 1, 777, 0, 0}));
  // A fragment of track 1: the tfhd's default duration, or durations in the trun itself.
  const auto moof = [](std::uint32_t track, std::optional<std::uint32_t> tfhd_duration,
                       std::optional<std::uint32_t> trun_duration) {
    // Bit 0x000008 announces the default duration, so it is set only when that field is written;
    // otherwise the reader would take other bytes for it.
    const Bytes tfhd = tfhd_duration ? flagged("tfhd", 0, 0x020008, u32s({track, *tfhd_duration}))
                                     : flagged("tfhd", 0, 0x020000, u32(track));
    // Bits 0x000100 and 0x000200 announce a duration and a size per sample. The second sample has
    // duration 0, so the expected 512 can only come from the first one; an average would give 256.
    const Bytes trun = trun_duration
                           ? flagged("trun", 0, 0x000300, u32s({2, *trun_duration, 10, 0, 10}))
                           : flagged("trun", 0, 0x000200, u32s({2, 10, 10}));
    return box("moof", concat({flagged("mfhd", 0, 0, u32(1)), box("traf", concat({tfhd, trun}))}));
  };
  const struct {
    const char* what;
    Bytes mvex;
    Bytes fragments;
    // The expected delta, nullopt when no source has one. The cases remove one source after
    // another: trun, then tfhd, then trex. In the case with two tracks, the fragment of track 2
    // comes first with 333 and must be passed over for the 256 of track 1.
    std::optional<std::uint32_t> delta;
  } cases[] = {
      {"trun durations first", box("mvex", trex), moof(1, 600, 512), 512},
      {"the tfhd default next", box("mvex", trex), moof(1, 600, std::nullopt), 600},
      {"the trex default in the fragment", box("mvex", trex), moof(1, std::nullopt, std::nullopt),
       1000},
      {"the trex default without fragments", box("mvex", trex), {}, 1000},
      {"the first fragment of the track, not another's",
       box("mvex", concat({no_default, other_track})),
       concat({moof(2, 333, std::nullopt), moof(1, std::nullopt, 256)}), 256},
      {"nothing to go by", box("mvex", no_default), moof(1, std::nullopt, std::nullopt),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrakSpec spec;
    spec.timescale = 15360;
    // Fragments follow the movie box at the top level and not inside it, which is why all atoms of
    // the file are parsed and handed over.
    const Bytes file = concat({moov({trak(spec), c.mvex}), c.fragments});
    const std::vector<Atom> atoms = parse_all(file);
    // Stops before front() is called on an empty list; the first atom is the movie box.
    ASSERT_FALSE(atoms.empty());
    EXPECT_EQ(fragment_sample_delta(atoms, atoms.front(), 1), c.delta);
  }
}

}  // namespace
}  // namespace norvante::testing
