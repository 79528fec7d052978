"""cPanel's packaging tool on the stand's source machine, for the tests of the account download.

    pkgacct_stand.install()             # /scripts/pkgacct and the cpmove generator it uses
    pkgacct_stand.mode("no-archive")    # how the next runs behave (see pkgacct_source/scripts/pkgacct)
"""

import os
import shutil

import standlib

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(os.path.dirname(HERE), "fixtures", "cpanel", "make_cpmove.py")
MODE = "/etc/harbex-stand/pkgacct-mode"


def install():
    target = standlib.source_path("/scripts/pkgacct")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy2(os.path.join(HERE, "pkgacct_source", "scripts", "pkgacct"), target)
    libexec = standlib.source_path("/usr/local/libexec/harbex-stand")
    os.makedirs(libexec, exist_ok=True)
    shutil.copy2(GENERATOR, os.path.join(libexec, "make_cpmove.py"))
    mode("ok")


def mode(name):
    path = standlib.source_path(MODE)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(name + "\n")
