"""Stand-in of aaPanel's DNS manager (ssl_dnsV2.dns_manager, in the panel's class_v2 folder), for
the test stand.

aaPanel's DNS server keeps its zones in named.rfc1912.zones and one zone file each under
/var/named/chroot/var/named/. This stand-in does the same with what Harbex asks of it, acting
as aaPanel's manager does where an import depends on it:

- get_domains(): the zones that named.rfc1912.zones declares;
- get_default_nameserver(): {"NS1": ..., "NS2": ...} from the DNS server's own settings file
  (NS_SETTINGS), or None where it has none;
- add_zone(domain, ns1, ns2, soa_ns, ip): raises an Exception "Zone Already Exists!" for a zone
  the server has; otherwise looks the zone's name servers up (the stand's lookup is local: its
  settings' "resolved_ns", never the network), declares the zone and writes a zone file of its
  own (SOA and NS from the names, the apex A record at ip), restarts the DNS server (recorded as
  "dns.restart" with which zones named-checkzone loaded) and, when there is a DNS provider
  record, runs the domain sync itself (ssl_domainModelV2.service, which the panel ships sealed:
  only the panel's loader public.hook_import loads it); answers with a message text;
- reload_service(): "loads" every declared zone with the real named-checkzone, recording
  which loaded;
- aapanel_dns_obj: the DNS provider record ({"id": N} as an object), or None.

The stand's settings are STAND_SETTINGS (JSON, written by tests/stand/dns_stand.py):
"provider_id" (or null), "unlisted" (zones that get_domains leaves out), "resolved_ns" (domain -> the names its lookup finds), "fail" (method
name -> message: that method raises an Exception with the message), "slow" (method name ->
seconds that it takes first). Every call is recorded with public.record_call as "dns.<method>".
"""

import json
import re
import subprocess
import time

import public

ZONES_CONF = "/var/named/chroot/etc/named.rfc1912.zones"
ZONES_DIR = "/var/named/chroot/var/named/"
NS_SETTINGS = "/var/named/chroot/etc/default_nameservers.json"
STAND_SETTINGS = "/www/server/panel/data/stand_dns.json"

_ZONE_LINE = re.compile(r'^zone\s+"([^"]+)"', re.M)


def _read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _settings():
    return _read_json(STAND_SETTINGS) or {}


def _call(name, **args):
    public.record_call("dns." + name, **args)
    time.sleep(_settings().get("slow", {}).get(name, 0))
    message = _settings().get("fail", {}).get(name)
    if message:
        raise Exception(message)


def _zones():
    with open(ZONES_CONF) as f:
        return _ZONE_LINE.findall(f.read())


def _load_zones():
    loaded = {}
    for zone in _zones():
        p = subprocess.run(["named-checkzone", zone, ZONES_DIR + zone + ".zone"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        loaded[zone] = p.returncode == 0
    return loaded


def _lookup_name_servers(domain):
    """aaPanel's manager asks the network for the zone's name servers; the stand's answer is
    local (and may be made slow as "lookup")."""
    _call("lookup", domain=domain)
    return _settings().get("resolved_ns", {}).get(domain, [])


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
        hidden = _settings().get("unlisted", [])
        return [zone for zone in _zones() if zone not in hidden]

    def get_default_nameserver(self):
        _call("get_default_nameserver")
        return _read_json(NS_SETTINGS)

    def add_zone(self, domain, ns1, ns2, soa_ns, ip):
        _call("add_zone", domain=domain, ns1=ns1, ns2=ns2, soa_ns=soa_ns, ip=ip)
        if domain in _zones():
            raise Exception("Zone Already Exists!")
        _lookup_name_servers(domain)
        with open(ZONES_CONF, "a") as f:
            f.write('zone "%s" IN {\n\ttype master;\n\tfile "/var/named/%s.zone";\n};\n' % (domain, domain))
        with open(ZONES_DIR + domain + ".zone", "w") as f:
            f.write("$TTL 600\n@ IN SOA %s hostmaster.%s. (1 3600 600 86400 600)\n"
                    "@ IN NS %s\n@ IN NS %s\n@ IN A %s\n" % (soa_ns, domain, ns1, ns2, ip))
        public.record_call("dns.restart", loaded=_load_zones())
        if self.aapanel_dns_obj is not None:
            from ssl_domainModelV2.service import SyncService
            try:
                SyncService(self.aapanel_dns_obj.id).sync_dns_domains()
            except Exception:
                pass
        return "Zone added successfully"

    def reload_service(self):
        _call("reload_service", loaded=_load_zones())
        return {"status": True}
