// kelvadon-spectrum: the Doppler power spectrum, sonogram and directional
// audio of a kelvadon sample file.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "spectrum/csv.hpp"
#include "spectrum/direction_wav.hpp"
#include "spectrum/error.hpp"
#include "spectrum/options.hpp"
#include "spectrum/report.hpp"
#include "spectrum/samples.hpp"
#include "spectrum/sonogram_png.hpp"
#include "spectrum/welch.hpp"

namespace {

std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int run(const std::vector<std::string>& args) {
    using namespace kelvadon::spectrum;
    const Options o = parse_options(args);
    if (o.help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    const auto z = read_samples(o.input);
    const Spectra spectra = welch(z, o.welch);
    std::fputs(summary_text(o.input, z, spectra, o.welch).c_str(), stdout);
    if (o.csv) {
        write_spectrum_csv(*o.csv, spectra);
        std::printf("spectrum CSV       %s\n", o.csv->c_str());
    }
    if (o.png) {
        PictureOptions picture = o.picture;
        picture.title = base_name(o.input) + ": sonogram and averaged spectrum";
        write_picture_png(*o.png, spectra, picture);
        std::printf("picture            %s\n", o.png->c_str());
    }
    if (o.wav) {
        const double gain = write_direction_wav(*o.wav, z, o.welch.rate);
        std::printf("audio              %s (left forward, right reverse, gain %.6g)\n", o.wav->c_str(), gain);
    }
    return std::fflush(stdout) == 0 ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "error: %s\n", e.what());
        return -1;
    }
}
