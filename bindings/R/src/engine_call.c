/*
 * .Call interface of the R package over the engine's C API (korvex/fit.h).
 *
 * Every engine object lives in an external pointer with a finalizer from the
 * moment it is created, so an R error (an allocation that fails, an
 * interrupt) never leaks one.  Failures of the engine are not raised here:
 * each entry point returns list(status, message, ...) and the R code turns
 * the status into a classed condition.
 *
 * The progress callback runs R code (the progress bar, the check for a
 * pending interrupt) while the engine's C++ frames are on the stack.  R
 * errors and interrupts unwind by longjmp, which must never cross those
 * frames; so everything R does in the callback runs under R_ToplevelExec,
 * which stops any jump at its own boundary, and the callback turns a jump
 * into a request to cancel the fit.
 */
#include <R.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <korvex/fit.h>

#include "korvex_r.h"
#include "output_capture.h"

/* ------------------------------------------------------------ handles */

static void problem_finalizer(SEXP handle) {
  korvex_problem_destroy((korvex_problem *)R_ExternalPtrAddr(handle));
  R_ClearExternalPtr(handle);
}

static void options_finalizer(SEXP handle) {
  korvex_options_destroy((korvex_options *)R_ExternalPtrAddr(handle));
  R_ClearExternalPtr(handle);
}

static void fit_finalizer(SEXP handle) {
  korvex_fit_destroy((korvex_fit *)R_ExternalPtrAddr(handle));
  R_ClearExternalPtr(handle);
}

static void evaluation_finalizer(SEXP handle) {
  korvex_evaluation_destroy((korvex_evaluation *)R_ExternalPtrAddr(handle));
  R_ClearExternalPtr(handle);
}

/* An empty handle whose finalizer frees whatever is stored in it later.
 * PROTECTed by the caller. */
static SEXP new_handle(const char *tag, R_CFinalizer_t finalizer) {
  SEXP handle = PROTECT(R_MakeExternalPtr(NULL, Rf_install(tag), R_NilValue));
  if (finalizer) R_RegisterCFinalizerEx(handle, finalizer, TRUE);
  UNPROTECT(1);
  return handle;
}

static void *handle_address(SEXP handle, const char *tag) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install(tag))
    Rf_error("korvex: not a %s handle", tag);
  void *address = R_ExternalPtrAddr(handle);
  if (!address)
    Rf_error(
        "korvex: the %s handle is empty (an object saved and loaded again keeps no "
        "engine state; fit it again)",
        tag);
  return address;
}

static const korvex_fit *fit_address(SEXP handle) {
  return (const korvex_fit *)handle_address(handle, "korvex_fit");
}

/* list(status = , message = , <name> = value) */
static SEXP outcome(korvex_status status, const char *name, SEXP value) {
  const char *names[] = {"status", "message", name, ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger((int)status));
  SET_VECTOR_ELT(out, 1, Rf_mkString(status == KORVEX_OK ? "" : korvex_last_error()));
  SET_VECTOR_ELT(out, 2, value);
  UNPROTECT(1);
  return out;
}

static const char *string_at(SEXP x, R_xlen_t i) {
  SEXP s = STRING_ELT(x, i);
  return s == NA_STRING ? NULL : Rf_translateCharUTF8(s);
}

