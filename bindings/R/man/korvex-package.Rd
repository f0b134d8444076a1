\name{korvex-package}
\alias{korvex-package}
\docType{package}
\title{Two-source mixtures of experts fitted by EM}
\description{
  \code{\link{korvex}} fits mixtures of experts with source gates to
  individuals from two data sources; \code{summary}, \code{logLik},
  \code{AIC}, \code{BIC}, \code{coef}, \code{fitted}, \code{predict},
  \code{plot}, \code{nobs} and \code{update} work on the result as on other
  fitted models.  The estimation is the korvex engine's (the C library
  \code{libkorvex-fit}, over the numerical routines of \code{libkorvex}):
  the same data and seed give the same fit, to the last bit, in R, in the
  Python package and in the command-line program \command{korvex-fit}.
}
\section{Installation}{
  The package links the installed engine, found by \command{pkg-config
  korvex-fit}:
  \preformatted{
cmake --preset release && cmake --build --preset release
cmake --install build/release --prefix /usr/local
R CMD INSTALL bindings/R
  }
  For a build tree instead of an installation set
  \env{KORVEX_FIT_CFLAGS} (\code{-I<korvex>/include}) and
  \env{KORVEX_FIT_LIBS} (\code{-L<dir> -Wl,-rpath,<dir> -lkorvex-fit
  -lkorvex}) before \command{R CMD INSTALL}.  The library folder is
  recorded in the package, so no \env{LD_LIBRARY_PATH} is needed.
}
\section{Output of the library}{
  The routines of \code{libkorvex} write a few diagnostic lines of their
  own to the process's standard output (a solver that rejects its input;
  \dQuote{zero mixture density for entity} from the continuous family's
  check), which R's \code{sink} and \code{capture.output} do not see; they
  are left as they are.  The logistic family's E-step writes one line per
  individual and iteration to a file \file{fort.30} that the library opens
  in the working directory and keeps open for the life of the process.  The
  package takes that file over before its first logistic fit: the library
  opens it in a private temporary folder, and the package then points it
  at \code{/dev/null}, or at the file given as \code{lines} to
  \code{\link{korvex}}, so no \file{fort.30} appears in the working
  directory.  When some other caller in the same process opened it first,
  the lines go where that caller had them.
}
\section{Notes of R CMD check}{
  \command{R CMD check --no-manual} of this package reports no error, no
  warning and no note.  Two things the library does are outside what R
  controls and would show as notes if a test or example made them happen
  in the check's own folders: the lines the routines print on standard
  output (they would appear in the \file{.Rout} files, not in R's console
  streams), and the logistic family's \file{fort.30}, which would be a
  file left in the check directory had the package not taken it over.
  The examples and tests make the library print nothing, so neither
  happens.
}
\section{The routines themselves}{
  Every routine of \code{libkorvex} (\file{korvex.h}) has an internal
  wrapper of the same name without the trailing underscore, for people who
  run an alternation of their own: \code{korvex:::econt},
  \code{korvex:::mcont}, \code{korvex:::checkcont}, \code{korvex:::eindep},
  \code{korvex:::mindep}, \code{korvex:::checkindep}, \code{korvex:::eloc},
  \code{korvex:::mloc}, \code{korvex:::checkloc}, \code{korvex:::elogreg},
  \code{korvex:::mlogreg}, \code{korvex:::checklogreg}, the gate residuals
  \code{korvex:::evalfw} and \code{korvex:::evalfwcont}, and the solver's
  \code{hybrd1}, \code{hybrd}, \code{fdjac1}, \code{dogleg},
  \code{qrfac}, \code{qform}, \code{r1updt}, \code{r1mpyq}, \code{enorm},
  \code{dpmpar} with their \code{cont} twins (\code{korvex:::hybrd1cont},
  ...).  They check every length against the counts, stop naming the
  argument, and call the routine through \code{.C}; counts, codes, cells
  and individuals are 1-based as in the library.
}
\seealso{\code{\link{korvex}}}
\keyword{package}
