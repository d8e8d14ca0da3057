// One run's sequence (sim/run_sequence.hpp): the blood signal, the clutter
// and noise, the run made complete, and each way it can fail worded as
// kelvadon-sim reports it.

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "io/run_failure.hpp"
#include "sim/run_sequence.hpp"

namespace kelvadon::sim {
namespace {

enum class Fault { none, sink, cancel, after_run_memory, finish_cancelled, finish_refused, cancel_at_last_pair };

// Keeps the pairs, and fails where it is told to.
class FakeTarget : public RunTarget {
public:
    explicit FakeTarget(Fault fault, std::atomic<bool>* cancel = nullptr, size_t steps = 0)
        : fault_(fault), cancel_(cancel), steps_(steps), sink_(*this) {}
    SampleSink& samples() override { return sink_; }
    void simulated() override { simulated_at = pairs.size(); }
    FinishPowers add_after_run(const Scenario&, double blood_power) override {
        added_after_run = true;
        if (fault_ == Fault::after_run_memory) throw std::bad_alloc();
        FinishPowers p;
        p.blood = blood_power;
        return p;
    }
    void finish(const Scenario&, const FinishPowers* powers) override {
        if (fault_ == Fault::finish_cancelled) throw Cancelled();
        if (fault_ == Fault::finish_refused) throw cannot_write("kelvadon.007.toml");
        finished = true;
        finished_with_powers = powers != nullptr;
    }
    std::string sink_failure() const override { return "the sink's own words"; }

    std::vector<std::pair<float, float>> pairs;
    size_t simulated_at = 0;
    bool added_after_run = false;
    bool finished = false;
    bool finished_with_powers = false;

private:
    class Sink : public SampleSink {
    public:
        explicit Sink(FakeTarget& t) : t_(t) {}
        bool put(float i, float q) override {
            if (t_.fault_ == Fault::sink && t_.pairs.size() == 3) return false;
            t_.pairs.emplace_back(i, q);
            // A stop that comes while the run stores its last pair, after
            // its last look at the flag between blocks.
            if (t_.fault_ == Fault::cancel_at_last_pair && t_.pairs.size() == t_.steps_) t_.cancel_->store(true);
            return true;
        }

    private:
        FakeTarget& t_;
    };
    Fault fault_;
    std::atomic<bool>* cancel_;
    size_t steps_;
    Sink sink_;
};

Scenario small(bool clutter) {
    Scenario s;
    s.generator = Generator::counter;
    s.steps = 64;
    s.density_per_cm = 2e4;
    if (clutter) s.clutter_ratio_db = 10.0;
    return s;
}

TEST(RunSequence, ACompleteRunHasItsPairsThenItsClutterThenItsFiles) {
    for (const bool clutter : {false, true}) {
        FakeTarget target(Fault::none);
        const RunOutcome out = run_scenario(small(clutter), target, {});
        EXPECT_EQ(out.failure, "") << clutter;
        EXPECT_FALSE(out.error) << clutter;
        EXPECT_EQ(out.stats.steps, 64) << clutter;
        EXPECT_EQ(target.pairs.size(), 64u) << clutter;
        EXPECT_EQ(target.simulated_at, 64u) << clutter;
        EXPECT_TRUE(target.finished) << clutter;
        // The clutter and noise only when the scenario asks, set by the
        // blood signal's power.
        EXPECT_EQ(out.powers.has_value(), clutter);
        EXPECT_EQ(target.finished_with_powers, clutter);
        if (clutter) {
            // Exact equality holds because add_after_run hands back the blood power it was given,
            // unchanged.
            EXPECT_EQ(out.powers->blood, out.stats.mean_power);
        }
    }
}

TEST(RunSequence, EachFailureIsWordedAsTheProgramReportsIt) {
    struct Case {
        Fault fault;
        const char* failure;
    };
    for (const Case c : {Case{Fault::sink, "the sink's own words"}, Case{Fault::cancel, "interrupted"},
                         Case{Fault::after_run_memory, "cannot allocate memory"},
                         Case{Fault::finish_cancelled, "interrupted"},
                         Case{Fault::finish_refused, "cannot write file kelvadon.007.toml"}}) {
        FakeTarget target(c.fault);
        // The flag is already set when the run starts, whereas finish_cancelled throws only at the
        // end; both must give the same words.
        std::atomic<bool> cancel{c.fault == Fault::cancel};
        RunControl control;
        control.cancel = &cancel;
        // Clutter is on for each case, since after_run_memory can fail only if the after-run step
        // is reached.
        const RunOutcome out = run_scenario(small(true), target, control);
        EXPECT_EQ(out.failure, c.failure);
        EXPECT_TRUE(out.error) << c.failure;
        EXPECT_FALSE(target.finished) << c.failure;
    }
}

// A stop asked for while the last block's pairs are stored: the blood
// signal is whole, but the run ends "interrupted", without its clutter and
// noise and without being made complete.
TEST(RunSequence, AStopDuringTheLastBlockEndsTheRunBeforeTheAfterRunPass) {
    std::atomic<bool> cancel{false};
    const Scenario s = small(true);
    FakeTarget target(Fault::cancel_at_last_pair, &cancel, static_cast<size_t>(s.steps));
    RunControl control;
    control.cancel = &cancel;
    const RunOutcome out = run_scenario(s, target, control);
    EXPECT_TRUE(cancel.load());
    EXPECT_EQ(target.pairs.size(), static_cast<size_t>(s.steps));
    EXPECT_EQ(out.failure, "interrupted");
    EXPECT_TRUE(out.error);
    EXPECT_FALSE(target.added_after_run);
    EXPECT_FALSE(out.powers.has_value());
    EXPECT_FALSE(target.finished);
}

}  // namespace
}  // namespace kelvadon::sim
