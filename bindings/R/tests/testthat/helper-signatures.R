## The build's one description of the library's routines (KORVEX_ROUTINES,
## made from korvex.h), or NULL outside the build.  With it, every .C call a
## wrapper makes is checked against it, argument by argument: the header's
## names in the header's order, integer where it declares an Integer, double
## where a Real.  A wrapper that disagrees stops the test that called it.
signatures <- local({
  path <- Sys.getenv("KORVEX_ROUTINES")
  if (nzchar(path)) {
    r <- jsonlite::fromJSON(path, simplifyVector = FALSE)$routines
    stats::setNames(r, vapply(r, `[[`, "", "name"))
  }
})

if (!is.null(signatures)) local({
  call <- korvex:::.kx_call
  modes <- c(int32 = "integer", double = "double", void = NA)
  checked <- function(name, ...) {
    args <- list(...)
    routine <- sub("^korvex_r_(.*)$", "\\1_", name)  # the wrappers of routines with a value
    sig <- signatures[[routine]]
    if (is.null(sig)) stop(sprintf("%s: not a routine of korvex.h", name), call. = FALSE)
    if (sig$returns == "double") args <- args[-length(args)]  # where the value comes back
    params <- sig$arguments
    if (length(args) != length(params))
      stop(sprintf("%s: %d arguments, korvex.h declares %d", name, length(args), length(params)),
           call. = FALSE)
    given <- names(args)
    if (is.null(given)) given <- character(length(args))
    for (k in seq_along(params)) {
      p <- params[[k]]
      if (nzchar(given[k]) && given[k] != p$name)
        stop(sprintf("%s: argument %d is %s in korvex.h, the wrapper passes %s", name, k, p$name,
                     given[k]), call. = FALSE)
      mode <- modes[[p$type]]
      if (!is.na(mode) && storage.mode(args[[k]]) != mode)
        stop(sprintf("%s: %s is %s in korvex.h, the wrapper passes %s", name, p$name, mode,
                     storage.mode(args[[k]])), call. = FALSE)
    }
    call(name, ...)
  }
  utils::assignInNamespace(".kx_call", checked, "korvex")
})
