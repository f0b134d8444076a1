\name{summary.korvex}
\alias{summary.korvex}
\alias{print.summary.korvex}
\title{Summary of a korvex fit}
\description{
  The fit's criteria and convergence, and each expert's weight, size and
  parameters, with the categorical variables' probabilities under their
  labels.
}
\usage{
\method{summary}{korvex}(object, ...)
\method{print}{summary.korvex}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{object}{a fit from \code{\link{korvex}}.}
  \item{x}{a summary.}
  \item{digits}{significant digits to print.}
  \item{...}{ignored.}
}
\value{
  An object of class \code{"summary.korvex"}: a list with the call,
  family, \code{k}, \code{n}, \code{n_first}, \code{loglik}, \code{df},
  \code{aic}, \code{bic}, \code{icl}, convergence, the starts, the number
  of individuals every expert excluded, \code{sizes} (individuals per most
  probable expert), \code{weights}, \code{means} and \code{sd} (standard
  deviations), \code{cell_means}, \code{categories} (a list of category x
  expert probability tables, by variable), \code{expert_coefs},
  \code{gates}, the warnings and the selection table.
}
\examples{
fit <- korvex(~ uptake + Type, data = CO2, source = "Treatment",
              family = "independence", seed = 1, progress = FALSE)
summary(fit)
}
\keyword{methods}
