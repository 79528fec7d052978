"""Stand-in for aaPanel's panel module `panelSite`, for the test stand.

The site methods Harbex calls, each taking one request object (public.dict_obj), acting as
aaPanel's do where an import depends on it:

- GetPHPVersion lists the installed PHP versions, "00" (static) only where the panel's init
  script /etc/init.d/bt exists, and "other";
- AddSite first runs the web server's test of its whole configuration (`nginx -t`, or Apache's
  `httpd -t`) and refuses every site while it fails; takes a PHP version only when GetPHPVersion
  lists it; stores the site name in lower case; writes index.html, 404.html, 502.html and a
  one-byte .htaccess only where nothing exists by that name, and a root-owned immutable
  .user.ini; then adds the aliases one by one, leaving out (silently, the site is still created)
  an alias that aaPanel already holds or that the stand's settings make it refuse;
- SetSiteRunPath never refuses, not even a folder that does not exist;
- SetSSL refuses a key that does not match the certificate and a chain out of order (each
  certificate must be signed by the next), checked with the real openssl.

Refusals come back as {"status": False, "msg": ...}. The stand's settings are STAND_SETTINGS
(JSON, written by tests/stand/panel_stand.py): "refuse_domains" (name -> reason).
"""

import json
import os
import subprocess
import sys
import tempfile
import time

import public

SERVER = "/www/server"
VHOST = public.PANEL + "/vhost"
PANEL_INIT = "/etc/init.d/bt"
NGINX = SERVER + "/nginx/sbin/nginx"
APACHE = SERVER + "/apache/bin/httpd"
STAND_SETTINGS = public.PANEL + "/data/stand_panel.json"

_PAGES = {
    "index.html": "<html><body><h1>Congratulations, the site is created successfully!</h1></body></html>\n",
    "404.html": "<html><body><h1>404 Not Found</h1></body></html>\n",
    "502.html": "<html><body><h1>502 Bad Gateway</h1></body></html>\n",
    ".htaccess": "\n",
}
_CERT_BEGIN = "-----BEGIN CERTIFICATE-----"
_CERT_END = "-----END CERTIFICATE-----"


def _settings():
    try:
        with open(STAND_SETTINGS) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def _record_panel_env():
    """aaPanel's classes take the session and the request from its web module BTPanel. When one
    is loaded (outside the panel, the worker's substitute), AddSite records what it offers, and
    fails as aaPanel's would when no request is current."""
    if "BTPanel" not in sys.modules:
        return
    from BTPanel import request, session
    public.record_call("panel_env", session=dict(session), path=request.path)


