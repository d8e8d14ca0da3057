// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

// kelvadon: simulates the quadrature Doppler signal of a field of point
// scatterers moving through a small sample volume.
//
//   kelvadon [angle]
//
// writes a new numbered sample file in the current directory, appends a line
// to kelvadon.rcd and kelvadon.nfo, and logs its progress on standard output.

#include "run/driver.hpp"

int main(int argc, char** argv) { return kelvadon::program_main(argc, argv); }
