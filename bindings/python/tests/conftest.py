# SPDX-License-Identifier: MIT
"""The binding under test is the one of this tree; the library the one of the
posix build (build/posix/libtalvorn.so) unless TALVORN_LIBRARY names another."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.abspath(os.path.join(HERE, "..")))
os.environ.setdefault("TALVORN_LIBRARY", os.path.join(REPO, "build", "posix", "libtalvorn.so"))
