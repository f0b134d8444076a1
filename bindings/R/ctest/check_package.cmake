# R CMD build and R CMD check --no-manual of the package against the build
# tree's libraries; then the build installed into a prefix of its own, the
# package installed from the tarball against it through pkg-config alone, as
# the README says, and used from a folder of its own; a reinstall from one
# folder against another engine; and the tarball of tools/build-tarball,
# installed and checked with no engine to be found.
#   cmake -DR=<R> -DSOURCE=<bindings/R> -DBUILD=<build tree> -DWORK=<scratch>
#         -P check_package.cmake
# The engine is found through KORVEX_FIT_CFLAGS / KORVEX_FIT_LIBS in the
# environment (see the package's configure).  Fails on any ERROR or WARNING
# of the check; its NOTEs are printed.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/elsewhere)

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run("R CMD build" ${R} CMD build --no-build-vignettes --no-manual ${SOURCE})
file(GLOB tarball ${WORK}/korvex_*.tar.gz)
if(NOT tarball)
  message(FATAL_ERROR "R CMD build wrote no korvex_*.tar.gz")
endif()

# R CMD check of TARBALL in folder WHERE (the rest: an environment to run it
# in, as "cmake -E env ..."): fails on any ERROR or WARNING, prints NOTEs.
function(check_tarball tarball where)
  execute_process(COMMAND ${ARGN} ${R} CMD check --no-manual ${tarball} WORKING_DIRECTORY ${where}
                  RESULT_VARIABLE check_rc OUTPUT_VARIABLE check_out ERROR_VARIABLE check_err)
  set(log ${where}/korvex.Rcheck/00check.log)
  if(NOT EXISTS ${log})
    message(FATAL_ERROR "R CMD check wrote no log (${check_rc}):\n${check_out}\n${check_err}")
  endif()
  file(STRINGS ${log} lines)
  set(bad "")
  foreach(line IN LISTS lines)
    if(line MATCHES "\\.\\.\\. (ERROR|WARNING)" OR line MATCHES "^\\* .* (ERROR|WARNING)$")
      string(APPEND bad "${line}\n")
    elseif(line MATCHES "\\.\\.\\. NOTE")
      message(STATUS "R CMD check: ${line}")
    endif()
  endforeach()
  if(NOT check_rc EQUAL 0 OR bad)
    file(GLOB failed_tests ${where}/korvex.Rcheck/tests/*.Rout.fail)
    set(details "")
    foreach(f IN LISTS failed_tests)
      file(READ ${f} text)
      string(APPEND details "\n---- ${f}\n${text}")
    endforeach()
    message(FATAL_ERROR "R CMD check (${check_rc}):\n${bad}\n${check_out}\n${check_err}${details}")
  endif()
  message(STATUS "${check_out}")
endfunction()

check_tarball(${tarball} ${WORK})

# korvex installed into a prefix, the package against it by pkg-config.
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix)
file(GLOB_RECURSE pc_file ${WORK}/prefix/*/korvex-fit.pc)
if(NOT pc_file)
  message(FATAL_ERROR "cmake --install wrote no korvex-fit.pc under ${WORK}/prefix")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
file(MAKE_DIRECTORY ${WORK}/library)
run("R CMD INSTALL through pkg-config"
    ${CMAKE_COMMAND} -E env --unset=KORVEX_FIT_LIBS --unset=KORVEX_FIT_CFLAGS PKG_CONFIG_PATH=${pc_dir}
    ${R} CMD INSTALL -l ${WORK}/library ${tarball})
if(NOT run_output MATCHES "pkg-config korvex-fit")
  message(FATAL_ERROR "the package was not configured through pkg-config:\n${run_output}")
endif()

