#pragma once

#include <optional>
#include <span>
#include <string>

#include "spectrum/indices.hpp"
#include "spectrum/report.hpp"
#include "spectrum/welch.hpp"

// kelvadon-spectrum's summary for a program to read (--json FILE): every
// value of the text summary (summary_text, and the indices' lines with
// --indices) under a name that carries its unit, at full precision (each
// number reads back as the double the text rounds). A value that does not
// apply to the record (the velocity scale of a record without geometry, the
// band where none is set, the indices without --indices) is null, so every
// record has every name.

namespace kelvadon::spectrum {

// The beats the indices were taken from, with --indices: none when no
// heartbeat period showed (period_s empty).
struct BeatsSummary {
    std::span<const BeatIndices> beats;
    std::optional<double> period_s;
    std::string period_source;  // as the summary says it: "from --period", ...
};

// The JSON text, indented, with a final newline; cm_s_per_hz: the record's
// velocity scale, when known.
std::string summary_json(const Record& record, const Spectra& spectra, const WelchOptions& options,
                         std::optional<double> cm_s_per_hz, const std::optional<BeatsSummary>& beats);

}  // namespace kelvadon::spectrum
