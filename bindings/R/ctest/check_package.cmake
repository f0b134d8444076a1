# R CMD build and R CMD check --no-manual of the package against the build
# tree's libraries; then the build installed into a prefix of its own, the
# package installed from the tarball against it through pkg-config alone, as
# the README says, and used from a folder of its own.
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

execute_process(COMMAND ${R} CMD check --no-manual ${tarball} WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE check_rc OUTPUT_VARIABLE check_out ERROR_VARIABLE check_err)
set(log ${WORK}/korvex.Rcheck/00check.log)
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
  file(GLOB failed_tests ${WORK}/korvex.Rcheck/tests/*.Rout.fail)
  set(details "")
  foreach(f IN LISTS failed_tests)
    file(READ ${f} text)
    string(APPEND details "\n---- ${f}\n${text}")
  endforeach()
  message(FATAL_ERROR "R CMD check (${check_rc}):\n${bad}\n${check_out}\n${check_err}${details}")
endif()
message(STATUS "${check_out}")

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
