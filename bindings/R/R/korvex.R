## korvex(): a fit of a two-source mixture of experts by the engine.
##
## This file turns R's ways of naming data (a formula or column roles, a data
## frame with factors, subset, na.action) into the engine's problem: columns
## of numbers or labels, each with its roles, and the source column with the
## label of its first source.  The engine codes the labels, checks the data
## and fits; nothing here estimates anything.

.kx_families <- c("continuous", "independence", "location", "logistic")

## Expressions of a role argument: NULL, column names, or a one-sided formula.
.kx_role_exprs <- function(x, what, data) {
  if (is.null(x)) return(list())
  if (inherits(x, "formula")) {
    if (length(x) != 2L) stop(sprintf("korvex: %s must be a one-sided formula", what), call. = FALSE)
    return(.kx_term_exprs(stats::terms(x, data = if (is.data.frame(data)) data else NULL), what))
  }
  if (!is.character(x) || anyNA(x))
    stop(sprintf("korvex: %s must name columns of data (a character vector) or be a one-sided formula",
                 what), call. = FALSE)
  lapply(x, as.name)
}

## The terms of a formula as expressions, refusing what the model cannot hold.
.kx_term_exprs <- function(tt, what) {
  if (any(attr(tt, "order") > 1L))
    stop(sprintf("korvex: %s: interactions (%s) are not part of the model; add the product as a column of data",
                 what, paste(attr(tt, "term.labels")[attr(tt, "order") > 1L], collapse = ", ")),
         call. = FALSE)
  if (!is.null(attr(tt, "offset")))
    stop(sprintf("korvex: %s: offsets are not part of the model", what), call. = FALSE)
  lapply(attr(tt, "term.labels"), str2lang)
}

.kx_name <- function(e) paste(deparse(e, width.cutoff = 500L), collapse = " ")

.kx_whole <- function(x, name, low, high = 2^53, null_ok = FALSE, several = FALSE) {
  if (is.null(x) && null_ok) return(NULL)
  ok <- is.numeric(x) && length(x) >= 1L && (several || length(x) == 1L) && !anyNA(x) &&
    all(is.finite(x)) && all(x == round(x)) && all(x >= low) && all(x <= high)
  if (!ok) {
    range <- if (high >= 2^53) sprintf("%s or more", format(low)) else sprintf("%s to %s", format(low), format(high))
    stop(sprintf("korvex: %s must be %s, got %s", name,
                 if (several) paste("whole numbers from", range) else paste("one whole number,", range),
                 paste(format(x), collapse = ", ")), call. = FALSE)
  }
  as.double(x)
}

## Labels of numbers as the engine writes them: the shortest decimal text that
## reads back as the same double.
.kx_number_label <- function(x) {
  vapply(x, function(v) {
    for (d in 1:17) {
      s <- trimws(formatC(v, digits = d, format = "g"))
      if (as.double(s) == v) return(s)
    }
    sprintf("%.17g", v)
  }, "")
}

## One column of the model frame as the engine takes it: numbers (double) or
## labels (character, NA kept).
.kx_engine_column <- function(x, name) {
  if (is.matrix(x) && ncol(x) != 1L)
    stop(sprintf("korvex: the term %s has %d columns; give each column as a term of its own",
                 name, ncol(x)), call. = FALSE)
  if (is.factor(x)) {
    ## The engine codes a factor in the order of its levels; levels that are
    ## all numbers go as numbers, for the engine to label as every front end.
    lv <- levels(x)
    num <- suppressWarnings(as.double(lv))
    if (length(lv) && !anyNA(num)) {
      out <- num[as.integer(x)]
      attr(out, "korvex_levels") <- num
    } else {
      out <- as.character(x)
      attr(out, "korvex_levels") <- lv
    }
    return(out)
  }
  ## Logicals go as such: the engine labels them "FALSE" and "TRUE".
  if (is.character(x) || is.logical(x)) return(x)
  if (is.numeric(x) && !inherits(x, c("Date", "POSIXt", "difftime"))) return(as.double(x))
  stop(sprintf("korvex: column %s is of class %s; give numbers, factors, characters or logicals",
               name, paste(class(x), collapse = "/")), call. = FALSE)
}

