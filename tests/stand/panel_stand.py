"""The stand-in panel's settings, for tests: a web server whose configuration test fails, and
domains that AddSite refuses (tests/stand/panel_class/panelSite.py). Only inside the stand.

    panel_stand.break_web_config("unknown directive \\"oops\\"")   # nginx -t and httpd -t fail
    panel_stand.refuse_domain("blog.shop.test", "reason")          # AddSite leaves that alias out
    panel_stand.reset()                                            # neither
"""

import json
import os

from panelSite import STAND_SETTINGS

BROKEN = ("/www/server/nginx/conf/stand-broken", "/www/server/apache/conf/stand-broken")


def _settings():
    try:
        with open(STAND_SETTINGS) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def _write_settings(settings):
    with open(STAND_SETTINGS, "w") as f:
        json.dump(settings, f)


def break_web_config(fault):
    """Both web servers' configuration tests fail, naming `fault`."""
    for path in BROKEN:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(fault + "\n")


def mend_web_config():
    for path in BROKEN:
        if os.path.exists(path):
            os.remove(path)


def refuse_domain(name, reason="The domain cannot be added"):
    settings = _settings()
    settings.setdefault("refuse_domains", {})[name] = reason
    _write_settings(settings)


def reset():
    mend_web_config()
    if os.path.exists(STAND_SETTINGS):
        os.remove(STAND_SETTINGS)
