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
       cli = c("--family", "continuous", "--cont", "conc,uptake"), search = "quick"),
  list(name = "independence", args = list(formula = ~ uptake + Type, family = "independence"),
       cli = c("--family", "independence", "--cont", "uptake", "--cat", "Type"), search = "thorough"))

test_that("korvex-fit gives the same log-likelihood from the CSV", {
  program <- Sys.getenv("KORVEX_FIT_PROGRAM")
  skip_if(!nzchar(program), "KORVEX_FIT_PROGRAM (the korvex-fit program) is not set")
  skip_if_not_installed("jsonlite")
  in_scratch({
    write_exact_csv(CO2, "co2.csv")
    for (cs in cases) {
      fit <- do.call(korvex, c(cs$args, list(data = utils::read.csv("co2.csv"), source = "Treatment",
                                                first = "nonchilled", k = 3, seed = 11, starts = 4,
                                                search = cs$search)))
      status <- system2(program, c("co2.csv", "--source", "Treatment", "--first", "nonchilled",
                                   cs$cli, "--experts", "3", "--seed", "11", "--starts", "4",
                                   "--search", cs$search, "--json", "fit.json", "--quiet"),
                        stdout = FALSE, stderr = FALSE)
      expect_identical(status, 0L, info = cs$name)
      json <- jsonlite::fromJSON("fit.json", simplifyVector = TRUE)
      expect_identical(fit$loglik, json$fit$log_likelihood, info = cs$name)
      expect_identical(fit$iterations, as.integer(json$fit$iterations), info = cs$name)
      expect_identical(json$settings$search, cs$search, info = cs$name)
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

## Every case of the start-strategy panel (bench/panel, named by the
## environment), with its explicit roles: korvex-fit, Python and R, given the
## same CSV and the same arguments, write the same model document byte for
## byte and report the same log-likelihood to the bit.  A few starts of the
## default strategy keep it quick while still running its moves.
panel_roles <- function(text) {
  tokens <- strsplit(text, " ", fixed = TRUE)[[1L]]
  keys <- sub("^--", "", tokens[c(TRUE, FALSE)])
  values <- lapply(tokens[c(FALSE, TRUE)], function(v) strsplit(v, ",", fixed = TRUE)[[1L]])
  list(cli = tokens, roles = stats::setNames(values, keys))
}

test_that("every panel case with explicit roles is one model in korvex-fit, Python and R", {
  panel <- Sys.getenv("KORVEX_PANEL")
  python <- Sys.getenv("KORVEX_PYTHON")
  program <- Sys.getenv("KORVEX_FIT_PROGRAM")
  skip_if(!nzchar(panel), "KORVEX_PANEL (the folder bench/panel) is not set")
  skip_if(!nzchar(python), "KORVEX_PYTHON (an interpreter with the korvex package) is not set")
  skip_if(!nzchar(program), "KORVEX_FIT_PROGRAM (the korvex-fit program) is not set")
  skip_if_not_installed("jsonlite")
  cases <- utils::read.csv(file.path(panel, "cases.csv"), stringsAsFactors = FALSE)
  expect_gte(nrow(cases), 17L)
  same <- c("--seed", "7", "--starts", "3", "--threads", "2")
  in_scratch({
    script <- c(
      "import csv, sys, shlex, pandas as pd, korvex",
      "keys = {'--cont': 'cont', '--cat': 'cat', '--location': 'location',",
      "        '--response': 'response', '--covariates': 'covariates', '--first': 'first'}",
      "for case in csv.DictReader(open(sys.argv[1] + '/cases.csv')):",
      "    tokens = shlex.split(case['roles'])",
      "    args = dict(zip(tokens[0::2], tokens[1::2]))",
      "    roles = {keys[k]: (v if k in ('--location', '--response', '--first') else v.split(','))",
      "             for k, v in args.items() if k != '--source'}",
      "    df = pd.read_csv(sys.argv[1] + '/data/' + case['data'] + '.csv', float_precision='round_trip')",
      "    m = korvex.GatedMixture(case['family'], int(case['experts']), n_init=3, random_state=7,",
      "                            n_jobs=2, **roles)",
      "    m.fit(df, args['--source'])",
      "    m.save('py_' + case['case'] + '.json')",
      "    print(case['case'], float(m.log_likelihood_).hex())")
    writeLines(script, "panel.py")
    out <- suppressWarnings(system2(python, c("panel.py", panel), stdout = TRUE, stderr = FALSE))
    expect_identical(attr(out, "status"), NULL)
    py <- do.call(rbind, strsplit(out, " ", fixed = TRUE))
    expect_identical(py[, 1L], cases$case)
    for (i in seq_len(nrow(cases))) {
      cs <- cases[i, ]
      r <- panel_roles(cs$roles)
      csv <- file.path(panel, "data", paste0(cs$data, ".csv"))
      status <- system2(program, c(csv, "--family", cs$family, "--experts", cs$experts, r$cli, same,
                                   "--json", "cli.json", "--save", "cli_model.json", "--quiet"),
                        stdout = FALSE, stderr = FALSE)
      expect_identical(status, 0L, info = cs$case)
      ro <- r$roles
      fit <- suppressWarnings(korvex(
        data = utils::read.csv(csv, stringsAsFactors = FALSE), family = cs$family, k = cs$experts,
        source = ro$source, first = ro$first, continuous = ro$cont, categorical = ro$cat,
        location = ro$location, response = ro$response, covariates = ro$covariates,
        seed = 7, starts = 3, threads = 2, progress = FALSE))
      korvex_write_model(fit, "r_model.json")
      cli <- jsonlite::fromJSON("cli.json", simplifyVector = TRUE)
      expect_identical(fit$loglik, cli$fit$log_likelihood, info = cs$case)
      expect_identical(as.numeric(py[i, 2L]), fit$loglik, info = cs$case)
      model <- readLines("cli_model.json")
      expect_identical(readLines("r_model.json"), model, info = cs$case)
      expect_identical(readLines(paste0("py_", cs$case, ".json")), model, info = cs$case)
    }
  })
})

## Default roles on R's own ordered factors (esoph) and on a factor of
## numbers in an order of its own: R's formula and Python's data frame of
## Categoricals give one model document, byte for byte.
test_that("default roles on ordered and numeric factors are one model in R and Python", {
  python <- Sys.getenv("KORVEX_PYTHON")
  skip_if(!nzchar(python), "KORVEX_PYTHON (an interpreter with the korvex package) is not set")
  in_scratch({
    es <- esoph
    es$age <- factor(ifelse(as.integer(es$agegp) <= 3L, "under55", "over55"),
                     levels = c("under55", "over55"))
    tg <- ToothGrowth
    tg$dosef <- factor(tg$dose, levels = c(2, 0.5, 1))
    write_exact_csv(es, "es.csv")
    write_exact_csv(tg, "tg.csv")
    fits <- list(
      es = korvex(~ alcgp + tobgp + ncontrols, data = es, source = "age", k = 2, seed = 3, starts = 3,
                  progress = FALSE),
      tg = korvex(~ len + dosef, data = tg, source = "supp", k = 2, seed = 3, starts = 3,
                  progress = FALSE))
    expect_identical(fits$es$roles$categorical, c("alcgp", "tobgp"))
    expect_identical(fits$es$labels$alcgp, levels(esoph$alcgp))
    expect_identical(fits$tg$roles$categorical, "dosef")
    expect_identical(fits$tg$labels$dosef, c("2", "0.5", "1"))
    for (nm in names(fits)) korvex_write_model(fits[[nm]], paste0("r_", nm, ".json"))
    levels_of <- function(v) paste0("[", paste0("'", levels(v), "'", collapse = ", "), "]")
    script <- c(
      "import pandas as pd, korvex",
      "es = pd.read_csv('es.csv', float_precision='round_trip')",
      sprintf("es['alcgp'] = pd.Categorical(es['alcgp'], categories=%s, ordered=True)", levels_of(esoph$alcgp)),
      sprintf("es['tobgp'] = pd.Categorical(es['tobgp'], categories=%s, ordered=True)", levels_of(esoph$tobgp)),
      "es['age'] = pd.Categorical(es['age'], categories=['under55', 'over55'])",
      "tg = pd.read_csv('tg.csv', float_precision='round_trip')",
      "tg['dosef'] = pd.Categorical(tg['dose'], categories=[2.0, 0.5, 1.0])",
      "for name, X, src in (('es', es[['alcgp', 'tobgp', 'ncontrols', 'age']], 'age'),",
      "                     ('tg', tg[['len', 'dosef', 'supp']], 'supp')):",
      "    m = korvex.GatedMixture('independence', 2, n_init=3, random_state=3).fit(X, src)",
      "    m.save('py_' + name + '.json')",
      "    print(float(m.log_likelihood_).hex())")
    writeLines(script, "fit.py")
    out <- suppressWarnings(system2(python, "fit.py", stdout = TRUE, stderr = FALSE))
    expect_identical(attr(out, "status"), NULL)
    expect_identical(as.numeric(out), c(fits$es$loglik, fits$tg$loglik))
    for (nm in names(fits))
      expect_identical(readLines(paste0("py_", nm, ".json")), readLines(paste0("r_", nm, ".json")),
                       info = nm)
  })
})

## Logicals go to the engine as such and it labels them "FALSE" and "TRUE":
## R's logical columns and Python's booleans give one model document, and a
## model holding the labels "False" and "True" (as older front ends wrote
## them) still evaluates logical data.
test_that("logicals have one text in R and Python, and older labels still evaluate", {
  python <- Sys.getenv("KORVEX_PYTHON")
  skip_if(!nzchar(python), "KORVEX_PYTHON (an interpreter with the korvex package) is not set")
  in_scratch({
    d <- data.frame(mpg = mtcars$mpg, heavy = mtcars$wt > 3.2, manual = mtcars$am == 1)
    fit <- korvex(~ mpg + heavy, data = d, source = "manual", k = 2, seed = 2, starts = 3,
                  family = "independence", progress = FALSE)
    expect_identical(fit$labels$heavy, c("FALSE", "TRUE"))
    expect_identical(c(fit$source$first, fit$source$second), c("FALSE", "TRUE"))
    korvex_write_model(fit, "r.json")
    old <- gsub("\"TRUE\"", "\"True\"", gsub("\"FALSE\"", "\"False\"", readLines("r.json")))
    expect_true(any(grepl("\"True\"", old)))
    writeLines(old, "old.json")
    write_exact_csv(d, "d.csv")
    script <- c(
      "import numpy as np, pandas as pd, korvex",
      "df = pd.read_csv('d.csv', float_precision='round_trip')",
      "assert df['heavy'].dtype == bool and df['manual'].dtype == bool",
      "m = korvex.GatedMixture('independence', 2, n_init=3, random_state=2).fit(df, 'manual')",
      "m.save('py.json')",
      "print(float(m.log_likelihood_).hex())",
      "old = korvex.GatedMixture.load('old.json')",
      "post = old.predict_proba(df[['mpg', 'heavy']], source=df['manual'])",
      "print(' '.join(float(v).hex() for v in np.ravel(post, order='F')))")
    writeLines(script, "fit.py")
    out <- suppressWarnings(system2(python, "fit.py", stdout = TRUE, stderr = FALSE))
    expect_identical(attr(out, "status"), NULL)
    expect_identical(as.numeric(out[1L]), fit$loglik)
    expect_identical(readLines("py.json"), readLines("r.json"))
    expect_identical(as.numeric(strsplit(out[2L], " ")[[1L]]), as.vector(predict(fit, d)))
    expect_identical(predict(korvex_read_model("old.json"), d), predict(fit, d))
  })
})
