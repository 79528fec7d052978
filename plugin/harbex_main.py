"""Harbex's entry file for aaPanel's plug-in host.

aaPanel loads harbex_main from the plug-in directory for the plug-in id "harbex" and, for a
request POST /plugin?action=a&name=harbex&s=<method>, calls that method of a harbex_main object
with its request object, sending back what it returns as JSON. The methods below are the
plug-in's whole API; each hands the request to hx_api unchanged.
"""
import os
import sys

# The deliverables sit beside this file, one build per interpreter.
_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

import hx_api  # noqa: E402


class harbex_main(object):
    def get_info(self, get):
        return hx_api.Api().get_info(get)

    def connect(self, get):
        return hx_api.Api().connect(get)

    def start_scan(self, get):
        return hx_api.Api().start_scan(get)

    def job(self, get):
        return hx_api.Api().job(get)

    def start_import(self, get):
        return hx_api.Api().start_import(get)

    def install_exts(self, get):
        return hx_api.Api().install_exts(get)

    def delete_job(self, get):
        return hx_api.Api().delete_job(get)

    def check_target(self, get):
        return hx_api.Api().check_target(get)

    def stop_job(self, get):
        return hx_api.Api().stop_job(get)
