// A real kelvadon run through kelvadon-spectrum: the mean frequency follows
// the Doppler equation for the program's geometry, on the positive
// (forward) side.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>

#include "run/params.hpp"
#include "synthesis/doamp.hpp"
#include "support/summary.hpp"

namespace fs = std::filesystem;

namespace {

// The Doppler frequency at the centre of the sample volume (x = 0.05 cm on the
// flow axis, y = 0): k times the rate of change of the two path lengths, over
// 2 pi, with the field moving toward -x at vel.
double doppler_hz(const kelvadon::Params& p) {
    const double x = static_cast<double>(kelvadon::kHalfBand);
    const double dx1 = p.dist1 - x;
    const double dx2 = p.dist2 * p.costheta - x;
    const double dy2 = p.dist2 * p.sintheta;
    const double rate = p.vel * (dx1 / std::abs(dx1) + dx2 / std::hypot(dx2, dy2));
    return p.k * rate / (2.0 * std::numbers::pi);
}

TEST(SpectrumOfARun, MeanFrequencyFollowsTheDopplerEquationAtRightAngles) {
    const fs::path dir = fs::temp_directory_path() / ("kelvadon_spectrum_doppler_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string d = dir.string();
    const std::string run = "cd '" + d + "' && '" KELVADON_BIN "' 90 >run.log 2>run.err";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    const std::string analyse =
        "'" KELVADON_SPECTRUM_BIN "' '" + d + "/kelvadon.001' >'" + d + "/summary.txt' 2>'" + d + "/summary.err'";
    const int status = std::system(analyse.c_str());
    std::ifstream in(dir / "summary.txt");
    std::stringstream summary;
    summary << in.rdbuf();
    ASSERT_EQ(status, 0) << summary.str();

    kelvadon::Params p;
    p.angle = 90.0;
    kelvadon::derive(p);
    const double predicted = doppler_hz(p);
    EXPECT_NEAR(summary_value(summary.str(), "mean frequency"), predicted, 0.02 * predicted) << summary.str();
    EXPECT_GT(summary_value(summary.str(), "forward / reverse"), 20.0) << summary.str();
    fs::remove_all(dir);
}

}  // namespace
