"""Stand-in of aaPanel's DNS manager (ssl_dnsV2.dns_manager), for the test stand.

aaPanel's DNS server keeps its zones in named.rfc1912.zones and one zone file each under
/var/named/chroot/var/named/. This stand-in does the same with what Harbex asks of it:

- get_domains(): the zones that named.rfc1912.zones declares;
- get_default_nameserver(): {"NS1": ..., "NS2": ...} from the stand's settings, or None;
- add_zone(domain, ns1, ns2, soa_ns, ip): declares the zone and writes a zone file of its own
  (SOA and NS from the names, the apex A record at ip);
- reload_service(): "loads" every declared zone with the real named-checkzone, recording
  which loaded;
- aapanel_dns_obj: the DNS provider record ({"id": N} as an object), or None.

The stand's settings are STAND_SETTINGS (JSON, written by tests/stand/dns_stand.py): "ns"
(the default name servers or null), "provider_id" (or null), "fail" (method name -> message: that
method raises an Exception with the message), "slow" (method name -> seconds that it takes
first). Every call is recorded with public.record_call as "dns.<method>".
"""

import json
import os
import re
import subprocess
import time

import public

ZONES_CONF = "/var/named/chroot/etc/named.rfc1912.zones"
ZONES_DIR = "/var/named/chroot/var/named/"
STAND_SETTINGS = "/www/server/panel/data/stand_dns.json"

_ZONE_LINE = re.compile(r'^zone\s+"([^"]+)"', re.M)


def _settings():
    try:
        with open(STAND_SETTINGS) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def _call(name, **args):
    public.record_call("dns." + name, **args)
    time.sleep(_settings().get("slow", {}).get(name, 0))
    message = _settings().get("fail", {}).get(name)
    if message:
        raise Exception(message)


class _Provider(object):
    def __init__(self, provider_id):
        self.id = provider_id


class DnsManager(object):
    def __init__(self):
        _call("__init__")
        provider_id = _settings().get("provider_id")
        self.aapanel_dns_obj = _Provider(provider_id) if provider_id is not None else None

    def get_domains(self):
        _call("get_domains")
        with open(ZONES_CONF) as f:
            return _ZONE_LINE.findall(f.read())

    def get_default_nameserver(self):
        _call("get_default_nameserver")
        return _settings().get("ns")

    def add_zone(self, domain, ns1, ns2, soa_ns, ip):
        _call("add_zone", domain=domain, ns1=ns1, ns2=ns2, soa_ns=soa_ns, ip=ip)
        with open(ZONES_CONF, "a") as f:
            f.write('zone "%s" IN {\n\ttype master;\n\tfile "/var/named/%s.zone";\n};\n' % (domain, domain))
        with open(ZONES_DIR + domain + ".zone", "w") as f:
            f.write("$TTL 600\n@ IN SOA %s hostmaster.%s. (1 3600 600 86400 600)\n"
                    "@ IN NS %s\n@ IN NS %s\n@ IN A %s\n" % (soa_ns, domain, ns1, ns2, ip))
        return {"status": True, "msg": "added"}

    def reload_service(self):
        with open(ZONES_CONF) as f:
            zones = _ZONE_LINE.findall(f.read())
        loaded = {}
        for zone in zones:
            p = subprocess.run(["named-checkzone", zone, ZONES_DIR + zone + ".zone"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            loaded[zone] = p.returncode == 0
        _call("reload_service", loaded=loaded)
        return {"status": True}
