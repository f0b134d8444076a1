"""korvex: Python callers of libkorvex.

* ``korvex.solver`` and ``korvex.models`` hold one function per exported
  routine (``econt``, ``mcont``, ``hybrd1``, ...), over ctypes and numpy;
* ``korvex.GatedMixture`` runs the EM alternation for any of the four model
  families, scikit-learn style;
* ``korvex.plotting`` draws traces, experts and gates with matplotlib.

The library is found through ``KORVEX_LIBRARY``, this package's folder, the
build tree or the system's library path; ``korvex.library_path()`` says which
file was loaded.
"""
from ._library import KorvexLibraryError, library_path, load_library
from .models import *  # noqa: F401,F403
from .models import __all__ as _model_names
from .solver import *  # noqa: F401,F403
from .solver import __all__ as _solver_names
from .estimator import GatedMixture

__version__ = "0.1.0"
__all__ = (["GatedMixture", "KorvexLibraryError", "library_path", "load_library"]
           + list(_model_names) + list(_solver_names))
