// kelvadon with a field of 20 chunks (20,000 particles over the same strip)
// instead of 20,000: the same run sequence, files and messages, the same
// record lines and a sample file of the same length, built in a moment. The
// program tests run it where the field's contents do not matter.

#include "run/driver.hpp"

int main(int argc, char** argv) { return kelvadon::program_main(argc, argv, 20); }
