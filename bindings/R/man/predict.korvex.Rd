\name{predict.korvex}
\alias{predict.korvex}
\title{Posteriors, experts, sources and densities for new individuals}
\description{
  Evaluates the fitted model on new data in the engine.
}
\usage{
\method{predict}{korvex}(object, newdata = NULL,
        type = c("posterior", "class", "source", "density"), log = FALSE, ...)
}
\arguments{
  \item{object}{a fit from \code{\link{korvex}}.}
  \item{newdata}{a data frame holding the model's columns (by the names or
    expressions the fit used; other columns are ignored).  The source
    column may be absent or \code{NA}: those individuals' source is
    unknown.  \code{NULL} uses the data fitted.}
  \item{type}{\code{"posterior"}: the posterior probabilities of the
    experts, given data and source (given the data alone when the source
    is unknown); \code{"class"}: the most probable expert;
    \code{"source"}: the probabilities of the first and the second source
    given the data; \code{"density"}: the joint density of the data and
    the own source (of the data alone when the source is unknown).}
  \item{log}{for \code{type = "density"}, the logarithm.}
  \item{...}{ignored.}
}
\details{
  Categorical labels are coded with the fit's coding; a label the fit has
  not seen stops with the row and column.  A row with a missing value in a
  column other than the source gets \code{NA}.  On the data fitted,
  \code{predict(fit, data)} gives \code{fitted(fit)}, and the logarithms of
  the densities sum to \code{logLik(fit)}.
}
\value{
  A matrix with one row per row of \code{newdata} (\code{"posterior"},
  \code{"source"}) or a named vector (\code{"class"}, \code{"density"}).
}
\examples{
fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment",
              seed = 1, progress = FALSE)
new <- data.frame(conc = c(250, 1000), uptake = c(15, 40))
predict(fit, new)                 # source unknown: given the data alone
predict(fit, new, type = "source")
}
\keyword{methods}
