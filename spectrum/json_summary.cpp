/*
 * Gathers the results of one spectral run into a single JSON object and returns it as indented
 * text. Figures of the record and its spectrum go in first, with the moments computed here from
 * the spectra, and the heartbeat figures are appended last. The object keeps insertion order, so
 * the order of the assignments is the order of the keys in the output. A value that does not apply
 * stays present as null, so a reader finds the same keys after every run.
 */
#include "spectrum/json_summary.hpp"

#include <nlohmann/json.hpp>

#include "spectrum/csv.hpp"
#include "spectrum/moments.hpp"

namespace kelvadon::spectrum {

namespace {

using Json = nlohmann::ordered_json;

// Both arms are built as Json because the conditional operator needs one common type for a number
// and a null.
Json or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

void add_beats(Json& j, const std::optional<BeatsSummary>& b, std::optional<double> cm_s_per_hz) {
    const char* const speeds[] = {"psv", "edv", "min", "tamax"};
    const char* const ratios[] = {"pi", "ri", "sd", "sbi"};
    // Every key is set to null before the first return, which fixes both its presence and its
    // place; later assignments replace the value without moving the key.
    j["beats"] = nullptr;
    j["period_s"] = nullptr;
    j["period_source"] = nullptr;
    for (const char* s : speeds) {
        j[std::string("median_") + s + "_hz"] = nullptr;
        j[std::string("median_") + s + "_cm_s"] = nullptr;
    }
    for (const char* r : ratios) j[std::string("median_") + r] = nullptr;
    j["beats_flagged"] = nullptr;
    j["beats_aliased"] = nullptr;
    j["beats_wall"] = nullptr;
    j["beats_noise"] = nullptr;
    if (!b) return;
    j["beats"] = b->beats.size();
    // Without a period just the beat count is given; the flag counts stay null, which differs from
    // the zeros an empty list of beats gets below.
    if (!b->period_s) return;
    j["period_s"] = *b->period_s;
    j["period_source"] = b->period_source;
    std::size_t flagged = 0, aliased = 0, walled = 0, noisy = 0;
    for (const BeatIndices& beat : b->beats) {
        // These tests must match those in beat_flags. A beat both aliased and wall adds one to
        // each of those counts but one to flagged, so the three reasons can sum to more than
        // flagged.
        flagged += beat_flags(beat).empty() ? 0 : 1;
        aliased += beat.edge_points > 0 ? 1 : 0;
        walled += beat.wall_share > kWallShareWarning ? 1 : 0;
        // Strictly more than half: 5 unheld points of 10 do not count, 6 do.
        noisy += 2 * beat.unheld_points > beat.points ? 1 : 0;
    }
    j["beats_flagged"] = flagged;
    j["beats_aliased"] = aliased;
    j["beats_wall"] = walled;
    j["beats_noise"] = noisy;
    if (b->beats.empty()) return;
    const IndexMedians m = index_medians(b->beats);
    // Paired with speeds by index, so both lists must keep the same order; likewise r and ratios
    // below.
    const std::optional<double> hz[] = {m.psv_hz, m.edv_hz, m.min_hz, m.tamax_hz};
    for (std::size_t i = 0; i < 4; ++i) {
        j[std::string("median_") + speeds[i] + "_hz"] = or_null(hz[i]);
        // At 0.05 cm/s per Hz, a median of 1200 Hz gives 60 cm/s.
        if (hz[i] && cm_s_per_hz) j[std::string("median_") + speeds[i] + "_cm_s"] = *hz[i] * *cm_s_per_hz;
    }
    const std::optional<double> r[] = {m.pi, m.ri, m.sd, m.sbi};
    for (std::size_t i = 0; i < 4; ++i) j[std::string("median_") + ratios[i]] = or_null(r[i]);
}

}  // namespace

std::string summary_json(const Record& record, const Spectra& s, const WelchOptions& options,
                         std::optional<double> cm_s_per_hz, const std::optional<BeatsSummary>& beats) {
    const Moments m = spectrum_moments(s);
    Json j;
    j["file"] = record.name;
    j["samples"] = record.samples;
    j["sample_rate_hz"] = s.rate;
    j["sample_rate_source"] = record.rate_source.empty() ? Json(nullptr) : Json(record.rate_source);
    j["duration_s"] = static_cast<double>(record.samples) / s.rate;
    j["clutter_filter_hz"] = or_null(record.clutter_hz);
    j["clutter_fade_in_samples"] = record.clutter_hz ? Json(record.fade_samples) : Json(nullptr);
    j["signal_power"] = record.power;
    j["signal_power_db"] = power_db(record.power);
    j["segments"] = s.segments;
    j["segment_samples"] = s.bins;
    j["hop_samples"] = s.hop;
    j["window"] = std::string(window_name(options.window));
    j["bin_width_hz"] = s.bin_width();
    j["peak_frequency_hz"] = m.peak_hz;
    j["mean_frequency_hz"] = m.mean_hz;
    j["rms_bandwidth_hz"] = m.rms_bandwidth_hz;
    j["forward_power"] = m.forward_power;
    j["forward_power_db"] = power_db(m.forward_power);
    j["reverse_power"] = m.reverse_power;
    j["reverse_power_db"] = power_db(m.reverse_power);
    // A ratio in decibels needs both powers above zero, as the logarithm of zero is not finite.
    j["forward_reverse_db"] = m.forward_power > 0.0 && m.reverse_power > 0.0
                                  ? Json(power_db(m.forward_power) - power_db(m.reverse_power))
                                  : Json(nullptr);
    j["velocity_scale_cm_s_per_khz"] = or_null(record.cm_s_per_khz);
    j["velocity_scale_cm_s_per_hz"] = or_null(cm_s_per_hz);
    j["nyquist_velocity_cm_s"] = or_null(record.nyquist_cm_s);
    j["nyquist_frequency_hz"] = s.rate / 2;
    j["segments_at_nyquist"] = record.segments_at_nyquist;
    // Adding 0.0 turns a negative zero into plain zero, so the output does not show "-0.0".
    j["band_low_hz"] = record.band ? Json(record.band->first + 0.0) : Json(nullptr);
    j["band_high_hz"] = record.band ? Json(record.band->second) : Json(nullptr);
    j["segments_at_band_edge"] = record.band ? Json(record.segments_at_band_edge) : Json(nullptr);
    add_beats(j, beats, cm_s_per_hz);
    // The library writes NaN and infinities as null, so a non-finite figure still leaves valid
    // JSON.
    return j.dump(2) + "\n";
}

}  // namespace kelvadon::spectrum
