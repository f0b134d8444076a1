library(testthat)
library(korvex)

test_check("korvex")