.kx_is_numeric <- function(x) is.numeric(x) && !is.factor(x)

## The na.action argument as a function, and whether it is na.fail (which the
## engine enforces itself, naming row and column).
.kx_na_action <- function(na.action) {
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  if (!is.function(na.action)) stop("korvex: na.action must be a function such as na.fail or na.omit",
                                    call. = FALSE)
  na.action
}

korvex <- function(formula, data, family = NULL, source, first = NULL, k = 2,
                   subset, na.action = stats::na.fail,
                   continuous = NULL, categorical = NULL, location = NULL,
                   response = NULL, covariates = NULL, gates = NULL,
                   starts = NULL, seed = NULL, tol = 1e-8, max_iter = 500, init = NULL,
                   search = NULL, mstep = NULL, criterion = c("bic", "icl"), threads = 0, z = NULL, se = FALSE, bootstrap = 0,
                   lines = NULL, progress = interactive(), model = TRUE, weights = NULL) {
  cl <- match.call()
  env <- if (!missing(formula) && inherits(formula, "formula")) environment(formula) else parent.frame()
  if (missing(data)) data <- env
  if (!is.environment(data)) data <- as.data.frame(data)
  origin <- if (!is.null(cl$data) && is.name(cl$data)) as.character(cl$data) else "data"
  if (missing(source)) stop("korvex: source = names the column that tells the two sources apart",
                            call. = FALSE)
  criterion <- match.arg(criterion)
  if (!is.null(family)) family <- match.arg(family, .kx_families)

  ## The source: a column name or a one-sided formula of one term.
  source_expr <- if (inherits(source, "formula")) {
    e <- .kx_role_exprs(source, "source", data)
    if (length(e) != 1L) stop("korvex: source must be one column", call. = FALSE)
    e[[1L]]
  } else if (is.character(source) && length(source) == 1L && !is.na(source)) {
    as.name(source)
  } else {
    stop("korvex: source must name one column of data (a string) or be a one-sided formula",
         call. = FALSE)
  }
  location_expr <- .kx_role_exprs(location, "location", data)
  if (length(location_expr) > 1L) stop("korvex: location must be one column", call. = FALSE)
  reserved <- vapply(c(list(source_expr), location_expr), .kx_name, "")

  ## Terms of the formula: a response makes it the logistic family's.
  model_exprs <- list()
  response_expr <- .kx_role_exprs(response, "response", data)
  covariate_exprs <- .kx_role_exprs(covariates, "covariates", data)
  if (!missing(formula)) {
    if (!inherits(formula, "formula")) stop("korvex: formula must be a formula", call. = FALSE)
    tt <- stats::terms(formula, data = if (is.data.frame(data)) data else NULL)
    terms_exprs <- .kx_term_exprs(tt, "formula")
    terms_exprs <- terms_exprs[!vapply(terms_exprs, .kx_name, "") %in% reserved]
    if (attr(tt, "response") > 0L) {
      if (length(response_expr)) stop("korvex: give the response in the formula or as response =, not both",
                                      call. = FALSE)
      response_expr <- list(attr(tt, "variables")[[2L]])
      covariate_exprs <- c(covariate_exprs, terms_exprs)
    } else {
      model_exprs <- terms_exprs
    }
  }
  continuous_exprs <- .kx_role_exprs(continuous, "continuous", data)
  categorical_exprs <- .kx_role_exprs(categorical, "categorical", data)
  gate_exprs <- .kx_role_exprs(gates, "gates", data)
  ## The family, when not given: logistic with a response, location with a
  ## location variable; otherwise decided once the columns' types are known.
  if (is.null(family) && length(response_expr)) family <- "logistic"
  if (is.null(family) && length(location_expr)) family <- "location"
  if (identical(family, "logistic")) {
    if (length(model_exprs)) stop("korvex: the logistic family's formula has the response on its left: y ~ covariates",
                                  call. = FALSE)
    if (!length(gate_exprs) && !length(continuous_exprs) && !length(categorical_exprs))
      gate_exprs <- covariate_exprs
  } else {
    if (length(gate_exprs)) stop("korvex: gates = is the logistic family's; the other families gate on their own columns",
                                 call. = FALSE)
    if (length(response_expr) || length(covariate_exprs))
      stop(sprintf("korvex: the %s family takes no response or expert covariates (family = \"logistic\" does)",
                   if (is.null(family)) "continuous" else family), call. = FALSE)
  }

  ## One model frame for every column, so that subset and na.action apply to
  ## all of them alike.
  all_exprs <- c(model_exprs, gate_exprs, continuous_exprs, categorical_exprs, location_expr,
                 response_expr, covariate_exprs, list(source_expr))
  all_exprs <- all_exprs[!duplicated(vapply(all_exprs, .kx_name, ""))]
  rhs <- Reduce(function(a, b) call("+", a, b), all_exprs)
  frame_formula <- stats::as.formula(call("~", rhs), env = env)
  mf_call <- call("model.frame", frame_formula, data = data, na.action = quote(stats::na.pass),
                  drop.unused.levels = TRUE)
  if (!is.null(cl$subset)) mf_call$subset <- cl$subset
  mf <- eval(mf_call, parent.frame())
  if (nrow(mf) == 0L) stop("korvex: no rows to fit (after subset)", call. = FALSE)
  rows_in_data <- if (is.data.frame(data)) match(rownames(mf), rownames(data)) else seq_len(nrow(mf))
  na.action <- .kx_na_action(na.action)
  omitted <- NULL
  if (!identical(na.action, stats::na.fail)) {
    kept <- na.action(mf)
    omitted <- attr(kept, "na.action")
    if (!is.null(omitted)) rows_in_data <- rows_in_data[-omitted]
    mf <- kept
    if (nrow(mf) == 0L) stop("korvex: no rows left to fit after na.action", call. = FALSE)
  }
  names_of <- function(exprs) vapply(exprs, .kx_name, "")
  column_name <- function(e) names(mf)[match(.kx_name(e), names_of(all_exprs))]

  ## Roles, in the engine's order within each role.
  classify <- function(exprs) {
    nm <- vapply(exprs, column_name, "")
    numeric <- vapply(nm, function(n) .kx_is_numeric(mf[[n]]), TRUE)
    list(continuous = nm[numeric], categorical = nm[!numeric])
  }
  by_type <- classify(c(model_exprs, gate_exprs))
  roles <- list(
    continuous = unique(c(by_type$continuous, vapply(continuous_exprs, column_name, ""))),
    categorical = unique(c(by_type$categorical, vapply(categorical_exprs, column_name, ""))),
    location = vapply(location_expr, column_name, ""),
    response = vapply(response_expr, column_name, ""),
    covariates = vapply(covariate_exprs, column_name, ""))
  roles$categorical <- setdiff(roles$categorical, roles$location)
  if (is.null(family)) family <- if (length(roles$categorical)) "independence" else "continuous"
  ## A formula alone names no role: the engine takes the roles by type, in
  ## the formula's order, as it does for every front end.
  by_type <- family != "logistic" && !length(continuous_exprs) && !length(categorical_exprs) &&
    !length(location_expr)
  if (by_type) {
    roles <- NULL
  } else if (family == "location" && !length(roles$location)) {
    if (length(roles$categorical) != 1L)
      stop("korvex: the location family needs location = naming its cell variable", call. = FALSE)
    roles$location <- roles$categorical
    roles$categorical <- character()
  }
  for (cv in if (by_type) character() else roles$covariates)
    if (!.kx_is_numeric(mf[[cv]]) && !is.logical(mf[[cv]]))
      stop(sprintf("korvex: the expert covariate %s must be numbers (or logicals); code a factor as columns of its own",
                   cv), call. = FALSE)
  source_name <- column_name(source_expr)

  columns <- lapply(names(mf), function(n) {
    x <- mf[[n]]
    if (n %in% roles$covariates && is.logical(x)) x <- as.double(x)
    .kx_engine_column(x, n)
  })
  names(columns) <- names(mf)
  ## Case weights: one per row of data (or a column of it), taken on the rows
  ## fitted; the engine checks them and names a bad one's row.
  if (!is.null(weights)) {
    if (is.character(weights) && length(weights) == 1L) {
      if (!is.data.frame(data) || is.null(data[[weights]]))
        stop(sprintf("korvex: weights names no column of data (%s)", weights), call. = FALSE)
      weights <- data[[weights]]
    }
    n_data <- if (is.data.frame(data)) nrow(data) else nrow(mf)
    if (!is.numeric(weights) || length(weights) != n_data)
      stop(sprintf("korvex: weights must be %d numbers, one per row of data", n_data), call. = FALSE)
    w <- as.double(weights)[rows_in_data]
    attr(w, "korvex_weights") <- TRUE
    columns[[".weights"]] <- w
  }
  role_pairs <- unlist(lapply(names(roles), function(r) stats::setNames(roles[[r]], rep(r, length(roles[[r]])))))
  if (is.null(role_pairs)) role_pairs <- character()
  role_pairs <- stats::setNames(unname(role_pairs), names(role_pairs))

  ## The first source: given, or the engine's (the first level of a factor,
  ## else the smaller number, else the first label in byte order).
  first_label <- NULL
  if (!is.null(first)) {
    if (length(first) != 1L || is.na(first)) stop("korvex: first must be one value of the source column",
                                                   call. = FALSE)
    first_label <- if (is.numeric(first)) .kx_number_label(first) else as.character(first)
  }

  ## Options, checked with the names the caller used.
  k <- .kx_whole(k, "k", 1, 1e6, several = TRUE)
  if (anyDuplicated(k)) stop("korvex: k holds a number twice", call. = FALSE)
  starts <- .kx_whole(starts, "starts", 1, 1e6, null_ok = TRUE)
  max_iter <- .kx_whole(max_iter, "max_iter", 0, 1e8)
  threads <- .kx_whole(threads, "threads", 0, 1e6)
  bootstrap <- .kx_whole(bootstrap, "bootstrap", 0, 1e6)
  if (!is.logical(se) || length(se) != 1L || is.na(se)) stop("korvex: se must be TRUE or FALSE", call. = FALSE)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    stop(sprintf("korvex: tol must be one positive number, got %s", paste(format(tol), collapse = ", ")),
         call. = FALSE)
  if (is.null(seed)) {
    seed <- floor(stats::runif(1L) * 2^31)        # from R's stream, as set.seed() expects
  } else {
    seed <- .kx_whole(seed, "seed", 0, 2^53)       # R's own generator is left alone
  }
  ints <- list(seed = seed, max_iterations = max_iter, threads = threads)
  texts <- list()
  if (length(k) == 1L) ints$experts <- k else {
    texts$experts <- paste(format(k, scientific = FALSE, trim = TRUE), collapse = ",")
    texts$criterion <- criterion
  }
  if (!is.null(starts)) ints$starts <- starts
  if (se || bootstrap > 0) ints$standard_errors <- 1
  if (bootstrap > 0) ints$bootstrap <- bootstrap
  if (!is.null(init)) {
    if (!is.character(init) || length(init) != 1L) stop("korvex: init must be one string", call. = FALSE)
    texts$init <- init
  }
  if (!is.null(search)) {
    if (!is.character(search) || length(search) != 1L) stop("korvex: search must be one string", call. = FALSE)
    texts$search <- search
  }
  if (!is.null(mstep)) {
    if (!is.character(mstep) || length(mstep) != 1L) stop("korvex: mstep must be one string", call. = FALSE)
    texts$mstep <- mstep
  }
  arrays <- list()
  if (!is.null(z)) {
    z <- as.matrix(z)
    if (!is.numeric(z) || nrow(z) != nrow(mf))
      stop(sprintf("korvex: z must be a numeric matrix with one row per individual fitted (%d)", nrow(mf)),
           call. = FALSE)
    storage.mode(z) <- "double"
    arrays$posteriors <- z
  }

  problem <- .kx_problem(family, columns, role_pairs, source_name, first_label, rows = rows_in_data,
                         origin = origin, noun = "row")
  if (family == "logistic") {
    if (!is.null(lines) && !(is.character(lines) && length(lines) == 1L && !is.na(lines)))
      stop("korvex: lines must be the path of a file, or NULL", call. = FALSE)
    .kx_lines_begin(lines)
    on.exit(.kx_lines_end(), add = TRUE)
  }
  reporter <- .kx_reporter(progress, k, starts, max_iter)
  on.exit(reporter$finish(), add = TRUE)
  res <- .kx_estimate(problem, ints = ints, reals = list(tolerance = as.double(tol)), texts = texts,
                      arrays = arrays, callback = reporter$callback)
  reporter$finish()
  output <- .kx_warn_output(res$output)
  if (res$status != 0L) {
    if (isTRUE(res$interrupted)) {
      signalCondition(structure(class = c("interrupt", "condition"),
                                list(message = "korvex: the fit was interrupted", call = cl)))
      .kx_fail(5L, "the fit was interrupted", cl)
    }
    if (!is.null(reporter$state$error))
      stop(sprintf("korvex: the progress function failed: %s", conditionMessage(reporter$state$error)),
           call. = FALSE)
    if (isTRUE(res$stopped)) .kx_fail(5L, "the fit was stopped by the progress function", cl)
    .kx_fail(res$status, res$message, NULL)
  }

  fit <- .kx_fit_object(res$fit, mf, roles, se = se || bootstrap > 0, bootstrap = bootstrap > 0)
  fit$call <- cl
  fit$formula <- if (!missing(formula)) formula else NULL
  fit$variables <- stats::setNames(all_exprs, vapply(all_exprs, column_name, ""))
  fit$env <- env
  fit$seed <- seed
  fit$control <- list(k = k, starts = starts, seed = seed, tol = tol, max_iter = max_iter, init = init,
                      search = search, mstep = mstep, criterion = criterion, threads = threads, se = se, bootstrap = bootstrap)
  fit$na.action <- omitted
  fit$library_output <- output
  if (isTRUE(model)) fit$model <- mf
  for (w in fit$warnings) warning(paste("korvex:", w), call. = FALSE)
  fit
}

