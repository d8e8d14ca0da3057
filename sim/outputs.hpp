#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "io/run_failure.hpp"
#include "io/sample_file.hpp"
#include "sim/finish.hpp"
#include "sim/scenario.hpp"

// The files of a kelvadon-sim run in the current directory (or another one
// given): the numbered sample file kelvadon.NNN (the same numbering and
// format as kelvadon's), then, once the samples are complete, its SigMF
// metadata kelvadon.NNN.sigmf-meta and, last, the resolved scenario
// kelvadon.NNN.toml.
// A sample file without its .toml is a run that did not finish.

namespace kelvadon::sim {

inline std::string sigmf_name(const std::string& sample_file) { return sample_file + ".sigmf-meta"; }
inline std::string sidecar_name(const std::string& sample_file) { return sample_file + ".toml"; }

// The SigMF metadata of a run's samples, which it names as a non-conforming
// dataset: complex float32 little-endian pairs at 1 / dt_s.
std::string sigmf_meta(const Scenario& s, const std::string& program_version, const std::string& sample_file);

// A failure's message followed by what became of the run's files:
// "MESSAGE; removed A, B; could not remove C" (each part only when it has
// names), as kelvadon-sim reports it.
std::string with_removal_text(const std::string& message, const std::vector<std::string>& removed,
                              const std::vector<std::string>& could_not);

class RunFiles {
public:
    // Claims the next free sample file number in the current directory, or
    // in directory when one is given (the names the files give one another
    // and the messages stay names within it); throws RunFailure.
    static RunFiles claim(const std::string& directory = {});

    RunFiles(RunFiles&& other) noexcept;
    RunFiles& operator=(RunFiles&&) = delete;
    ~RunFiles();

    SampleSink& samples() { return samples_; }
    int32_t fileno() const { return samples_.fileno(); }
    const std::string& name() const { return samples_.name(); }

    // Adds the scenario's clutter and noise (adds_after_run) to the samples
    // in place, reading and writing the sample file a block at a time while
    // it is still unfinished; blood_power is the mean power of the samples
    // as they are. Between blocks it ends with Cancelled once *cancel turns
    // true. Returns the powers used. Throws RunFailure, Cancelled.
    FinishPowers add_after_run(const Scenario& s, double blood_power, const std::atomic<bool>* cancel = nullptr);

    // Closes the sample file, then writes the SigMF file and last the
    // resolved scenario (with the powers of the pass after the run, when
    // given). Throws RunFailure.
    void finish(const Scenario& s, const std::string& program_version, const FinishPowers* powers = nullptr);

    // Removes the files of a run that did not finish (the samples and the
    // SigMF file, when they are there) and returns the names removed and,
    // in could_not, those that could not be.
    std::vector<std::string> discard(std::vector<std::string>& could_not);

    // The message of a run that failed after its files were claimed, with
    // what became of them (with_removal_text): removed now (discard) or,
    // when samples_removed, the sample file alone, which a signal handler
    // removed already; another run may have claimed the freed name since,
    // so nothing more is removed by name.
    std::string removal_message(const std::string& message, bool samples_removed = false);

private:
    RunFiles(SampleFile samples, int dir) : samples_(std::move(samples)), dir_(dir) {}
    SampleFile samples_;
    int dir_;  // AT_FDCWD, or the directory's descriptor, owned
};

}  // namespace kelvadon::sim
