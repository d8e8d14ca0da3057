/*
 * Builds the failures as values, so a caller can throw one or take just its text.
 */
#include "io/run_failure.hpp"

#include "common/shown_arg.hpp"

namespace kelvadon {

RunFailure cannot_open(const std::string& name) { return RunFailure("cannot open file " + shown_arg(name)); }
RunFailure cannot_write(const std::string& name) { return RunFailure("cannot write file " + shown_arg(name)); }

}  // namespace kelvadon