## Progress: a text bar per phase of the fit (starts, moves of round r,
## refinement, standard errors, bootstrap), each up to its own total, that
## appears once a fit has run for half a second (progress = TRUE); or the
## caller's function of one list (progress = function), which stops the fit
## by returning FALSE.  Either way the engine is asked to stop when R's
## interrupt is pending.
.kx_phases <- c("starts", "moves", "refinement", "standard errors", "bootstrap")
.kx_reporter <- function(progress, ks, starts, max_iter) {
  state <- new.env(parent = emptyenv())
  state$bar <- NULL
  state$error <- NULL
  state$label <- NULL
  t0 <- proc.time()[["elapsed"]]
  finish <- function() {
    if (!is.null(state$bar)) close(state$bar)
    state$bar <- NULL
  }
  user <- if (is.function(progress)) progress else NULL
  show <- isTRUE(progress)
  callback <- NULL
  if (!is.null(user) || show) {
    callback <- function(experts, start, starts, iteration, loglik, change, error, phase, round,
                         done, total) {
      phase_name <- .kx_phases[phase + 1L]
      tryCatch({
        if (!is.null(user)) {
          answer <- user(list(experts = experts, start = start, starts = starts, iteration = iteration,
                              loglik = loglik, change = change,
                              error = if (is.na(error)) NULL else error, phase = phase_name,
                              round = round, done = done, total = total))
          return(!identical(answer, FALSE))
        }
        if (iteration == -2L) {
          finish()
          state$label <- sprintf("korvex K=%d %s%s", experts, phase_name,
                                 if (round > 0L) sprintf(" (round %d)", round) else "")
          state$total <- total
        }
        if (is.null(state$bar) && !is.null(state$label) &&
            proc.time()[["elapsed"]] - t0 > 0.5) {
          message(state$label)
          state$bar <- utils::txtProgressBar(min = 0, max = max(state$total, 1), style = 3)
        }
        if (!is.null(state$bar)) utils::setTxtProgressBar(state$bar, done)
        TRUE
      }, error = function(e) {
        state$error <- e
        FALSE
      })
    }
  }
  list(callback = callback, state = state, finish = finish)
}
