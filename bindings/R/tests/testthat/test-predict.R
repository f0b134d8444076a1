## predict() through the engine's evaluation.

fit <- korvex(~ uptake + conc, data = CO2, source = "Treatment", k = 2, seed = 1)

test_that("on the data fitted, predict gives the fitted posteriors, experts and likelihood", {
  expect_identical(predict(fit, CO2), fitted(fit))
  expect_identical(predict(fit), fitted(fit))
  expect_identical(predict(fit, CO2, type = "class"), fit$classification)
  expect_equal(sum(predict(fit, CO2, type = "density", log = TRUE)), fit$loglik, tolerance = 1e-12)
  expect_equal(predict(fit, CO2, type = "density"), exp(predict(fit, CO2, type = "density", log = TRUE)))
})

test_that("without a source the posteriors and source probabilities follow from the data alone", {
  new <- CO2[c(3, 20, 50, 77), c("conc", "uptake")]
  u <- expert_terms(fit, new)
  p2 <- second_source_prob(fit, new)
  expect_equal(unname(predict(fit, new)), unname(u / rowSums(u)), tolerance = 1e-10)
  src <- predict(fit, new, type = "source")
  expect_identical(colnames(src), c(fit$source$first, fit$source$second))
  expect_equal(unname(src[, 2]), unname(rowSums(u * p2) / rowSums(u)), tolerance = 1e-10)
  expect_equal(unname(rowSums(src)), rep(1, 4), tolerance = 1e-12)
  expect_equal(unname(predict(fit, new, type = "density")), unname(rowSums(u)), tolerance = 1e-10)
  # A missing source is unknown too.
  with_na <- CO2[c(3, 20, 50, 77), ]
  with_na$Treatment[2] <- NA
  expect_equal(predict(fit, with_na)[2, ], predict(fit, new)[2, ], tolerance = 1e-12)
  expect_equal(predict(fit, with_na)[-2, ], fitted(fit)[c(3, 50, 77), ], tolerance = 1e-12)
})

test_that("rows with missing data get NA, unseen labels are refused naming the row", {
  new <- CO2[1:4, ]
  new$conc[3] <- NA
  post <- predict(fit, new)
  expect_true(all(is.na(post[3, ])))
  expect_equal(post[-3, ], fitted(fit)[c(1, 2, 4), ], tolerance = 1e-12)
  ind <- korvex(~ uptake + Type, data = CO2, source = "Treatment", family = "independence", seed = 1)
  odd <- CO2[1:3, ]
  odd$Type <- as.character(odd$Type)
  odd$Type[2] <- "Manitoba"
  expect_error(predict(ind, odd), class = "korvex_input_error", regexp = "row 2")
  expect_error(predict(fit, CO2["conc"]), "uptake")
})

test_that("a fit kept with saveRDS, and a model file, predict to the bit as the fit did", {
  rds <- tempfile(fileext = ".rds")
  json <- tempfile(fileext = ".json")
  on.exit(unlink(c(rds, json)), add = TRUE)
  saveRDS(fit, rds)
  back <- readRDS(rds)
  korvex_write_model(fit, json)
  model <- korvex_read_model(json)
  expect_identical(model$parameters, fit$parameters)
  new <- CO2[c(2, 30, 61), c("conc", "uptake")]
  for (type in c("posterior", "class", "source", "density")) {
    expect_identical(predict(back, CO2, type = type), predict(fit, CO2, type = type), info = type)
    expect_identical(predict(model, CO2, type = type), predict(fit, CO2, type = type), info = type)
    expect_identical(predict(model, new, type = type), predict(fit, new, type = type), info = type)
  }
  expect_error(predict(model), "give newdata")
  writeLines(substr(paste(readLines(json), collapse = "\n"), 1L, 200L), json)
  expect_error(korvex_read_model(json), class = "korvex_input_error")
})
