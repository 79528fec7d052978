"""Harbex's worker launcher: runs one action of one job in this process.

Started by hx_common.spawn_worker as "worker.py JOB_ID ACTION" from the panel directory. It makes
the plug-in's modules and aaPanel's panel classes importable as the panel does (its two folders of
classes; hx_import installs the panel's own loader when it first loads one of them), works in the
panel's folder, where those classes find the panel's database, and hands over to hx_worker.main(),
which reads the arguments itself and keeps the job's status; nothing reads this exit status.
"""
import os
import sys

PLUGIN_DIR = os.path.dirname(os.path.abspath(__file__))
PANEL_DIR = "/www/server/panel"

for path in (PANEL_DIR + "/class_v2", PANEL_DIR + "/class", PLUGIN_DIR):
    if path in sys.path:
        sys.path.remove(path)
    sys.path.insert(0, path)
os.chdir(PANEL_DIR)

import hx_worker  # noqa: E402

hx_worker.main()
