"""Stand-in of aaPanel's web panel as the plug-in's page meets it, on 127.0.0.1.

    host = PageHost().start()           # host.url: the panel window with the page in it
    host.url + "bare"                   # the page alone, beside #request_token_head only
    host.rotate_token()                 # the window's token no longer holds: the session ended
    host.stop()

GET / is the logged-in panel window: it sets the session cookie, holds #request_token_head with
a fresh token and Debian's jQuery, and inserts the plug-in's index.html (fetched from
/plugin?action=getConfigHtml&name=harbex) as a fragment into a 700 px box with jQuery's .html(),
which runs its scripts, as the panel's plug-in window does. POST
/plugin?action=a&name=harbex&s=<method> needs the session cookie and the header x-http-token:
without the cookie the panel sends the browser to its login page, with a wrong token it refuses
in plain text (neither is the plug-in's envelope). Otherwise the method of the installed
harbex_main is called with a request object of the form fields, with `data` added, one call at
a time, and its answer sent back as JSON. A method the plug-in lacks is refused with a message.
"""
import http.cookies
import http.server
import json
import os
import secrets
import sys
import threading
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

from fixtures.aapanel_host import Host, Request, PLUGIN  # noqa: E402

JQUERY = "/usr/share/javascript/jquery/jquery.min.js"
COOKIE = "hx_panel_session"

WINDOW = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>aaPanel (stand-in)</title>
<script type="text/javascript" src="/static/jquery.min.js"></script>
<style>
body { margin: 0; background: #f0f2f5; font: 13px Arial, sans-serif; }
.panel-top { background: #20a53a; color: #fff; padding: 10px 16px; font-size: 15px; }
.plugin-popup { width: 700px; margin: 24px auto; background: #fff; box-shadow: 0 2px 12px rgba(0,0,0,.25); }
.plugin-popup > .title { background: #f5f5f5; border-bottom: 1px solid #ddd; padding: 8px 12px; color: #333; }
</style></head>
<body>
<div id="request_token_head" token="%(token)s"></div>
<div class="panel-top">aaPanel (test stand)</div>
<div class="plugin-popup"><div class="title">Harbex</div><div id="plugin-box"></div></div>
<script type="text/javascript">
$.get("/plugin?action=getConfigHtml&name=harbex", function (html) { $("#plugin-box").html(html); }, "text");
</script>
</body></html>
"""

BARE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Harbex</title></head>
<body><div id="request_token_head" token="%(token)s"></div>
%(page)s
</body></html>
"""

LOGIN = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>aaPanel login</title></head>
<body><form method="post" action="/login"><p>Log in to aaPanel</p><input name="username"><input name="password"
type="password"></form></body></html>
"""


class PageHost(object):
    def __init__(self, plugin_dir=PLUGIN, port=0, address="127.0.0.1"):
        self.plugin_dir = plugin_dir
        self.host = Host(plugin_dir)
        self.token = secrets.token_hex(24)
        self.sessions = set()
        self.posts = []         # (method, whether the token held), in order
        self.calls = threading.Lock()
        self.answers = {}       # method -> a JSON text (or a function of the fields giving one) in
                                # place of the plug-in's answer
        self.server = http.server.ThreadingHTTPServer((address, port), self._handler())
        self.server.daemon_threads = True
        self.thread = None

    @property
    def url(self):
        return "http://%s:%d/" % self.server.server_address[:2]

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def rotate_token(self, sessions=True):
        """A new token (and with `sessions`, no session): what the page holds no longer holds."""
        self.token = secrets.token_hex(24)
        if sessions:
            self.sessions.clear()

    def page_text(self):
        with open(os.path.join(self.plugin_dir, "index.html"), encoding="utf-8") as f:
            return f.read()

    def call(self, method, fields):
        """The answer's JSON text, as the panel's plug-in route gives it."""
        if method in self.answers:
            answer = self.answers[method]
            return answer(fields) if callable(answer) else answer
        if method.startswith("_") or method not in self.host.methods():
            return json.dumps({"status": False, "msg": "The plug-in has no method %s" % method})
        get = Request(action="a", name="harbex", s=method, **fields)
        get.data = dict(fields)
        plugin = getattr(self.host.module, "harbex_main")()
        with self.calls:
            return json.dumps(getattr(plugin, method)(get))

    def _handler(self):
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send(self, code, body, kind="text/html; charset=utf-8", headers=()):
                data = body.encode("utf-8")
                self.send_response(code)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            def session(self):
                jar = http.cookies.SimpleCookie(self.headers.get("Cookie", ""))
                return jar[COOKIE].value if COOKIE in jar else ""

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query)
                if url.path in ("/", "/bare"):
                    session = secrets.token_hex(16)
                    host.sessions.add(session)
                    cookie = "%s=%s; Path=/; HttpOnly; SameSite=Strict" % (COOKIE, session)
                    if url.path == "/":
                        text = WINDOW % {"token": host.token}
                    else:
                        text = BARE % {"token": host.token, "page": host.page_text()}
                    return self.send(200, text, headers=[("Set-Cookie", cookie)])
                if url.path == "/static/jquery.min.js":
                    with open(JQUERY, encoding="utf-8") as f:
                        return self.send(200, f.read(), "application/javascript")
                if url.path == "/plugin" and query.get("action") == ["getConfigHtml"]:
                    if self.session() not in host.sessions:
                        return self.send(302, "", headers=[("Location", "/login")])
                    return self.send(200, host.page_text())
                if url.path == "/favicon.ico":
                    return self.send(204, "")
                if url.path == "/login":
                    return self.send(200, LOGIN)
                return self.send(404, "<h1>404 Not Found</h1>")

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace")
                method = (query.get("s") or [""])[0]
                if url.path != "/plugin" or query.get("action") != ["a"] or query.get("name") != ["harbex"]:
                    return self.send(404, "<h1>404 Not Found</h1>")
                token_ok = self.headers.get("x-http-token", "") == host.token and host.token != ""
                host.posts.append((method, token_ok))
                if self.session() not in host.sessions:
                    return self.send(302, "", headers=[("Location", "/login")])
                if not token_ok:
                    return self.send(403, "Token check failed: reload the panel and log in again.",
                                     "text/plain; charset=utf-8")
                fields = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
                try:
                    answer = host.call(method, fields)
                except Exception:
                    # The panel shows its own error page for what a plug-in raises.
                    traceback.print_exc()
                    return self.send(500, "<html><body><h1>Internal Server Error</h1></body></html>")
                self.send(200, answer, "application/json")

            def do_HEAD(self):
                self.send(405, "")

        return Handler