static const char *scalar_string(SEXP x, const char *what) {
  if (!Rf_isString(x) || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
    Rf_error("korvex: %s must be one string", what);
  return Rf_translateCharUTF8(STRING_ELT(x, 0));
}

/* ------------------------------------------------------------ problem */

/* Builds a problem.  COLUMNS is a named list of double vectors (numbers, NA
 * as NaN) and character vectors (labels, NA missing); ROLE_NAMES[i] takes
 * ROLE_CODES[i] in that order; logical vectors go as logicals.  SOURCE and FIRST may be NULL (an
 * evaluation takes its roles from the model).  ROW_NUMBERS, when not NULL, names rows in messages
 * as "<ORIGIN> <NOUN> <number>". */
SEXP kx_problem(SEXP family, SEXP columns, SEXP role_names, SEXP role_codes, SEXP source,
                SEXP first, SEXP origin, SEXP noun, SEXP row_numbers) {
  SEXP handle = PROTECT(new_handle("korvex_problem", problem_finalizer));
  korvex_problem *problem = NULL;
  korvex_status st = korvex_problem_create(scalar_string(family, "family"), &problem);
  if (st != KORVEX_OK) {
    UNPROTECT(1);
    return outcome(st, "handle", R_NilValue);
  }
  R_SetExternalPtrAddr(handle, problem);

  if (TYPEOF(columns) != VECSXP) Rf_error("korvex: columns must be a list");
  SEXP names = Rf_getAttrib(columns, R_NamesSymbol);
  if (XLENGTH(columns) > 0 && !Rf_isString(names)) Rf_error("korvex: columns must be named");
  for (R_xlen_t j = 0; j < XLENGTH(columns) && st == KORVEX_OK; ++j) {
    SEXP col = VECTOR_ELT(columns, j);
    const char *name = string_at(names, j);
    if (!name) Rf_error("korvex: a column has no name");
    const int64_t nrow = (int64_t)XLENGTH(col);
    if (TYPEOF(col) == REALSXP) {
      st = korvex_problem_add_numeric(problem, name, nrow, REAL(col));
    } else if (TYPEOF(col) == STRSXP) {
      const char **labels = (const char **)R_alloc((size_t)(nrow > 0 ? nrow : 1), sizeof(char *));
      for (int64_t i = 0; i < nrow; ++i) labels[i] = string_at(col, (R_xlen_t)i);
      st = korvex_problem_add_labels(problem, name, nrow, labels);
    } else if (TYPEOF(col) == LGLSXP) {
      /* NA_LOGICAL is neither 0 nor 1: missing for the engine. */
      st = korvex_problem_add_logical(problem, name, nrow, (const int32_t *)LOGICAL(col));
    } else {
      Rf_error("korvex: column \"%s\" must be double, character or logical", name);
    }
    if (st == KORVEX_OK && Rf_getAttrib(col, Rf_install("korvex_weights")) != R_NilValue)
      st = korvex_problem_set_weights(problem, name);
    /* A factor's levels: the order of its labels (numbers or texts). */
    SEXP levels = Rf_getAttrib(col, Rf_install("korvex_levels"));
    if (st == KORVEX_OK && TYPEOF(levels) == REALSXP) {
      st = korvex_problem_set_number_levels(problem, name, (int64_t)XLENGTH(levels), REAL(levels));
    } else if (st == KORVEX_OK && TYPEOF(levels) == STRSXP) {
      const R_xlen_t m = XLENGTH(levels);
      const char **text = (const char **)R_alloc((size_t)(m > 0 ? m : 1), sizeof(char *));
      for (R_xlen_t i = 0; i < m; ++i) text[i] = string_at(levels, i);
      st = korvex_problem_set_levels(problem, name, (int64_t)m, text);
    }
  }

  if (st == KORVEX_OK && XLENGTH(role_names) > 0) {
    if (!Rf_isString(role_names) || TYPEOF(role_codes) != INTSXP ||
        XLENGTH(role_codes) != XLENGTH(role_names))
      Rf_error("korvex: roles must be names with one integer code each");
    for (R_xlen_t j = 0; j < XLENGTH(role_names) && st == KORVEX_OK; ++j)
      st = korvex_problem_set_role(problem, string_at(role_names, j),
                                   (korvex_role)INTEGER(role_codes)[j]);
  }
  if (st == KORVEX_OK && source != R_NilValue)
    st = korvex_problem_set_source(problem, scalar_string(source, "source"),
                                   first == R_NilValue ? NULL : scalar_string(first, "first"));
  if (st == KORVEX_OK && row_numbers != R_NilValue) {
    const R_xlen_t n = XLENGTH(row_numbers);
    int64_t *numbers = (int64_t *)R_alloc((size_t)(n > 0 ? n : 1), sizeof(int64_t));
    for (R_xlen_t i = 0; i < n; ++i) numbers[i] = (int64_t)REAL(row_numbers)[i];
    st = korvex_problem_set_row_names(problem, scalar_string(origin, "origin"),
                                      scalar_string(noun, "noun"), (int64_t)n, numbers);
  }
  SEXP out = outcome(st, "handle", st == KORVEX_OK ? handle : R_NilValue);
  UNPROTECT(1);
  return out;
}

/* ------------------------------------------------------------ options */

/* Sets the options of a named list each: integers (whole doubles, up to
 * 2^53), reals, texts and arrays (double matrices).  Returns the status of
 * the first refusal, with the handle in OUT. */
static korvex_status set_options(SEXP ints, SEXP reals, SEXP texts, SEXP arrays,
                                 korvex_options *options) {
  korvex_status st = KORVEX_OK;
  SEXP names = Rf_getAttrib(ints, R_NamesSymbol);
  for (R_xlen_t j = 0; j < XLENGTH(ints) && st == KORVEX_OK; ++j) {
    const double v = REAL(ints)[j];
    if (!R_FINITE(v) || v != floor(v) || fabs(v) > 9007199254740992.0)
      Rf_error("korvex: option \"%s\" must be a whole number", string_at(names, j));
    st = korvex_options_set_int(options, string_at(names, j), (int64_t)v);
  }
  names = Rf_getAttrib(reals, R_NamesSymbol);
  for (R_xlen_t j = 0; j < XLENGTH(reals) && st == KORVEX_OK; ++j)
    st = korvex_options_set_real(options, string_at(names, j), REAL(reals)[j]);
  names = Rf_getAttrib(texts, R_NamesSymbol);
  for (R_xlen_t j = 0; j < XLENGTH(texts) && st == KORVEX_OK; ++j)
    st = korvex_options_set_text(options, string_at(names, j), string_at(texts, j));
  names = Rf_getAttrib(arrays, R_NamesSymbol);
  for (R_xlen_t j = 0; j < XLENGTH(arrays) && st == KORVEX_OK; ++j) {
    SEXP a = VECTOR_ELT(arrays, j);
    SEXP dim = Rf_getAttrib(a, R_DimSymbol);
    if (TYPEOF(a) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
      Rf_error("korvex: option \"%s\" must be a double matrix", string_at(names, j));
    st = korvex_options_set_array(options, string_at(names, j), INTEGER(dim)[0], INTEGER(dim)[1],
                                  REAL(a));
  }
  return st;
}

/* ------------------------------------------------------------ progress */

typedef struct progress_context {
  SEXP callback; /* R function(experts, start, starts, iteration, loglik, change, error, phase,
                    round, done, total) */
  SEXP env;
  const korvex_progress *report;
  int stop;        /* the callback asked to stop */
  int interrupted; /* R's interrupt (or an R error outside the callback's own handlers) */
  output_capture *output;
} progress_context;

/* Runs under R_ToplevelExec: may raise R errors and take interrupts. */
static void progress_in_r(void *data) {
  progress_context *ctx = (progress_context *)data;
  const korvex_progress *p = ctx->report;
  if (ctx->callback != R_NilValue) {
    /* Built from the last argument to the first; Rf_cons protects its own
     * arguments while it allocates. */
    PROTECT_INDEX at;
    SEXP call = R_NilValue;
    PROTECT_WITH_INDEX(call, &at);
    REPROTECT(call = Rf_cons(Rf_ScalarReal((double)p->total), call), at);
    REPROTECT(call = Rf_cons(Rf_ScalarReal((double)p->done), call), at);
    REPROTECT(call = Rf_cons(Rf_ScalarInteger(p->round), call), at);
    REPROTECT(call = Rf_cons(Rf_ScalarInteger(p->phase), call), at);
    REPROTECT(call = Rf_cons(p->error ? Rf_mkString(p->error) : Rf_ScalarString(NA_STRING), call),
              at);
    REPROTECT(call = Rf_cons(Rf_ScalarReal(p->change), call), at);
    REPROTECT(call = Rf_cons(Rf_ScalarReal(p->loglik), call), at);
    REPROTECT(call = Rf_cons(Rf_ScalarInteger(p->iteration), call), at);
    REPROTECT(call = Rf_cons(Rf_ScalarInteger(p->starts), call), at);
    REPROTECT(call = Rf_cons(Rf_ScalarInteger(p->start), call), at);
    REPROTECT(call = Rf_cons(Rf_ScalarInteger(p->experts), call), at);
    REPROTECT(call = Rf_lcons(ctx->callback, call), at);
    SEXP answer = Rf_eval(call, ctx->env);
    ctx->stop = Rf_asLogical(answer) == FALSE;
    UNPROTECT(1);
  }
  R_CheckUserInterrupt();
}

static int on_progress(const korvex_progress *report, void *user) {
  progress_context *ctx = (progress_context *)user;
  ctx->report = report;
  output_capture_pause(ctx->output);
  if (!R_ToplevelExec(progress_in_r, ctx)) ctx->interrupted = 1;
  output_capture_resume(ctx->output);
  return ctx->stop || ctx->interrupted;
}

/* Fits PROBLEM.  Returns list(status, message, fit, interrupted, stopped,
 * output), output what the library wrote to standard output meanwhile. */
SEXP kx_estimate(SEXP problem_handle, SEXP ints, SEXP reals, SEXP texts, SEXP arrays, SEXP callback,
                 SEXP env) {
  korvex_problem *problem = (korvex_problem *)handle_address(problem_handle, "korvex_problem");
  SEXP options_handle = PROTECT(new_handle("korvex_options", options_finalizer));
  korvex_options *options = NULL;
  korvex_status st = korvex_options_create(&options);
  if (st != KORVEX_OK) {
    UNPROTECT(1);
    return outcome(st, "fit", R_NilValue);
  }
  R_SetExternalPtrAddr(options_handle, options);
  st = set_options(ints, reals, texts, arrays, options);

  SEXP fit_handle = PROTECT(new_handle("korvex_fit", fit_finalizer));
  output_capture output;
  progress_context ctx = {callback, env, NULL, 0, 0, &output};
  SEXP written = R_NilValue;
  if (st == KORVEX_OK) {
    korvex_fit *fit = NULL;
    output_capture_begin(&output);
    st = korvex_estimate(problem, options, on_progress, &ctx, &fit);
    if (st == KORVEX_OK) R_SetExternalPtrAddr(fit_handle, fit);
    written = output_capture_end(&output);
  }
  PROTECT(written);
  SEXP out = PROTECT(outcome(st, "fit", st == KORVEX_OK ? fit_handle : R_NilValue));
  const char *names[] = {"status", "message", "fit", "interrupted", "stopped", "output", ""};
  SEXP full = PROTECT(Rf_mkNamed(VECSXP, names));
  for (int i = 0; i < 3; ++i) SET_VECTOR_ELT(full, i, VECTOR_ELT(out, i));
  SET_VECTOR_ELT(full, 3, Rf_ScalarLogical(ctx.interrupted));
  SET_VECTOR_ELT(full, 4, Rf_ScalarLogical(ctx.stop));
  SET_VECTOR_ELT(full, 5, written);
  UNPROTECT(5);
  return full;
}

/* ------------------------------------------------------------ results */

static SEXP array_to_r(const korvex_array *a) {
  const int rank = a->rank < 1 ? 1 : (a->rank > 3 ? 3 : a->rank);
  R_xlen_t length = 1;
  for (int d = 0; d < rank; ++d) length *= (R_xlen_t)a->dim[d];
  SEXP out = PROTECT(Rf_allocVector(REALSXP, length));
  if (length > 0) memcpy(REAL(out), a->data, (size_t)length * sizeof(double));
  if (rank > 1) {
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, rank));
    for (int d = 0; d < rank; ++d) INTEGER(dim)[d] = (int)a->dim[d];
    Rf_setAttrib(out, R_DimSymbol, dim);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return out;
}

/* The arrays, scalars and texts of a fit that it holds:
 * list(arrays = list(name = array), scalars = c(name = value),
 * texts = list(name = character)).  A name the fit does not hold is left
 * out (NA for a scalar); any other failure is returned as the status.  The
 * handle and the names are valid here, so a usage error can only be a name
 * the fit does not hold, and is taken as one. */
static int not_held(korvex_status s) {
  return s == KORVEX_NOT_AVAILABLE || s == KORVEX_USAGE_ERROR;
}

SEXP kx_fit_get(SEXP handle, SEXP array_names, SEXP scalar_names, SEXP text_names) {
  const korvex_fit *fit = fit_address(handle);
  korvex_status st = KORVEX_OK;
  const char *names[] = {"arrays", "scalars", "texts", ""};
  SEXP got = PROTECT(Rf_mkNamed(VECSXP, names));

  const R_xlen_t na = XLENGTH(array_names);
  SEXP arrays = PROTECT(Rf_allocVector(VECSXP, na));
  Rf_setAttrib(arrays, R_NamesSymbol, array_names);
  for (R_xlen_t j = 0; j < na && st == KORVEX_OK; ++j) {
    korvex_array a;
    const korvex_status s = korvex_fit_array(fit, string_at(array_names, j), &a);
    if (s == KORVEX_OK)
      SET_VECTOR_ELT(arrays, j, array_to_r(&a));
    else if (!not_held(s))
      st = s;
  }
  SET_VECTOR_ELT(got, 0, arrays);

  const R_xlen_t ns = XLENGTH(scalar_names);
  SEXP scalars = PROTECT(Rf_allocVector(REALSXP, ns));
  Rf_setAttrib(scalars, R_NamesSymbol, scalar_names);
  for (R_xlen_t j = 0; j < ns; ++j) {
    double v = NA_REAL;
    const korvex_status s =
        st == KORVEX_OK ? korvex_fit_scalar(fit, string_at(scalar_names, j), &v) : KORVEX_OK;
    if (s != KORVEX_OK && !not_held(s)) st = s;
    if (s != KORVEX_OK) v = NA_REAL;
    REAL(scalars)[j] = v;
  }
  SET_VECTOR_ELT(got, 1, scalars);

  const R_xlen_t nt = XLENGTH(text_names);
  SEXP texts = PROTECT(Rf_allocVector(VECSXP, nt));
  Rf_setAttrib(texts, R_NamesSymbol, text_names);
  for (R_xlen_t j = 0; j < nt && st == KORVEX_OK; ++j) {
    const char *name = string_at(text_names, j);
    int64_t count = 0;
    korvex_status s = korvex_fit_text_count(fit, name, &count);
    if (not_held(s)) continue;
    if (s != KORVEX_OK) {
      st = s;
      break;
    }
    SEXP entries = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)count));
    for (int64_t i = 0; i < count && st == KORVEX_OK; ++i) {
      const char *text = NULL;
      st = korvex_fit_text(fit, name, i, &text);
      if (st == KORVEX_OK) SET_STRING_ELT(entries, (R_xlen_t)i, Rf_mkCharCE(text, CE_UTF8));
    }
    SET_VECTOR_ELT(texts, j, entries);
    UNPROTECT(1);
  }
  SET_VECTOR_ELT(got, 2, texts);

  SEXP out = outcome(st, "values", got);
  UNPROTECT(4);
  return out;
}

