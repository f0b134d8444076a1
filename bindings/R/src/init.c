/*
 * Registration of the package's native entry points: the .Call interface
 * over the engine (engine_call.c) and, for callers of the routines
 * themselves, the routines of libkorvex reached with .C.  .C drops a
 * function's value, so the four routines that return a Real are wrapped to
 * hand it back through a last argument.
 */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <korvex.h>

#include "korvex_r.h"

/* .C passes bare pointers into R vectors, so the caller must supply an integer for which and a
   double vector of at least one element for value, whose first element is overwritten. Static
   linkage means R can reach this wrapper only through the address in c_routines. */
static void korvex_r_dpmpar(const int32_t *which, double *value) { *value = dpmpar_(which); }
static void korvex_r_dpmparcont(const int32_t *which, double *value) {
  *value = dpmparcont_(which);
}
/* Nothing here knows the length of x: n and x go to enorm_ unchanged, so the caller has to keep n
   within the vector it passes. */
static void korvex_r_enorm(const int32_t *n, const double *x, double *value) {
  *value = enorm_(n, x);
}
static void korvex_r_enormcont(const int32_t *n, const double *x, double *value) {
  *value = enormcont_(n, x);
}

/* Each row gives the name R looks up, the address and the argument count. The cast to DL_FUNC
   hides the real signature from the compiler, so a count must be changed by hand with its routine;
   R compares it with the number of arguments in a .C call. For example, elogreg_ has 14, as in the
   call in lines_channel.c, and korvex_r_enorm has 3: n, x and value. The fourth field, the
   argument types, is left out, so R checks no types and callers must convert to integer or double
   themselves. The NULL row ends the table. */
static const R_CMethodDef c_routines[] = {{"qrfac_", (DL_FUNC)&qrfac_, 10},
                                          {"qform_", (DL_FUNC)&qform_, 5},
                                          {"r1updt_", (DL_FUNC)&r1updt_, 8},
                                          {"r1mpyq_", (DL_FUNC)&r1mpyq_, 6},
                                          {"dogleg_", (DL_FUNC)&dogleg_, 9},
                                          {"fdjac1_", (DL_FUNC)&fdjac1_, 18},
                                          {"hybrd_", (DL_FUNC)&hybrd_, 30},
                                          {"hybrd1_", (DL_FUNC)&hybrd1_, 14},
                                          {"qrfaccont_", (DL_FUNC)&qrfaccont_, 10},
                                          {"qformcont_", (DL_FUNC)&qformcont_, 5},
                                          {"r1updtcont_", (DL_FUNC)&r1updtcont_, 8},
                                          {"r1mpyqcont_", (DL_FUNC)&r1mpyqcont_, 6},
                                          {"doglegcont_", (DL_FUNC)&doglegcont_, 9},
                                          {"fdjac1cont_", (DL_FUNC)&fdjac1cont_, 16},
                                          {"hybrdcont_", (DL_FUNC)&hybrdcont_, 28},
                                          {"hybrd1cont_", (DL_FUNC)&hybrd1cont_, 12},
                                          {"econt_", (DL_FUNC)&econt_, 12},
                                          {"evalfwcont_", (DL_FUNC)&evalfwcont_, 9},
                                          {"mcont_", (DL_FUNC)&mcont_, 12},
                                          {"checkcont_", (DL_FUNC)&checkcont_, 11},
                                          {"eindep_", (DL_FUNC)&eindep_, 16},
                                          {"evalfw_", (DL_FUNC)&evalfw_, 11},
                                          {"mindep_", (DL_FUNC)&mindep_, 18},
                                          {"checkindep_", (DL_FUNC)&checkindep_, 15},
                                          {"eloc_", (DL_FUNC)&eloc_, 19},
                                          {"mloc_", (DL_FUNC)&mloc_, 20},
                                          {"checkloc_", (DL_FUNC)&checkloc_, 17},
                                          {"elogreg_", (DL_FUNC)&elogreg_, 14},
                                          {"mlogreg_", (DL_FUNC)&mlogreg_, 12},
                                          {"checklogreg_", (DL_FUNC)&checklogreg_, 12},
                                          {"korvex_r_dpmpar", (DL_FUNC)&korvex_r_dpmpar, 2},
                                          {"korvex_r_dpmparcont", (DL_FUNC)&korvex_r_dpmparcont, 2},
                                          {"korvex_r_enorm", (DL_FUNC)&korvex_r_enorm, 3},
                                          {"korvex_r_enormcont", (DL_FUNC)&korvex_r_enormcont, 3},
                                          {NULL, NULL, 0}};

/* Here the count is the number of SEXP parameters: kx_estimate takes five for the problem and its
   options plus callback and env, hence 7. A new parameter has to be added here, in korvex_r.h and
   in the definition together. */
static const R_CallMethodDef call_routines[] = {
    {"kx_problem", (DL_FUNC)&kx_problem, 9},
    {"kx_estimate", (DL_FUNC)&kx_estimate, 7},
    {"kx_fit_get", (DL_FUNC)&kx_fit_get, 4},
    {"kx_evaluate", (DL_FUNC)&kx_evaluate, 3},
    {"kx_fit_to_json", (DL_FUNC)&kx_fit_to_json, 1},
    {"kx_fit_from_json", (DL_FUNC)&kx_fit_from_json, 2},
    {"kx_fit_save", (DL_FUNC)&kx_fit_save, 2},
    {"kx_handle_alive", (DL_FUNC)&kx_handle_alive, 1},
    {"kx_engine_version", (DL_FUNC)&kx_engine_version, 0},
    {"kx_lines_channel", (DL_FUNC)&kx_lines_channel, 1},
    {"kx_point_lines", (DL_FUNC)&kx_point_lines, 2},
    {NULL, NULL, 0}};

/* R runs this when it loads the library and finds it by name, so the part after R_init_ must stay
   equal to the library's name. */
void R_init_korvex(DllInfo *dll) {
  /* The two NULLs stand for the .Fortran and .External tables, which the package does not use. */
  R_registerRoutines(dll, c_routines, call_routines, NULL, NULL);
  /* Turns off the search of the library's exported symbols, so a routine missing from both tables
     cannot be called. */
  R_useDynamicSymbols(dll, FALSE);
  /* Makes R refuse routine names given as strings; R code must pass the registered symbol objects
     instead. */
  R_forceSymbols(dll, TRUE);
}
