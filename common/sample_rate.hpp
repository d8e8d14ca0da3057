#pragma once

// The sample rates the programs take, and the default one: a run's time
// step (run.dt_s) is the record's sample interval, so the simulator's range
// of steps and the spectrum tool's range of rates are one range.

namespace kelvadon {

inline constexpr double kMaxRate = 1e12;  // Hz
inline constexpr double kMaxDt = 1e3;  // s
inline constexpr double kMinRate = 1.0 / kMaxDt;  // 0.001 Hz
inline constexpr double kMinDt = 1.0 / kMaxRate;  // 1e-12 s
inline constexpr const char* kRateRange = "the sample rate is from 0.001 Hz to 1e12 Hz";

inline constexpr bool rate_in_range(double rate) { return rate >= kMinRate && rate <= kMaxRate; }

// A run's default: a pair every 3.125e-05 s.
inline constexpr double kDefaultRate = 32000.0;  // Hz
inline constexpr double kDefaultDt = 1.0 / kDefaultRate;

}  // namespace kelvadon
