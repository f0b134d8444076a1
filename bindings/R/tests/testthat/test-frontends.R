## The same data and seed through korvex-fit and Python give the same fit, to
## the bit.  Both read the CSV written here; the programs are named by the
## environment (ctest sets it; outside it these tests are skipped).

write_exact_csv <- function(frame, path) {
  out <- frame
  for (n in names(out)) if (is.numeric(out[[n]])) out[[n]] <- sprintf("%.17g", out[[n]])
  utils::write.csv(out, path, row.names = FALSE)
}

cases <- list(
  list(name = "continuous", args = list(formula = ~ conc + uptake, family = "continuous"),
       cli = c("--family", "continuous", "--cont", "conc,uptake")),
  list(name = "independence", args = list(formula = ~ uptake + Type, family = "independence"),
       cli = c("--family", "independence", "--cont", "uptake", "--cat", "Type")))

test_that("korvex-fit gives the same log-likelihood from the CSV", {
  program <- Sys.getenv("KORVEX_FIT_PROGRAM")
  skip_if(!nzchar(program), "KORVEX_FIT_PROGRAM (the korvex-fit program) is not set")
  skip_if_not_installed("jsonlite")
  in_scratch({
    write_exact_csv(CO2, "co2.csv")
    for (cs in cases) {
      fit <- do.call(korvex, c(cs$args, list(data = utils::read.csv("co2.csv"), source = "Treatment",
                                                first = "nonchilled", k = 3, seed = 11, starts = 4)))
      status <- system2(program, c("co2.csv", "--source", "Treatment", "--first", "nonchilled",
                                   cs$cli, "--experts", "3", "--seed", "11", "--starts", "4",
                                   "--json", "fit.json", "--quiet"), stdout = FALSE, stderr = FALSE)
      expect_identical(status, 0L, info = cs$name)
      json <- jsonlite::fromJSON("fit.json", simplifyVector = TRUE)
      expect_identical(fit$loglik, json$fit$log_likelihood, info = cs$name)
      expect_identical(fit$iterations, as.integer(json$fit$iterations), info = cs$name)
    }
  })
})

test_that("korvex-fit predicts from R's model file the numbers R predicts", {
  program <- Sys.getenv("KORVEX_FIT_PROGRAM")
  skip_if(!nzchar(program), "KORVEX_FIT_PROGRAM (the korvex-fit program) is not set")
  skip_if_not_installed("jsonlite")
  in_scratch({
    fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment", k = 2, seed = 3)
    korvex_write_model(fit, "model.json")
    new <- CO2[c(1, 25, 50, 84), c("conc", "uptake", "Treatment")]
    new$Treatment <- as.character(new$Treatment)
    new$Treatment[2] <- NA                       # an unknown source
    write_exact_csv(new, "new.csv")
    status <- system2(program, c("predict", "--model", "model.json", "new.csv", "--output", "pred.csv"),
                      stdout = FALSE, stderr = FALSE)
    expect_identical(status, 0L)
    lines <- readLines("pred.csv")
    header <- strsplit(lines[1L], ",", fixed = TRUE)[[1L]]
    wanted <- match(c("post_1", "post_2", "log_density", "prob_first", "prob_second"), header)
    # Numbers read by a correctly rounding parser, so that bits can be compared.
    got <- t(vapply(lines[-1L], function(line) {
      field <- strsplit(line, ",", fixed = TRUE)[[1L]][wanted]
      unlist(jsonlite::parse_json(paste0("[", paste(field, collapse = ","), "]")))
    }, numeric(5L), USE.NAMES = FALSE))
    expect_identical(got[, 1:2], unname(predict(fit, new)))
    expect_identical(got[, 3L], unname(predict(fit, new, type = "density", log = TRUE)))
    expect_identical(got[, 4:5], unname(predict(fit, new, type = "source")))
  })
})

test_that("Python gives the same fit from the CSV, and predicts from R's model file", {
  python <- Sys.getenv("KORVEX_PYTHON")
  skip_if(!nzchar(python), "KORVEX_PYTHON (an interpreter with the korvex package) is not set")
  in_scratch({
    write_exact_csv(CO2, "co2.csv")
    fit <- korvex(~ conc + uptake, data = utils::read.csv("co2.csv"), source = "Treatment",
                     first = "nonchilled", k = 3, seed = 11, starts = 4)
    script <- c(
      "import csv, numpy as np, korvex",
      "rows = list(csv.DictReader(open('co2.csv')))",
      "X = np.array([[float(r['conc']), float(r['uptake'])] for r in rows])",
      "source = np.array([r['Treatment'] for r in rows], dtype=object)",
      "m = korvex.GatedMixture('continuous', n_experts=3, first='nonchilled', n_init=4,",
      "                        random_state=11).fit(X, source=source)",
      "print(float(m.log_likelihood_).hex())",
      "for a in (m.weights_, m.means_, m.covariances_, m.gates_, m.posteriors_):",
      "    print(' '.join(float(v).hex() for v in np.ravel(a, order='F')))",
      "import pandas as pd",
      "df = pd.read_csv('co2.csv')",
      "r = korvex.GatedMixture.load('model.json')",
      "post = r.predict_proba(df[['conc', 'uptake']], source=df['Treatment'].to_numpy(dtype=object))",
      "print(' '.join(float(v).hex() for v in np.ravel(post, order='F')))")
    korvex_write_model(fit, "model.json")
    writeLines(script, "fit.py")
    out <- system2(python, "fit.py", stdout = TRUE, stderr = FALSE)
    expect_identical(attr(out, "status"), NULL)
    got <- lapply(utils::tail(out, 7L), function(line) as.numeric(strsplit(line, " ")[[1L]]))
    expect_identical(got[[1L]], fit$loglik)
    # The same numbers, the expert index last in R (as in mclust) and first
    # in Python (as in scikit-learn); gates and posteriors alike in both.
    p <- fit$parameters
    expect_identical(got[[2L]], unname(p$weights))
    expect_identical(got[[3L]], as.vector(t(p$means)))
    expect_identical(got[[4L]], as.vector(aperm(p$covariances, c(3L, 1L, 2L))))
    expect_identical(got[[5L]], as.vector(p$gates))
    expect_identical(got[[6L]], as.vector(fit$z))
    # R's model file, read by Python, predicts R's numbers.
    expect_identical(got[[7L]], as.vector(predict(fit, utils::read.csv("co2.csv"))))
  })
})