/* ------------------------------------------------------------ evaluation */

/* Evaluates a fit on the problem NEWDATA: list(status, message, arrays,
 * output), output what the library wrote to standard output meanwhile. */
SEXP kx_evaluate(SEXP fit_handle, SEXP problem_handle, SEXP array_names) {
  const korvex_fit *fit = fit_address(fit_handle);
  korvex_problem *newdata = (korvex_problem *)handle_address(problem_handle, "korvex_problem");
  SEXP handle = PROTECT(new_handle("korvex_evaluation", evaluation_finalizer));
  korvex_evaluation *evaluation = NULL;
  output_capture output;
  output_capture_begin(&output);
  korvex_status st = korvex_evaluate(fit, newdata, &evaluation);
  SEXP written = PROTECT(output_capture_end(&output));
  if (st != KORVEX_OK) {
    UNPROTECT(2);
    return outcome(st, "arrays", R_NilValue);
  }
  R_SetExternalPtrAddr(handle, evaluation);
  const R_xlen_t na = XLENGTH(array_names);
  SEXP arrays = PROTECT(Rf_allocVector(VECSXP, na));
  Rf_setAttrib(arrays, R_NamesSymbol, array_names);
  for (R_xlen_t j = 0; j < na && st == KORVEX_OK; ++j) {
    korvex_array a;
    st = korvex_evaluation_array(evaluation, string_at(array_names, j), &a);
    if (st == KORVEX_OK) SET_VECTOR_ELT(arrays, j, array_to_r(&a));
  }
  SEXP out = PROTECT(outcome(st, "arrays", arrays));
  /* Free the evaluation now rather than at the next collection. */
  korvex_evaluation_destroy(evaluation);
  R_ClearExternalPtr(handle);
  const char *names[] = {"status", "message", "arrays", "output", ""};
  SEXP full = PROTECT(Rf_mkNamed(VECSXP, names));
  for (int i = 0; i < 3; ++i) SET_VECTOR_ELT(full, i, VECTOR_ELT(out, i));
  SET_VECTOR_ELT(full, 3, written);
  UNPROTECT(5);
  return full;
}

