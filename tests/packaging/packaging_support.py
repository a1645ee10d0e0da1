"""What the package tests share: the folders they are given and running a command."""
import os
import subprocess

BUILD = os.environ["TRELVIK_BUILD_DIR"]
SOURCE = os.environ["TRELVIK_SOURCE_DIR"]
SCRATCH = os.environ["TRELVIK_SCRATCH"]
IS_ROOT = os.geteuid() == 0


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def check(cmd, **kw):
    r = run(cmd, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{cmd} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r.stdout
