"""The package as installed: one version everywhere, one module for every CPython 3."""
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import pellorin

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cmake_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        found = re.search(r"project\(pellorin VERSION ([0-9.]+)", f.read())
    assert found, "CMakeLists.txt names no project version"
    return found.group(1)


def installed_version():
    try:
        from importlib import metadata  # 3.8 and later
    except ImportError:
        import pkg_resources
        try:
            return pkg_resources.get_distribution("pellorin").version
        except pkg_resources.DistributionNotFound:
            return None
    try:
        return metadata.version("pellorin")
    except metadata.PackageNotFoundError:
        return None


def test_version_is_the_same_in_cmake_the_command_and_the_metadata():
    command = shutil.which("pellorin", path=sysconfig.get_path("scripts")) or shutil.which("pellorin")
    assert command, "the pellorin command is not installed"
    done = subprocess.run([command, "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 0, done.stderr
    # The first line; the vector levels follow.
    assert done.stdout.decode().splitlines()[0] == "pellorin " + cmake_version()
    metadata = installed_version()
    if metadata is None:
        pytest.skip("pellorin was laid out by hand here, without package metadata")
    assert metadata == cmake_version()


def test_module_is_built_for_the_stable_abi():
    # pellorin.abi3.so loads in every CPython 3; a name with the interpreter's
    # own tag (pellorin.cpython-311-...) would load in that one alone.
    name = os.path.basename(pellorin.__file__)
    assert name == ("pellorin.pyd" if sys.platform == "win32" else "pellorin.abi3.so"), name
