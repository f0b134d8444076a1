/* Standard output of the library collected around an engine call
 * (output_capture.c). */
#ifndef KORVEX_R_OUTPUT_CAPTURE_H
#define KORVEX_R_OUTPUT_CAPTURE_H

#include <Rinternals.h>
#include <stdio.h>

typedef struct output_capture {
  FILE *file; /* where descriptor 1 points during the call; NULL: not captured */
  int saved;  /* the descriptor 1 had before */
} output_capture;

/* Points descriptor 1 at a fresh temporary file (left alone if that fails). */
void output_capture_begin(output_capture *c);
/* Descriptor 1 back to the console for R code run during the call, and on
 * the file again. */
void output_capture_pause(output_capture *c);
void output_capture_resume(output_capture *c);
/* Descriptor 1 restored; what was written, as one string (may allocate and
 * so raise an R error: call it once the descriptor is no longer needed). */
SEXP output_capture_end(output_capture *c);

#endif
