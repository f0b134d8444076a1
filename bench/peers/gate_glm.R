# R's glm.fit on the gate problems korvex_peers wrote into DIR: a weighted
# logistic regression without intercept of the source indicator (1 from
# individual NSPLIT+1 on) with expert 1's posteriors as weights, started from
# expert 1's current gate coefficients.  Once on the continuous covariates
# (the continuous family's gate), once on codes and covariates together.
#
#   Rscript gate_glm.R DIR      writes DIR/glm.txt
#
# Lines: "time NAME SECONDS" and "coef NAME c1 c2 ...", NAME being glm_cont
# or glm_plain.  Timed as the library is: best of at least three fits, more
# while the total stays under half a second (at most 20), after one warm-up.
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]

manifest <- readLines(file.path(dir, "manifest.txt"))
scalars <- list()
arrays <- list()
for (line in manifest) {
  f <- strsplit(line, " ")[[1]]
  if (f[1] == "scalar") scalars[[f[2]]] <- as.integer(f[3])
  if (f[1] == "array") arrays[[f[2]]] <- list(type = f[3], dims = as.integer(f[-(1:3)]))
}
load_array <- function(name) {
  a <- arrays[[name]]
  n <- prod(a$dims)
  con <- file(file.path(dir, paste0(name, ".bin")), "rb")
  on.exit(close(con))
  v <- if (a$type == "f8") readBin(con, "double", n, size = 8, endian = "little")
       else readBin(con, "integer", n, size = 4, endian = "little")
  if (length(a$dims) > 1) dim(v) <- a$dims
  v
}

nind <- scalars$nind
nsplit <- scalars$nsplit
xcont <- load_array("xcont")
xcat <- load_array("xcat")
post <- load_array("post")
gate <- load_array("gate")
gate_cont <- load_array("gate_cont")
w <- post[, 1]
y <- as.numeric(seq_len(nind) > nsplit)

# The clock counts milliseconds, so a fit faster than 20 ms is timed in
# batches and the batch time divided.
best_time <- function(f) {
  f()
  reps <- 1
  repeat {
    t <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
    if (t >= 0.02) break
    reps <- reps * 2
  }
  best <- t / reps
  total <- t
  rep <- 1
  while (rep < 20 && (rep < 3 || total < 0.5)) {
    t <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
    best <- min(best, t / reps)
    total <- total + t
    rep <- rep + 1
  }
  best
}

# quasibinomial gives the binomial estimates without the warning about
# non-integer weighted counts; the tight epsilon takes glm to full precision.
fit <- function(x, start) {
  glm.fit(x, y, weights = w, start = start, family = quasibinomial(), intercept = FALSE,
          control = glm.control(epsilon = 1e-14, maxit = 100))
}

out <- character()
problems <- list(
  glm_cont = list(x = xcont, start = gate_cont[1, ]),
  glm_plain = list(x = cbind(matrix(as.numeric(xcat), nrow = nind), xcont), start = gate[1, ]))
for (name in names(problems)) {
  p <- problems[[name]]
  res <- fit(p$x, p$start)
  if (!res$converged) stop(paste(name, "did not converge"))
  t <- best_time(function() fit(p$x, p$start))
  out <- c(out, sprintf("time %s %.9g", name, t),
           paste("coef", name, paste(sprintf("%.17g", res$coefficients), collapse = " ")))
}
writeLines(out, file.path(dir, "glm.txt"))
