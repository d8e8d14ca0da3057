// The scenario of kelvadon-sim: what it accepts, what it refuses and with
// which message, the --set overrides, the choice of the generator, and the
// resolved scenario and SigMF text written beside a run's samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "sim/finish.hpp"
#include "sim/outputs.hpp"
#include "sim/scenario.hpp"
#include "support/tmpdir.hpp"

namespace {

namespace ks = kelvadon::sim;

// Reads a scenario from a string under the source name s.toml, which is why the expected messages
// start with "s.toml:2: ". No such file has to exist. The sets are handed on in the form --set
// takes, KEY=VALUE. A refusal leaves here as a ScenarioError, so a test that calls this directly
// fails at once when its scenario is not accepted; tests that expect a refusal go through
// message_of.
ks::Scenario parse(const std::string& text, const std::vector<std::string>& sets = {}) {
    return ks::parse_scenario(text, "s.toml", sets);
}

// Turns a refusal into plain text that a test can compare. Only ScenarioError is caught: another
// exception type goes on up to the test framework and fails the test, so an internal error cannot
// pass for a worded refusal.
std::string message_of(const std::string& text, const std::vector<std::string>& sets) {
    try {
        parse(text, sets);
    } catch (const ks::ScenarioError& e) {
        // The text is copied into the returned string before the handler ends and the exception is
        // destroyed, so the caller holds no pointer into it.
        return e.what();
    }
    // Stands for "no refusal". The expected messages begin with a source name or with --set, so
    // this cannot equal one of them, and a bad input that slips through shows up as "<accepted>"
    // in the failure output.
    return "<accepted>";
}

// One refused input and the exact words of its refusal. The fields are filled in this order by the
// braces of kBad, so a new field has to go at the end or every row needs changing.
struct Bad {
    const char* text;
    // The --set values in the order given, or empty when the file's text alone is at fault. A
    // problem that one of these causes is reported under "--set KEY: " in place of a source and
    // line.
    std::vector<std::string> sets;
    // Compared as a whole, so the wording, the punctuation and the way numbers are printed are all
    // fixed by it: -1.5e5 in the text, for example, has to come back as -150000.
    const char* message;
};

// Rows give just the keys that matter and take the rest from the defaults, so changing a default
// changes messages here. The default run of 3712 steps of 3.125e-05 s at 60 cm/s makes a builtin
// field of 6.96 cm; with 100 steps it is 0.1875 cm. The default length of 0.1 cm over one step
// gives the 3200 cm/s limit. With turbulence 0.2 at 1800 cm/s the fastest scatterer runs at 1800 *
// (1 + 4 * 0.2) = 3240 cm/s, and is refused. Where two things are wrong, the row fixes which one
// is reported.
const Bad kBad[] = {
    {"[runn]\nsteps = 1\n", {},
     "s.toml:1: unknown table [runn]; the tables are run, wave, transducers, vessel, sample_volume, probe, "
     "scatterers, flow, noise, clutter, provenance, result"},
    {"\n\nsteps = 5\n", {}, "s.toml:3: steps belongs in the table [run]"},
    {"[run]\nstep = 5\n", {}, "s.toml:2: unknown key run.step; the keys of [run] are steps, dt_s, seed, generator"},
    {"[run.extra]\nx = 1\n", {},
     "s.toml:1: unknown key run.extra; the keys of [run] are steps, dt_s, seed, generator"},
    {"[[run]]\nsteps = 5\n", {}, "s.toml:1: run must be a table, not an array"},
    {"[vessel]\n\"a\\u0007b\" = 1\n", {},
     "s.toml:2: unknown key vessel.a\\x07b; the keys of [vessel] are shape, radius_cm"},
    {"[run]\nsteps = 3712.0\n", {}, "s.toml:2: run.steps must be an integer, not a float"},
    {"[run]\nsteps = [1]\n", {}, "s.toml:2: run.steps must be an integer, not an array"},
    {"[wave]\nfrequency_hz = \"10 MHz\"\n", {}, "s.toml:2: wave.frequency_hz must be a number, not a string"},
    {"[wave]\nfrequency_hz = nan\n", {}, "s.toml:2: wave.frequency_hz must be finite, not nan"},
    {"[transducers]\nangle_deg = -inf\n", {}, "s.toml:2: transducers.angle_deg must be finite, not -inf"},
    {"[scatterers]\nweight_by_amplitude = 1\n", {},
     "s.toml:2: scatterers.weight_by_amplitude must be true or false, not an integer"},
    {"[vessel]\nshape = 1\n", {}, "s.toml:2: vessel.shape must be \"strip\" or \"tube\", not an integer"},
    {"[sample_volume]\nwindow = \"hamming\"\n", {},
     "s.toml:2: sample_volume.window must be \"triangular\", \"rectangular\", \"gaussian\", or \"hann\", not "
     "\"hamming\""},
    {"[provenance]\nfile_number = \"7\"\n", {}, "s.toml:2: provenance.file_number must be an integer, not a string"},
    // ranges
    {"[run]\nsteps = 0\n", {}, "s.toml:2: run.steps must be at least 1, not 0"},
    {"[run]\ndt_s = 0\n", {}, "s.toml:2: run.dt_s must be greater than 0, not 0"},
    {"[run]\nseed = -1\n", {}, "s.toml:2: run.seed must be from 0 to 9223372036854775807, not -1"},
    {"[wave]\nspeed_cm_s = -1.5e5\n", {}, "s.toml:2: wave.speed_cm_s must be greater than 0, not -150000"},
    {"[transducers]\ndistance2_cm = 0.0\n", {}, "s.toml:2: transducers.distance2_cm must be greater than 0, not 0"},
    {"[vessel]\nradius_cm = -0.5\n", {}, "s.toml:2: vessel.radius_cm must be greater than 0, not -0.5"},
    {"[sample_volume]\nlength_cm = 0\n", {}, "s.toml:2: sample_volume.length_cm must be greater than 0, not 0"},
    {"[sample_volume]\nwindow = \"gaussian\"\nsigma_cm = -1\n", {},
     "s.toml:3: sample_volume.sigma_cm must be greater than 0, not -1"},
    {"[scatterers]\ndensity_per_cm = 0\n", {}, "s.toml:2: scatterers.density_per_cm must be greater than 0, not 0"},
    {"[flow]\nprofile = \"power_law\"\nexponent = 0\n", {}, "s.toml:3: flow.exponent must be greater than 0, not 0"},
    // keys that belong to another choice
    {"[sample_volume]\n\nsigma_cm = 0.01\n", {},
     "s.toml:3: sample_volume.sigma_cm applies only to the gaussian window; the window is \"triangular\""},
    {"[flow]\nexponent = 3\nprofile = \"parabolic\"\n", {},
     "s.toml:2: flow.exponent applies only to the power_law profile; the profile is \"parabolic\""},
    // the earliest line is reported, whatever the order of the tables
    {"[wave]\nfrequency_hz = -1\n[run]\nsteps = 0\n", {}, "s.toml:2: wave.frequency_hz must be greater than 0, not -1"},
    // the builtin generator asked for what it cannot make: at the generator line
    {"[run]\ngenerator = \"builtin\"\n[vessel]\nshape = \"tube\"\n", {},
     "s.toml:2: the builtin generator makes only the strip; use run.generator = \"counter\""},
    {"[run]\ngenerator = \"builtin\"\n[flow]\nprofile = \"parabolic\"\n", {},
     "s.toml:2: the builtin generator makes only plug flow; use run.generator = \"counter\""},
    {"[flow]\nvelocity_cm_s = -60\n[run]\ngenerator = \"builtin\"\n", {},
     "s.toml:4: the builtin generator needs flow.velocity_cm_s greater than 0; use run.generator = \"counter\""},
    {"[run]\ngenerator = \"builtin\"\nseed = 4294967296\n", {},
     "s.toml:2: the builtin generator takes run.seed up to 4294967295; use run.generator = \"counter\""},
    {"[run]\ngenerator = \"builtin\"\n[sample_volume]\nstart_cm = -0.01\n", {},
     "s.toml:2: the builtin field starts at x = 0 cm, so sample_volume.start_cm must not be negative with it, not "
     "-0.01; use run.generator = \"counter\""},
    {"[run]\ngenerator = \"builtin\"\nsteps = 100\n[sample_volume]\nstart_cm = 0.1\n", {},
     "s.toml:2: the sample volume ends at 0.2 cm, past the end of the builtin field at 0.1875 cm "
     "(flow.velocity_cm_s * run.steps * run.dt_s); use run.generator = \"counter\""},
    {"[run]\ngenerator = \"builtin\"\n[scatterers]\ndensity_per_cm = 50\n", {},
     "s.toml:2: the builtin field of 6.96 cm would hold 0 scatterers, fewer than its 1000 a chunk; use "
     "run.generator = \"counter\""},
    {"[run]\ngenerator = \"builtin\"\n[scatterers]\ndensity_per_cm = 2e7\n", {},
     "s.toml:2: the builtin field would hold 1.392e+08 scatterers, more than the 100000000 (1.2 GB) it can hold "
     "in memory; use run.generator = \"counter\""},
    {"[run]\ngenerator = \"special\"\n", {},
     "s.toml:2: run.generator must be \"builtin\" or \"counter\", not \"special\""},
    // --set
    {"", {"run.steps"}, "--set run.steps: expected KEY=VALUE, such as transducers.angle_deg=60"},
    {"", {"steps=5"}, "--set steps: steps belongs in the table [run]"},
    {"", {"foo.bar=1"},
     "--set foo.bar: unknown table [foo]; the tables are run, wave, transducers, vessel, sample_volume, "
     "probe, scatterers, flow, noise, clutter, provenance, result"},
    {"", {"run.stepz=5"}, "--set run.stepz: unknown key run.stepz; the keys of [run] are steps, dt_s, seed, generator"},
    {"", {"run.steps="}, "--set run.steps: no value after ="},
    {"", {"run.steps=1.5"}, "--set run.steps: run.steps must be an integer, not a float"},
    {"", {"run.steps=x12"}, "--set run.steps: run.steps must be an integer, not a string"},
    {"", {"run.steps=12x"},
     "--set run.steps: the value 12x does not read as TOML (Error while parsing decimal integer: expected digit, "
     "saw 'x')"},
    {"", {"vessel.shape=pipe"}, "--set vessel.shape: vessel.shape must be \"strip\" or \"tube\", not \"pipe\""},
    {"", {"vessel.shape=tube", "run.generator=builtin"},
     "--set run.generator: the builtin generator makes only the strip; use run.generator = \"counter\""},
    {"", {"transducers.angle_deg=inf"}, "--set transducers.angle_deg: transducers.angle_deg must be finite, not inf"},
    {"", {"transducers.angle_deg=60\nwave.frequency_hz = 1"},
     "--set transducers.angle_deg: the value 60\\x0awave.frequency_hz = 1 is more than one value"},
    {"", {"sample_volume.window=\"hann"},
     "--set sample_volume.window: the value \"hann does not read as TOML (Error while parsing string: encountered "
     "end-of-file)"},
    // text that is not a bare word where a string is taken, unquoted: how to quote it
    {"", {"flow.waveform=table", "flow.waveform_file=/data/carotid.csv"},
     "--set flow.waveform_file: the value /data/carotid.csv does not read as TOML (Error while parsing value: could "
     "not determine value type); text other than a bare word goes in double quotes, as a TOML string: "
     "'flow.waveform_file=\"/data/carotid.csv\"'"},
    {"", {"flow.waveform=table", "flow.waveform_file=../it's.csv"},
     "--set flow.waveform_file: the value ../it's.csv does not read as TOML (Error while parsing floating-point: "
     "expected decimal digit, saw '.'); text other than a bare word goes in double quotes, as a TOML string"},
    // a problem in the file comes before one of a --set
    {"[run]\nsteps = 0\n", {"wave.frequency_hz=-1"}, "s.toml:2: run.steps must be at least 1, not 0"},
    // the waveform's keys
    {"[flow]\nwaveform = \"sine\"\n", {},
     "s.toml:2: flow.waveform must be \"constant\", \"table\", or \"harmonics\", not \"sine\""},
    {"[flow]\nwaveform = \"harmonics\"\nperiod_s = 1\nharmonics = [[30, 0]]\nvelocity_cm_s = 50\n", {},
     "s.toml:5: flow.velocity_cm_s applies only to the constant waveform, which gives the speed; the waveform is "
     "\"harmonics\""},
    {"[flow]\nperiod_s = 1\n", {},
     "s.toml:2: flow.period_s applies only to the table and harmonics waveforms; the waveform is \"constant\""},
    {"[flow]\nharmonics = [[30, 0]]\n", {},
     "s.toml:2: flow.harmonics applies only to the harmonics waveform; the waveform is \"constant\""},
    {"[flow]\nwaveform_table = [[0, 1], [1, 1]]\n", {},
     "s.toml:2: flow.waveform_table applies only to the table waveform; the waveform is \"constant\""},
    {"[flow]\nwaveform = \"table\"\n", {},
     "s.toml:2: flow.waveform \"table\" needs flow.waveform_file (a CSV of time_s,velocity_cm_s) or "
     "flow.waveform_table"},
    {"[flow]\nwaveform = \"table\"\nwaveform_table = [[0, 1], [0.5, 2]]\nwaveform_file = \"w.csv\"\nperiod_s = 1\n",
     {}, "s.toml:4: flow.waveform_file gives a second table: flow.waveform_table gives one already"},
    {"[flow]\nwaveform = \"harmonics\"\nperiod_s = 1\n", {},
     "s.toml:2: flow.waveform \"harmonics\" needs flow.harmonics, [amplitude_cm_s, phase_deg] pairs"},
    {"[flow]\nwaveform = \"harmonics\"\nharmonics = [[30, 0]]\n", {},
     "s.toml:2: flow.waveform \"harmonics\" needs flow.period_s"},
    {"[flow]\nwaveform = \"harmonics\"\nharmonics = []\nperiod_s = 1\n", {},
     "s.toml:3: flow.harmonics must hold at least one pair: the first, [a0, 0], is the mean"},
    {"[flow]\nwaveform = \"harmonics\"\nharmonics = [[30, 0]]\nperiod_s = 0\n", {},
     "s.toml:4: flow.period_s must be greater than 0, not 0"},
    {"[flow]\nwaveform = \"harmonics\"\nperiod_s = 1\nharmonics = 30\n", {},
     "s.toml:4: flow.harmonics must be an array of [amplitude_cm_s, phase_deg] pairs, not an integer"},
    {"[flow]\nwaveform = \"harmonics\"\nperiod_s = 1\nharmonics = [[30, 0], [10]]\n", {},
     "s.toml:4: flow.harmonics[1] must be a pair of numbers [amplitude_cm_s, phase_deg], not an array of 1"},
    {"[flow]\nwaveform = \"harmonics\"\nperiod_s = 1\nharmonics = [[30, 0], 10]\n", {},
     "s.toml:4: flow.harmonics[1] must be a pair of numbers [amplitude_cm_s, phase_deg], not an integer"},
    {"[flow]\nwaveform = \"harmonics\"\nperiod_s = 1\nharmonics = [[30, \"0\"]]\n", {},
     "s.toml:4: flow.harmonics[0][1] must be a number, not a string"},
    {"[flow]\nwaveform = \"harmonics\"\nperiod_s = 1\nharmonics = [[30, 0], [-inf, 0]]\n", {},
     "s.toml:4: flow.harmonics[1][0] must be finite, not -inf"},
    {"", {"flow.waveform=harmonics", "flow.period_s=1", "flow.harmonics=[[1, 2, 3]]"},
     "--set flow.harmonics: flow.harmonics[0] must be a pair of numbers [amplitude_cm_s, phase_deg], not an array of "
     "3"},
    // a table's rows and its period
    {"[flow]\nwaveform = \"table\"\nwaveform_table = [[0, 1], [0.5, 2], [0.5, 3], [1, 1]]\n", {},
     "s.toml:3: flow.waveform_table[2]: the times must increase, and 0.5 follows 0.5"},
    {"[flow]\nwaveform = \"table\"\nwaveform_table = [[0, 1], [nan, 2]]\nperiod_s = 1\n", {},
     "s.toml:3: flow.waveform_table[1][0] must be finite, not nan"},
    {"[flow]\nwaveform = \"table\"\nwaveform_table = [[0, 1]]\nperiod_s = 1\n", {},
     "s.toml:3: flow.waveform_table has 1 row; a period needs at least 2"},
    {"[flow]\nwaveform = \"table\"\nwaveform_table = [[0, 1], [0.5, 2], [1, 3]]\n", {},
     "s.toml:3: flow.waveform_table[2]: without flow.period_s the last row closes the period, so its velocity must "
     "be the first row's, 1, not 3"},
    {"[flow]\nwaveform = \"table\"\nwaveform_table = [[0, 1], [1, 1]]\n", {},
     "s.toml:3: flow.waveform_table has 2 rows; without flow.period_s the last one closes the period, and a period "
     "needs at least 2 rows before it"},
    {"[flow]\nwaveform = \"table\"\nwaveform_table = [[0, 1], [0.5, 2], [1, 1]]\nperiod_s = 0.8\n", {},
     "s.toml:4: flow.period_s 0.8 is shorter than the table, which spans 1 s (from 0 to 1)"},
    {"[flow]\nwaveform = \"table\"\nwaveform_table = [[0, 1], [0.5, 2], [1, 1]]\nperiod_s = 1.2\n", {},
     "s.toml:4: flow.period_s 1.2 differs from the table's span of 1 s, and its last row repeats the first row's "
     "velocity, as the row that closes the period does; give period_s = 1 or leave it out"},
    {"[flow]\nwaveform = \"table\"\nwaveform_table = [[0, 1], [0.5, 2], [1, 3]]\nperiod_s = 1\n", {},
     "s.toml:3: flow.waveform_table[2]: the last row, one flow.period_s after the first, closes the period, so its "
     "velocity must be the first row's, 1, not 3"},
    {"[flow]\nwaveform = \"table\"\nwaveform_table = [[0, 1], [1, 1]]\nperiod_s = 1\n", {},
     "s.toml:3: flow.waveform_table has 2 rows; the last one closes the period, and a period needs at least 2 rows "
     "before it"},
    // noise and clutter
    {"[noise]\nsnr_db = inf\n", {}, "s.toml:2: noise.snr_db must be finite, not inf"},
    {"[noise]\nseed = 5\n", {}, "s.toml:2: noise.seed applies only with noise.snr_db or noise.power"},
    {"[noise]\nsnr_db = 10\npower = 2\n", {}, "s.toml:3: noise.power sets the noise a second way: noise.snr_db sets it already; give one"},
    {"[noise]\npower = 0\n", {}, "s.toml:2: noise.power must be greater than 0, not 0"},
    {"[noise]\nsnr_db = 10\nseed = -1\n", {}, "s.toml:3: noise.seed must be from 0 to 9223372036854775807, not -1"},
    {"[clutter]\nratio_db = nan\n", {}, "s.toml:2: clutter.ratio_db must be finite, not nan"},
    {"[clutter]\nratio_db = 30\nwall_frequency_hz = 0\n", {},
     "s.toml:3: clutter.wall_frequency_hz must be greater than 0, not 0"},
    {"[clutter]\nratio_db = 30\nwall_velocity_cm_s = -1\n", {},
     "s.toml:3: clutter.wall_velocity_cm_s must be at least 0, not -1"},
    {"[clutter]\nwall_velocity_cm_s = 2\n", {}, "s.toml:2: clutter.wall_velocity_cm_s applies only with clutter.ratio_db"},
    {"[clutter]\nwall_frequency_hz = 2\n", {}, "s.toml:2: clutter.wall_frequency_hz applies only with clutter.ratio_db"},
    {"[transducers]\ndistance1_cm = 0.05\n[clutter]\nratio_db = 30\n", {},
     "s.toml:4: clutter.ratio_db: the wall's echo needs the directions from the sample volume's centre to the two "
     "transducer points, and the first point is at that centre (x = 0.05 cm)"},
    {"[transducers]\ndistance2_cm = 0.05\nangle_deg = 0\n", {"clutter.ratio_db=0"},
     "--set clutter.ratio_db: the wall's echo needs the directions from the sample volume's centre to the two "
     "transducer points, and the second point is at that centre (x = 0.05 cm)"},
    // a speed that carries scatterers over the sample volume in one step
    {"[flow]\nvelocity_cm_s = -3200.5\n", {},
     "s.toml:2: flow.velocity_cm_s -3200.5 moves a scatterer 0.100016 cm in one step of 3.125e-05 s (run.dt_s), "
     "farther than the sample volume's length of 0.1 cm (sample_volume.length_cm): scatterers would hop over the "
     "volume between steps; at this run.dt_s the speed may be at most 3200 cm/s either way"},
    {"[run]\ndt_s = 0.01\n", {},
     "s.toml:2: flow.velocity_cm_s 60 moves a scatterer 0.6 cm in one step of 0.01 s (run.dt_s), farther than the "
     "sample volume's length of 0.1 cm (sample_volume.length_cm): scatterers would hop over the volume between "
     "steps; at this run.dt_s the speed may be at most 10 cm/s either way"},
    {"[run]\ndt_s = 1e-3\n[flow]\nwaveform = \"harmonics\"\nperiod_s = 1\nharmonics = [[-20, 0], [130, 0]]\n", {},
     "s.toml:4: flow.waveform: the centre-line speed reaches -150 cm/s, which moves a scatterer 0.15 cm in one step "
     "of 0.001 s (run.dt_s), farther than the sample volume's length of 0.1 cm (sample_volume.length_cm): "
     "scatterers would hop over the volume between steps; at this run.dt_s the speed may be at most 100 cm/s "
     "either way"},
    {"[run]\ndt_s = 1e-3\n[flow]\nwaveform = \"table\"\nwaveform_table = [[0, 50], [0.25, 120], [0.5, 50]]\n", {},
     "s.toml:4: flow.waveform: the centre-line speed reaches 120 cm/s, which moves a scatterer 0.12 cm in one step "
     "of 0.001 s (run.dt_s), farther than the sample volume's length of 0.1 cm (sample_volume.length_cm): "
     "scatterers would hop over the volume between steps; at this run.dt_s the speed may be at most 100 cm/s "
     "either way"},
    {"[run]\ngenerator = \"builtin\"\n[flow]\nwaveform = \"harmonics\"\nperiod_s = 1\nharmonics = [[60, 0]]\n", {},
     "s.toml:2: the builtin generator makes only a constant waveform; use run.generator = \"counter\""},
    // disturbed flow
    {"[flow]\nturbulence_intensity = 0.25\n", {},
     "s.toml:2: flow.turbulence_intensity must be at least 0 and below 0.25 (each scatterer's speed factor 1 + "
     "intensity * n, n cut at +-4, must stay above 0), not 0.25"},
    {"", {"flow.turbulence_intensity=-0.01"},
     "--set flow.turbulence_intensity: flow.turbulence_intensity must be at least 0 and below 0.25 (each "
     "scatterer's speed factor 1 + intensity * n, n cut at +-4, must stay above 0), not -0.01"},
    {"[flow]\nturbulence_intensity = nan\n", {}, "s.toml:2: flow.turbulence_intensity must be finite, not nan"},
    {"[run]\ngenerator = \"builtin\"\n[flow]\nturbulence_intensity = 0.1\n", {},
     "s.toml:2: the builtin generator makes no disturbed flow (flow.turbulence_intensity); use run.generator = "
     "\"counter\""},
    {"[flow]\nvelocity_cm_s = 1800\nturbulence_intensity = 0.2\n", {},
     "s.toml:3: flow.turbulence_intensity: the fastest scatterer's speed, 1 + 4 * flow.turbulence_intensity times its "
     "lamina's, reaches 3240 cm/s, which moves a scatterer 0.10125 cm in one step of 3.125e-05 s (run.dt_s), farther "
     "than the sample volume's length of 0.1 cm (sample_volume.length_cm): scatterers would hop over the volume "
     "between steps; at this run.dt_s the speed may be at most 3200 cm/s either way"},
    // A --set names the key already: the message does not name it again.
    {"", {"flow.velocity_cm_s=1800", "flow.turbulence_intensity=0.2"},
     "--set flow.turbulence_intensity: the fastest scatterer's speed, 1 + 4 * flow.turbulence_intensity times its "
     "lamina's, reaches 3240 cm/s, which moves a scatterer 0.10125 cm in one step of 3.125e-05 s (run.dt_s), farther "
     "than the sample volume's length of 0.1 cm (sample_volume.length_cm): scatterers would hop over the volume "
     "between steps; at this run.dt_s the speed may be at most 3200 cm/s either way"},
    {"[run]\ndt_s = 1e-3\n", {"flow.waveform=table", "flow.waveform_table=[[0, 50], [0.25, 120], [0.5, 50]]"},
     "--set flow.waveform: the centre-line speed reaches 120 cm/s, which moves a scatterer 0.12 cm in one step "
     "of 0.001 s (run.dt_s), farther than the sample volume's length of 0.1 cm (sample_volume.length_cm): "
     "scatterers would hop over the volume between steps; at this run.dt_s the speed may be at most 100 cm/s "
     "either way"},
    {"[vessel]\nshape = \"tube\"\n", {"flow.profile=womersley", "flow.waveform=harmonics", "flow.period_s=1",
                                      "flow.harmonics=[[3000.0, 0.0], [300.0, 0.0]]"},
     "--set flow.profile: the speed of the womersley profile reaches 3300 cm/s, which moves a scatterer 0.103125 cm "
     "in one step of 3.125e-05 s (run.dt_s), farther than the sample volume's length of 0.1 cm "
     "(sample_volume.length_cm): scatterers would hop over the volume between steps; at this run.dt_s the speed may "
     "be at most 3200 cm/s either way"},
    // a count of one in the singular
    {"[vessel]\nshape = \"tube\"\nradius_cm = 2\n",
     {"flow.profile=womersley", "flow.waveform=harmonics", "flow.harmonics=[[10.0, 0.0], [5.0, 0.0]]",
      "flow.period_s=0.001"},
     "--set flow.profile: the womersley profile's highest harmonic has alpha sqrt(n) = 872.696 (alpha 872.696, 1 "
     "harmonic), more than the 600 its Bessel functions are computed to; a smaller vessel.radius_cm, a larger "
     "flow.kinematic_viscosity_cm2_s or fewer harmonics"},
    // the probe's keys
    {"[probe]\nmodel = \"focused\"\n", {}, "s.toml:2: probe.model must be \"point\", \"beams\", or \"pulsed\", not \"focused\""},
    {"[probe]\nbeam_waist_cm = 0.1\n", {},
     "s.toml:2: probe.beam_waist_cm applies only to the beams and pulsed probes; the probe is \"point\""},
    {"[probe]\nmodel = \"beams\"\npulse_cycles = 8\n", {},
     "s.toml:3: probe.pulse_cycles applies only to the pulsed probe; the probe is \"beams\""},
    {"[probe]\nmodel = \"pulsed\"\ngate_length_cm = 0\n", {}, "s.toml:3: probe.gate_length_cm must be greater than 0, not 0"},
    {"[probe]\nmodel = \"pulsed\"\ngate_depth_cm = inf\n", {}, "s.toml:3: probe.gate_depth_cm must be finite, not inf"},
    {"[probe]\nmodel = \"pulsed\"\n", {"probe.beam_waist_cm=-0.1"},
     "--set probe.beam_waist_cm: probe.beam_waist_cm must be greater than 0, not -0.1"},
    {"[probe]\nmodel = \"pulsed\"\nbeam_waist_cm = 1e200\n", {},
     "s.toml:3: the probe's Rayleigh range pi w0^2 / lambda (inf cm) or its gate's slope is beyond what its weight "
     "can be computed with"},
    // A waist below one wavelength, where the paraxial beam does not hold,
    // given or left at its default under another frequency.
    {"[probe]\nmodel = \"pulsed\"\nbeam_waist_cm = 1e-200\n", {},
     "s.toml:3: probe.beam_waist_cm: 1e-200 cm is less than one wavelength (lambda = wave.speed_cm_s / "
     "wave.frequency_hz = 0.0158 cm): the paraxial Gaussian beam the probe is made of does not hold for a waist so "
     "narrow (its divergence lambda / (pi w0) would be 5.0293e+197 rad); the waist must be at least 0.0158 cm"},
    {"[probe]\nmodel = \"pulsed\"\nbeam_waist_cm = 1e-7\n", {},
     "s.toml:3: probe.beam_waist_cm: 1e-07 cm is less than one wavelength (lambda = wave.speed_cm_s / "
     "wave.frequency_hz = 0.0158 cm): the paraxial Gaussian beam the probe is made of does not hold for a waist so "
     "narrow (its divergence lambda / (pi w0) would be 50293 rad); the waist must be at least 0.0158 cm"},
    {"[probe]\nmodel = \"beams\"\nbeam_waist_cm = 0.0157\n", {},
     "s.toml:3: probe.beam_waist_cm: 0.0157 cm is less than one wavelength (lambda = wave.speed_cm_s / "
     "wave.frequency_hz = 0.0158 cm): the paraxial Gaussian beam the probe is made of does not hold for a waist so "
     "narrow (its divergence lambda / (pi w0) would be 0.320337 rad); the waist must be at least 0.0158 cm"},
    {"[wave]\nfrequency_hz = 2e6\n[probe]\nmodel = \"beams\"\n", {},
     "s.toml:2: probe.beam_waist_cm: 0.05 cm is less than one wavelength (lambda = wave.speed_cm_s / "
     "wave.frequency_hz = 0.079 cm): the paraxial Gaussian beam the probe is made of does not hold for a waist so "
     "narrow (its divergence lambda / (pi w0) would be 0.50293 rad); the waist must be at least 0.079 cm"},
    // A loss whose weights at the cut would lie below the least normal float.
    {"[probe]\nmodel = \"pulsed\"\nattenuation_db_cm_mhz = 17\n", {},
     "s.toml:3: probe.attenuation_db_cm_mhz: 17 dB/cm/MHz at 10 MHz leaves the weight's peak 665.122 dB down over the "
     "ways to the sample volume and back: the weights the sum keeps, down to 1e-06 of that peak (785.122 dB down), "
     "would lie below the least normal float (1.17549e-38, 758.596 dB down), and the record could not hold them; "
     "here the loss may be at most about 16.3 dB/cm/MHz"},
    {"[probe]\nmodel = \"beams\"\n", {"probe.attenuation_db_cm_mhz=1e300"},
     "--set probe.attenuation_db_cm_mhz: 1e+300 dB/cm/MHz at 10 MHz leaves the weight's peak 2.55152e+300 dB down "
     "over the ways to the sample volume and back: the weights the sum keeps, down to 1e-06 of that peak "
     "(2.55152e+300 dB down), would lie below the least normal float (1.17549e-38, 758.596 dB down), and the record "
     "could not hold them; here the loss may be at most about 16.3 dB/cm/MHz"},
    // Beams that do not bound the sample volume for their waist's divergence.
    {"[probe]\nmodel = \"beams\"\nbeam_waist_cm = 0.03\n", {},
     "s.toml:3: probe.beam_waist_cm: the beams do not bound the sample volume along the flow: the beam from the "
     "second point, at 30.732 deg to the flow, spreads faster than it leaves the vessel: down to the cut (1e-06 of "
     "the weight's peak) its reach grows by 0.623117 cm a cm along it (the waist's divergence lambda / (pi w0) = "
     "0.167643 rad, times sqrt(ln(1 / 1e-06)) = 3.71692), more than tan 30.732 deg = 0.594512, and the other beam "
     "runs along the vessel; probe.beam_waist_cm 0.03 cm must be above 0.0315 cm for the waist's divergence to let "
     "it bound the volume (or aim a beam more across the vessel: transducers.angle_deg)"},
    {"[transducers]\nangle_deg = 15\n[probe]\nmodel = \"beams\"\n", {},
     "s.toml:4: probe.model: the beams do not bound the sample volume along the flow: the beam from the second "
     "point, at 15.3799 deg to the flow, spreads faster than it leaves the vessel: down to the cut (1e-06 of the "
     "weight's peak) its reach grows by 0.37387 cm a cm along it (the waist's divergence lambda / (pi w0) = "
     "0.100586 rad, times sqrt(ln(1 / 1e-06)) = 3.71692), more than tan 15.3799 deg = 0.275068, and the other beam "
     "runs along the vessel; probe.beam_waist_cm 0.05 cm must be above 0.068 cm for the waist's divergence to let "
     "it bound the volume (or aim a beam more across the vessel: transducers.angle_deg)"},
    // Noise set against the blood's power where the gate misses the vessel.
    {"[probe]\nmodel = \"pulsed\"\ngate_depth_cm = 3\n[noise]\nsnr_db = 10\n", {},
     "s.toml:5: noise.snr_db: the noise is set against the blood signal's power, and the gate (probe.gate_depth_cm 3 "
     "cm) meets no part of the vessel: the record holds no blood signal, and the noise would be 0; give noise.power "
     "for noise of a power of its own"},
    {"[probe]\nmodel = \"pulsed\"\ngate_depth_cm = 3\n[clutter]\nratio_db = 30\n", {},
     "s.toml:5: clutter.ratio_db: the wall's echo is set against the blood signal's power, and the gate "
     "(probe.gate_depth_cm 3 cm) meets no part of the vessel: the record holds no blood signal, and the echo would "
     "be 0"},
    {"[probe]\nmodel = \"pulsed\"\nattenuation_db_cm_mhz = -1\n", {},
     "s.toml:3: probe.attenuation_db_cm_mhz must be at least 0, not -1"},
    {"[sample_volume]\nwindow = \"hann\"\n[probe]\nmodel = \"beams\"\n", {},
     "s.toml:2: sample_volume.window applies only to the point probe: with beams the sample volume is where they meet "
     "the vessel, and sample_volume.start_cm and length_cm only place its centre; the probe is \"beams\""},
    {"[transducers]\ndistance1_cm = 3\n[probe]\nmodel = \"pulsed\"\n", {},
     "s.toml:2: transducers.distance1_cm is not used by the pulsed probe, whose one beam comes from the second point; "
     "the probe is \"pulsed\""},
    {"[run]\ngenerator = \"builtin\"\n[probe]\nmodel = \"pulsed\"\n", {},
     "s.toml:2: the builtin generator has only the point probe; use run.generator = \"counter\""},
    // the first transducer point off the flow axis
    {"[transducers]\nangle1_deg = nan\n", {}, "s.toml:2: transducers.angle1_deg must be finite, not nan"},
    {"[transducers]\nangle1_deg = 60\nangle_deg = 60\n", {},
     "s.toml:2: transducers.angle1_deg 60 puts the first transducer point where the second is (x = 1.0000000000000002 "
     "cm, y = 1.7320508075688772 cm); the two must be apart"},
    {"[transducers]\nangle_deg = 45\n", {"transducers.distance1_cm=2", "transducers.angle1_deg=45"},
     "--set transducers.angle1_deg: transducers.angle1_deg 45 puts the first transducer point where the second is "
     "(x = 1.4142135623730951 cm, y = 1.414213562373095 cm); the two must be apart"},
    // the same place whatever the keys' values: an angle a turn on, a distance a last bit off
    {"[transducers]\nangle1_deg = 420\nangle_deg = 60\n", {},
     "s.toml:2: transducers.angle1_deg 420 puts the first transducer point where the second is (x = "
     "1.000000000000001 cm, y = 1.7320508075688767 cm); the two must be apart"},
    {"[transducers]\nangle1_deg = 60\nangle_deg = 60\ndistance2_cm = 2.0000000000000004\n[probe]\nmodel = \"beams\"\n",
     {},
     "s.toml:2: transducers.angle1_deg 60 puts the first transducer point where the second is (x = 1.0000000000000002 "
     "cm, y = 1.7320508075688772 cm); the two must be apart"},
    {"[transducers]\nangle1_deg = 55\n[probe]\nmodel = \"pulsed\"\n", {},
     "s.toml:2: transducers.angle1_deg is not used by the pulsed probe, whose one beam comes from the second point; "
     "the probe is \"pulsed\""},
    {"[run]\ngenerator = \"builtin\"\n[transducers]\nangle1_deg = 55\n", {},
     "s.toml:2: the builtin generator has the first transducer point on the flow axis only (transducers.angle1_deg = "
     "0); use run.generator = \"counter\""},
    {"[transducers]\nangle_deg = 0\ndistance2_cm = 3\n[probe]\nmodel = \"beams\"\n", {},
     "s.toml:5: probe.model: the beams do not bound the sample volume along the flow: both run along the vessel, "
     "spreading as fast as they leave it; aim one across it (transducers.angle_deg)"},
    {"[transducers]\ndistance2_cm = 0.05\nangle_deg = 0\n[probe]\nmodel = \"pulsed\"\n", {},
     "s.toml:5: probe.model: a beam aims at the sample volume's centre (x = 0.05 cm), and the second transducer point "
     "is at that centre"},
    {"[transducers]\ndistance2_cm = 0.05\nangle_deg = 0\n", {"probe.model=pulsed"},
     "--set probe.model: a beam aims at the sample volume's centre (x = 0.05 cm), and the second transducer point "
     "is at that centre"},
    {"[run]\ndt_s = 0.01\n", {"probe.model=pulsed"},
     "s.toml:2: flow.velocity_cm_s 60 moves a scatterer 0.6 cm in one step of 0.01 s (run.dt_s), farther than the "
     "0.132977 cm along the flow over which the probe's weight is not negligible: scatterers would hop over the "
     "sample volume between steps; at this run.dt_s the speed may be at most 13.2977 cm/s either way"},
};

// Runs each row of kBad through message_of and asks for the full message, not a part of it. The
// checks are EXPECT, so one wrong row does not hide the ones after it.
TEST(SimScenario, RefusesBadInputWithTheLineAndWhatIsWrong) {
    for (const Bad& b : kBad) {
        // Adds the file's text to a failure. For rows that have only sets this is empty, and the
        // expected message in the output tells which row it was.
        SCOPED_TRACE(b.text);
        EXPECT_EQ(message_of(b.text, b.sets), b.message);
    }
}

// A value over the parser's 1 MiB is refused whole, named by the --set (or
// by what gave it, as Python's overrides), and the bound said in full; a
// bound of a line is the value's own.
TEST(SimScenario, AValueBeyondTheParsersBoundsNamesItsSet) {
    // The x's alone come to exactly 1 MiB, 1048576 bytes. The two quotes put around them in the
    // cases make the value 1048578 bytes, just past the bound.
    const std::string big(std::size_t{1} << 20, 'x');
    // Forty arrays, one inside the other, against a bound of 32. The brackets balance, so the text
    // is well formed and its depth is the one reason left to refuse it.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    // The message is checked by its two ends, because what lies between them is the value cut
    // short, and where it is cut is not fixed here.
    struct Case {
        std::string set;
        // What gave each set, in place of "--set KEY" at the head of the message. Left empty, the
        // message names the --set; with an entry, that entry's text is used as it stands.
        std::vector<std::string> origins;
        std::string begins;
        std::string ends;
    };
    // The first two rows give the same oversized value and differ only in the origin, so together
    // they show that the origin changes the head of the message and nothing at its end. The third
    // reaches the nesting bound with a value of 80 characters, far below the size bound.
    const Case cases[] = {
        {"flow.waveform_file=\"" + big + "\"", {}, "--set flow.waveform_file: the value \"xxx",
         " is not read: it is larger than 1 MiB"},
        {"flow.waveform_file=\"" + big + "\"", {"overrides['flow.waveform_file']"},
         "overrides['flow.waveform_file']: the value \"xxx", " is not read: it is larger than 1 MiB"},
        {"flow.harmonics=" + deep, {}, "--set flow.harmonics: the value [[[",
         " is not read: arrays and tables nest more than 32 deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.begins);
        // Stays like this if nothing is thrown, so that an accepted value fails the check of the
        // beginning below, with this text shown.
        std::string message = "<accepted>";
        try {
            // Calls parse_scenario itself, since the parse helper has no way to pass origins. The
            // file's text is empty, so the set is the only thing that can be refused.
            ks::parse_scenario("", "s.toml", {c.set}, c.origins);
        } catch (const ks::ScenarioError& e) {
            message = e.what();
        }
        // A test for a prefix: with the start position 0, rfind can match only at the very
        // beginning and does not search the rest of the message.
        EXPECT_EQ(message.rfind(c.begins, 0), 0u) << message;
        // Has to stop the test, not just note a failure: the sizes are unsigned, so with a message
        // shorter than the ending the subtraction in the next check would wrap round to a huge
        // position, and substr would throw.
        ASSERT_GE(message.size(), c.ends.size()) << message;
        EXPECT_EQ(message.substr(message.size() - c.ends.size()), c.ends) << message;
        // The refused values of the first two rows are over a million characters long, so a
        // message that quoted one whole would be far past this limit.
        EXPECT_LT(message.size(), 400u) << "the value is shown cut short";
    }
}

// The limits at their edges: each value here is the last one a limit lets
// through (or lies just inside it), and is taken as given; the refusals just
// beyond are in the table above. The step limit is exact here: with dt_s
// 2^-15 s and a band of 0.125 cm, 4096 cm/s moves a scatterer exactly the
// band's length in one step. A table's span is its period when the two
// differ by rounding alone, either way.
TEST(SimScenario, EveryLimitTakesItsEdge) {
    // A value at a limit and a way to read back what the scenario made of it.
    struct Edge {
        std::vector<std::string> sets;
        // Gives a double for every kind of field, so that step counts, seeds and generators fit
        // the same table. The largest seed, 9223372036854775807, has no double of its own and
        // would round to 2^63, as its neighbours do; the rows for it therefore compare as integers
        // inside the lambda and give 1 or 0. A plain function pointer is enough because none of
        // the lambdas captures anything.
        double (*value)(const ks::Scenario&);
        // Compared exactly, without a tolerance: the values are expected to come through as they
        // were given, not merely close.
        double expected;
    };
    // Powers of two, or sums of a few, are held exactly in a double: 4096 * 2^-15 = 2^12 / 2^15 =
    // 0.125, with no rounding on the way. With the default step of 3.125e-5 s a speed at the limit
    // could fall on either side of it by its last bit.
    const std::vector<std::string> exact_step{"run.generator=counter", "run.dt_s=3.0517578125e-5",
                                              "sample_volume.length_cm=0.125"};
    // Puts the three sets of exact_step before the row's own. Sets are applied in turn, so a row
    // can still override one of them. It refers to exact_step and does not copy it, and it is used
    // again after the loop for the speeds just beyond the limit.
    auto with = [&](std::vector<std::string> sets) {
        std::vector<std::string> all = exact_step;
        all.insert(all.end(), sets.begin(), sets.end());
        return all;
    };
    // The harmonics row reaches its peak of 0 + 4096 cm/s at phase 0, so the limit is met by the
    // waveform's highest speed and not by a given velocity. The last two rows are the rounding
    // cases: 0.4 - 0.1 comes out a little above 0.3 and 0.7 - 0.4 a little below it. Both are
    // taken as closed tables, and the period kept is the table's own span, not the 0.3 that was
    // given.
    const Edge edges[] = {
        {{"run.steps=1"}, [](const ks::Scenario& s) { return static_cast<double>(s.steps); }, 1},
        {{"run.seed=0"}, [](const ks::Scenario& s) { return static_cast<double>(s.seed); }, 0},
        {{"run.seed=4294967295"}, [](const ks::Scenario& s) { return s.generator == ks::Generator::builtin ? 1.0 : 0.0; },
         1},
        {{"run.seed=9223372036854775807"},
         [](const ks::Scenario& s) { return s.seed == INT64_MAX && s.generator == ks::Generator::counter ? 1.0 : 0.0; },
         1},
        {{"noise.snr_db=10", "noise.seed=0"}, [](const ks::Scenario& s) { return static_cast<double>(s.noise_seed); }, 0},
        {{"noise.snr_db=10", "noise.seed=9223372036854775807"},
         [](const ks::Scenario& s) { return s.noise_seed == INT64_MAX ? 1.0 : 0.0; }, 1},
        {{"clutter.ratio_db=30", "clutter.wall_velocity_cm_s=0"},
         [](const ks::Scenario& s) { return s.wall_velocity_cm_s; }, 0},
        {{"clutter.ratio_db=30", "clutter.wall_frequency_hz=1e-300"},
         [](const ks::Scenario& s) { return s.wall_frequency_hz; }, 1e-300},
        {with({"flow.velocity_cm_s=4096"}), [](const ks::Scenario& s) { return s.velocity_cm_s; }, 4096},
        {with({"flow.velocity_cm_s=-4096"}), [](const ks::Scenario& s) { return s.velocity_cm_s; }, -4096},
        {with({"flow.waveform=harmonics", "flow.period_s=1", "flow.harmonics=[[0, 0], [4096, 0]]"}),
         [](const ks::Scenario& s) { return s.harmonics[1].first; }, 4096},
        {with({"flow.waveform=table", "flow.waveform_table=[[0, 4096], [0.5, -4096], [1, 4096]]"}),
         [](const ks::Scenario& s) { return s.period_s; }, 1},
        {{"run.generator=counter", "flow.waveform=table", "flow.period_s=0.3",
          "flow.waveform_table=[[0.1, 5], [0.2, 8], [0.4, 5]]"},
         [](const ks::Scenario& s) { return s.period_s; }, 0.4 - 0.1},
        {{"run.generator=counter", "flow.waveform=table", "flow.period_s=0.3",
          "flow.waveform_table=[[0.4, 5], [0.5, 8], [0.7, 5]]"},
         [](const ks::Scenario& s) { return s.period_s; }, 0.7 - 0.4},
    };
    for (const Edge& e : edges) {
        // Joins the row's sets into one line for the trace, as a row has no name of its own.
        std::string shown;
        for (const std::string& set : e.sets) shown += set + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(message_of("", e.sets), "<accepted>");
        // Parses for the value only once the row is known to be accepted. Without this guard a
        // refused row would throw out of the test body, and the rows after it would not be run.
        if (message_of("", e.sets) == "<accepted>") {
            EXPECT_EQ(e.value(parse("", e.sets)), e.expected);
        }
    }
    // Just beyond the step limit, either way.
    EXPECT_NE(message_of("", with({"flow.velocity_cm_s=4096.000001"})), "<accepted>");
    // A millionth of a cm/s too much carries a scatterer about 3e-11 cm past the 0.125 cm band,
    // and is still refused. Together with the accepted row at -4096 this leaves the limit no slack
    // of that size, and shows that it holds for flow in either direction.
    EXPECT_NE(message_of("", with({"flow.velocity_cm_s=-4096.000001"})), "<accepted>");
    // The seed one past 4294967295 is refused only because the builtin generator is asked for by
    // name. With no generator given the same seed is accepted and the choice falls on the counter
    // generator, as the cases in DefaultsThatDependOnOtherKeys show.
    EXPECT_NE(message_of("", {"run.seed=4294967296", "run.generator=builtin"}), "<accepted>");
}

// What the TOML parser says after the line number is its own wording, so just the head of the
// message is fixed here, along with there being something after it.
TEST(SimScenario, ASyntaxErrorNamesItsLine) {
    const std::string m = message_of("[run]\nsteps = 1\ndt_s = \n", {});
    EXPECT_EQ(m.rfind("s.toml:3: ", 0), 0u) << m;
    // A message of nothing but the source and line would tell the user too little; it has to be
    // longer than that head.
    EXPECT_GT(m.size(), std::string("s.toml:3: ").size());
    const std::string dup = message_of("[run]\nsteps = 1\n\nsteps = 2\n", {});
    EXPECT_EQ(dup.rfind("s.toml:4: ", 0), 0u) << dup;
}

// Ties three things together: an empty file, no file at all and a default-constructed Scenario
// have to be the same run.
TEST(SimScenario, NothingGivenIsTheBuiltInRun) {
    const ks::Scenario s = parse("");
    // The parser fills in what depends on other keys, such as sigma_cm and the generator, so a
    // default Scenario must already hold those resolved values: sigma_cm a sixth of the length and
    // the builtin generator. A default changed in just one of the two places fails here.
    EXPECT_EQ(s, ks::Scenario{});
    EXPECT_EQ(s.generator, ks::Generator::builtin);
    // An empty string is the answer for "it can make this"; otherwise the string is the reason why
    // not.
    EXPECT_EQ(ks::builtin_cannot_make(s), "");
    // The field is 3712 * 3.125e-5 s * 60 cm/s = 6.96 cm long, and at the default density of
    // 20000000 / 6.96 per cm it holds twenty million. The exact comparison works because the count
    // comes out as a whole number of chunks of 1000.
    EXPECT_EQ(ks::builtin_scatterer_count(s), 20000000.0);
    EXPECT_EQ(ks::load_scenario(std::nullopt, {}), ks::Scenario{});
}

// Gives values that are not the defaults, so that a key read into the wrong field, or not at all,
// shows. Several keys depend on others here: sigma_cm is accepted because the window is gaussian,
// exponent because the profile is power_law, and the tube, the negative start and the reversed
// flow because the generator is the counter one. A scenario that drops one of these choices is
// refused before a value can be checked.
TEST(SimScenario, ReadsEveryKey) {
    // The [provenance] table is what a resolved scenario carries about its own run. It must be
    // accepted on reading, but it leaves nothing in the Scenario: resolved_toml takes the
    // program's version, the file number and the name as arguments of their own.
    const ks::Scenario s = parse(
        "[provenance]\nprogram = \"kelvadon-sim 0.9\"\nfile = \"kelvadon.004\"\nfile_number = 4\n"
        "[run]\nsteps = 200\ndt_s = 1e-4\nseed = 9000000000\ngenerator = \"counter\"\n"
        "[wave]\nfrequency_hz = 5e6\nspeed_cm_s = 154000\n"
        "[transducers]\ndistance1_cm = 1.5\nangle1_deg = -12.5\ndistance2_cm = 2.5\nangle_deg = 60\n"
        "[vessel]\nshape = \"tube\"\nradius_cm = 0.2\n"
        "[sample_volume]\nstart_cm = -0.05\nlength_cm = 0.3\nwindow = \"gaussian\"\nsigma_cm = 0.04\n"
        "[scatterers]\ndensity_per_cm = 1e5\nweight_by_amplitude = true\n"
        "[flow]\nprofile = \"power_law\"\nexponent = 4\nvelocity_cm_s = -30.5\n");
    EXPECT_EQ(s.steps, 200);
    EXPECT_EQ(s.dt_s, 1e-4);
    // Above 4294967295, so the seed has to be held and read in more than 32 bits.
    EXPECT_EQ(s.seed, 9000000000);
    EXPECT_EQ(s.generator, ks::Generator::counter);
    EXPECT_EQ(s.frequency_hz, 5e6);
    // Written as the integer 154000 in the text. A key that takes a number accepts an integer and
    // converts it, as angle_deg and exponent do here too; the reverse, a float for an integer key
    // such as steps, is refused in kBad.
    EXPECT_EQ(s.speed_cm_s, 154000.0);
    EXPECT_EQ(s.distance1_cm, 1.5);
    EXPECT_EQ(s.angle1_deg, -12.5);
    EXPECT_EQ(s.distance2_cm, 2.5);
    EXPECT_EQ(s.angle_deg, 60.0);
    EXPECT_EQ(s.shape, kelvadon::VesselShape::tube);
    EXPECT_EQ(s.radius_cm, 0.2);
    EXPECT_EQ(s.start_cm, -0.05);
    EXPECT_EQ(s.length_cm, 0.3);
    EXPECT_EQ(s.window, kelvadon::WindowKind::gaussian);
    EXPECT_EQ(s.sigma_cm, 0.04);
    EXPECT_EQ(s.density_per_cm, 1e5);
    EXPECT_TRUE(s.weight_by_amplitude);
    EXPECT_EQ(s.profile, ks::Profile::power_law);
    EXPECT_EQ(s.exponent, 4.0);
    EXPECT_EQ(s.velocity_cm_s, -30.5);
}

// The order of events is what matters: the sets replace the file's values before the ranges are
// checked, and among sets of the same key the last one holds.
TEST(SimScenario, SetsOverrideTheFileAndEachOtherInTurn) {
    const ks::Scenario s = parse("[run]\nsteps = 0\n[transducers]\nangle_deg = 45\n",
                                 {"run.steps=100", "transducers.angle_deg=60", "transducers.angle_deg=75.5",
                                  "vessel.shape=tube", "sample_volume.window=\"hann\"",
                                  "scatterers.weight_by_amplitude=true", "wave.frequency_hz=2e6"});
    // The file's steps = 0 would be refused by itself, as kBad shows. It is accepted here since
    // the set has replaced it by the time it would be checked.
    EXPECT_EQ(s.steps, 100);
    // Three values compete: 45 from the file, then 60, then 75.5. A reader that kept the first set
    // would give 60.
    EXPECT_EQ(s.angle_deg, 75.5);
    EXPECT_EQ(s.shape, kelvadon::VesselShape::tube);
    // Given in TOML quotes, where vessel.shape is given as the bare word tube; both ways of
    // writing a string must be read.
    EXPECT_EQ(s.window, kelvadon::WindowKind::hann);
    EXPECT_TRUE(s.weight_by_amplitude);
    EXPECT_EQ(s.frequency_hz, 2e6);

    // The expected scenario differs from the default in one field, and comparing whole scenarios
    // shows that the set touches nothing else, the chosen generator included.
    ks::Scenario only_angle;
    only_angle.angle_deg = 60;
    EXPECT_EQ(parse("", {"transducers.angle_deg=60"}), only_angle);
}

// Covers values that nobody gave: two that follow from other keys or from a fixed default, and the
// generator, which depends on nearly the whole scenario.
TEST(SimScenario, DefaultsThatDependOnOtherKeys) {
    // sigma is a sixth of the length unless given
    EXPECT_EQ(parse("[sample_volume]\nwindow = \"gaussian\"\nlength_cm = 0.3\n").sigma_cm, 0.3 / 6);
    // The window is the default triangular one here, where giving sigma_cm would be refused. The
    // field is filled in all the same, so two scenarios that mean the same compare equal.
    EXPECT_EQ(parse("[sample_volume]\nlength_cm = 0.3\n").sigma_cm, 0.3 / 6);
    EXPECT_EQ(parse("[flow]\nprofile = \"power_law\"\n").exponent, 2.0);

    // with no generator given, the builtin one where it can, else the counter
    struct Case {
        std::vector<std::string> sets;
        ks::Generator generator;
    };
    // Most rows move one thing across the line between the two generators. The builtin one takes
    // seeds up to 4294967295, so 4294967296 goes to the counter. A volume from 6.86 to 6.95 cm
    // lies inside the 6.96 cm field, while one to 6.97 cm runs past it. The row with 2147483647
    // steps needs its other keys to stay possible: at 1e-8 cm/s the field is just 0.00067 cm long,
    // so the volume is cut to 0.0005 cm and the density raised to 1e9 per cm, which gives about
    // 671000 scatterers.
    const Case cases[] = {
        {{}, ks::Generator::builtin},
        {{"transducers.angle_deg=90"}, ks::Generator::builtin},
        {{"transducers.angle1_deg=0"}, ks::Generator::builtin},
        {{"transducers.angle1_deg=60"}, ks::Generator::counter},
        {{"vessel.shape=tube"}, ks::Generator::counter},
        {{"flow.profile=parabolic"}, ks::Generator::counter},
        {{"flow.velocity_cm_s=-60"}, ks::Generator::counter},
        {{"flow.velocity_cm_s=0"}, ks::Generator::counter},
        {{"run.seed=4294967295"}, ks::Generator::builtin},
        {{"run.seed=4294967296"}, ks::Generator::counter},
        {{"run.steps=2147483648", "flow.velocity_cm_s=1e-8"}, ks::Generator::counter},
        {{"run.steps=2147483647", "flow.velocity_cm_s=1e-8", "scatterers.density_per_cm=1e9",
          "sample_volume.length_cm=0.0005"},
         ks::Generator::builtin},
        {{"sample_volume.start_cm=-0.1"}, ks::Generator::counter},
        {{"flow.turbulence_intensity=0.1"}, ks::Generator::counter},
        {{"flow.turbulence_intensity=0"}, ks::Generator::builtin},
        {{"sample_volume.start_cm=6.86", "sample_volume.length_cm=0.09"}, ks::Generator::builtin},
        {{"sample_volume.start_cm=6.86", "sample_volume.length_cm=0.11"}, ks::Generator::counter},
    };
    for (const Case& c : cases) {
        // The first row has no sets, and back() on an empty vector is undefined, hence the test
        // for empty.
        SCOPED_TRACE(c.sets.empty() ? "" : c.sets.back());
        EXPECT_EQ(parse("", c.sets).generator, c.generator);
    }
}

// Asks builtin_cannot_make about a Scenario set up by hand, so the generator stays as it is and
// only the answer is tested. The density is divided by 6.96, the length in cm of the default
// field, so that the numerator is the number of scatterers wanted.
TEST(SimScenario, TheBuiltinFieldHoldsAtMostAHundredMillionScatterers) {
    ks::Scenario s;
    s.density_per_cm = 1e8 / 6.96;  // exactly 100,000 chunks
    // The limit itself is still allowed; the refusal begins one chunk above it.
    EXPECT_EQ(ks::builtin_scatterer_count(s), 1e8);
    EXPECT_EQ(ks::builtin_cannot_make(s), "");
    // One chunk of 1000 more than the limit: 100001 chunks. A smaller excess could round back to
    // the limit, since the count goes in whole chunks.
    s.density_per_cm = 100001000 / 6.96;
    EXPECT_NE(ks::builtin_cannot_make(s), "");
    s.density_per_cm = 1000 / 6.96;  // one chunk
    EXPECT_EQ(ks::builtin_cannot_make(s), "");
    // 490 scatterers are 0.49 of a chunk, which rounds to 0, and a field without scatterers cannot
    // be made. This is the low end of the range, as the lines before it are the high end.
    s.density_per_cm = 490 / 6.96;  // rounds to no chunk at all
    EXPECT_NE(ks::builtin_cannot_make(s), "");
    // the counter generator takes them
    EXPECT_EQ(parse("", {"scatterers.density_per_cm=2e7"}).generator, ks::Generator::counter);
}

// Scenarios whose values are awkward to write: each must read back from its
// resolved text as the same scenario, and give the same text again.
TEST(SimScenario, TheResolvedScenarioReadsBackExactly) {
    // The first case is left as it is, so the default scenario makes the round trip as well.
    std::vector<ks::Scenario> cases(5);
    cases[1].window = kelvadon::WindowKind::gaussian;  // sigma 0.1 / 6
    // Comes out as 0.30000000000000004, which needs 17 significant digits: a writer that stopped
    // at 15 or 16 would give 0.3, a different double.
    cases[1].angle_deg = 0.1 + 0.2;
    // Three times the default density, which makes 60 million scatterers: below the builtin
    // generator's limit, so the text is not refused when it is read back with that generator named
    // in it.
    cases[1].density_per_cm = 20000000 / 6.96 * 3;
    // Has to be set by hand in a Scenario built in code. The text names the generator, and reading
    // it back with the default builtin one and a tube would be refused.
    cases[2].generator = ks::Generator::counter;
    cases[2].shape = kelvadon::VesselShape::tube;
    cases[2].profile = ks::Profile::power_law;
    cases[2].exponent = 1.0 / 3;
    // The smallest step below zero that a double can take. It must be neither printed as 0 nor
    // flushed to 0 on reading, and it shows that the sign and a subnormal value both survive.
    cases[2].velocity_cm_s = -std::numeric_limits<double>::denorm_min();
    // The largest seed the range allows. Passing through a double anywhere on the way would change
    // it.
    cases[2].seed = std::numeric_limits<int64_t>::max();
    cases[2].start_cm = -1e-300;
    cases[2].radius_cm = 1.2345678901234567e140;
    cases[3].generator = ks::Generator::counter;
    cases[3].steps = 1;
    // The double just below 1000. Written with too few digits it would round up to 1000 and read
    // back as another step.
    cases[3].dt_s = std::nextafter(1000.0, 0.0);
    cases[3].velocity_cm_s = 0;  // or the field would move past the volume in one step
    // Beyond 2^53, where doubles stand 16 apart: the nearest one is 123456789012345680. It must
    // also be written as a TOML float and not as an integer.
    cases[3].frequency_hz = 123456789012345678.0;
    cases[3].speed_cm_s = 1;
    // A negative zero equals a positive one under ==, so if the sign were lost in reading,
    // comparing the scenarios would not tell; the comparison of the two texts does.
    cases[3].angle_deg = -0.0;
    cases[3].window = kelvadon::WindowKind::rectangular;
    cases[3].weight_by_amplitude = true;
    cases[4].window = kelvadon::WindowKind::hann;
    cases[4].profile = ks::Profile::parabolic;
    cases[4].generator = ks::Generator::counter;
    // One distance is the next double above 2 and the other the next one below, so each differs
    // from 2 in its last bit alone, and from the other by hardly more. Shortened digits would make
    // them both 2.
    cases[4].distance1_cm = std::nextafter(2.0, 3.0);
    cases[4].distance2_cm = std::nextafter(2.0, 1.0);
    cases[4].angle1_deg = 57.000000000000007;  // both points above the vessel, side by side
    cases[4].angle_deg = 60;

    for (const ks::Scenario& s : cases) {
        const std::string text = ks::resolved_toml(s, "1.0", 12, "kelvadon.012");
        SCOPED_TRACE(text);
        // The first point's angle only off the axis: on it the table is as
        // every sidecar before it had it.
        EXPECT_EQ(text.find("angle1_deg") != std::string::npos, s.angle1_deg != 0);
        // Reading the text is a check in itself: a key written where its choice does not apply, or
        // a value out of range, would be refused and throw here.
        const ks::Scenario back = parse(text);
        // Every value must be the same double after the trip, not one close to it.
        EXPECT_EQ(back, s);
        // Writing the scenario a second time must give the same bytes. This catches what equality
        // of the scenarios cannot see, such as the sign of a zero.
        EXPECT_EQ(ks::resolved_toml(back, "1.0", 12, "kelvadon.012"), text);
    }
}

// Compares a pulsed and a beams scenario through the same round trip, the first given by a file's
// text and the second by sets.
TEST(SimScenario, AProbeOfBeamsReadsBackExactlyAndThePointModelWritesNoProbe) {
    // The pulsed probe's gate resolved from the pulse and the geometry; the
    // point model's sidecar, as before, has no [probe] table.
    const ks::Scenario pulsed = parse("[probe]\nmodel = \"pulsed\"\npulse_cycles = 6\nattenuation_db_cm_mhz = 0.5\n");
    EXPECT_EQ(pulsed.generator, ks::Generator::counter);
    // The gate is half the length of the pulse: 6 cycles of a wavelength of 158000 / 1e7 = 0.0158
    // cm, halved, give 0.0474 cm. EXPECT_DOUBLE_EQ allows a few last-bit steps, since the program
    // may multiply in another order.
    EXPECT_DOUBLE_EQ(pulsed.gate_length_cm, 6 * 158000.0 / 1e7 / 2);
    // The distance from the second point to the centre of the sample volume. By default that point
    // is 2 cm away at 30 degrees, at about (1.732, 1), and the centre is at 0.05 cm on the axis,
    // so the depth is hypot(1.682, 1), about 1.957 cm.
    EXPECT_DOUBLE_EQ(pulsed.gate_depth_cm, std::hypot(2 * std::cos(std::numbers::pi / 6) - 0.05, 2 * std::sin(std::numbers::pi / 6)));
    const ks::Scenario beams = parse("", {"probe.model=beams", "probe.beam_waist_cm=0.08", "transducers.distance1_cm=3"});
    for (const ks::Scenario& s : {pulsed, beams}) {
        const std::string text = ks::resolved_toml(s, "1.0", 3, "kelvadon.003");
        SCOPED_TRACE(text);
        // The search spans the table's head and its first key together, so the model has to be the
        // first line of [probe].
        EXPECT_NE(text.find("[probe]\nmodel = \"" + std::string(ks::name_of(s.probe)) + "\"\n"), std::string::npos);
        // The window applies to the point probe alone, and kBad shows it refused with beams. If it
        // were written, the text could not be read back.
        EXPECT_EQ(text.find("window"), std::string::npos);
        const ks::Scenario back = parse(text);
        EXPECT_EQ(back, s);
        EXPECT_EQ(ks::resolved_toml(back, "1.0", 3, "kelvadon.003"), text);
    }
    EXPECT_EQ(ks::resolved_toml(parse(""), "1.0", 3, "kelvadon.003").find("probe"), std::string::npos);
    // The description follows the probe: the default point probe is said to be a continuous wave
    // one, which SigmfMetadataDescribesTheSampleFile checks.
    EXPECT_NE(ks::sigmf_meta(pulsed, "1.0", "kelvadon.003").find("pulsed wave"), std::string::npos);
}

// In TOML 158000 is an integer and 158000.0 a float, so a reader that minds the type would see
// another kind of value without the ".0". An exponent does the same work: 1e+07 is already a
// float.
TEST(SimScenario, TheResolvedScenarioWritesFloatsAsFloats) {
    const std::string text = ks::resolved_toml(ks::Scenario{}, "1.0", 7, "kelvadon.007");
    // Each piece holds line breaks, so whole lines are matched and, within a piece, their order
    // too. The one that ends in "\n\n[" also says that window is the last key of its table,
    // leaving no room for a sigma_cm after it. Integer keys such as steps and seed must stay
    // without a decimal point, since a float there is refused.
    for (const char* line : {"[provenance]\nprogram = \"kelvadon-sim 1.0\"\nfile = \"kelvadon.007\"\nfile_number = 7\n",
                             "[run]\nsteps = 3712\ndt_s = 3.125e-05\nseed = 3482\ngenerator = \"builtin\"\n",
                             "\nfrequency_hz = 1e+07\nspeed_cm_s = 158000.0\n", "\nangle_deg = 30.0\n",
                             "\nstart_cm = 0.0\nlength_cm = 0.1\nwindow = \"triangular\"\n\n[",
                             "\ndensity_per_cm = 2873563.2183908047\nweight_by_amplitude = false\n",
                             "[flow]\nprofile = \"plug\"\nvelocity_cm_s = 60.0\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in\n" << text;
    }
    // keys of other choices are left out, or the text would not read back
    EXPECT_EQ(text.find("sigma_cm"), std::string::npos);
    EXPECT_EQ(text.find("exponent"), std::string::npos);
}

// Looks for pieces of the JSON text and does not parse it, so the spacing and indentation in the
// pieces are fixed as well.
TEST(SimScenario, SigmfMetadataDescribesTheSampleFile) {
    ks::Scenario s;
    // Gives a rate of 1 / 1e-4 = 10000 samples a second, a whole number that should be printed
    // plainly. The comma after it in the expected piece makes sure that no more digits follow.
    s.dt_s = 1e-4;
    // The quotes in the name have to be escaped, or the JSON string would end early and the file
    // would not parse.
    const std::string j = ks::sigmf_meta(s, "1.0", "kelvadon.\"3\"");
    for (const char* item : {"\"core:datatype\": \"cf32_le\"", "\"core:sample_rate\": 10000,",
                             "\"core:version\": \"1.0.0\"", "\"core:dataset\": \"kelvadon.\\\"3\\\"\"",
                             "\"core:recorder\": \"kelvadon-sim 1.0\"", "\"captures\": [\n    {\n      \"core:sample_start\": 0\n    }\n  ]",
                             "\"annotations\": []",
                             "\"core:description\": \"Quadrature Doppler signal of a 10000000 Hz continuous wave"}) {
        EXPECT_NE(j.find(item), std::string::npos) << item << "\nnot in\n" << j;
    }
}

// Binary mode keeps the bytes as given, which the CR LF cases need: in text mode some platforms
// would alter the line ends. The stream is a temporary, so it is flushed and closed when the
// statement ends, before the parser opens the file. A file already there is replaced.
void write_text(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

// Like message_of, but with the source name chosen by the caller. That name does two things here:
// it heads the message, and its directory is where a relative waveform_file is looked for. The
// scenario itself still comes from the string; only the table is read from disk.
std::string message_of_file(const std::string& source, const std::string& text,
                            const std::vector<std::string>& sets = {}) {
    try {
        ks::parse_scenario(text, source, sets);
    } catch (const ks::ScenarioError& e) {
        return e.what();
    }
    return "<accepted>";
}

const char* const kTableFlow = "[run]\ngenerator = \"counter\"\n[flow]\nwaveform = \"table\"\nwaveform_file = ";

TEST(SimScenario, ReadsATableFileBesideTheScenario) {
    // The relative paths below end up in this directory, as the absolute path built from
    // dir.path() at the end of the test relies on. It must therefore come before the first file is
    // made, and live until the last is read.
    ScratchDir dir;
    // The scenario is said to be d/s.toml, one level below the current directory, so a table
    // looked for in the wrong one of the two is not found.
    std::filesystem::create_directory("d");
    // The same points written in several ways: a header or none, CR LF, blank
    // lines, spaces and a + sign; closed by a last row, or by period_s.
    struct Case {
        const char* csv;
        // Empty, or a whole line to put after the file's name. When it is given, the file may
        // leave out the row that closes the period.
        const char* period;
    };
    const Case cases[] = {
        {"time_s,velocity_cm_s\n0,25.9\n0.1,60\n0.3,-20\n0.5,25.9\n", ""},
        {"0,25.9\n0.1,60\n0.3,-20\n0.5,25.9", ""},
        {"t , v\r\n\r\n 0 , 25.9\r\n0.1,+60\r\n\n0.3,\t-20\r\n0.5,25.9\r\n\n", ""},
        {"time_s,velocity_cm_s\n0,25.9\n0.1,60\n0.3,-20\n", "period_s = 0.5\n"},
        {"0,25.9\n0.1,60\n0.3,-20\n0.5,25.9\n", "period_s = 0.5\n"},
        // A UTF-8 byte-order mark before the first row, with a header or none.
        {"\xEF\xBB\xBF" "0,25.9\n0.1,60\n0.3,-20\n0.5,25.9\n", ""},
        {"\xEF\xBB\xBF" "0,25.9\r\n0.1,60\r\n0.3,-20\r\n", "period_s = 0.5\n"},
        {"\xEF\xBB\xBF" "time_s,velocity_cm_s\r\n0,25.9\r\n0.1,60\r\n0.3,-20\r\n0.5,25.9\r\n", ""},
    };
    // The same four points for every case. Where the file has three rows and a period of 0.5 s,
    // the reader must add the fourth itself: the first row's time plus the period, 0 + 0.5, with
    // the first row's velocity, 25.9.
    const std::vector<std::pair<double, double>> points = {{0, 25.9}, {0.1, 60}, {0.3, -20}, {0.5, 25.9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csv);
        // The same name is written anew for each case, so a reader that kept an earlier file's
        // contents would be noticed when the format changes.
        write_text("d/w.csv", c.csv);
        // Named as plain w.csv, while the file is at d/w.csv: it is found only if the path is
        // taken from the scenario's own directory.
        const ks::Scenario s = ks::parse_scenario(std::string(kTableFlow) + "\"w.csv\"\n" + c.period, "d/s.toml", {});
        EXPECT_EQ(s.waveform, kelvadon::WaveformShape::table);
        EXPECT_EQ(s.waveform_table, points);
        EXPECT_EQ(s.period_s, 0.5);
        // The scenario keeps the path as it was written, not the one it was resolved to.
        EXPECT_EQ(s.waveform_file, "w.csv");
    }
    // A --set path is taken from the current directory, an absolute one as it is.
    write_text("here.csv", "0,10\n0.5,20\n");
    // The file's own none.csv does not exist. That this is accepted shows the set replaces the
    // name before a table is opened. The scenario's directory is d, yet here.csv is found in the
    // current one.
    const ks::Scenario set = ks::parse_scenario(std::string(kTableFlow) + "\"none.csv\"\n", "d/s.toml",
                                                {"flow.waveform_file=\"here.csv\"", "flow.period_s=1"});
    // Two rows and a period of 1 s: the closing row (1, 10) is added from the first row's
    // velocity.
    EXPECT_EQ(set.waveform_table, (std::vector<std::pair<double, double>>{{0, 10}, {0.5, 20}, {1, 10}}));
    // With a source in d, a path that was joined to that directory regardless would miss the file.
    const std::string absolute = (dir.path() / "here.csv").string();
    EXPECT_EQ(ks::parse_scenario(std::string(kTableFlow) + "\"" + absolute + "\"\nperiod_s = 1\n", "d/s.toml", {})
                  .waveform_table,
              set.waveform_table);
}

// Each case is run twice, with the file named in the scenario and then by a --set, and the two
// messages must agree but for their heads.
TEST(SimScenario, RefusesATableFileWithWhatIsWrongAndWhere) {
    ScratchDir dir;
    std::filesystem::create_directory("d");
    // Times 0 to 1000 make 1001 rows, one more than allowed. The times increase and the velocities
    // are equal, so the number of rows is the one thing to refuse.
    std::string many;
    for (int i = 0; i <= 1000; ++i) many += std::to_string(i) + ",1\n";
    struct Case {
        const char* name;  // the file named, in d/
        std::string csv;   // written to d/w.csv
        // Serves both runs: whole for the scenario that names the file, and without its first 32
        // characters for the --set.
        const char* message;
    };
    const Case cases[] = {
        {"none.csv", "", "d/s.toml:5: flow.waveform_file: cannot read d/none.csv: No such file or directory"},
        {".", "", "d/s.toml:5: flow.waveform_file: cannot read d/.: Is a directory"},
        {"w.csv", "time_s,velocity_cm_s\n0,1\n0.5;2\n",
         "d/s.toml:5: flow.waveform_file: d/w.csv:3: expected time_s,velocity_cm_s, two numbers, not \"0.5;2\""},
        {"w.csv", "0,1\n0.5,2,3\n",
         "d/s.toml:5: flow.waveform_file: d/w.csv:2: expected time_s,velocity_cm_s, two numbers, not \"0.5,2,3\""},
        {"w.csv", "0,1\ntime_s,velocity_cm_s\n",
         "d/s.toml:5: flow.waveform_file: d/w.csv:2: expected time_s,velocity_cm_s, two numbers, not "
         "\"time_s,velocity_cm_s\""},
        {"w.csv", "0,1\n0.5,nan\n", "d/s.toml:5: flow.waveform_file: d/w.csv:2: the numbers must be finite, not nan"},
        {"w.csv", "0,1\n0.5,2\n\n0.4,3\n",
         "d/s.toml:5: flow.waveform_file: d/w.csv:4: the times must increase, and 0.4 follows 0.5"},
        {"w.csv", "time_s,velocity_cm_s\n",
         "d/s.toml:5: flow.waveform_file: d/w.csv has 0 rows; a period needs at least 2"},
        {"w.csv", "0,1\n0.5,2\n1,3\n",
         "d/s.toml:5: flow.waveform_file: d/w.csv:3: without flow.period_s the last row closes the period, so its "
         "velocity must be the first row's, 1, not 3"},
        {"w.csv", many, "d/s.toml:5: flow.waveform_file: d/w.csv has more than 1000 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        write_text("d/w.csv", c.csv);
        EXPECT_EQ(message_of_file("d/s.toml", std::string(kTableFlow) + "\"" + c.name + "\"\n"), c.message);
        // The same file named by a --set, which names the key once.
        const std::string set = std::string("flow.waveform_file=\"d/") + c.name + "\"";
        // Cuts off "d/s.toml:5: flow.waveform_file: ", which is 12 + 20 = 32 characters, and puts
        // the set's own head in its place. The number has to follow if the source name, the line
        // or the key in those messages ever changes length. The d/ before the file's name stays in
        // both, once from the scenario's directory and once from the set's path.
        const std::string message = "--set flow.waveform_file: " + std::string(c.message).substr(32);
        EXPECT_EQ(message_of_file("s.toml", "[flow]\nwaveform = \"table\"\n", {set}), message);
    }
    // A period that does not match the file's rows is reported at period_s.
    write_text("d/w.csv", "0,1\n0.5,2\n1,1\n");
    // One line further down than the file's name, at 6: the rows are sound by themselves, and it
    // is the period given beside them that does not fit.
    EXPECT_EQ(message_of_file("d/s.toml", std::string(kTableFlow) + "\"w.csv\"\nperiod_s = 0.9\n"),
              "d/s.toml:6: flow.period_s 0.9 is shorter than the table, which spans 1 s (from 0 to 1)");
}

// A table read from a file goes into the resolved scenario inline, so that it
// reads back without the file, as the same scenario and the same text.
TEST(SimScenario, ATableFileIsResolvedIntoTheScenarioThatReadsBack) {
    ScratchDir dir;
    // The last velocity, -20, is not the first one, so the table is left open and needs the period
    // to close it. It starts at 0.1 and not at 0, which makes the closing time a rounded sum.
    write_text("w.csv", "time_s,velocity_cm_s\n0.1,25.9\n0.2,60.25\n0.35,-20\n");
    const ks::Scenario s = ks::parse_scenario(std::string(kTableFlow) + "\"w.csv\"\nperiod_s = 0.917\n"
                                              "[noise]\nsnr_db = 12.5\nseed = 77\n[clutter]\nratio_db = 30\n",
                                              "s.toml", {});
    // Three rows from the file and the one added to close the period.
    ASSERT_EQ(s.waveform_table.size(), 4u);
    EXPECT_EQ(s.waveform_table.back().first, 0.1 + 0.917);
    // The period kept is the last time less the first, not 0.917 as given, and the two may differ
    // in the last digits. The text read back holds just the closed table's times to work from, so
    // keeping the span here is what lets both scenarios agree exactly.
    EXPECT_EQ(s.period_s, (0.1 + 0.917) - 0.1);
    // In the order blood, clutter, noise, as the lines expected below show. The clutter is 30 dB
    // over the blood, 2.5 * 1000 = 2500, and 0.1 / 3 is there to need all its digits.
    const ks::FinishPowers powers{2.5, 2500.0, 0.1 / 3};
    const std::string text = ks::resolved_toml(s, "1.0", 3, "kelvadon.003", &powers);
    SCOPED_TRACE(text);
    // The file's name stays as a record beside the inline table, whose fourth row is the added
    // one: 0.1 + 0.917 prints as 1.0170000000000001. The wall's speed and frequency were not
    // given, and appear with their defaults, so that the text does not depend on these staying the
    // same.
    for (const char* part : {"\nwaveform_file = \"w.csv\"\n", "\nwaveform = \"table\"\n",
                             "\nwaveform_table = [[0.1, 25.9], [0.2, 60.25], [0.35, -20.0], [1.0170000000000001, 25.9]]\n",
                             "[noise]\nsnr_db = 12.5\nseed = 77\n",
                             "[clutter]\nratio_db = 30.0\nwall_velocity_cm_s = 1.0\nwall_frequency_hz = 1.2\n",
                             "\nblood_power = 2.5\nclutter_power = 2500.0\nnoise_power = 0.03333333333333333\n"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    // The default speed belongs to the constant waveform alone. Written beside a table it would be
    // refused on reading, as kBad shows for harmonics.
    EXPECT_EQ(text.find("velocity_cm_s = 60.0"), std::string::npos);
    // With the file gone, whatever is read back can have come only from the rows in the text.
    std::filesystem::remove("w.csv");
    // This text has both waveform_file and waveform_table. In the plain scenario of kBad that pair
    // is refused as a second table; in a resolved scenario it has to be accepted, and the named
    // file must not be opened.
    const ks::Scenario back = ks::parse_scenario(text, "kelvadon.003.toml", {});
    EXPECT_EQ(back, s);
    EXPECT_EQ(ks::resolved_toml(back, "1.0", 3, "kelvadon.003", &powers), text);
}

// The same round trip as TheResolvedScenarioReadsBackExactly, for the waveform, the noise and the
// clutter.
TEST(SimScenario, TheWaveformNoiseAndClutterReadBackExactly) {
    std::vector<ks::Scenario> cases(3);
    cases[0].generator = ks::Generator::counter;
    cases[0].waveform = kelvadon::WaveformShape::harmonics;
    cases[0].period_s = 1.0 / 1.1;
    // The place of a pair says which harmonic it is, the first being the mean, so the pair of
    // zeros has to be kept: dropping it would shift the ones after it. The others try a negative
    // amplitude, a negative phase, a very small amplitude and fractions that need all their
    // digits.
    cases[0].harmonics = {{30.25, 0}, {45, 1.0 / 3}, {-12, -90}, {0, 0}, {1e-7, 359.5}, {3, 0.1}};
    cases[0].snr_db = -3.5;
    cases[0].noise_seed = std::numeric_limits<int64_t>::max();
    cases[1].generator = ks::Generator::counter;
    cases[1].waveform = kelvadon::WaveformShape::table;
    // Begins before zero, and its last row repeats the first one's 10 to close the period.
    cases[1].waveform_table = {{-0.25, 10}, {0, 0.1 + 0.2}, {0.5, 10}};
    // Must be the span of the rows, 0.5 - (-0.25), because that is what the reader works out.
    // These numbers are exact in binary, so no rounding comes in.
    cases[1].period_s = 0.75;
    // The quotes must be escaped in the TOML string. The file is not made by this test, so reading
    // back has to leave it alone and use the rows.
    cases[1].waveform_file = "../tables/w \"1\".csv";
    // A ratio of 0 dB is a real setting, clutter as strong as the blood, and must not be taken for
    // no clutter at all. The wall's speed of 0 on the next line must likewise be written and not
    // be replaced by its default.
    cases[1].clutter_ratio_db = 0;
    cases[1].wall_velocity_cm_s = 0;
    cases[1].wall_frequency_hz = 0.1 + 0.2;
    // Noise and clutter together, on the default constant flow and the builtin generator, which
    // can be used with both.
    cases[2].snr_db = 40;
    cases[2].clutter_ratio_db = 45.5;
    for (const ks::Scenario& s : cases) {
        const std::string text = ks::resolved_toml(s, "1.0", 12, "kelvadon.012");
        SCOPED_TRACE(text);
        const ks::Scenario back = parse(text);
        EXPECT_EQ(back, s);
        EXPECT_EQ(ks::resolved_toml(back, "1.0", 12, "kelvadon.012"), text);
    }
}

// Loads the example scenarios from disk. A load that is refused throws and fails the test, so the
// lines after each one check just what that example is there to show.
TEST(SimScenario, TheExamplesRead) {
    // A macro and not a variable: the build has to define it as a string literal naming the
    // examples' directory.
    const std::string dir = KELVADON_EXAMPLES_DIR;
    const ks::Scenario tube = ks::load_scenario(dir + "/tube_parabolic.toml", {});
    EXPECT_EQ(tube.shape, kelvadon::VesselShape::tube);
    EXPECT_EQ(tube.profile, ks::Profile::parabolic);
    EXPECT_EQ(tube.generator, ks::Generator::counter);
    const ks::Scenario gauss = ks::load_scenario(dir + "/gaussian_window.toml", {});
    EXPECT_EQ(gauss.window, kelvadon::WindowKind::gaussian);
    EXPECT_EQ(gauss.sigma_cm, 0.02);
    // The window has no part in the choice of generator, so a run that changes only that can stay
    // with the builtin one.
    EXPECT_EQ(gauss.generator, ks::Generator::builtin);
    const ks::Scenario long_run = ks::load_scenario(dir + "/long_10s.toml", {});
    // Compared exactly: the steps and dt_s in the example have to multiply to 10 with no rounding
    // left over.
    EXPECT_EQ(static_cast<double>(long_run.steps) * long_run.dt_s, 10.0);
    EXPECT_EQ(long_run.generator, ks::Generator::counter);
    const ks::Scenario carotid = ks::load_scenario(dir + "/carotid_pulsatile.toml", {});
    EXPECT_EQ(carotid.waveform, kelvadon::WaveformShape::table);
    EXPECT_EQ(carotid.period_s, 0.917);
    // Stops the test if the table is too short, since reading row 7 of a shorter vector below
    // would be undefined.
    ASSERT_GE(carotid.waveform_table.size(), 8u);
    EXPECT_EQ(carotid.waveform_table[7], (std::pair<double, double>{0.153, 108.2}));
    const ks::Scenario femoral = ks::load_scenario(dir + "/femoral_triphasic.toml", {});
    EXPECT_EQ(femoral.waveform, kelvadon::WaveformShape::harmonics);
    // The mean and eight harmonics.
    EXPECT_EQ(femoral.harmonics.size(), 9u);
    const ks::Scenario noisy = ks::load_scenario(dir + "/noisy_cluttered.toml", {});
    EXPECT_EQ(noisy.snr_db, 40.0);
    EXPECT_EQ(noisy.clutter_ratio_db, 30.0);
    EXPECT_EQ(noisy.wall_frequency_hz, 1.2);
    const ks::Scenario pulsed = ks::load_scenario(dir + "/carotid_pulsed.toml", {});
    EXPECT_EQ(pulsed.probe, kelvadon::ProbeModel::pulsed);
    EXPECT_EQ(pulsed.waveform, kelvadon::WaveformShape::table);
    EXPECT_EQ(pulsed.generator, ks::Generator::counter);
    const ks::Scenario disturbed = ks::load_scenario(dir + "/carotid_disturbed.toml", {});
    EXPECT_EQ(disturbed.turbulence_intensity, 0.1);
    EXPECT_EQ(disturbed.profile, ks::Profile::womersley);
    // Both the womersley profile and a turbulence above 0 rule out the builtin generator, which
    // makes plug flow without disturbance.
    EXPECT_EQ(disturbed.generator, ks::Generator::counter);
    const ks::Scenario sweep = ks::load_scenario(dir + "/pulsed_gate_sweep.toml", {});
    EXPECT_EQ(sweep.probe, kelvadon::ProbeModel::pulsed);
    EXPECT_EQ(sweep.profile, ks::Profile::parabolic);
    const ks::Scenario pencil = ks::load_scenario(dir + "/pencil_probe.toml", {});
    EXPECT_EQ(pencil.probe, kelvadon::ProbeModel::beams);
    // An angle other than 0 takes the first point off the flow axis; that and the beams probe each
    // call for the counter generator.
    EXPECT_EQ(pencil.angle1_deg, 57.0);
    EXPECT_EQ(pencil.generator, ks::Generator::counter);
}

}  // namespace
