"""Clients of the local gateway the soak run drives: the web-hooks socket (the front end's
packets), kesweb's JSON API, the database, and the programs kesregsim, kescl and kesregd."""

import json
import os
import socket
import struct
import subprocess
import threading
import time
import urllib.request
import http.cookiejar

import psycopg2

PACKET = 1040
PAYLOAD = 1024
DELIM = "DELIM"


def packet(kind, text, version=1):
    body = text.encode()[: PAYLOAD - 1]
    return struct.pack("!iiii", version, kind, 0, 0) + body.ljust(PAYLOAD, b"\0")


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return data
        data += chunk
    return data


class HookResult:
    """What one request got: the final reply's type and text, or what went wrong."""

    def __init__(self, outcome, reply_type=None, text="", packets=0, detail=""):
        self.outcome = outcome  # "reply", "closed" (no reply), "timeout", "refused" (no connect)
        self.reply_type = reply_type
        self.text = text
        self.packets = packets
        self.detail = detail


def hook(path, kind, fields, timeout=15.0):
    """One request on a fresh connection, as the front end sends it; every packet of the
    answer is read up to the final reply (more == 0)."""
    text = DELIM.join(fields) if isinstance(fields, (list, tuple)) else fields
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        try:
            s.connect(path)
        except OSError as e:
            return HookResult("refused", detail=str(e))
        try:
            s.sendall(packet(kind, text))
            n = 0
            while True:
                p = read_exactly(s, PACKET)
                if len(p) < PACKET:
                    return HookResult("closed", packets=n, detail=f"closed after {len(p)} bytes")
                n += 1
                _, rtype, more, _ = struct.unpack("!iiII", p[:16])
                if more == 0:
                    body = p[16:].split(b"\0", 1)[0].decode(errors="replace")
                    return HookResult("reply", rtype, body, n)
        except socket.timeout:
            return HookResult("timeout", detail=f"no final reply within {timeout} s")
        except OSError as e:
            return HookResult("closed", detail=str(e))
    finally:
        s.close()


class Web:
    """kesweb's JSON API with one operator session."""

    def __init__(self, url, name, password):
        self.url = url.rstrip("/")
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))
        self.csrf = ""
        self.name, self.password = name, password

    def call(self, method, path, body=None, timeout=15.0):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if self.csrf:
            req.add_header("X-CSRF-Token", self.csrf)
        try:
            with self.opener.open(req, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()
        except (urllib.error.URLError, OSError) as e:
            return 0, str(e).encode()

    def login(self):
        st, body = self.call("POST", "/api/login", {"name": self.name, "password": self.password})
        if st == 200:
            try:
                self.csrf = json.loads(body).get("csrf", "") or json.loads(body).get("csrfToken", "")
            except ValueError:
                self.csrf = ""
        return st


class Db:
    """The front end's connection to the gateway database (the kest account of
    kestlib.conf), reopened after the server went away."""

    def __init__(self, root):
        conf = {}
        with open(os.path.join(root, "var/Kestwerk/kestlib.conf")) as f:
            for line in f:
                parts = line.split(None, 1)
                if len(parts) == 2:
                    conf[parts[0]] = parts[1].strip()
        self.args = dict(
            host=conf.get("DB_HOST", ""),
            port=conf.get("DB_PORT", "5432"),
            dbname=conf.get("DB_NAME", "ipbilling"),
            user=conf.get("DB_USER", ""),
            password=conf.get("DB_PASSWORD", ""),
            connect_timeout=5,
            application_name="soak",
        )
        self.conn = None
        self.lock = threading.Lock()

    def run(self, sql, params=(), fetch=False):
        """Runs one statement in its own transaction; None when the server cannot be
        reached (the caller tries again later)."""
        with self.lock:
            return self._run(sql, params, fetch)

    def _run(self, sql, params, fetch):
        for attempt in range(2):
            try:
                if self.conn is None or self.conn.closed:
                    self.conn = psycopg2.connect(**self.args)
                    self.conn.autocommit = True
                with self.conn.cursor() as c:
                    c.execute(sql, params)
                    return c.fetchall() if fetch else True
            except psycopg2.Error:
                try:
                    if self.conn is not None:
                        self.conn.close()
                except psycopg2.Error:
                    pass
                self.conn = None
                if attempt == 1:
                    return None
        return None


def run(argv, env, timeout=30, stdin=None):
    """A program of the gateway; (status, stdout, stderr), status -1 when it hung."""
    try:
        p = subprocess.run(argv, env=env, input=stdin, capture_output=True, timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return -1, "", f"no end within {timeout} s"


def now():
    return time.time()
