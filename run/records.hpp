#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cstdint>
#include <string>

#include "run/params.hpp"

// The run record and the information file of kelvadon in the current
// directory, which gather one line per run. Their lines end in CR LF.

namespace kelvadon {

inline constexpr const char* kRunRecordName = "kelvadon.rcd";
inline constexpr const char* kInfoName = "kelvadon.nfo";

// The header lines of the run record and of the information file.
std::string run_record_header();
std::string info_header();

// The run record's line for a run.
std::string run_record_text(const Params& p, int32_t fileno);

// The information file's line for a run.
std::string info_record_text(const Params& p, int32_t fileno);

}  // namespace kelvadon