## Factors in their own level order (not alphabetical, and a source whose
## first level is not the first in byte order), with default roles: R and
## Python give the same fit to the bit, and models saved by either, with a
## factor, a text or a numeric source, evaluate alike in R, Python and
## korvex-fit.
test_that("factors and Categoricals in their own order fit alike; models round-trip", {
  python <- Sys.getenv("KORVEX_PYTHON")
  program <- Sys.getenv("KORVEX_FIT_PROGRAM")
  skip_if(!nzchar(python), "KORVEX_PYTHON (an interpreter with the korvex package) is not set")
  skip_if(!nzchar(program), "KORVEX_FIT_PROGRAM (the korvex-fit program) is not set")
  in_scratch({
    tg <- ToothGrowth
    tg$dosef <- factor(c("low", "mid", "high")[match(tg$dose, c(0.5, 1, 2))],
                       levels = c("low", "mid", "high"))
    tg$supp <- factor(as.character(tg$supp), levels = c("VC", "OJ"))
    tg$money <- ifelse(tg$supp == "VC", 1e5, 2e5)
    tg$text <- as.character(tg$supp)
    write_exact_csv(tg, "tg.csv")
    fits <- list(
      factor = korvex(~ len + dosef, data = tg, source = "supp", k = 2, seed = 5, starts = 4),
      numeric = korvex(~ len + dosef, data = tg, source = "money", k = 2, seed = 5, starts = 4),
      text = korvex(~ len + dosef, data = tg, source = "text", k = 2, seed = 5, starts = 4))
    expect_identical(fits$factor$source$first, "VC")
    expect_identical(fits$numeric$source$first, "100000")
    expect_identical(fits$text$source$first, "OJ")
    for (nm in names(fits)) korvex_write_model(fits[[nm]], paste0("r_", nm, ".json"))
    script <- c(
      "import numpy as np, pandas as pd, korvex",
      "df = pd.read_csv('tg.csv', float_precision='round_trip')",
      "df['dosef'] = pd.Categorical(df['dosef'], categories=['low', 'mid', 'high'])",
      "df['supp'] = pd.Categorical(df['supp'], categories=['VC', 'OJ'])",
      "for src in ('supp', 'money', 'text'):",
      "    m = korvex.GatedMixture('independence', n_experts=2, n_init=4, random_state=5)",
      "    m.fit(df[['len', 'dosef', src]], src)",
      "    print(float(m.log_likelihood_).hex(), m.sources_[0])",
      "    print(' '.join(float(v).hex() for v in np.ravel(m.gates_, order='F')))",
      "    m.save('py_' + {'supp': 'factor', 'money': 'numeric', 'text': 'text'}[src] + '.json')",
      "    r = korvex.GatedMixture.load('r_' + {'supp': 'factor', 'money': 'numeric', 'text': 'text'}[src] + '.json')",
      "    post = r.predict_proba(df[['len', 'dosef']], source=df[src])",
      "    print(' '.join(float(v).hex() for v in np.ravel(post, order='F')))")
    writeLines(script, "fit.py")
    out <- system2(python, "fit.py", stdout = TRUE, stderr = FALSE)
    expect_identical(attr(out, "status"), NULL)
    expect_length(out, 9L)
    for (j in seq_along(fits)) {
      fit <- fits[[j]]
      head <- strsplit(out[3L * j - 2L], " ")[[1L]]
      expect_identical(as.numeric(head[1L]), fit$loglik, info = names(fits)[j])
      expect_identical(head[2L], fit$source$first, info = names(fits)[j])
      expect_identical(as.numeric(strsplit(out[3L * j - 1L], " ")[[1L]]), as.vector(fit$parameters$gates),
                       info = names(fits)[j])
      src <- c("supp", "money", "text")[j]
      new <- tg[, c("len", "dosef", src)]
      # R's model, evaluated by Python; Python's model, read by R.
      expect_identical(as.numeric(strsplit(out[3L * j], " ")[[1L]]), as.vector(predict(fit, new)),
                       info = names(fits)[j])
      back <- korvex_read_model(paste0("py_", names(fits)[j], ".json"))
      expect_identical(predict(back, new), predict(fit, new), info = names(fits)[j])
      # korvex-fit evaluates Python's model from the CSV.
      status <- system2(program, c("predict", "--model", paste0("py_", names(fits)[j], ".json"), "tg.csv",
                                   "--output", "pred.csv"), stdout = FALSE, stderr = FALSE)
      expect_identical(status, 0L, info = names(fits)[j])
      pred <- utils::read.csv("pred.csv")
      expect_equal(as.matrix(pred[, c("post_1", "post_2")]), unname(predict(fit, new)),
                   tolerance = 1e-15, ignore_attr = TRUE, info = names(fits)[j])
    }
  })
})