def _config_test():
    """The installed web server's test of its configuration: None when it passes, else what it
    said."""
    for binary in (NGINX, APACHE):
        if os.path.exists(binary):
            p = subprocess.run([binary, "-t"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               universal_newlines=True)
            return None if p.returncode == 0 else p.stdout.strip()
    return None


def _domain_refused(domain):
    """Why aaPanel will not add `domain` to a site, or None."""
    if public.M("domain").where("name=?", (domain,)).count():
        return "The domain %s already exists!" % domain
    return _settings().get("refuse_domains", {}).get(domain)


def _openssl(args, text=None):
    p = subprocess.run(["openssl"] + args, input=text, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True)
    return p.returncode, p.stdout


def _certificates(text):
    found, start = [], text.find(_CERT_BEGIN)
    while start >= 0:
        end = text.find(_CERT_END, start)
        if end < 0:
            break
        found.append(text[start:end + len(_CERT_END)] + "\n")
        start = text.find(_CERT_BEGIN, end)
    return found


def _signed_by(cert, issuer):
    with tempfile.NamedTemporaryFile("w", suffix=".pem") as ca, tempfile.NamedTemporaryFile("w", suffix=".pem") as c:
        ca.write(issuer)
        ca.flush()
        c.write(cert)
        c.flush()
        code, _ = _openssl(["verify", "-no_check_time", "-partial_chain", "-CAfile", ca.name, c.name])
        return code == 0


class panelSite(object):
    def GetPHPVersion(self, get):
        versions = [{"version": "00", "name": "Static"}] if os.path.exists(PANEL_INIT) else []
        root = SERVER + "/php"
        names = sorted(os.listdir(root)) if os.path.isdir(root) else []
        for name in names:
            if name.isdigit() and os.path.exists(os.path.join(root, name, "bin/php")):
                versions.append({"version": name, "name": "PHP-" + name})
        versions.append({"version": "other", "name": "Custom"})
        return versions

    def AddSite(self, get):
        _record_panel_env()
        web = json.loads(get.webname)
        name = web["domain"].strip().lower()
        aliases = [a.strip().lower() for a in web.get("domainlist", [])]
        path = get.path.strip().rstrip("/")
        public.record_call("AddSite", webname=get.webname, path=get.path, version=get.version, ps=get.ps,
                           type=get.type, port=get.port)
        said = _config_test()
        if said is not None:
            return public.returnMsg(False, "ERROR: the web server's configuration is faulty, fix it first:\n" + said)
        if not name or not path:
            return public.returnMsg(False, "The site name and directory are required")
        if get.version not in [v["version"] for v in self.GetPHPVersion(get)]:
            return public.returnMsg(False, "PHP-%s is not installed" % get.version)
        refused = _domain_refused(name)
        if refused:
            return public.returnMsg(False, refused)
        if public.M("sites").where("name=?", (name,)).count():
            return public.returnMsg(False, "The site you tried to add already exists!")
        os.makedirs(path, exist_ok=True)
        for page, text in _PAGES.items():
            target = os.path.join(path, page)
            if not os.path.exists(target):
                with open(target, "w") as f:
                    f.write(text)
        user_ini = os.path.join(path, ".user.ini")
        subprocess.call(["chattr", "-i", user_ini], stderr=subprocess.DEVNULL)
        with open(user_ini, "w") as f:
            f.write("open_basedir=%s/:/tmp/\n" % path)
        os.chown(user_ini, 0, 0)
        subprocess.call(["chattr", "+i", user_ini], stderr=subprocess.DEVNULL)
        now = time.strftime("%Y-%m-%d %X")
        site_id = public.M("sites").add("name,path,status,ps,addtime,type_id,project_type",
                                        (name, path, "1", get.ps, now, 0, "PHP"))
        public.M("domain").add("pid,name,port,addtime", (site_id, name, 80, now))
        for alias in aliases:
            if not _domain_refused(alias):
                public.M("domain").add("pid,name,port,addtime", (site_id, alias, 80, now))
        os.makedirs(VHOST + "/rewrite", exist_ok=True)
        open(VHOST + "/rewrite/%s.conf" % name, "a").close()
        return {"siteStatus": True, "siteId": site_id, "ftpStatus": False, "databaseStatus": False}

    def SetSiteRunPath(self, get):
        public.record_call("SetSiteRunPath", id=get.id, runPath=get.runPath)
        return public.returnMsg(True, "Setup successfully!")

    def SetSSL(self, get):
        public.record_call("SetSSL", type=get.type, siteName=get.siteName, csr=get.csr)
        certificates = _certificates(get.csr)
        if "PRIVATE KEY-----" not in get.key or not certificates:
            return public.returnMsg(False, "Certificate or key format error")
        key_code, key_public = _openssl(["pkey", "-pubout"], get.key)
        cert_code, cert_public = _openssl(["x509", "-noout", "-pubkey"], certificates[0])
        if key_code or cert_code or key_public != cert_public:
            return public.returnMsg(False, "The private key does not match the certificate")
        for cert, issuer in zip(certificates, certificates[1:]):
            if not _signed_by(cert, issuer):
                return public.returnMsg(False, "Certificate chain error: each certificate must be followed by "
                                               "the one that signed it")
        cert_dir = VHOST + "/cert/" + get.siteName
        os.makedirs(cert_dir, exist_ok=True)
        with open(cert_dir + "/privkey.pem", "w") as f:
            f.write(get.key)
        with open(cert_dir + "/fullchain.pem", "w") as f:
            f.write(get.csr)
        return public.returnMsg(True, "Saved successfully")
