\name{korvex-methods}
\alias{korvex-methods}
\alias{print.korvex}
\alias{logLik.korvex}
\alias{nobs.korvex}
\alias{vcov.korvex}
\alias{coef.korvex}
\alias{fitted.korvex}
\alias{residuals.korvex}
\alias{formula.korvex}
\alias{update.korvex}
\title{Methods for korvex fits}
\description{
  The usual accessors of a fitted model.  \code{logLik} carries the number
  of free parameters and of individuals, so \code{AIC} and \code{BIC} work
  (\code{BIC(fit)} equals \code{fit$bic}).
}
\usage{
\method{print}{korvex}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{logLik}{korvex}(object, ...)
\method{nobs}{korvex}(object, ...)
\method{vcov}{korvex}(object, ...)
\method{coef}{korvex}(object, ...)
\method{fitted}{korvex}(object, ...)
\method{residuals}{korvex}(object, ...)
\method{formula}{korvex}(x, ...)
\method{update}{korvex}(object, formula., ..., evaluate = TRUE)
}
\arguments{
  \item{x, object}{a fit from \code{\link{korvex}}.}
  \item{digits}{significant digits to print.}
  \item{formula.}{changes to the formula, as in \code{\link[stats]{update.formula}}.}
  \item{evaluate}{fit the updated call (\code{TRUE}) or return it.}
  \item{...}{for \code{update}, arguments of \code{korvex} to change
    (\code{k = 3}, \code{seed = 2}); ignored by the others.}
}
\value{
  \code{logLik}: an object of class \code{"logLik"}.  \code{nobs}: the
  number of individuals fitted.  \code{vcov}: for a fit with \code{se =
  TRUE}, the covariance matrix of the free parameters (the inverse of the
  observed information, in the data's units; the last weight is one minus
  the others and has no row), named \code{"weight of expert 1"},
  \code{"mean of conc, expert 2"}, \code{"gate coefficient uptake, expert
  1"} and so on, \code{NaN} in the rows of a parameter without a standard
  error.  \code{coef}: every parameter in one named
  vector, \code{"weights[expert1]"}, \code{"means[conc,expert2]"},
  \code{"gates[expert1,uptake]"}, \code{"category_probs[Type=Quebec,expert1]"}
  and so on.  \code{fitted}: the posterior probabilities (rows removed by
  \code{na.exclude} come back as \code{NA}).  \code{residuals}: response
  residuals, the data minus what the model expects of each individual
  given its posteriors: in the logistic family the response (0 or 1) minus
  \eqn{\sum_k p_{ik}}{sum_k p_ik} times expert \eqn{k}'s fitted probability;
  in the others a matrix, one column per continuous column, of
  \eqn{x_i - \sum_k p_{ik} \mu_k}{x_i - sum_k p_ik mu_k} (the cell mean of the
  individual's cell in the location family); \code{NA} for individuals the
  library excluded and rows \code{na.exclude} removed.  \code{formula}: the formula
  fitted.  \code{update}: the refitted model, or the call.
}
\examples{
fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment",
              seed = 1, progress = FALSE)
c(AIC = AIC(fit), BIC = BIC(fit), n = nobs(fit))
head(coef(fit))
fit3 <- update(fit, k = 3)
fit3$k
}
\keyword{methods}
