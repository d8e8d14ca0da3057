#pragma once

#include "common/number_text.hpp"

namespace kelvadon::sim {

using kelvadon::integer_text;
using kelvadon::shortest_text;
using kelvadon::toml_float_text;

}  // namespace kelvadon::sim