/* ------------------------------------------------------------ saved models */

/* The fit as the engine's model document: list(status, message, json). */
SEXP kx_fit_to_json(SEXP handle) {
  const korvex_fit *fit = fit_address(handle);
  char *text = NULL;
  korvex_status st = korvex_fit_to_json(fit, &text);
  if (st != KORVEX_OK) return outcome(st, "json", R_NilValue);
  /* An allocation that fails here loses the text; nothing else is held. */
  SEXP json = PROTECT(Rf_allocVector(STRSXP, 1));
  SEXP chars = Rf_mkCharLenCE(text, (int)strlen(text), CE_UTF8);
  korvex_free(text);
  SET_STRING_ELT(json, 0, chars);
  SEXP out = outcome(st, "json", json);
  UNPROTECT(1);
  return out;
}

/* A fit from a model document (IS_TEXT TRUE: TEXT is the document; FALSE:
 * the path of a file holding one): list(status, message, handle). */
SEXP kx_fit_from_json(SEXP text, SEXP is_text) {
  SEXP handle = PROTECT(new_handle("korvex_fit", fit_finalizer));
  korvex_fit *fit = NULL;
  const char *source = scalar_string(text, "the model");
  korvex_status st = Rf_asLogical(is_text) == TRUE ? korvex_fit_from_json(source, &fit)
                                                   : korvex_fit_load(source, &fit);
  if (st == KORVEX_OK) R_SetExternalPtrAddr(handle, fit);
  SEXP out = outcome(st, "handle", st == KORVEX_OK ? handle : R_NilValue);
  UNPROTECT(1);
  return out;
}

/* Writes the fit's model document to PATH: list(status, message, path). */
SEXP kx_fit_save(SEXP handle, SEXP path) {
  const korvex_fit *fit = fit_address(handle);
  korvex_status st = korvex_fit_save(fit, scalar_string(path, "the path"));
  return outcome(st, "path", path);
}

/* Whether a handle still holds an engine object (FALSE once saved and read
 * back by R, which keeps no external pointer's target). */
SEXP kx_handle_alive(SEXP handle) {
  return Rf_ScalarLogical(TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrAddr(handle) != NULL);
}

SEXP kx_engine_version(void) { return Rf_mkString(korvex_fit_version()); }
