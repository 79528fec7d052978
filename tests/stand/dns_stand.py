"""aaPanel's DNS server on the stand's target machine, for the tests of the zone import.

    dns_stand.install(ns={"NS1": "ns1.host.test.", "NS2": "ns2.host.test."}, provider_id=1)
    dns_stand.remove()                       # not installed (no named.rfc1912.zones)
    dns_stand.set_failure("add_zone", "boom")

The DNS manager itself is the stand-in panel module ssl_dnsV2.dns_manager in the panel's
class_v2 folder (see there); its calls are read with import_stand.calls("dns.add_zone") and the
like. Loading this module makes that folder importable and installs the panel's module loader
(public.hook_import) in this process, as aaPanel's own processes have them. Only inside the stand.
"""

import json
import os
import shutil
import subprocess
import sys

import public

CLASS_V2 = public.PANEL + "/class_v2"
if CLASS_V2 not in sys.path:
    sys.path.append(CLASS_V2)
public.hook_import()

from ssl_dnsV2.dns_manager import NS_SETTINGS, STAND_SETTINGS, ZONES_CONF, ZONES_DIR  # noqa: E402

CHROOT = "/var/named/chroot"


def _write_settings(settings):
    os.makedirs(os.path.dirname(STAND_SETTINGS), exist_ok=True)
    with open(STAND_SETTINGS, "w") as f:
        json.dump(settings, f)


def _settings():
    try:
        with open(STAND_SETTINGS) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def install(ns=None, provider_id=None):
    """An installed DNS server without zones, with these default name servers and provider."""
    remove()
    os.makedirs(os.path.dirname(ZONES_CONF))
    os.makedirs(ZONES_DIR)
    with open(ZONES_CONF, "w") as f:
        f.write("// aaPanel's zones\n")
    if ns is not None:
        with open(NS_SETTINGS, "w") as f:
            json.dump(ns, f)
    _write_settings({"provider_id": provider_id, "fail": {}})


def remove():
    shutil.rmtree(CHROOT, ignore_errors=True)
    if os.path.exists(STAND_SETTINGS):
        os.remove(STAND_SETTINGS)


def set_failure(method, message):
    settings = _settings()
    settings.setdefault("fail", {})[method] = message
    _write_settings(settings)


def set_slow(method, seconds):
    settings = _settings()
    settings.setdefault("slow", {})[method] = seconds
    _write_settings(settings)


def hide_from_list(domain):
    """The manager's get_domains leaves the zone out, as where aaPanel's list and its DNS server
    differ; add_zone still finds it."""
    settings = _settings()
    settings.setdefault("unlisted", []).append(domain)
    _write_settings(settings)


def clear_failures():
    settings = _settings()
    settings["fail"] = {}
    _write_settings(settings)


def zone_path(domain):
    return ZONES_DIR + domain + ".zone"


def zone_text(domain):
    with open(zone_path(domain)) as f:
        return f.read()


def checkzone(domain):
    """(exit code, output) of named-checkzone on the zone's file."""
    p = subprocess.run(["named-checkzone", domain, zone_path(domain)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, universal_newlines=True)
    return p.returncode, p.stdout
