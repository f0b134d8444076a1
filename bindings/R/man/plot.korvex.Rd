\name{plot.korvex}
\alias{plot.korvex}
\title{Plots of a korvex fit}
\description{
  Base-graphics plots: the experts in the data, the source gates, the EM
  trace and, after a selection over several \code{k}, BIC against
  \eqn{K}.
}
\usage{
\method{plot}{korvex}(x, which = c("experts", "gates", "trace", "selection"),
     columns = NULL, gate = NULL, ask = NULL, ...)
}
\arguments{
  \item{x}{a fit from \code{\link{korvex}}, with its model frame.}
  \item{which}{the plots: \code{"experts"} (two continuous columns, the
    individuals coloured by their most probable expert, each expert's mean
    and 95\% ellipse (the region holding 95\% of its normal
    distribution, stated in the legend), or each cell mean in the location family; the
    logistic family shows the response against a covariate with each
    expert's fitted probability), \code{"gates"} (each expert's
    probability of the second source along one gate column, the others at
    that expert's own mean, weighted by its posteriors; a categorical
    column as one point per level), \code{"trace"} (log-likelihood per iteration) and
    \code{"selection"}.  By default all that apply.}
  \item{columns}{for \code{"experts"}: the two continuous columns (one
    covariate in the logistic family); by default the first.}
  \item{gate}{for \code{"gates"}: the gate column along which to draw.}
  \item{ask}{ask before each new page; by default when several plots go to
    an interactive device.}
  \item{...}{passed to \code{\link[graphics]{plot}}.}
}
\value{\code{x}, invisibly.}
\examples{
fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment",
              seed = 1, progress = FALSE)
plot(fit, which = "experts")
plot(fit, which = "gates", gate = "conc")
}
\keyword{hplot}
