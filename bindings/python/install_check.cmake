# Installs the Python package with pip into a scratch folder, puts the built
# library beside it, and imports it from there with no KORVEX_LIBRARY set: the
# package must find the library in its own folder.
#
# pip builds in the folder it is given (build/, *.egg-info), and setuptools
# copies a module into build/ only when it is newer than the copy already
# there, so the package is built from a fresh copy of its sources: nothing is
# written into the source tree and no stale copy is installed.
file(REMOVE_RECURSE ${WORK}/site ${WORK}/src)
file(MAKE_DIRECTORY ${WORK}/src)
file(COPY ${SOURCE}/pyproject.toml ${SOURCE}/korvex DESTINATION ${WORK}/src
     PATTERN __pycache__ EXCLUDE PATTERN "libkorvex.so*" EXCLUDE)
execute_process(COMMAND ${PYTHON} -m pip install --quiet --no-deps --no-build-isolation
                        --target ${WORK}/site ${WORK}/src
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pip install of ${SOURCE} failed (${rc})")
endif()
file(COPY ${LIBRARY} DESTINATION ${WORK}/site/korvex)
get_filename_component(name ${LIBRARY} NAME)
file(RENAME ${WORK}/site/korvex/${name} ${WORK}/site/korvex/libkorvex.so)
set(ENV{PYTHONPATH} ${WORK}/site)
unset(ENV{KORVEX_LIBRARY})
execute_process(COMMAND ${PYTHON} -c
  "import korvex, os; p = korvex.library_path(); print(p); assert os.path.dirname(p) == os.path.dirname(korvex.__file__), p"
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installed package did not load its own library:\n${out}${err}")
endif()
message(STATUS "installed package loaded ${out}")
