// Every process of this program works in a directory of its own: the
// logistic-expert E-step's file ("fort.30") lives in the working directory.
#include "support/scratch_directory.hpp"

KORVEX_SCRATCH_DIRECTORY_PER_PROCESS();
