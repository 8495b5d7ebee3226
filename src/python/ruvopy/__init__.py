"""ruvopy: simulation, sensitivities and dynamic optimization of multi-stage DAE models.

This file loads the extension module of its folder (_ruvopy.abi3.so, on Python 3.11
_ruvopy.cpython-311-*.so) as the module ``ruvopy`` itself and puts it in its own place in
sys.modules: ``import ruvopy`` gives the extension, whose classes are named ruvopy.<Class>. When a
library it links cannot be found, the ImportError names it and the Debian package that ships it.
"""
import importlib.machinery as _machinery
import importlib.util as _util
import os as _os
import sys as _sys


def _load_extension():
    folder = _os.path.dirname(_os.path.abspath(__file__))
    candidates = [_os.path.join(folder, "_ruvopy" + suffix) for suffix in _machinery.EXTENSION_SUFFIXES]
    path = next((p for p in candidates if _os.path.isfile(p)), None)
    if path is None:
        raise ImportError(f"ruvopy: the extension module is missing, none of {candidates} exists",
                          name="ruvopy")
    spec = _util.spec_from_file_location("ruvopy", path, loader=_machinery.ExtensionFileLoader("ruvopy", path))
    try:
        module = _util.module_from_spec(spec)
    except ImportError as error:
        # The helper lies beside this file; it is loaded by its path, as a reload runs this code in
        # the extension's namespace, which is no package.
        helper_spec = _util.spec_from_file_location("ruvopy._libraries", _os.path.join(folder, "_libraries.py"))
        helper = _util.module_from_spec(helper_spec)
        helper_spec.loader.exec_module(helper)
        message = helper.explain(str(error), folder)
        if message is None:
            raise
        raise ImportError(message, name="ruvopy", path=path) from error
    spec.loader.exec_module(module)
    return module


_sys.modules[__name__] = _load_extension()
del _load_extension, _machinery, _util, _os, _sys
