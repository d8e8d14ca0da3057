// The first SIGINT or SIGTERM of a run of kelvadon-sim: wherever it lands,
// the run either finishes its sample file or knows it must not, and a file
// a signal removed is never then described by metadata.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sim/interrupts.hpp"
#include "support/tmpdir.hpp"

namespace {

using kelvadon::sim::Interrupts;

enum class Lands { never, before_armed, while_armed, after_stopped };

struct Case {
    Lands when;
    bool may_finish;     // what stop_removing() tells the run
    bool file_left;      // whether the sample file is still there
    bool told_removed;   // whether the run hears the signal removed it
};

TEST(SimInterrupts, ASignalAnywhereLeavesEitherAFileToFinishOrARunThatStops) {
    const Case cases[] = {
        {Lands::never, true, true, false},
        {Lands::before_armed, false, true, false},
        {Lands::while_armed, false, false, true},
        {Lands::after_stopped, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.when));
        ScratchDir dir;
        std::ofstream("kelvadon.001") << "samples";
        Interrupts in;
        if (c.when == Lands::before_armed) in.on_signal();
        in.remove_at_once("kelvadon.001");
        if (c.when == Lands::while_armed) in.on_signal();
        EXPECT_EQ(in.stop_removing(), c.may_finish);
        if (c.when == Lands::after_stopped) in.on_signal();
        EXPECT_EQ(std::filesystem::exists("kelvadon.001"), c.file_left);
        EXPECT_EQ(in.took_removed(), c.told_removed);
        EXPECT_FALSE(in.took_removed());  // told once
        EXPECT_EQ(in.requested().load(), c.when != Lands::never);
    }
}

TEST(SimInterrupts, ASecondNameReplacesTheFirstAndATooLongOneIsNotRemoved) {
    ScratchDir dir;
    std::ofstream("kelvadon.001") << "samples";
    std::ofstream("kelvadon.002") << "samples";
    Interrupts in;
    in.remove_at_once("kelvadon.001");
    in.remove_at_once("kelvadon.002");
    in.on_signal();
    EXPECT_TRUE(std::filesystem::exists("kelvadon.001"));
    EXPECT_FALSE(std::filesystem::exists("kelvadon.002"));

    Interrupts again;
    again.remove_at_once("kelvadon.001");
    again.remove_at_once(std::string(5000, 'k'));  // the handler could not hold it
    again.on_signal();
    EXPECT_TRUE(std::filesystem::exists("kelvadon.001"));
    EXPECT_FALSE(again.stop_removing());
    EXPECT_FALSE(again.took_removed());
}

}  // namespace
