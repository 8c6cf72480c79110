#!/usr/bin/python3
"""The soak run: the whole local gateway under KEST_TIME_SCALE, a simulated property on it,
faults on a schedule, and at the end the checks of soak/check.py over what was recorded.

Everything the run sees goes into the report folder as it happens (events.jsonl,
requests.jsonl, samples.jsonl, faults.jsonl, kest-stamped.log, the database's log), so
that the checker can be run again over a finished run: soak/check.py REPORT."""

import argparse
import getpass
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing of the run is left in the tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_client as gc  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOGGED_IN = 0x40000
IDLE_TIMEOUT_MIN = 10  # DEBIT_CODE_TIMEOUT of the run's kestrdi.conf
BACKUP_TMPFS = "1m"


class Recorder:
    """Appends one JSON object a line to a file of the report, from any thread."""

    def __init__(self, path):
        self.f = open(path, "a", buffering=1)
        self.lock = threading.Lock()

    def put(self, **item):
        item.setdefault("t", time.time())
        with self.lock:
            self.f.write(json.dumps(item, sort_keys=True) + "\n")


class Soak:
    def __init__(self, a):
        self.a = a
        self.root = a.root
        self.report = a.report
        self.build = a.build
        self.bin = os.path.join(self.build, "bin")
        self.run_s = a.minutes * 60.0
        self.env = dict(os.environ)
        self.env.update(
            KEST_ROOT=self.root,
            KEST_LOG_FILE=os.path.join(self.root, "var/log/kest.log"),
            KEST_TIME_SCALE=str(a.scale),
            PATH=os.path.join(self.root, "usr/bin") + ":" + self.bin + ":" + os.environ["PATH"],
        )
        # The scheduler's control port: a free one of this machine, as other gateways and
        # tests on it may hold the usual 65206 (a scheduler that cannot take its port ends).
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.1", 0))
            self.sched_port = u.getsockname()[1]
        self.env["KEST_SCHEDULER_PORT"] = str(self.sched_port)
        # A sanitizer's report of any program of the gateway lands in the report folder
        # (the daemon's standard error is /dev/null).
        asan = self.env.get("ASAN_OPTIONS", "")
        self.sanitized = sanitized(self.build)
        if self.sanitized:
            # AddressSanitizer keeps freed memory aside (256 MB by default) before reusing it,
            # which a process's resident memory shows as growth: a small quarantine lets the
            # check of growth mean something in a sanitized build too.
            asan = (asan + ":" if asan else "") + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
        self.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "log_path=" + os.path.join(self.report, "asan")
        ubsan = self.env.get("UBSAN_OPTIONS", "")
        self.env["UBSAN_OPTIONS"] = (ubsan + ":" if ubsan else "") + "log_path=" + os.path.join(self.report, "ubsan")
        self.web_socket = os.path.join(self.root, "var/Kestwerk/unix_web_socket")
        self.stop = threading.Event()
        self.end_traffic = threading.Event()
        self.freeze = threading.Lock()  # held while a fault would lose a guest's change
        self.events = Recorder(os.path.join(self.report, "events.jsonl"))
        self.requests = Recorder(os.path.join(self.report, "requests.jsonl"))
        self.samples = Recorder(os.path.join(self.report, "samples.jsonl"))
        self.faults = Recorder(os.path.join(self.report, "faults.jsonl"))
        self.runs = []  # start times of the debit runs seen in the database log
        self.usage_runs = []  # start times of the per-byte runs seen in the system log
        self.runs_lock = threading.Lock()
        self.guests = {}
        self.guests_lock = threading.Lock()
        self.killed = set()  # pids the run ended itself
        self.mac_no = 0
        self.code_no = 0
        self.rng = random.Random(a.seed)
        self.web = None
        self.tmpfs = False

    # ---- the gateway -------------------------------------------------------------------

    def path(self, *p):
        return os.path.join(self.root, *p)

    def pid(self, name, field=0):
        try:
            with open(self.path("var/run", name + ".pid")) as f:
                return int(f.read().split()[field])
        except (OSError, ValueError, IndexError):
            return 0

    def pg_cluster(self):
        loc = self.path("pg/location")
        if os.path.exists(loc):
            with open(loc) as f:
                return f.read().strip()
        return self.path("pg")

    def pg_bindir(self):
        best = ""
        for v in sorted(os.listdir("/usr/lib/postgresql"), key=lambda s: int(s) if s.isdigit() else 0):
            if os.path.exists(f"/usr/lib/postgresql/{v}/bin/pg_ctl"):
                best = f"/usr/lib/postgresql/{v}/bin"
        return best

    def as_pg_owner(self, argv):
        return (["runuser", "-u", "postgres", "--"] + argv) if os.getuid() == 0 else argv

    def su_psql(self, sql):
        c = self.pg_cluster()
        owner = "postgres" if os.getuid() == 0 else getpass.getuser()
        argv = self.as_pg_owner([os.path.join(self.pg_bindir(), "psql"), "-X", "-q", "-h",
                                 os.path.join(c, "sock"), "-U", owner, "-d", "ipbilling", "-c", sql])
        return gc.run(argv, self.env)

    def prepare_root(self):
        os.makedirs(self.path("var/Kestwerk/backup"), exist_ok=True)
        os.makedirs(self.path("var/log"), exist_ok=True)
        # The daemon's settings: the sample's, with the backups in a folder of their own so
        # that the run can fill that folder's file system without touching the sockets.
        with open(os.path.join(TOP, "samples/kestrdi.conf")) as f:
            conf = f.read()
        conf = re.sub(r"(?m)^WORKING_DIR .*$", "WORKING_DIR /var/Kestwerk/backup", conf)
        conf = re.sub(r"(?m)^DEBIT_CODE_TIMEOUT .*$", f"DEBIT_CODE_TIMEOUT {IDLE_TIMEOUT_MIN}", conf)
        with open(self.path("var/Kestwerk/kestrdi.conf"), "w") as f:
            f.write(conf)
        # A small file system of its own for the backups (root only): the "backup folder
        # full" fault fills it. Without the right to mount, that fault is left out.
        backup = self.path("var/Kestwerk/backup")
        if os.getuid() == 0 and not os.path.ismount(backup):
            st, _, err = gc.run(["mount", "-t", "tmpfs", "-o", f"size={BACKUP_TMPFS},mode=0750",
                                 "soak-backup", backup], self.env)
            self.tmpfs = st == 0
            if not self.tmpfs:
                self.note(f"no tmpfs for the backups ({err.strip()}): the backup-full fault is left out")
        else:
            self.tmpfs = os.path.ismount(backup)

    def note(self, text):
        print(f"soak: {text}", flush=True)
        self.events.put(kind="note", text=text)

    def start_gateway(self):
        argv = [os.path.join(TOP, "scripts/gateway"), "start", "--build", self.build]
        if self.a.no_build:
            argv.append("--no-build")
        argv.append(self.root)
        with open(os.path.join(self.report, "gateway-start.out"), "w") as out:
            st = subprocess.run(argv, env=self.env, stdout=out, stderr=subprocess.STDOUT).returncode
        if st != 0:
            print(f"soak: scripts/gateway start failed; see {self.report}/gateway-start.out", file=sys.stderr)
            return False
        # Every statement in the database's log with its time: the debit runs are the
        # property's minutes. Parameters are left out: access codes are bound parameters.
        self.su_psql("ALTER SYSTEM SET log_statement = 'all'")
        self.su_psql("ALTER SYSTEM SET log_parameter_max_length = 0")
        self.su_psql("ALTER SYSTEM SET log_line_prefix = '%m [%p] '")
        # Every connection and its end, so that the gateway's open connections are known at
        # every moment, not only at the samples (the scheduler holds one for milliseconds).
        self.su_psql("ALTER SYSTEM SET log_connections = on")
        self.su_psql("ALTER SYSTEM SET log_disconnections = on")
        self.su_psql("SELECT pg_reload_conf()")
        url = open(self.path("var/run/kesweb.url")).read().strip() if os.path.exists(self.path("var/run/kesweb.url")) else ""
        if url:
            pw = open(self.path("var/Kestwerk/kesweb.password")).read().strip()
            self.web = gc.Web(url, "admin", pw)
            if self.web.login() != 200:
                self.note("kesweb login failed; its API is left out")
                self.web = None
        self.db = gc.Db(self.root)
        return True

    def stop_gateway(self):
        with open(os.path.join(self.report, "gateway-stop.out"), "w") as out:
            subprocess.run([os.path.join(TOP, "scripts/gateway"), "stop", self.root], env=self.env,
                           stdout=out, stderr=subprocess.STDOUT)
        backup = self.path("var/Kestwerk/backup")
        if self.tmpfs and os.path.ismount(backup):
            gc.run(["umount", backup], self.env)

    # ---- watching: the logs and the processes -------------------------------------------

    def tail_logs(self):
        """Stamps each line of the system log with the time it was seen, and learns the
        debit runs from the database's log as they come."""
        kest = self.path("var/log/kest.log")
        out = open(os.path.join(self.report, "kest-stamped.log"), "a", buffering=1)
        kpos = 0  # from the gateway's start: what it logged while starting counts too
        pglog = os.path.join(self.pg_cluster(), "server.log")
        ppos = os.path.getsize(pglog) if os.path.exists(pglog) else 0
        kbuf = pbuf = b""
        run_re = re.compile(rb"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \w+ \[\d+\] LOG:  execute <unnamed>: SELECT ses\.ses_seq_no, ses\.ses_mac, ses\.ses_assigned_ip.*ses_pay_no = 8")
        while not self.stop.is_set():
            t = time.time()
            try:
                with open(kest, "rb") as f:
                    f.seek(kpos)
                    data = f.read()
                kpos += len(data)
                kbuf += data
                *lines, kbuf = kbuf.split(b"\n")
                for line in lines:
                    out.write(f"{t:.3f} {line.decode(errors='replace')}\n")
                    if b"SCHEDULER: running for byte counters" in line:
                        with self.runs_lock:
                            self.usage_runs.append(t)
            except OSError:
                pass
            try:
                with open(pglog, "rb") as f:
                    f.seek(ppos)
                    data = f.read()
                ppos += len(data)
                pbuf += data
                *lines, pbuf = pbuf.split(b"\n")
                for line in lines:
                    m = run_re.match(line)
                    if m:
                        ts = pg_time(m.group(1).decode())
                        with self.runs_lock:
                            self.runs.append(ts)
            except OSError:
                pass
            time.sleep(0.02)

    def children(self):
        kids = {}
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/stat") as f:
                    st = f.read()
                ppid = int(st[st.rindex(")") + 2 :].split()[1])
                kids.setdefault(ppid, []).append(int(d))
            except (OSError, ValueError):
                pass
        return kids

    def proc(self, pid, comm=None, parent=None):
        """Memory and descriptors of a live process; None when it is gone, a zombie, or
        (pids come round again on a busy machine) not the program or child named."""
        try:
            if comm is not None or parent is not None:
                with open(f"/proc/{pid}/stat") as f:
                    st = f.read()
                name = st[st.index("(") + 1 : st.rindex(")")]
                ppid = int(st[st.rindex(")") + 2 :].split()[1])
                if (comm is not None and name != comm) or (parent is not None and ppid != parent):
                    return None
            rss = 0
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
                    if line.startswith("State:") and "Z" in line.split()[1]:
                        return None
            names = os.listdir(f"/proc/{pid}/fd")
            live = 0
            for n in names:
                try:
                    live += os.readlink(f"/proc/{pid}/fd/{n}") != "/dev/null"
                except OSError:
                    pass
            # The daemon points every inherited descriptor below 256 at /dev/null: the
            # others are the ones that tell what it holds.
            return {"pid": pid, "rss_kb": rss, "fds": len(names), "fds_live": live}
        except OSError:
            return None

    def sample(self):
        while not self.stop.is_set():
            kids = self.children()
            s = {"kind": "sample"}
            server = self.pid("kestrdi")
            sched = self.pid("kestrdi", 1)
            for name, pid, comm, parent in (("kestrdi", server, "kestrdi", None),
                                            ("scheduler", sched, "kestrdi", server),
                                            ("kesregd", self.pid("kesregd"), "kesregd", None),
                                            ("kessnmpd", self.pid("kessnmpd"), "kessnmpd", None),
                                            ("kesweb", self.pid("kesweb"), "kesweb", None)):
                p = self.proc(pid, comm, parent) if pid else None
                if p:
                    s[name] = p
            conns = [self.proc(k) for k in kids.get(server, []) if k != sched]
            conns = [c for c in conns if c]
            s["children"] = {"count": len(conns), "rss_kb_max": max([c["rss_kb"] for c in conns], default=0),
                             "fds_max": max([c["fds"] for c in conns], default=0),
                             "fds_live_max": max([c["fds_live"] for c in conns], default=0)}
            rows = self.db.run("SELECT count(*) FROM pg_stat_activity WHERE datname = 'ipbilling' "
                               "AND application_name <> 'soak' AND backend_type = 'client backend'", fetch=True) if self.db else None
            if rows:
                s["db_connections"] = rows[0][0]
            self.samples.put(**s)
            self.stop.wait(self.a.sample_every)

    # ---- the property's minutes --------------------------------------------------------

    def last_run(self):
        with self.runs_lock:
            return self.runs[-1] if self.runs else 0.0

    def between_runs(self):
        """Waits until a guest's change cannot meet a debit run: from 0.3 to 0.7 of the
        way between two runs (they come every 60 s of property time), and no fault holds
        the guests. Returns with the freeze lock held; the caller releases it."""
        period = 60.0 / self.a.scale
        while True:
            self.freeze.acquire()
            t = time.time()
            last = self.last_run()
            phase = (t - last) / period if last else 0.5
            if t - last > 3 * period or 0.3 <= (phase % 1.0) <= 0.7:
                return
            self.freeze.release()
            wait = ((0.45 - phase % 1.0) % 1.0) * period
            time.sleep(max(0.005, wait))

    # ---- guests ------------------------------------------------------------------------

    def new_mac(self):
        self.mac_no += 1
        n = self.mac_no
        return "02:5a:%02x:%02x:%02x:%02x" % ((n >> 24) & 255, (n >> 16) & 255, (n >> 8) & 255, n & 255)

    def new_code(self):
        self.code_no += 1
        return "SOAK-%06d-%04d" % (self.code_no, self.rng.randrange(10000))

    def hook(self, kind, fields, who="frontend"):
        t0 = time.time()
        r = gc.hook(self.web_socket, kind, fields)
        self.requests.put(t=t0, client=who, type=kind, latency_ms=(time.time() - t0) * 1000.0,
                          outcome=r.outcome, reply_type=r.reply_type, detail=r.detail)
        return r

    def guest(self, gid):
        """One guest from arrival to departure."""
        rng = random.Random(self.a.seed * 100003 + gid)
        mac = self.new_mac()
        room = str(100 + rng.randrange(60))
        port = 3
        mode = "idle" if rng.random() < 0.6 else "exhaust"
        minutes = rng.randrange(300, 3000) if mode == "idle" else rng.randrange(5, 40)
        g = {"gid": gid, "mac": mac, "mode": mode}
        with self.guests_lock:
            self.guests[gid] = g

        def ev(kind, **kw):
            self.events.put(kind=kind, gid=gid, mac=mac, **kw)

        # Appears on the network and is registered by the front end.
        with self.freeze:
            st, out, err = gc.run([os.path.join(self.bin, "kesregsim"), "appear", "--mac", mac, "--room", room,
                                   "--port", str(port)], self.env)
        if st != 0:
            ev("appear_failed", detail=err.strip())
            return
        ip = out.strip().split()[-1]
        g["ip"] = ip
        ev("appear", ip=ip)
        via_web = self.web is not None and rng.random() < 0.25
        for attempt in range(20):
            if self.stop.is_set():
                return
            with self.freeze:
                if via_web:
                    t0 = time.time()
                    code, body = self.web.call("POST", f"/api/entries/{mac}/register",
                                               {"room": room, "port": port, "service": "standard"})
                    if code == 401:
                        self.web.login()
                        code, body = self.web.call("POST", f"/api/entries/{mac}/register",
                                                   {"room": room, "port": port, "service": "standard"})
                    self.requests.put(t=t0, client="kesweb", type="register", latency_ms=(time.time() - t0) * 1000.0,
                                      outcome="reply" if code else "closed", reply_type=code, detail=body[:200].decode(errors="replace"))
                    ok = code == 200
                else:
                    ok = self.hook(11, [ip, mac, room, str(port), "standard"]).reply_type == 200
            if ok:
                break
            time.sleep(1.0)
        else:
            ev("register_failed")
            return
        ev("register", via="kesweb" if via_web else "socket")

        # Logs in with an access code: the front end writes the code and the session, then
        # marks the client logged in.
        code = self.new_code()
        for attempt in range(60):
            if self.stop.is_set():
                return
            self.between_runs()
            try:
                t0 = time.time()
                ok = self.db.run("INSERT INTO access_codes (acc_access_code, acc_remaining_minutes, "
                                 "acc_has_been_logged_out) VALUES (%s, %s, false) ON CONFLICT DO NOTHING",
                                 (code, minutes))
                ok = ok and self.db.run(
                    "INSERT INTO session_info (ses_mac, ses_assigned_ip, ses_access_code, ses_pay_no, ses_reg_type, "
                    "ses_reg_expire_dt, ses_orig_expire_dt, ses_curr_auth_conc_seq_no, ses_room) "
                    "SELECT %s, %s, %s, 8, 'R1', now()::timestamp + interval '2 days', "
                    "now()::timestamp + interval '2 days', 0, %s WHERE NOT EXISTS "
                    "(SELECT 1 FROM session_info WHERE ses_access_code = %s)",
                    (mac, ip, code, room, code))
                ok = ok and self.hook(25, [mac, ip, str(LOGGED_IN)]).reply_type == 170
                t1 = time.time()
            finally:
                self.freeze.release()
            if ok:
                break
            time.sleep(1.0)
        else:
            ev("login_failed", code=code)
            return
        g["code"] = code
        ev("login", code=code, minutes=minutes, start=t0, end=t1, mode=mode)

        # Sends traffic, then stops: an idle guest is made idle (its last use put back by
        # the timeout) the timeout later; an exhausting one sends until its code is used
        # up and the scheduler has logged it out.
        period = 60.0 / self.a.scale
        if mode == "idle":
            send_for = rng.uniform(5, 40) * period
        else:
            send_for = (minutes + 30) * period  # until the logout ends it
        until = time.time() + send_for
        while time.time() < until and not self.end_traffic.is_set():
            if mode == "exhaust":
                rows = self.db.run("SELECT acc_has_been_logged_out FROM access_codes WHERE acc_access_code = %s",
                                   (code,), fetch=True)
                if rows and rows[0][0]:
                    break
            bin_, bout = rng.randrange(1, 200000), rng.randrange(1, 50000)
            t0 = time.time()
            st, _, err = gc.run([os.path.join(self.bin, "kesregsim"), "traffic", "--mac", mac, "--in", str(bin_),
                                 "--out", str(bout), "--idle", "0"], self.env)
            ev("traffic", start=t0, end=time.time(), bytes_in=bin_, bytes_out=bout, ok=st == 0,
               detail=err.strip()[:200])
            time.sleep(rng.uniform(0.5, 2.5) * period)
        if self.end_traffic.is_set():
            return
        if mode == "idle":
            # Idle as the driver will see it: its last use put back by the timeout and a
            # minute, and that much property time has passed since its last byte (two
            # per-byte runs, so one the driver missed is made up by the next).
            self.stop.wait((IDLE_TIMEOUT_MIN + 1) * period)
            if self.stop.is_set() or self.end_traffic.is_set():
                return
            for attempt in range(60):
                self.between_runs()
                try:
                    t0 = time.time()
                    st, _, err = gc.run([os.path.join(self.bin, "kesregsim"), "traffic", "--mac", mac, "--in", "0",
                                         "--out", "0", "--idle", str(IDLE_TIMEOUT_MIN * 60 + 60)], self.env)
                    t1 = time.time()
                finally:
                    self.freeze.release()
                if st == 0:
                    break
                time.sleep(1.0)
            ev("idle", start=t0, end=t1, ok=st == 0)

        # Waits for the scheduler's logout, as the front end sees it in the database.
        while not self.stop.is_set() and not self.end_traffic.is_set():
            rows = self.db.run("SELECT acc_has_been_logged_out FROM access_codes WHERE acc_access_code = %s",
                               (code,), fetch=True)
            if rows and rows[0][0]:
                ev("logout_seen")
                break
            self.stop.wait(1.0)
        else:
            return
        # Leaves once a per-byte run has begun after the logout, which counts the last
        # bytes of the session (an entry deleted before would take them along); the
        # front end deletes the entry.
        out_t = time.time()
        give_up = out_t + 60 * period
        while not self.stop.is_set() and time.time() < give_up:
            with self.runs_lock:
                if self.usage_runs and self.usage_runs[-1] > out_t:
                    break
            self.stop.wait(0.2 * period)
        self.stop.wait(1.0 * period)  # the run's rows are written within it
        if self.stop.is_set():
            return
        with self.freeze:
            r = self.hook(14, [ip])
        ev("leave", reply_type=r.reply_type)

    def guests_loop(self):
        gid = 0
        threads = []
        while not self.stop.is_set() and not self.end_traffic.is_set():
            threads = [t for t in threads if t.is_alive()]
            while len(threads) < self.a.guests and not self.end_traffic.is_set():
                gid += 1
                t = threading.Thread(target=self.guest, args=(gid,), daemon=True)
                t.start()
                threads.append(t)
                time.sleep(self.rng.uniform(0.05, 0.3))
            time.sleep(0.2)
        for t in threads:
            t.join(timeout=30)

    # ---- the front end's steady requests and the operator ------------------------------

    def any_guest(self):
        with self.guests_lock:
            gs = [g for g in self.guests.values() if "ip" in g]
        return self.rng.choice(gs) if gs else None

    def frontend(self, seed):
        rng = random.Random(seed)
        period = 60.0 / self.a.scale
        while not self.stop.is_set():
            g = self.any_guest()
            pick = rng.random()
            if g and pick < 0.35:
                self.hook(6, [g["ip"], str(LOGGED_IN)])
            elif g and pick < 0.6:
                self.hook(10, [g["ip"]])
            elif pick < 0.7:
                self.hook(1, ["a", "b", "c", "d", "e"])
            elif pick < 0.78:
                self.hook(2, [""])
            elif pick < 0.9:
                self.hook(20, [""])
            elif self.web:
                t0 = time.time()
                path = rng.choice(["/api/entries?per_page=20", "/api/health", "/metrics"])
                code, body = self.web.call("GET", path)
                if code == 401:
                    self.web.login()
                    code, body = self.web.call("GET", path)
                self.requests.put(t=t0, client="kesweb", type=path.split("?")[0],
                                  latency_ms=(time.time() - t0) * 1000.0,
                                  outcome="reply" if code else "closed", reply_type=code,
                                  detail="" if code == 200 else body[:200].decode(errors="replace"))
            self.stop.wait(rng.uniform(0.1, 0.4) * period)

    def operator(self):
        period = 60.0 / self.a.scale
        kescl = os.path.join(self.bin, "kescl")
        while not self.stop.is_set():
            g = self.any_guest()
            argv = self.rng.choice([[kescl, "--health"], [kescl, "--updateports"]] +
                                   ([[kescl, "--getregentry", "-M", g["mac"]]] if g else []))
            t0 = time.time()
            st, out, err = gc.run(argv, self.env)
            self.requests.put(t=t0, client="kescl", type=" ".join(argv[1:2]),
                              latency_ms=(time.time() - t0) * 1000.0,
                              outcome="reply" if st >= 0 else "timeout", reply_type=st,
                              detail=(err or out).strip()[-200:] if st != 0 else "")
            self.stop.wait(self.rng.uniform(2, 5) * period)

    # ---- faults ------------------------------------------------------------------------

    def fault(self, kind, fn):
        t0 = time.time()
        print(f"soak: {time.strftime('%H:%M:%S')} fault {kind}", flush=True)
        info = fn() or {}
        self.faults.put(kind=kind, start=t0, end=time.time(), **info)

    def newest_backup(self):
        d = self.path("var/Kestwerk/backup")
        files = [os.path.join(d, f) for f in os.listdir(d) if f.startswith("kest_backup") and f[11:].isdigit()]
        files = [f for f in files if os.path.getsize(f) > 0]
        return max(files, key=os.path.getmtime) if files else ""

    def wait_gone(self, pid, seconds=10):
        end = time.time() + seconds
        while time.time() < end:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().split(") ", 1)[1][0] == "Z":
                        return True
            except OSError:
                return True
            time.sleep(0.02)
        return False

    def fault_driver(self):
        """The driver stand-in SIGKILLed just after a backup, then started empty and
        loaded from the newest backup with kescl --restore, as an operator does."""
        with self.freeze:
            newest = self.newest_backup()
            before = os.path.getmtime(newest) if newest else 0
            end = time.time() + 4 * 60.0 / self.a.scale + 5
            while time.time() < end:
                b = self.newest_backup()
                if b and os.path.getmtime(b) > before:
                    break
                time.sleep(0.01)
            backup = self.newest_backup()
            backup_t = os.path.getmtime(backup) if backup else 0
            pid = self.pid("kesregd")
            self.killed.add(pid)
            kill_t = time.time()
            os.kill(pid, signal.SIGKILL)
            self.wait_gone(pid)
            out = open(self.path("var/log/kesregd.out"), "a")
            p = subprocess.Popen([os.path.join(self.bin, "kesregd")], env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                 start_new_session=True, cwd=TOP)
            with open(self.path("var/run/kesregd.pid"), "w") as f:
                f.write(f"{p.pid}\n")
            dev = self.path("dev/kes")
            for _ in range(500):
                try:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(dev)
                    s.close()
                    break
                except OSError:
                    time.sleep(0.01)
            st, out_, err = gc.run([os.path.join(self.bin, "kescl"), "--restore", "-F", backup], self.env)
            restored_t = time.time()
        return {"backup": os.path.basename(backup), "backup_t": backup_t, "kill_t": kill_t,
                "restored_t": restored_t, "restore_status": st, "restore_err": err.strip()[-300:],
                "old_pid": pid, "new_pid": p.pid}

    def scheduler_alive(self):
        sp = self.pid("kestrdi", 1)
        return bool(sp) and self.proc(sp, "kestrdi", self.pid("kestrdi")) is not None

    def restart_daemon(self):
        pid = self.pid("kestrdi")
        sp = self.pid("kestrdi", 1)
        self.killed.update({pid, sp})
        os.kill(pid, signal.SIGTERM)
        self.wait_gone(pid, 30)
        st, out, err = gc.run([os.path.join(self.bin, "kescl"), "--daemon"], self.env, timeout=60)
        return st, err.strip()[-300:]

    def fault_pg(self):
        """PostgreSQL restarted (fast shutdown). A scheduler that woke while the server was
        down has ended (it does not outlive an unreachable database); the operator then
        restarts the daemon."""
        with self.freeze:
            c = self.pg_cluster()
            data = os.path.join(c, "data")
            pg_ctl = os.path.join(self.pg_bindir(), "pg_ctl")
            st, _, err = gc.run(self.as_pg_owner([pg_ctl, "-D", data, "-m", "fast", "-w", "stop"]), self.env,
                                timeout=120)
            down_t = time.time()
            # Down for two property minutes, as a restart of a real server takes a while.
            time.sleep(2 * 60.0 / self.a.scale)
            st2, _, err2 = gc.run(self.as_pg_owner([pg_ctl, "-D", data, "-w", "-t", "60", "-l",
                                                    os.path.join(c, "server.log"), "-o",
                                                    f"-c listen_addresses='' -k {os.path.join(c, 'sock')} -p 5432",
                                                    "start"]), self.env, timeout=120)
            st = st or st2
            err = err + err2
            up_t = time.time()
        time.sleep(3 * 60.0 / self.a.scale + 0.5)
        info = {"restart_status": st, "down_t": down_t, "up_t": up_t, "detail": err.strip()[-300:]}
        if not self.scheduler_alive():
            with self.freeze:
                info["scheduler_ended"] = True
                info["daemon_restart_t"] = time.time()
                info["daemon_restart"] = self.restart_daemon()
                info["daemon_up_t"] = time.time()
        return info

    def fault_snmpd(self):
        pid = self.pid("kessnmpd")
        self.killed.add(pid)
        os.kill(pid, signal.SIGKILL)
        self.wait_gone(pid)
        time.sleep(2 * 60.0 / self.a.scale)
        out = open(self.path("var/log/kessnmpd.out"), "a")
        p = subprocess.Popen([os.path.join(self.bin, "kessnmpd")], env=self.env, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True, cwd=TOP)
        with open(self.path("var/run/kessnmpd.pid"), "w") as f:
            f.write(f"{p.pid}\n")
        return {"old_pid": pid, "new_pid": p.pid}

    def fault_backup_full(self):
        if not self.tmpfs:
            return {"skipped": "no file system of its own for the backups"}
        filler = self.path("var/Kestwerk/backup/soak-filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        try:
            with open(filler, "ab") as f:
                while True:
                    f.write(b"\0")
                    f.flush()
        except OSError:
            pass
        full_t = time.time()
        time.sleep(4 * 60.0 / self.a.scale)
        os.unlink(filler)
        return {"full_t": full_t, "freed_t": time.time()}

    def fault_sighup(self):
        pid = self.pid("kestrdi")
        for _ in range(30):
            os.kill(pid, signal.SIGHUP)
            time.sleep(0.01)
        return {"count": 30, "pid": pid}

    def fault_stalled_clients(self):
        """Front-end clients that stop in the middle of a packet, and some that send
        requests and never read their answers."""
        socks = []
        for i in range(4):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.web_socket)
            s.sendall(gc.packet(6, "10.10.0.2" + gc.DELIM + "4")[:300])
            socks.append(s)
        for i in range(2):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(self.web_socket)
            s.setblocking(False)
            for _ in range(200):
                try:
                    s.send(gc.packet(2, ""))
                except BlockingIOError:
                    break
            socks.append(s)
        time.sleep(3.0)
        for s in socks:
            s.close()
        return {"mid_packet": 4, "never_read": 2}

    def faults_loop(self):
        kinds = [("sighup_burst", self.fault_sighup), ("snmpd_kill", self.fault_snmpd),
                 ("stalled_clients", self.fault_stalled_clients), ("backup_full", self.fault_backup_full),
                 ("pg_restart", self.fault_pg), ("driver_kill", self.fault_driver)]
        first, last = 0.12 * self.run_s, 0.85 * self.run_s
        gap = max(8.0, min(60.0, (last - first) / len(kinds)))
        t = self.t0 + first
        i = 0
        while t < self.t0 + last:
            if self.stop.wait(max(0.0, t - time.time())):
                return
            kind, fn = kinds[i % len(kinds)]
            try:
                self.fault(kind, fn)
            except Exception as e:  # a fault that could not be made is a finding of its own
                self.faults.put(kind=kind, start=t, end=time.time(), error=repr(e))
            i += 1
            t += gap

    # ---- the run -----------------------------------------------------------------------

    def final_accounting(self):
        """Ends the guests' traffic, asks for a per-byte run and waits for it, then keeps
        what the database holds for the checker."""
        self.end_traffic.set()
        time.sleep(3 * 60.0 / self.a.scale)
        stamp = time.time()
        marker = "SCHEDULER: running for byte counters"
        path = os.path.join(self.report, "kest-stamped.log")
        for attempt in range(3):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.sendto(b"KESTRDI COLLECT USAGE STATS: soak", ("127.0.0.1", self.sched_port))
            end = time.time() + 10
            seen = False
            while time.time() < end and not seen:
                time.sleep(0.2)
                with open(path) as f:
                    for line in f:
                        if marker in line and float(line.split(" ", 1)[0]) > stamp:
                            seen = True
                            break
            if seen:
                break
        time.sleep(2.0)
        # Read between two debit runs, so that each run is wholly before or after.
        self.between_runs()
        try:
            stamp = time.time()
            rows = self.db.run("SELECT acc_access_code, acc_remaining_minutes, acc_has_been_logged_out FROM access_codes "
                           "WHERE acc_access_code LIKE 'SOAK-%%'", fetch=True) or []
        finally:
            self.freeze.release()
        codes = {r[0]: {"remaining": int(r[1]), "logged_out": bool(r[2])} for r in rows}
        rows = self.db.run("SELECT s.ses_seq_no, s.ses_mac, s.ses_access_code, "
                           "coalesce((SELECT sum(str_no_bytes_in) FROM session_traffic t WHERE t.str_ses_seq_no = s.ses_seq_no), 0), "
                           "coalesce((SELECT sum(str_no_bytes_out) FROM session_traffic t WHERE t.str_ses_seq_no = s.ses_seq_no), 0), "
                           "(SELECT count(*) FROM session_traffic t WHERE t.str_ses_seq_no = s.ses_seq_no), "
                           "u.usr_bytes_in, u.usr_bytes_out FROM session_info s LEFT JOIN user_status u "
                           "ON u.usr_ses_seq_no = s.ses_seq_no WHERE s.ses_access_code LIKE 'SOAK-%%'", fetch=True) or []
        sessions = {r[2]: {"ses": r[0], "mac": r[1], "traffic_in": int(r[3]), "traffic_out": int(r[4]), "rows": r[5],
                           "total_in": None if r[6] is None else int(r[6]),
                           "total_out": None if r[7] is None else int(r[7])} for r in rows}
        with open(os.path.join(self.report, "db-final.json"), "w") as f:
            json.dump({"t": stamp, "codes": codes, "sessions": sessions, "final_usage_run_seen": seen}, f, indent=1)

    def main(self):
        os.makedirs(self.report, exist_ok=True)
        with open(os.path.join(self.report, "run.json"), "w") as f:
            json.dump({"minutes": self.a.minutes, "guests": self.a.guests, "scale": self.a.scale,
                       "root": self.root, "seed": self.a.seed, "idle_timeout_min": IDLE_TIMEOUT_MIN,
                       "sanitized": self.sanitized, "asan_options": self.env["ASAN_OPTIONS"],
                       "commit": subprocess.run(["git", "-C", TOP, "rev-parse", "--short", "HEAD"],
                                                capture_output=True, text=True).stdout.strip()}, f)
        self.prepare_root()
        if not self.start_gateway():
            self.stop_gateway()
            return 2
        self.t0 = time.time()
        threads = [threading.Thread(target=self.tail_logs, daemon=True),
                   threading.Thread(target=self.sample, daemon=True)]
        for t in threads:
            t.start()
        time.sleep(2)
        work = [threading.Thread(target=self.guests_loop, daemon=True),
                threading.Thread(target=self.operator, daemon=True),
                threading.Thread(target=self.faults_loop, daemon=True)]
        work += [threading.Thread(target=self.frontend, args=(i,), daemon=True) for i in range(self.a.frontends)]
        for t in work:
            t.start()
        try:
            while time.time() < self.t0 + self.run_s:
                time.sleep(1)
                left = self.t0 + self.run_s - time.time()
                if int(left) % 60 == 0 and left > 30:
                    print(f"soak: {time.strftime('%H:%M:%S')} {left / 60:.0f} min left", flush=True)
            self.final_accounting()
        finally:
            self.stop.set()
            time.sleep(1)
            with open(os.path.join(self.report, "end.json"), "w") as f:
                json.dump({"t": time.time(), "killed": sorted(p for p in self.killed if p),
                           "runs": self.runs}, f)
            self.keep_logs()
            self.stop_gateway()
        return 0

    def keep_logs(self):
        shutil.copy(os.path.join(self.pg_cluster(), "server.log"), os.path.join(self.report, "pg-server.log"))
        for name in ("kesregd.out", "kessnmpd.out", "kesweb.out"):
            p = self.path("var/log", name)
            if os.path.exists(p):
                shutil.copy(p, os.path.join(self.report, name))


