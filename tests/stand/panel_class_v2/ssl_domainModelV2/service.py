%panel-sealed%
"""Stand-in of aaPanel's domain service (ssl_domainModelV2.service, in the panel's class_v2 folder),
for the test stand: the synchronisation of aaPanel's domain list with a DNS provider. aaPanel ships
this module sealed: its first line keeps a plain import from loading it, and only the panel's own
loader (public.hook_import) does. It records its calls with public.record_call as
"sync.<method>"; the stand's DNS settings (ssl_dnsV2.dns_manager) can make sync_dns_domains fail
under the name "sync_dns_domains"."""

import public
from ssl_dnsV2 import dns_manager


class SyncService(object):
    def __init__(self, provider_id):
        self.provider_id = provider_id
        self.force = False

    def sync_dns_domains(self):
        public.record_call("sync.sync_dns_domains", provider_id=self.provider_id, force=self.force)
        message = dns_manager._settings().get("fail", {}).get("sync_dns_domains")
        if message:
            raise Exception(message)
        return {"status": True}
