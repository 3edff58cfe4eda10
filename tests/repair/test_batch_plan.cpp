// The plan of a batch that both front ends share: which files of the inputs are repaired, where
// each output goes, and which references they take.
#include "repair/batch_plan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "io/file_error.h"
#include "support/test_support.h"

namespace norvante {
namespace {

namespace fs = std::filesystem;

class BatchPlanTest : public ::testing::Test {
 protected:
  void make(const std::string& relative) {
    fs::create_directories((dir.path() / relative).parent_path());
    testing::write_file((dir.path() / relative).string(), testing::bytes_of("x"));
  }
  std::string at(const std::string& relative) const { return (dir.path() / relative).string(); }

  testing::TempDir dir;
};

// A folder gives its repairable files in name order, its subfolders' too with outputs in
// subfolders of the same names; other kinds of file, files given twice and earlier outputs in an
// output folder inside the input folder are left out.
TEST_F(BatchPlanTest, FoldersGiveTheirRepairableFilesWithOutputsNamedAfterThem) {
  for (const char* name : {"card/b.MOV", "card/a.mp4", "card/notes.txt", "card/sub/c.3gp",
                           "card/out/a.mp4", "loose.m4v"})
    make(name);
  const std::vector<BatchItem> items =
      collect_batch({at("card"), at("loose.m4v"), at("card/a.mp4")}, at("card/out"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"card/a.mp4", "card/out/a.mp4"},
      {"card/b.MOV", "card/out/b.MOV"},
      {"card/sub/c.3gp", "card/out/sub/c.3gp"},
      {"loose.m4v", "card/out/loose.m4v"},
  };
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(fs::path(items[i].input).lexically_normal(), fs::path(at(expected[i].first)));
    EXPECT_EQ(fs::path(items[i].output).lexically_normal(), fs::path(at(expected[i].second)));
  }
  EXPECT_THROW(collect_batch({at("missing")}, at("out")), FileError);
}

TEST_F(BatchPlanTest, ReferencesAreGivenOrCandidatesThatAreNotRepaired) {
  for (const char* name : {"card/a.mp4", "card/b.mp4", "refs/r1.mov", "refs/r2.mp4", "one.mp4"})
    make(name);
  struct Case {
    std::vector<std::string> references;
    bool given;
    std::size_t candidates;
    std::size_t items;
  };
  const std::vector<Case> cases = {
      {{at("one.mp4")}, true, 0, 2},
      // The reference among the damaged files is not repaired.
      {{at("card/b.mp4")}, true, 0, 1},
      {{at("refs")}, false, 2, 2},
      // A candidate among the damaged files is not repaired.
      {{at("refs"), at("card/a.mp4")}, false, 3, 1},
  };
  for (const Case& c : cases) {
    const BatchPlan plan = plan_batch({at("card")}, c.references, at("out"));
    EXPECT_EQ(plan.given.has_value(), c.given);
    EXPECT_EQ(plan.candidates.size(), c.candidates);
    EXPECT_EQ(plan.items.size(), c.items);
    if (c.given) {
      EXPECT_EQ(reference_for(plan.items[0].input, plan).chosen, c.references[0]);
    }
  }
  // Without references, none of these (not recordings at all) is healthy: all are repaired and
  // none is a candidate.
  const BatchPlan plan = plan_batch({at("card")}, {}, at("out"));
  EXPECT_EQ(plan.items.size(), 2u);
  EXPECT_TRUE(plan.candidates.empty());
  EXPECT_TRUE(plan.healthy_inputs.empty());
}

TEST_F(BatchPlanTest, AnOutputThatIsThereIsAConflict) {
  make("a.mp4");
  make("out/a.mp4");
  EXPECT_EQ(output_conflict({at("a.mp4"), at("out/b.mp4")}), OutputConflict::kNone);
  EXPECT_EQ(output_conflict({at("a.mp4"), at("out/a.mp4")}), OutputConflict::kOutputExists);
  EXPECT_EQ(output_conflict({at("a.mp4"), at("a.mp4")}), OutputConflict::kOutputIsInput);
}

}  // namespace
}  // namespace norvante