# The installed package, used from another folder as a user would.
execute_process(
  COMMAND ${R} --vanilla --slave -e "
    library(korvex, lib.loc = '${WORK}/library')
    fit <- korvex(~ conc + uptake, data = CO2, source = 'Treatment', k = 2, seed = 1, progress = FALSE)
    s <- summary(fit); b <- BIC(fit); p <- predict(fit, newdata = CO2[1:5, ])
    grDevices::pdf(NULL); plot(fit); invisible(grDevices::dev.off())
    dll <- getLoadedDLLs()[['korvex']][['path']]
    stopifnot(is.finite(b), all(abs(rowSums(p) - 1) < 1e-12),
              startsWith(dll, normalizePath('${WORK}/library')))
    cat('fitted from', getwd(), ': BIC', format(b, digits = 10), '\\n')"
  WORKING_DIRECTORY ${WORK}/elsewhere RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed package failed from another folder (${rc}):\n${out}\n${err}")
endif()
message(STATUS "${out}")

# A reinstall from one source folder against another engine links anew: the
# package's shared object runs on the engine configure found last, not on a
# stale RUNPATH.
file(COPY ${SOURCE}/ DESTINATION ${WORK}/relink/korvex)
file(MAKE_DIRECTORY ${WORK}/relink/library)
run("R CMD INSTALL from a folder against the build tree"
    ${R} CMD INSTALL --no-test-load -l ${WORK}/relink/library ${WORK}/relink/korvex)
run("R CMD INSTALL from the same folder through pkg-config"
    ${CMAKE_COMMAND} -E env --unset=KORVEX_FIT_LIBS --unset=KORVEX_FIT_CFLAGS PKG_CONFIG_PATH=${pc_dir}
    ${R} CMD INSTALL --no-test-load -l ${WORK}/relink/library ${WORK}/relink/korvex)
execute_process(COMMAND readelf -d ${WORK}/relink/library/korvex/libs/korvex.so
                OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
string(REGEX MATCH "(RPATH|RUNPATH)[^\n]*" runpath "${dynamic}")
if(NOT rc EQUAL 0 OR NOT runpath MATCHES "${WORK}/prefix" OR runpath MATCHES "${BUILD}/src")
  message(FATAL_ERROR "the reinstalled package kept a stale run-time path: ${runpath}")
endif()

# The tarball of tools/build-tarball carries the project's sources: installed
# where neither KORVEX_FIT_LIBS nor pkg-config gives an engine (nor the
# Eigen and nlohmann-json .pc files: configure finds their headers on the
# system path), configure compiles them with R's compiler, and the fits are
# the build tree's to the bit.
file(MAKE_DIRECTORY ${WORK}/bundled/library ${WORK}/bundled/none)
set(no_engine ${CMAKE_COMMAND} -E env --unset=KORVEX_FIT_LIBS --unset=KORVEX_FIT_CFLAGS
    PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=${WORK}/bundled/none MAKEFLAGS=-j4)
execute_process(COMMAND ${SOURCE}/tools/build-tarball WORKING_DIRECTORY ${WORK}/bundled
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB bundled_tarball ${WORK}/bundled/korvex_*.tar.gz)
if(NOT rc EQUAL 0 OR NOT bundled_tarball)
  message(FATAL_ERROR "tools/build-tarball failed (${rc}):\n${out}\n${err}")
endif()
run("R CMD INSTALL of the bundled tarball without an engine"
    ${no_engine} ${R} CMD INSTALL -l ${WORK}/bundled/library ${bundled_tarball})
if(NOT run_output MATCHES "korvex engine from the bundled sources")
  message(FATAL_ERROR "the bundled tarball was not built from its sources:\n${run_output}")
endif()
set(fits "")
foreach(library ${WORK}/library ${WORK}/bundled/library)
  execute_process(
    COMMAND ${R} --vanilla --slave -e "
      library(korvex, lib.loc = '${library}')
      f <- korvex(~ conc + uptake, data = CO2, source = 'Treatment', k = 2, seed = 1, progress = FALSE,
                  se = TRUE)
      d <- iris; d$src <- d$Species == 'virginica'
      g <- suppressWarnings(korvex(~ Sepal.Length + Sepal.Width + Petal.Length + Petal.Width, data = d,
                                   source = 'src', k = 3, seed = 1, progress = FALSE))
      cat(sprintf('%.17g', c(f$loglik, g$loglik, vcov(f))), '\\n')"
    WORKING_DIRECTORY ${WORK}/elsewhere RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "a fit from ${library} failed (${rc}):\n${out}\n${err}")
  endif()
  list(APPEND fits "${out}")
endforeach()
list(GET fits 0 engine_fit)
list(GET fits 1 bundled_fit)
if(NOT engine_fit STREQUAL bundled_fit)
  message(FATAL_ERROR "the bundled build fits other numbers:\n${engine_fit}\n${bundled_fit}")
endif()
# Its R CMD check, on a machine with R, a compiler and the two header-only
# packages: expected NOTEs are the shared object's size (R's -g) and the
# library's writing to stdout (its diagnostic lines, which the package
# collects into warnings).
check_tarball(${bundled_tarball} ${WORK}/bundled ${no_engine})
