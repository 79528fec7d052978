"""Stand-in for aaPanel's panel module `panelSite`, for the test stand.

The site methods Harbex calls, each taking one request object (public.dict_obj). Like aaPanel,
AddSite stores the site name in lower case, puts its default pages into the site's directory
only where nothing exists by that path, and leaves a root-owned immutable .user.ini; refusals
come back as {"status": False, "msg": ...}.
"""

import json
import os
import subprocess
import sys
import time

import public

SERVER = "/www/server"
VHOST = public.PANEL + "/vhost"

_PAGES = {
    "index.html": "<html><body><h1>Congratulations, the site is created successfully!</h1></body></html>\n",
    "404.html": "<html><body><h1>404 Not Found</h1></body></html>\n",
    ".htaccess": "",
}


def _record_panel_env():
    """aaPanel's classes take the session and the request from its web module BTPanel. When one
    is loaded (outside the panel, the worker's substitute), AddSite records what it offers, and
    fails as aaPanel's would when no request is current."""
    if "BTPanel" not in sys.modules:
        return
    from BTPanel import request, session
    public.record_call("panel_env", session=dict(session), path=request.path)


class panelSite(object):
    def GetPHPVersion(self, get):
        versions = [{"version": "00", "name": "Static"}]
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
        if not name or not path:
            return public.returnMsg(False, "The site name and directory are required")
        for domain in [name] + aliases:
            if public.M("domain").where("name=?", (domain,)).count():
                return public.returnMsg(False, "The domain %s already exists!" % domain)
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
        for domain in [name] + aliases:
            public.M("domain").add("pid,name,port,addtime", (site_id, domain, 80, now))
        os.makedirs(VHOST + "/rewrite", exist_ok=True)
        open(VHOST + "/rewrite/%s.conf" % name, "a").close()
        return {"siteStatus": True, "siteId": site_id, "ftpStatus": False, "databaseStatus": False}

    def SetSiteRunPath(self, get):
        public.record_call("SetSiteRunPath", id=get.id, runPath=get.runPath)
        path = public.M("sites").where("id=?", (get.id,)).getField("path")
        if not path:
            return public.returnMsg(False, "The site does not exist")
        if not os.path.isdir(path + "/" + get.runPath.strip("/")):
            return public.returnMsg(False, "The running directory does not exist")
        return public.returnMsg(True, "Setup successfully!")

    def SetSSL(self, get):
        public.record_call("SetSSL", type=get.type, siteName=get.siteName, csr=get.csr)
        if "PRIVATE KEY-----" not in get.key or "-----BEGIN CERTIFICATE-----" not in get.csr:
            return public.returnMsg(False, "Certificate or key format error")
        cert_dir = VHOST + "/cert/" + get.siteName
        os.makedirs(cert_dir, exist_ok=True)
        with open(cert_dir + "/privkey.pem", "w") as f:
            f.write(get.key)
        with open(cert_dir + "/fullchain.pem", "w") as f:
            f.write(get.csr)
        return public.returnMsg(True, "Saved successfully")