def sanitized(build):
    """Whether the build has the sanitizers (KEST_SANITIZE in its CMake cache)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            return any(line.strip() in ("KEST_SANITIZE:BOOL=ON", "KEST_SANITIZE:UNINITIALIZED=ON") for line in f)
    except OSError:
        return False


def pg_time(text):
    """The database log's time ("2027-01-04 11:20:59.883"; the server logs in UTC) as
    seconds since the epoch."""
    import calendar
    base = calendar.timegm(time.strptime(text[:19], "%Y-%m-%d %H:%M:%S"))
    return base + int(text[20:23]) / 1000.0


def main():
    p = argparse.ArgumentParser(description="soak run of the local gateway")
    p.add_argument("--minutes", type=float, default=5)
    p.add_argument("--guests", type=int, default=24)
    p.add_argument("--scale", type=int, default=60)
    p.add_argument("--frontends", type=int, default=2)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--sample-every", type=float, default=2.0)
    p.add_argument("--report", default="")
    p.add_argument("--build", default=os.path.join(TOP, "build"))
    p.add_argument("--no-build", action="store_true")
    p.add_argument("root", nargs="?", default="")
    a = p.parse_args()
    a.root = os.path.abspath(a.root or os.path.join(TOP, ".sandbox/soak"))
    a.report = os.path.abspath(a.report or os.path.join(a.root + "-report"))
    a.build = os.path.abspath(a.build)
    if os.path.exists(os.path.join(a.root, "var/run/kestrdi.pid")):
        print(f"soak: {a.root} holds a running gateway; stop it (scripts/gateway stop {a.root}) or name another root",
              file=sys.stderr)
        return 2
    # The run's root is its own: a root an earlier run left is made afresh (its database
    # would hold that run's codes); any other folder that holds files is refused.
    marker = os.path.join(a.root, ".soak-root")
    if os.path.exists(a.root) and os.listdir(a.root):
        if not os.path.exists(marker):
            print(f"soak: {a.root} holds files of something else; name an empty or new folder", file=sys.stderr)
            return 2
        backup = os.path.join(a.root, "var/Kestwerk/backup")
        if os.path.ismount(backup):
            subprocess.run(["umount", backup])
        subprocess.run([os.path.join(TOP, "scripts/gateway-db"), "stop", a.root], capture_output=True)
        shutil.rmtree(a.root)
    os.makedirs(a.root, exist_ok=True)
    open(marker, "w").close()
    shutil.rmtree(a.report, ignore_errors=True)
    os.makedirs(a.report)
    s = Soak(a)
    st = s.main()
    if st != 0:
        return st
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import check
    return check.main([a.report])


if __name__ == "__main__":
    sys.exit(main())
