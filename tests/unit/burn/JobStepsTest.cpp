// The registry's names for what a job does: from its writer's state, from
// how it ended, and the report a hint names.
#include "burn/JobSteps.h"

#include <gtest/gtest.h>

#include <string>

#include "burn/WriterSlot.h"

namespace {

// Several writer states share one step: blanking counts as writing, and reading as making an
// image. Values outside the known states, such as 8 and -1, give nullptr and no progress, so a
// caller has to be ready for a null name.
TEST(JobSteps, AWritersStateIsTheJobsStep) {
    struct Case {
        int writer;
        const char* state;  // nullptr: says nothing
        bool progress;
    } cases[] = {
        {WriterSlot::kFree, nullptr, false},
        {WriterSlot::kReserved, "waiting for medium", false},
        {WriterSlot::kBlanking, "writing", true},
        {WriterSlot::kCreatingImage, "making image", true},
        {WriterSlot::kWriting, "writing", true},
        {WriterSlot::kFixating, "fixating", true},
        {WriterSlot::kVerifying, "verifying", true},
        {WriterSlot::kReading, "making image", true},
        {8, nullptr, false},
        {-1, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        const char* got = JobSteps::stateOfWriter(c.writer);
        if (c.state == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.state);
        EXPECT_EQ(JobSteps::writerStateHasProgress(c.writer), c.progress);
    }
}

// The first argument is success, the second whether a cancel was asked for. Success decides first;
// the cancel only tells cancelled from failed.
TEST(JobSteps, HowAJobEndedIsItsFinalState) {
    EXPECT_STREQ(JobSteps::finalState(true, false), "done");
    EXPECT_STREQ(JobSteps::finalState(true, true), "done");  // a cancel that came too late
    EXPECT_STREQ(JobSteps::finalState(false, true), "cancelled");
    EXPECT_STREQ(JobSteps::finalState(false, false), "failed");
}

// The name is what follows "report " in a HINT, so "reports 1" does not match. A missing name, one
// with a space or one with a path in it gives an empty string, as does a null kind.
TEST(JobSteps, OnlyAReportHintNamesAReport) {
    struct Case {
        const char* kind;
        const char* text;
        const char* report;
    } cases[] = {
        {"HINT", "report 20261221-101500-42-1", "20261221-101500-42-1"},
        {"INFO", "report 20261221-101500-42-1", ""},
        {"HINT", "reports 1", ""},
        {"HINT", "report ", ""},
        {"HINT", "report a b", ""},
        {"HINT", "report ../x", ""},
        {nullptr, "report x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(JobSteps::reportOfHint(c.kind, c.text), c.report);
    }
}

}  // namespace
