/*
 * The library's diagnostic lines on standard output.  libkorvex writes them
 * with C stdio to file descriptor 1, which R's console functions, sink(),
 * capture.output() and suppress*() never see.  Around each engine call the
 * descriptor is pointed at an anonymous temporary file; what the call wrote
 * is read back and returned to R, which turns it into warnings.  R code run
 * during the call (the progress callback) writes to the real descriptor:
 * the capture is paused around it.
 */
#include "output_capture.h"

#include <R.h>
#include <stdio.h>
#include <unistd.h>

void output_capture_begin(output_capture *c) {
  c->file = NULL;
  c->saved = -1;
  fflush(NULL);
  FILE *file = tmpfile();
  if (!file) return;
  const int saved = dup(STDOUT_FILENO);
  if (saved < 0 || dup2(fileno(file), STDOUT_FILENO) < 0) {
    if (saved >= 0) close(saved);
    fclose(file);
    return;
  }
  c->file = file;
  c->saved = saved;
}

void output_capture_pause(output_capture *c) {
  if (!c->file) return;
  fflush(NULL);
  dup2(c->saved, STDOUT_FILENO);
}

void output_capture_resume(output_capture *c) {
  if (!c->file) return;
  fflush(NULL);
  dup2(fileno(c->file), STDOUT_FILENO);
}

SEXP output_capture_end(output_capture *c) {
  if (!c->file) return Rf_mkString("");
  fflush(NULL);
  dup2(c->saved, STDOUT_FILENO);
  close(c->saved);
  FILE *file = c->file;
  c->file = NULL;
  long size = 0;
  if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
  rewind(file);
  char *text = size > 0 ? R_alloc((size_t)size, 1) : NULL;
  const size_t got = text ? fread(text, 1, (size_t)size, file) : 0;
  fclose(file);
  return Rf_ScalarString(Rf_mkCharLenCE(text ? text : "", (int)got, CE_NATIVE));
}
