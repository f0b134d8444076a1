## The engine's C API as R functions: problems, options, fits, evaluations.
## Failures of the engine become conditions of class "korvex_<status>" and
## "korvex_error", carrying the engine's message.

.kx_status_names <- c("ok", "input_error", "usage_error", "fit_failed", "io_error",
                      "cancelled", "no_memory", "not_available", "internal_error")

## Role codes of korvex_role.
.kx_roles <- c(continuous = 1L, categorical = 2L, location = 3L, response = 4L,
               covariates = 5L)

.kx_fail <- function(status, message, call = NULL) {
  kind <- .kx_status_names[status + 1L]
  if (is.na(kind)) kind <- "internal_error"
  cond <- structure(class = c(paste0("korvex_", kind), "korvex_error", "error", "condition"),
                    list(message = paste0("korvex: ", message), call = call, status = status))
  stop(cond)
}

.kx_value <- function(outcome, what, call = NULL) {
  if (outcome$status != 0L) .kx_fail(outcome$status, outcome$message, call)
  outcome[[what]]
}

## The engine's version, "major.minor.patch".
.kx_engine_version <- function() .Call(C_kx_engine_version)

## A problem from a list of columns (double: numbers, character: labels) and
## their roles, as ordered pairs.
.kx_problem <- function(family, columns, roles = character(), source = NULL, first = NULL,
                        rows = NULL, origin = "data", noun = "row", call = NULL) {
  codes <- unname(.kx_roles[names(roles)])
  out <- .Call(C_kx_problem, family, columns, unname(as.character(roles)), codes,
               source, first, origin, noun, if (is.null(rows)) NULL else as.double(rows))
  .kx_value(out, "handle", call)
}

.kx_estimate <- function(problem, ints = list(), reals = list(), texts = list(),
                         arrays = list(), callback = NULL) {
  as_named <- function(x, mode) {
    v <- if (length(x)) unlist(x, use.names = FALSE) else vector(mode)
    storage.mode(v) <- mode
    names(v) <- names(x)
    v
  }
  .Call(C_kx_estimate, problem, as_named(ints, "double"), as_named(reals, "double"),
        as_named(texts, "character"), arrays, callback, environment())
}

.kx_get <- function(handle, arrays = character(), scalars = character(), texts = character()) {
  out <- .Call(C_kx_fit_get, handle, as.character(arrays), as.character(scalars),
               as.character(texts))
  .kx_value(out, "values")
}

.kx_evaluate <- function(handle, problem, arrays, call = NULL) {
  out <- .Call(C_kx_evaluate, handle, problem, as.character(arrays))
  .kx_warn_output(out$output)
  .kx_value(out, "arrays", call)
}

## What the library wrote to standard output during an engine call, one
## summary per kind of line (the line with its numbers taken out): how often
## it came, with its first and last occurrence.
.kx_output_kinds <- function(text) {
  lines <- if (length(text) && nzchar(text)) strsplit(text, "\n")[[1L]] else character()
  lines <- trimws(gsub("[[:space:]]+", " ", lines))
  lines <- lines[nzchar(lines)]
  if (!length(lines)) return(data.frame(kind = character(), count = integer(), first = character(),
                                        last = character(), stringsAsFactors = FALSE))
  kind <- gsub("[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eEdD][-+]?[0-9]+)?", "N", lines)
  kinds <- unique(kind)
  data.frame(kind = kinds,
             count = vapply(kinds, function(k) sum(kind == k), 1L, USE.NAMES = FALSE),
             first = lines[match(kinds, kind)],
             last = vapply(kinds, function(k) lines[max(which(kind == k))], "", USE.NAMES = FALSE),
             stringsAsFactors = FALSE)
}

## One warning per kind of line (class "korvex_library_output").
.kx_warn_output <- function(text) {
  kinds <- .kx_output_kinds(text)
  for (i in seq_len(nrow(kinds))) {
    k <- kinds[i, ]
    msg <- if (k$count == 1L) sprintf("korvex: the library wrote \"%s\" once", k$first) else
      sprintf("korvex: the library wrote \"%s\" %d times (first \"%s\", last \"%s\")",
              k$kind, k$count, k$first, k$last)
    warning(structure(class = c("korvex_library_output", "warning", "condition"),
                      list(message = msg, call = NULL, kind = k$kind, count = k$count,
                           first = k$first, last = k$last)))
  }
  invisible(kinds)
}

## The logistic family's line file, taken over once per session (see
## src/lines_channel.c): each logistic fit or evaluation points it at the
## caller's file or at /dev/null, and it is parked on /dev/null after.
.kx_state <- new.env(parent = emptyenv())

.kx_lines_begin <- function(lines) {
  if (is.null(.kx_state$lines_taken)) {
    folder <- tempfile("korvex-lines-")
    dir.create(folder)
    .kx_state$lines_taken <- .Call(C_kx_lines_channel, folder)
    unlink(folder, recursive = TRUE)
  }
  if (!isTRUE(.kx_state$lines_taken)) {
    if (!is.null(lines)) warning("korvex: the library's line file was opened before korvex could take it over; ",
                                 "its lines go where it was opened", call. = FALSE)
    return(invisible(FALSE))
  }
  if (!is.null(lines)) lines <- file.path(normalizePath(dirname(lines), mustWork = TRUE), basename(lines))
  if (!isTRUE(.Call(C_kx_point_lines, lines, FALSE)))
    stop(sprintf("korvex: cannot write the library's lines to %s", lines), call. = FALSE)
  invisible(TRUE)
}

.kx_lines_end <- function() {
  if (isTRUE(.kx_state$lines_taken)) .Call(C_kx_point_lines, NULL, FALSE)
  invisible()
}
