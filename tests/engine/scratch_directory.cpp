// Every test process of this folder works in a fresh directory of its own:
// ctest runs the tests in parallel, and they write files such as "bad.csv"
// and "fort.30" into the working directory.
#include "support/scratch_directory.hpp"

KORVEX_SCRATCH_DIRECTORY_PER_PROCESS();
