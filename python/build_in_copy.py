"""The build backend of this folder: setuptools', run in a copy of the
folder, so that `pip install ./python` leaves nothing behind in it (no
build/ or sonbit.egg-info/), with the version read from the library's
header beside it (an unpacked source distribution carries it in VERSION)."""

import functools
import os
import re
import shutil
import tempfile

from setuptools import build_meta as _setuptools


def _in_copy(hook):
    @functools.wraps(hook)
    def run(*args, **kwargs):
        # The folders pip names for the results, before the move.
        args = [os.path.abspath(a) if isinstance(a, str) else a for a in args]
        kwargs = {k: os.path.abspath(v) if isinstance(v, str) and k.endswith("directory") else v
                  for k, v in kwargs.items()}
        here = os.getcwd()
        with tempfile.TemporaryDirectory() as scratch:
            copy = os.path.join(scratch, "source")
            shutil.copytree(here, copy, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
            header = os.path.join(here, "..", "include", "sonbit", "sonbit.h")
            if os.path.exists(header):
                with open(header) as f:
                    parts = dict(re.findall(r"^#define SONBIT_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", f.read(), re.M))
                with open(os.path.join(copy, "VERSION"), "w") as f:
                    f.write("{MAJOR}.{MINOR}.{PATCH}\n".format(**parts))
            os.chdir(copy)
            try:
                return hook(*args, **kwargs)
            finally:
                os.chdir(here)
    return run


get_requires_for_build_wheel = _in_copy(_setuptools.get_requires_for_build_wheel)
get_requires_for_build_sdist = _in_copy(_setuptools.get_requires_for_build_sdist)
prepare_metadata_for_build_wheel = _in_copy(_setuptools.prepare_metadata_for_build_wheel)
build_wheel = _in_copy(_setuptools.build_wheel)
build_sdist = _in_copy(_setuptools.build_sdist)
