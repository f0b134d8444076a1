# Writes the panel's data sets, from R's own datasets package, as CSV files
# into the folder given as the first argument (default: data/ beside this
# script).  Each file carries the columns its cases in cases.csv use, among
# them a two-valued source column made here.  Run with Debian's r-base-core:
#   Rscript bench/panel/export.R [folder]
args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
out <- if (length(args) >= 1) args[1] else file.path(dirname(script), "data")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

put <- function(frame, name) {
  write.csv(frame, file.path(out, paste0(name, ".csv")), row.names = FALSE)
}

# Old Faithful: the first 136 eruptions against the later ones.
f <- datasets::faithful
f$period <- ifelse(seq_len(nrow(f)) <= 136, "early", "late")
put(f, "faithful")

# Iris: virginica as the second source, the two other species as the first.
ir <- datasets::iris
ir$group <- ifelse(ir$Species == "virginica", "virginica", "other")
ir$Species <- NULL
put(ir, "iris")

# CO2 uptake of grass plants: Quebec against Mississippi.
co2 <- as.data.frame(datasets::CO2)
co2$Plant <- as.character(co2$Plant)
put(co2, "co2")

# Tooth growth of guinea pigs: orange juice against ascorbic acid; the three
# doses are the location cells.
put(datasets::ToothGrowth, "toothgrowth")

# Motor Trend cars: automatic against manual gearbox.
mt <- datasets::mtcars
mt$model <- rownames(mt)
mt$gearbox <- ifelse(mt$am == 1, "manual", "automatic")
put(mt, "mtcars")

# Earthquakes off Fiji: those felt by at least 30 stations against the rest.
q <- datasets::quakes
q$reach <- ifelse(q$stations >= 30, "wide", "narrow")
put(q, "quakes")

# New York air quality, complete rows: May to July against August and
# September.
aq <- datasets::airquality[complete.cases(datasets::airquality), ]
aq$season <- ifelse(aq$Month <= 7, "early", "late")
put(aq, "airquality")

# Infertility after abortion: women with up to 11 years of education against
# those with 12 or more.
inf <- datasets::infert
inf$schooling <- ifelse(inf$education == "12+ yrs", "long", "short")
put(inf, "infert")

# Oesophageal cancer, groups of controls by alcohol and tobacco use: the
# groups under 55 against those of 55 and over.
es <- as.data.frame(lapply(datasets::esoph, function(v) if (is.factor(v)) as.character(v) else v))
es$age <- ifelse(es$agegp %in% c("25-34", "35-44", "45-54"), "under55", "over55")
put(es, "esoph")

# Warp breaks in weaving: wool A against wool B.
put(datasets::warpbreaks, "warpbreaks")
