/* Entry points of the package's .Call interface (engine_call.c). */
#ifndef KORVEX_R_H
#define KORVEX_R_H

#include <Rinternals.h>

/* The files that define these functions include this header too, so the compiler rejects a
   definition that differs from its prototype. */
SEXP kx_problem(SEXP family, SEXP columns, SEXP role_names, SEXP role_codes, SEXP source,
                SEXP first, SEXP origin, SEXP noun, SEXP row_numbers);
SEXP kx_estimate(SEXP problem_handle, SEXP ints, SEXP reals, SEXP texts, SEXP arrays, SEXP callback,
                 SEXP env);
SEXP kx_fit_get(SEXP handle, SEXP array_names, SEXP scalar_names, SEXP text_names);
SEXP kx_evaluate(SEXP fit_handle, SEXP problem_handle, SEXP array_names);
SEXP kx_fit_to_json(SEXP handle);
SEXP kx_fit_from_json(SEXP text, SEXP is_text);
SEXP kx_fit_save(SEXP handle, SEXP path);
SEXP kx_handle_alive(SEXP handle);
SEXP kx_engine_version(void);
/* Defined in lines_channel.c. It has to return TRUE once before kx_point_lines can redirect
   anything; until then that function returns FALSE. */
SEXP kx_lines_channel(SEXP folder);
SEXP kx_point_lines(SEXP path, SEXP append);

#endif
