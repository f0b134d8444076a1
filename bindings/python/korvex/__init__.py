"""korvex: two-source mixtures of experts fitted by EM.

* ``korvex.GatedMixture`` is a scikit-learn estimator over the estimation
  engine (libkorvex-fit): numpy arrays or pandas data frames in, parameters,
  posteriors, densities and criteria out;
* ``korvex.plotting`` draws experts, gates, traces, posteriors and model
  selection with matplotlib;
* ``korvex.solver`` and ``korvex.models`` hold one function per routine of
  libkorvex (``econt``, ``mcont``, ``hybrd1``, ...), over ctypes and numpy,
  for people who call the routines directly.

The libraries are found through ``KORVEX_LIBRARY`` / ``KORVEX_FIT_LIBRARY``,
this package's folder, the build tree or the system's library path;
``korvex.library_path()`` and ``korvex.engine_path()`` say which files were
loaded.
"""
from ._library import KorvexLibraryError, engine_path, library_path, load_engine, load_library
from ._engine import EngineError, FitError, InputError, UsageError
from ._engine import version as engine_version
from .models import *  # noqa: F401,F403
from .models import __all__ as _model_names
from .solver import *  # noqa: F401,F403
from .solver import __all__ as _solver_names
from .estimator import FitWarning, GatedMixture, LibraryOutputWarning

__version__ = "1.2.0"
__all__ = (["GatedMixture", "FitWarning", "LibraryOutputWarning", "EngineError", "FitError",
            "InputError", "UsageError", "KorvexLibraryError", "library_path", "engine_path",
            "load_library", "load_engine", "engine_version"]
           + list(_model_names) + list(_solver_names))
