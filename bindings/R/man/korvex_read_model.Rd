\name{korvex_read_model}
\alias{korvex_read_model}
\alias{korvex_write_model}
\alias{print.korvex_model}
\alias{predict.korvex_model}
\title{Saved models}
\description{
  Writes a fitted model as the engine's model document (a versioned JSON
  file, format \dQuote{korvex-model}: family, roles, codings, scaling and
  parameters) and reads one back, from this package, from
  \command{korvex-fit} or from the Python package.  A model read back
  predicts new individuals with the same numbers, to the bit, as the fit it
  was written from.
}
\usage{
korvex_write_model(object, path)
korvex_read_model(path)
\method{print}{korvex_model}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{predict}{korvex_model}(object, newdata = NULL,
        type = c("posterior", "class", "source", "density"), log = FALSE, ...)
}
\arguments{
  \item{object}{a fit from \code{\link{korvex}}, or a model read back.}
  \item{x}{a model read back.}
  \item{path}{the file.}
  \item{digits}{significant digits to print.}
  \item{newdata, type, log}{as for \code{\link{predict.korvex}}; a model
    read back holds no data, so \code{newdata} is needed, with the
    model's columns by their names.}
  \item{...}{ignored.}
}
\details{
  A file of a later format version, a file that is not a korvex model or a
  damaged one is refused with a message (class
  \code{"korvex_input_error"}), never half read.  A fit kept with
  \code{saveRDS} needs no model file: it carries its document.
}
\value{
  \code{korvex_write_model}: \code{path}, invisibly.
  \code{korvex_read_model}: an object of class \code{"korvex_model"} with
  \code{family}, \code{k}, \code{parameters}, \code{source}, \code{roles}
  and \code{labels} as in a fit.
}
\examples{
fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment",
              seed = 1, progress = FALSE)
path <- tempfile(fileext = ".json")
korvex_write_model(fit, path)
model <- korvex_read_model(path)
model
all.equal(predict(model, CO2), fitted(fit))
unlink(path)
}
\keyword{models}
