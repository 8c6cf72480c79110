#!/usr/bin/python3
"""The checks of a soak run and its report: soak/check.py REPORT.

Reads what soak/soak.py recorded in REPORT and writes REPORT/verdict.txt, REPORT/faults.md,
REPORT/report.md and the plots; prints the verdict line and ends with status 0 only when
every check holds."""

import calendar
import json
import os
import re
import statistics
import sys
import time

CREDIT_MIN = None  # the idle timeout less one, from run.json
# How long a debit run may take from its query to the last guest it reads: a guest's
# change within that time before a run's query may or may not be seen by it.
RUN_READ_S = 0.3
# Bounds of "no growth", last tenth of the run against the first tenth.
RSS_FACTOR, RSS_FACTOR_SANITIZED, RSS_SLACK_KB = 1.2, 1.5, 2048
FD_SLACK = 2
DB_SLACK = 2
ERROR_PRIORITIES = ("emerg", "alert", "crit", "err")
# Error lines the gateway writes by design in every run, with the reason they are no fault.
EXPECTED_ERRORS = [
    (re.compile(r"^SCHEDULER Received request to calculate user statistics from : soak$"),
     "the run's own usage request at its end (the scheduler logs requests at error priority)"),
    (re.compile(r"^kescl: (number of (vlan|auth) port_mappings in DB: \d+|read (vlan|auth) port mapping: .*)$"),
     "the operator's kescl --updateports, whose report of the mappings is logged at error priority"),
]
# Error lines that a fault explains, by fault kind, beside the time window of the fault.
FAULT_ERRORS = {
    "driver_kill": [r"driver|kes\b|/dev/kes|kestGet|kestFillHealthStr|kestParseHealthStr|Could not|could not|regdriver|SCHEDULER|backup|restore|stream|kescl|hook|Error|error|ERROR"],
    "pg_restart": [r"SCHEDULER|database|DB|connect|port cache|mapping|cache|postgres|server|connection|Abnormal"],
    "snmpd_kill": [r"kessnmpd|snmp|resolv|switch|SNMP|Resolv|connect"],
    "backup_full": [r"backup|space|write|No space|kest_backup|cld_"],
    "stalled_clients": [r"packet cut off|writable|SEND|send|Socket|socket|read"],
    "sighup_burst": [r"SIGHUP|conf|cld_"],
}


def pg_time(text):
    base = calendar.timegm(time.strptime(text[:19], "%Y-%m-%d %H:%M:%S"))
    return base + int(text[20:23]) / 1000.0


def timeline(runs, login, idle, minutes, credit, window):
    """What a guest's code can hold after the debit runs at the times RUNS: the set of
    (minutes left, logged out) the runs may have left, the first run that may have logged
    it out, why the set has more than one member ("race", "driver", "pg"), and the runs
    that charged it on the plain path (the plot's expectation).

    login and idle are the guest's changes ({"start", "end"}; idle None for a guest that
    never went idle). A run whose query came after a change's end saw it, one that began
    RUN_READ_S before its start did not, one between may have. window(r) names the fault
    during which run r may have been lost for the guest, or None."""
    states = {(minutes, False)}
    nominal = (minutes, False)
    first_out = None
    why = set()
    charged = []
    for r in runs:
        if r + RUN_READ_S < login["start"]:
            continue
        seen = [True] if r > login["end"] else [True, False]
        if len(seen) > 1:
            why.add("race")
        if idle is None or r + RUN_READ_S < idle["start"]:
            act = [True]
        elif r > idle["end"]:
            act = [False]
        else:
            act = [True, False]
            why.add("race")
        lost = window(r)
        skip = [False, True] if lost else [False]
        if lost:
            why.add(lost)
        nxt = set()
        for rem, out in states:
            for s in seen:
                for a in act:
                    for k in skip:
                        if out or not s or k:
                            nxt.add((rem, out))
                        elif a and rem > 0:
                            nxt.add((rem - 1, False))  # charged a minute
                        elif a:
                            nxt.add((rem, True))  # used up: logged out, no credit
                        else:
                            nxt.add((rem + credit if rem > 0 else rem, True))  # idle: credit
        states = nxt
        if first_out is None and any(out for _, out in states):
            first_out = r
        if not nominal[1] and r > (login["start"] + login["end"]) / 2:
            active = idle is None or r < (idle["start"] + idle["end"]) / 2
            if active and nominal[0] > 0:
                nominal = (nominal[0] - 1, False)
                charged.append(r)
            else:
                nominal = (nominal[0], True)
    return states, first_out, why, charged


def jsonl(path):
    out = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(json.loads(line))
    return out


class Report:
    def __init__(self, d):
        self.d = d
        self.run = json.load(open(os.path.join(d, "run.json")))
        self.events = jsonl(os.path.join(d, "events.jsonl"))
        self.requests = jsonl(os.path.join(d, "requests.jsonl"))
        self.samples = jsonl(os.path.join(d, "samples.jsonl"))
        self.faults = jsonl(os.path.join(d, "faults.jsonl"))
        self.final = json.load(open(os.path.join(d, "db-final.json")))
        self.end = json.load(open(os.path.join(d, "end.json")))
        self.period = 60.0 / self.run["scale"]
        self.failures = []
        self.lines = []  # the report's text
        self.read_pg_log()
        self.read_kest_log()
        self.t0 = self.samples[0]["t"] if self.samples else 0
        self.t1 = self.final["t"]

    def fail(self, text):
        self.failures.append(text)

    def out(self, text=""):
        self.lines.append(text)

    # ---- inputs ----------------------------------------------------------------------

    def read_pg_log(self):
        run_re = re.compile(r"^(\S+ \S+) \w+ \[\d+\] LOG:  execute <unnamed>: SELECT ses\.ses_seq_no, ses\.ses_mac, "
                            r"ses\.ses_assigned_ip.*ses_pay_no = 8")
        charge_re = re.compile(r"^(\S+ \S+) \w+ \[\d+\] LOG:  execute <unnamed>: update access_codes set "
                               r"acc_remaining_minutes = acc_remaining_minutes - 1")
        self.runs, self.charges = [], []
        with open(os.path.join(self.d, "pg-server.log"), errors="replace") as f:
            for line in f:
                m = run_re.match(line)
                if m:
                    self.runs.append(pg_time(m.group(1)))
                    continue
                m = charge_re.match(line)
                if m:
                    self.charges.append(pg_time(m.group(1)))
        self.runs.sort()
        self.read_pg_connections()

    def read_pg_connections(self):
        """The gateway's open database connections over time, from the connections and
        disconnections the server logs (the run's own, application_name soak, and the
        superuser's are left out): [(time, open)], or None when the log has none."""
        auth = re.compile(r"^(\S+ \S+) \w+ \[(\d+)\] LOG:  connection authorized: user=(\S+) database=(\S+)(.*)$")
        gone = re.compile(r"^(\S+ \S+) \w+ \[(\d+)\] LOG:  disconnection: ")
        restart = re.compile(r"^(\S+ \S+) \w+ \[\d+\] LOG:  database system is ready to accept connections")
        open_, series, seen = set(), [], False
        with open(os.path.join(self.d, "pg-server.log"), errors="replace") as f:
            for line in f:
                m = auth.match(line)
                if m:
                    seen = True
                    if m.group(3) == "kest" and "application_name=soak" not in m.group(5):
                        open_.add(m.group(2))
                        series.append((pg_time(m.group(1)), len(open_)))
                    continue
                m = gone.match(line)
                if m and m.group(2) in open_:
                    open_.discard(m.group(2))
                    series.append((pg_time(m.group(1)), len(open_)))
                    continue
                m = restart.match(line)
                if m and open_:
                    open_.clear()  # a server that ended took its connections with it
                    series.append((pg_time(m.group(1)), 0))
        self.db_series = series if seen else None

    def read_kest_log(self):
        self.log = []
        with open(os.path.join(self.d, "kest-stamped.log"), errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 2)
                if len(parts) == 3:
                    self.log.append((float(parts[0]), parts[1], parts[2]))

    # ---- fault windows ---------------------------------------------------------------

    def windows(self, kinds):
        """(start, end, fault) of the faults of those kinds during which a debit run may
        be lost or cut short: the driver from its newest backup to its restore, the
        database from its restart to the scheduler working again."""
        out = []
        for f in self.faults:
            if f["kind"] not in kinds or "error" in f:
                continue
            if f["kind"] == "driver_kill":
                out.append((f["backup_t"] - 0.5, f["restored_t"] + RUN_READ_S, f))
            elif f["kind"] == "pg_restart":
                end = max(f.get("daemon_up_t", 0), f.get("up_t", f["end"])) + RUN_READ_S + self.period
                out.append((f["start"] - RUN_READ_S, end, f))
            else:
                out.append((f["start"], f["end"], f))
        return out

    def in_windows(self, t, wins):
        return any(a <= t <= b for a, b, _ in wins)

    # ---- minutes ---------------------------------------------------------------------

    def check_minutes(self):
        credit = self.run["idle_timeout_min"] - 1 if self.run["idle_timeout_min"] >= 2 else 0
        logins = {e["gid"]: e for e in self.events if e["kind"] == "login"}
        idles = {e["gid"]: e for e in self.events if e["kind"] == "idle" and e.get("ok")}
        driver_w = self.windows({"driver_kill"})
        pg_w = self.windows({"pg_restart"})
        runs = [r for r in self.runs if r < self.t1]
        codes = self.final["codes"]
        exact = ranged = wrong = 0
        spread_driver = spread_pg = spread_race = 0
        self.model_charges = {}
        self.logout_at = {}
        for gid, lg in logins.items():
            code = lg["code"]
            if code not in codes:
                self.fail(f"minutes: the code of guest {gid} is not in the database")
                continue
            idle = idles.get(gid)

            def window(r):
                if self.in_windows(r, driver_w):
                    return "driver"
                return "pg" if self.in_windows(r, pg_w) else None

            states, first_out, why, charged = timeline(runs, lg, idle, lg["minutes"], credit, window)
            for r in charged:
                self.model_charges[r] = self.model_charges.get(r, 0) + 1
            self.logout_at[gid] = first_out
            actual = (codes[code]["remaining"], codes[code]["logged_out"])
            rems = sorted({s[0] for s in states})
            if actual not in states:
                wrong += 1
                self.fail(f"minutes: guest {gid} ({lg['mode']}, {lg['minutes']} min) has {actual[0]} left "
                          f"(logged out {actual[1]}); its timeline gives {sorted(states)}")
            elif len(states) == 1:
                exact += 1
            else:
                ranged += 1
                spread = rems[-1] - rems[0]
                if "driver" in why:
                    spread_driver += spread
                elif "pg" in why:
                    spread_pg += spread
                else:
                    spread_race += spread
        self.minutes_summary = dict(codes=len(logins), exact=exact, ranged=ranged, wrong=wrong,
                                    spread_driver=spread_driver, spread_pg=spread_pg, spread_race=spread_race,
                                    runs=len(runs))
        self.out(f"- access codes: {len(logins)}; equal to their timeline exactly: {exact}; within the bound of a "
                 f"fault window: {ranged}; wrong: {wrong}")
        self.out(f"- minutes left undetermined by fault windows (the bound): driver restarts {spread_driver}, "
                 f"database restarts {spread_pg}; by a change meeting a run: {spread_race}")
        if spread_race:
            self.fail(f"minutes: {spread_race} minutes undetermined by guest changes that met a debit run "
                      "(the run keeps changes between runs)")

    # ---- bytes -----------------------------------------------------------------------

    def check_bytes(self):
        logins = {e["gid"]: e for e in self.events if e["kind"] == "login"}
        sent = {}
        windowed = {}
        after = {}  # sent after the scheduler logged the guest out: a real driver drops it
        driver_w = self.windows({"driver_kill"})
        # A per-byte run inside a driver restart could not read the counters; a session
        # that ended before the next run had its bytes since the run before counted never
        # (a session is accounted once more after its end, not twice). Those bytes are
        # the restart's too.
        usage = [ts for ts, p, m in self.log if "SCHEDULER: running for byte counters" in m]
        for prev, run in zip(usage, usage[1:]):
            if self.in_windows(run, driver_w) or self.in_windows(run + RUN_READ_S, driver_w):
                driver_w = driver_w + [(prev, run + RUN_READ_S, {"kind": "driver_kill"})]
        for e in self.events:
            if e["kind"] != "traffic" or not e.get("ok"):
                continue
            out_at = self.logout_at.get(e["gid"])
            if out_at is not None and e["end"] > out_at:
                a = after.setdefault(e["gid"], [0, 0])
                a[0] += e["bytes_in"]
                a[1] += e["bytes_out"]
            s = sent.setdefault(e["gid"], [0, 0])
            s[0] += e["bytes_in"]
            s[1] += e["bytes_out"]
            if self.in_windows(e["end"], driver_w) or self.in_windows(e["start"], driver_w):
                w = windowed.setdefault(e["gid"], [0, 0])
                w[0] += e["bytes_in"]
                w[1] += e["bytes_out"]
        sessions = self.final["sessions"]
        total = lost_w = exact = after_total = 0
        for gid, lg in logins.items():
            s = sent.get(gid, [0, 0])
            w = windowed.get(gid, [0, 0])
            af = after.get(gid, [0, 0])
            w = [w[0] + af[0], w[1] + af[1]]
            db = sessions.get(lg["code"])
            if db is None:
                self.fail(f"bytes: the session of guest {gid} is not in the database")
                continue
            got = [db["traffic_in"], db["traffic_out"]]
            total += s[0] + s[1]
            for i, name in ((0, "in"), (1, "out")):
                if got[i] > s[i]:
                    self.fail(f"bytes: guest {gid} sent {s[i]} bytes {name}, the database holds {got[i]} (counted twice)")
                elif got[i] < s[i] - w[i]:
                    self.fail(f"bytes: guest {gid} ({lg['mode']}) sent {s[i]} bytes {name}, the database holds "
                              f"{got[i]}; only {w[i] - af[i]} were sent inside a driver restart window and "
                              f"{af[i]} after its logout")
                else:
                    lost_w += s[i] - got[i]
                    after_total += af[i]
            if got == s:
                exact += 1
        self.bytes_summary = dict(sessions=len(logins), exact=exact, sent=total, lost_in_windows=lost_w)
        self.out(f"- sessions: {len(logins)}; every byte once: {exact}; bytes sent {total}, not in the database "
                 f"{lost_w} (inside driver restart windows, or sent after the logout: {after_total} were)")

    # ---- growth ----------------------------------------------------------------------

    def series(self, name, field):
        out = []
        for s in self.samples:
            v = s.get(name)
            if isinstance(v, dict) and field in v:
                out.append((s["t"], v[field]))
            elif name == "db_connections" and name in s:
                out.append((s["t"], s[name]))
        return out

    def check_growth(self):
        dur = self.t1 - self.t0
        first_end, last_start = self.t0 + 0.1 * dur, self.t1 - 0.1 * dur
        rows = []
        for name, field, kind in [("kestrdi", "rss_kb", "rss"), ("kestrdi", "fds", "fd"),
                                  ("scheduler", "rss_kb", "rss"), ("scheduler", "fds", "fd"),
                                  ("children", "rss_kb_max", "rss"), ("children", "fds_max", "fd"),
                                  ("kestrdi", "fds_live", "fd"), ("scheduler", "fds_live", "fd"),
                                  ("children", "fds_live_max", "fd"),
                                  ("kesregd", "fds", "fd"), ("kessnmpd", "rss_kb", "rss"), ("kessnmpd", "fds", "fd"),
                                  ("kesweb", "rss_kb", "rss"), ("kesweb", "fds", "fd"),
                                  ("db_connections", "", "db")]:
            ser = self.series(name, field)
            if name == "db_connections" and self.db_series is not None:
                ser = self.db_series
            if name == "children":
                ser = [(t, v) for t, v in ser if v > 0]
            a = [v for t, v in ser if t <= first_end]
            b = [v for t, v in ser if t >= last_start]
            if not a or not b:
                continue
            if kind == "rss":
                base, end = statistics.median(a), statistics.median(b)
                # A sanitized build's allocator keeps a cache per thread, which fills as a
                # program's threads take turns (kesweb's pool): a wider bound there.
                bound = base * (RSS_FACTOR_SANITIZED if self.run.get("sanitized") else RSS_FACTOR) + RSS_SLACK_KB
                ok = end <= bound
                rows.append((f"{name} RSS (kB, median)", base, end, f"<= {bound:.0f}", ok))
            else:
                base, end = max(a), max(b)
                bound = base + (FD_SLACK if kind == "fd" else DB_SLACK)
                ok = end <= bound
                what = "descriptors other than /dev/null" if "live" in field else "descriptors"
                label = "database connections (max)" if kind == "db" else f"{name} {what} (max)"
                rows.append((label, base, end, f"<= {bound}", ok))
            if not ok:
                self.fail(f"growth: {rows[-1][0]} went from {base} in the first tenth to {end} at the end (bound {bound:.0f})")
        self.growth_rows = rows
        self.out("")
        self.out("| what | first tenth | last tenth | bound | holds |")
        self.out("|---|---|---|---|---|")
        for r in rows:
            self.out(f"| {r[0]} | {r[1]:.0f} | {r[2]:.0f} | {r[3]} | {'yes' if r[4] else 'NO'} |")
        self.out("")

    # ---- requests, crashes, the log --------------------------------------------------

    def check_requests(self):
        outage = self.windows({"driver_kill", "pg_restart", "snmpd_kill"})
        daemon_down = [(f["daemon_restart_t"] - 0.5, f["daemon_up_t"] + 1.0, f) for f in self.faults
                       if f.get("scheduler_ended")]
        counts = {}
        unexplained = 0
        for q in self.requests:
            c = counts.setdefault(q["client"], [0, 0, 0])
            c[0] += 1
            ok = q["outcome"] == "reply"
            if q["client"] == "kesweb":
                ok = ok and q["reply_type"] in (200, 400, 404, 409)
            if q["client"] == "kescl":
                ok = q["reply_type"] in (0, 1) and (q["reply_type"] == 0 or q["detail"])
            if ok:
                continue
            t = q["t"]
            end = t + q["latency_ms"] / 1000.0
            if self.in_windows(t, daemon_down) or self.in_windows(end, daemon_down) or \
                    (q["client"] != "frontend" and (self.in_windows(t, outage) or self.in_windows(end, outage))):
                c[1] += 1
                continue
            reason = [m for ts, p, m in self.log if t - 1 <= ts <= end + 1 and
                      re.search(r"connection|refus|closed|cap", m)]
            if reason:
                c[1] += 1
                continue
            c[2] += 1
            unexplained += 1
            if unexplained <= 10:
                self.fail(f"requests: {q['client']} {q['type']} at +{t - self.t0:.1f} s got no reply "
                          f"({q['outcome']} {q['reply_type']} {q['detail']}) and the log says no reason")
        if unexplained > 10:
            self.fail(f"requests: {unexplained - 10} more requests without a reply or a reason")
        self.request_counts = counts
        for k, (n, expl, bad) in sorted(counts.items()):
            self.out(f"- {k}: {n} requests, {n - expl - bad} answered, {expl} refused inside a fault's window, "
                     f"{bad} without reply or reason")

    def check_crashes(self):
        killed = set(self.end["killed"])
        explained_sched = set()
        for f in self.faults:
            if f.get("scheduler_ended"):
                explained_sched.add(f["daemon_restart_t"])
        for name in ("kestrdi", "scheduler", "kesregd", "kessnmpd", "kesweb"):
            pids = []
            for s in self.samples:
                p = s.get(name)
                pid = p["pid"] if isinstance(p, dict) else 0
                if not pids or pids[-1][1] != pid:
                    pids.append((s["t"], pid))
            for (t, a), (t2, b) in zip(pids, pids[1:]):
                if a and a not in killed:
                    if name == "scheduler" and any(abs(t2 - x) < 60 for x in explained_sched):
                        continue
                    if b == 0 and t2 >= self.t1:
                        continue
                    self.fail(f"crash: {name} (pid {a}) ended at +{t2 - self.t0:.1f} s and the run did not end it")
            if pids and pids[-1][1] == 0 and pids[-1][0] < self.t1:
                self.fail(f"crash: {name} was not running at the end")
            if pids and pids[0][1] == 0:
                self.fail(f"crash: {name} was not running when the run began")
        for name in ("kesregd.out", "kessnmpd.out", "kesweb.out"):
            p = os.path.join(self.d, name)
            if os.path.exists(p):
                text = open(p, errors="replace").read()
                for pat in ("AddressSanitizer", "runtime error", "Segmentation fault", "core dumped"):
                    if pat in text:
                        self.fail(f"crash: {name} says {pat}")
        for name in sorted(os.listdir(self.d)):
            if name.startswith(("asan.", "ubsan.")):
                text = open(os.path.join(self.d, name), errors="replace").read()
                self.fail(f"crash: a sanitizer reported in {name}: {text.strip()[:300]}")
        for ts, p, m in self.log:
            if "Abnormal Return" in m and not self.in_windows(ts, self.windows({"pg_restart"})):
                self.fail(f"crash: the scheduler ended outside a database restart: {m}")

    def check_log(self):
        by_kind = {}
        unexplained = []
        grace = 5.0 + 5 * self.period
        wins = []
        for f in self.faults:
            end = max(f["end"], f.get("daemon_up_t", 0), f.get("restored_t", 0))
            wins.append((f["start"] - 0.5, end + grace, f))
        for ts, prio, msg in self.log:
            if prio not in ERROR_PRIORITIES:
                continue
            if any(rx.search(msg) for rx, _ in EXPECTED_ERRORS):
                by_kind["(expected)"] = by_kind.get("(expected)", 0) + 1
                continue
            hit = None
            for a, b, f in wins:
                if a <= ts <= b and any(re.search(p, msg) for p in FAULT_ERRORS.get(f["kind"], [])):
                    hit = f
                    break
            if hit:
                hit["_errors"] = hit.get("_errors", 0) + 1
                by_kind[hit["kind"]] = by_kind.get(hit["kind"], 0) + 1
            else:
                unexplained.append((ts, msg))
        for ts, msg in unexplained[:15]:
            self.fail(f"log: an error line no fault explains, at +{ts - self.t0:.1f} s: {msg[:300]}")
        if len(unexplained) > 15:
            self.fail(f"log: {len(unexplained) - 15} more unexplained error lines")
        self.error_counts = by_kind
        self.out(f"- error lines: {sum(by_kind.values())} explained ({', '.join(f'{k} {v}' for k, v in sorted(by_kind.items()))}), "
                 f"{len(unexplained)} unexplained")

    def check_runs(self):
        """The debit runs themselves: one a property minute, gaps only inside faults."""
        wins = self.windows({"pg_restart", "driver_kill"})
        gaps = []
        for a, b in zip(self.runs, self.runs[1:]):
            if b > self.t1:
                break
            if b - a > 1.5 * self.period and not (self.in_windows(a + self.period, wins) or self.in_windows(b - self.period, wins)):
                gaps.append((a, b))
        runs = [r for r in self.runs if r < self.t1]
        if not runs or runs[0] > self.t0 + 3 * self.period:
            self.fail(f"runs: the first debit run came {'never' if not runs else f'+{runs[0] - self.t0:.1f} s'} "
                      "after the start (the scheduler runs at its first wake-up)")
        down = sum(min(b, self.t1) - a for a, b, _ in wins)
        due = (self.t1 - self.t0 - down) / self.period
        if len(runs) < 0.9 * due - 2:
            self.fail(f"runs: {len(runs)} debit runs where {due:.0f} were due outside the faults")
        for a, b in gaps[:5]:
            self.fail(f"runs: no debit run from +{a - self.t0:.1f} s to +{b - self.t0:.1f} s outside any fault")
        self.out(f"- debit runs: {len([r for r in self.runs if r < self.t1])} (one a property minute), "
                 f"{len(gaps)} gaps outside faults")

    # ---- faults table and plots ------------------------------------------------------

    def fault_table(self):
        rows = ["| # | fault | at (s) | property time | lasted (s) | what it cost |", "|---|---|---|---|---|---|"]
        for i, f in enumerate(self.faults, 1):
            at = f["start"] - self.t0
            dur = f["end"] - f["start"]
            cost = []
            if "error" in f:
                cost.append(f"could not be made: {f['error']}")
            if f["kind"] == "driver_kill":
                cost.append(f"backup {f.get('backup')} {f['kill_t'] - f['backup_t']:.2f} s old, restore status "
                            f"{f.get('restore_status')}; driver away {f['restored_t'] - f['kill_t']:.2f} s")
                n = len([r for r in self.runs if f["backup_t"] - 0.5 <= r <= f["restored_t"] + RUN_READ_S])
                cost.append(f"{n} debit runs inside the window")
            if f["kind"] == "pg_restart":
                cost.append(f"database away {f.get('up_t', f['end']) - f['start']:.2f} s")
                before = [r for r in self.runs if r <= f["start"]]
                later = [r for r in self.runs if r > f["start"]]
                if before and later:
                    cost.append(f"{max(0, round((later[0] - before[-1]) / self.period) - 1)} debit runs missed")
                if f.get("scheduler_ended"):
                    cost.append(f"the scheduler ended; daemon restarted (status {f['daemon_restart'][0]}) "
                                f"{f['daemon_up_t'] - f['start']:.1f} s after the restart began")
            if f["kind"] == "backup_full":
                if "skipped" in f:
                    cost.append("left out: " + f["skipped"])
                else:
                    cost.append(f"backup folder full for {f['freed_t'] - f['full_t']:.1f} s")
            if f["kind"] == "stalled_clients":
                cut = len([1 for ts, p, m in self.log if f["start"] <= ts <= f["end"] + 10 and "cut off" in m])
                cost.append(f"{f['mid_packet']} stopped mid-packet, {f['never_read']} never read; "
                            f"{cut} 'cut off' lines")
            if f["kind"] == "snmpd_kill":
                n = len([q for q in self.requests if q["client"] == "frontend" and q["type"] == 10
                         and f["start"] <= q["t"] <= f["end"] + 1 and q["reply_type"] == -1])
                cost.append(f"{n} resolutions answered with a failure while it was away")
            if f["kind"] == "sighup_burst":
                cost.append(f"{f['count']} SIGHUPs")
            cost.append(f"{f.get('_errors', 0)} error lines")
            rows.append(f"| {i} | {f['kind']} | {at:.1f} | {at / self.period:.0f} min | {dur:.2f} | {'; '.join(cost)} |")
        return rows

    def latency(self):
        vals = {}
        for q in self.requests:
            if q["outcome"] == "reply":
                vals.setdefault(q["client"], []).append(q["latency_ms"])
        out = {}
        for k, v in vals.items():
            v.sort()
            out[k] = {p: v[min(len(v) - 1, int(len(v) * p / 100))] for p in (50, 90, 99)}
            out[k]["max"] = v[-1]
            out[k]["n"] = len(v)
        return out

    def plots(self):
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            self.out("(no plots: python3-matplotlib is missing)")
            return
        t0 = self.t0
        minutes = lambda t: (t - t0) / 60.0  # noqa: E731

        short = {"driver_kill": "driver", "pg_restart": "db", "snmpd_kill": "snmpd", "backup_full": "full",
                 "sighup_burst": "hup", "stalled_clients": "stall"}

        def marks(ax):
            for f in self.faults:
                x = minutes(f["start"])
                ax.axvline(x, color="0.8", lw=0.8, zorder=0)
                if len(self.faults) <= 30:
                    ax.text(x, 1.0, short.get(f["kind"], f["kind"]), transform=ax.get_xaxis_transform(),
                            fontsize=6, color="0.4", rotation=90, va="top", ha="right")

        names = [("kestrdi", "daemon"), ("scheduler", "scheduler"), ("children", "connection child (largest)"),
                 ("kesregd", "kesregd"), ("kessnmpd", "kessnmpd"), ("kesweb", "kesweb")]
        fig, ax = plt.subplots(figsize=(9, 4.5))
        for n, label in names:
            ser = self.series(n, "rss_kb_max" if n == "children" else "rss_kb")
            ser = [(t, v) for t, v in ser if v > 0]
            if ser:
                ax.plot([minutes(t) for t, _ in ser], [v / 1024 for _, v in ser], label=label, lw=1)
        marks(ax)
        ax.set_xlabel("run time (min); grey lines: faults")
        ax.set_ylabel("resident memory (MB)")
        ax.set_title("Resident memory per process")
        ax.legend(fontsize=8, ncol=2)
        fig.tight_layout()
        fig.savefig(os.path.join(self.d, "memory.png"), dpi=80)
        plt.close(fig)

        fig, ax = plt.subplots(figsize=(9, 4.5))
        live = any("fds_live" in (s.get("kestrdi") or {}) for s in self.samples)
        for n, label in names:
            field = ("fds_live" if live else "fds") + ("_max" if n == "children" else "")
            ser = self.series(n, field)
            ser = [(t, v) for t, v in ser if v > 0]
            if ser:
                ax.plot([minutes(t) for t, _ in ser], [v for _, v in ser], label=label, lw=1)
        marks(ax)
        ax.set_xlabel("run time (min); grey lines: faults")
        ax.set_ylabel("open descriptors")
        ax.set_title("Open descriptors per process" + (" (other than /dev/null)" if live else ""))
        ax.legend(fontsize=8, ncol=2)
        fig.tight_layout()
        fig.savefig(os.path.join(self.d, "descriptors.png"), dpi=80)
        plt.close(fig)

        fig, ax = plt.subplots(figsize=(9, 4))
        ser = self.db_series if self.db_series is not None else self.series("db_connections", "")
        # Per bucket of the run: the most open at once, and the time-weighted mean (a
        # connection lives milliseconds; a line per change would be a solid block).
        if ser:
            span = max(1.0, self.t1 - t0)
            n = 120
            width = span / n
            most = [0] * n
            area = [0.0] * n
            for (ta, v), (tb, _) in zip(ser, ser[1:] + [(self.t1, 0)]):
                ta, tb = max(ta, t0), min(tb, self.t1)
                if tb <= ta:
                    continue
                i = min(n - 1, int((ta - t0) / width))
                most[i] = max(most[i], v)
                while ta < tb and i < n:
                    edge = min(tb, t0 + (i + 1) * width)
                    area[i] += v * (edge - ta)
                    most[i] = max(most[i], v)
                    ta, i = edge, i + 1
            xs = [minutes(t0 + (i + 0.5) * width) for i in range(n)]
            ax.step(xs, most, where="mid", lw=1, label="most open at once")
            ax.plot(xs, [a / width for a in area], lw=1, label="mean open")
            ax.legend(fontsize=8)
        marks(ax)
        ax.set_xlabel("run time (min); grey lines: faults")
        ax.set_ylabel("connections")
        ax.set_title("Database connections of the gateway" +
                     (" (every connect and disconnect)" if self.db_series is not None else " (sampled)"))
        fig.tight_layout()
        fig.savefig(os.path.join(self.d, "db-connections.png"), dpi=80)
        plt.close(fig)

        # Latency percentiles of the front end's socket requests, per bucket of the run.
        reqs = [q for q in self.requests if q["client"] == "frontend" and q["outcome"] == "reply"]
        if reqs:
            span = max(q["t"] for q in reqs) - t0
            bucket = max(10.0, span / 40)
            groups = {}
            for q in reqs:
                groups.setdefault(int((q["t"] - t0) // bucket), []).append(q["latency_ms"])
            xs = sorted(groups)
            fig, ax = plt.subplots(figsize=(9, 4.5))
            for p in (50, 90, 99):
                ys = []
                for x in xs:
                    v = sorted(groups[x])
                    ys.append(v[min(len(v) - 1, int(len(v) * p / 100))])
                ax.plot([(x + 0.5) * bucket / 60 for x in xs], ys, label=f"p{p}", lw=1)
            marks(ax)
            ax.set_yscale("log")
            ax.set_xlabel("run time (min); grey lines: faults")
            ax.set_ylabel("latency (ms)")
            ax.set_title("Front-end request latency (web-hooks socket)")
            ax.legend(fontsize=8)
            fig.tight_layout()
            fig.savefig(os.path.join(self.d, "latency.png"), dpi=80)
            plt.close(fig)

        # Minutes charged per debit run: what the database log shows, against the model.
        fig, ax = plt.subplots(figsize=(9, 4.5))
        runs = [r for r in self.runs if r < self.t1]
        got = [0] * len(runs)
        j = 0
        for c in sorted(c for c in self.charges if runs and c < runs[-1] + self.period):
            while j + 1 < len(runs) and runs[j + 1] <= c:
                j += 1
            if runs and c >= runs[0] and j < len(got):
                got[j] += 1
        ax.plot([minutes(r) for r in runs], got, lw=0.8, label="charged (database log)")
        ax.plot([minutes(r) for r in runs], [self.model_charges.get(r, 0) for r in runs], lw=0.8, ls="--",
                label="expected from the guests' timeline (fault windows as if the run was whole)")
        marks(ax)
        ax.set_xlabel("run time (min); grey lines: faults")
        ax.set_ylabel("minutes charged per property minute")
        ax.set_title("Charges per property minute")
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(os.path.join(self.d, "charges.png"), dpi=80)
        plt.close(fig)

    def main(self):
        self.out(f"# Soak run: {self.run['minutes']} min at scale {self.run['scale']}, {self.run['guests']} guests "
                 f"at once, commit {self.run.get('commit', '?')}")
        self.out("")
        self.out(f"Run time {(self.t1 - self.t0) / 60:.1f} min = {(self.t1 - self.t0) / self.period / 60:.1f} hours "
                 "of property time.")
        self.out("")
        self.out("## Checks")
        self.check_runs()
        self.check_minutes()
        self.check_bytes()
        self.check_requests()
        self.check_crashes()
        self.check_log()
        self.out("")
        self.out("## No growth (first tenth against last tenth)")
        self.check_growth()
        lat = self.latency()
        self.out("## Latency of answered requests (ms)")
        self.out("")
        self.out("| client | requests | p50 | p90 | p99 | max |")
        self.out("|---|---|---|---|---|---|")
        for k, v in sorted(lat.items()):
            self.out(f"| {k} | {v['n']} | {v[50]:.1f} | {v[90]:.1f} | {v[99]:.1f} | {v['max']:.1f} |")
        self.out("")
        self.out("## Faults")
        self.out("")
        table = self.fault_table()
        self.lines += table
        self.plots()
        self.out("")
        self.out("Plots: memory.png, descriptors.png, latency.png, charges.png, db-connections.png")
        if self.failures:
            verdict = f"SOAK FAIL: {len(self.failures)} checks failed; first: {self.failures[0]}"
        else:
            m, b = self.minutes_summary, self.bytes_summary
            verdict = (f"SOAK PASS: {m['codes']} access codes as their timelines ({m['ranged']} within the bounds of "
                       f"driver or database restarts, {m['spread_driver'] + m['spread_pg']} minutes open), "
                       f"{b['exact']} of {b['sessions']} sessions' bytes exactly once (the rest short only by "
                       f"{b['lost_in_windows']} bytes of driver restarts or after a logout), {len(self.faults)} faults, "
                       "no growth, every request answered or refused with its reason, no crash, every error line explained")
        self.lines.insert(1, "")
        self.lines.insert(2, verdict)
        if self.failures:
            self.out("")
            self.out("## Failed checks")
            for f in self.failures:
                self.out(f"- {f}")
        with open(os.path.join(self.d, "report.md"), "w") as f:
            f.write("\n".join(self.lines) + "\n")
        with open(os.path.join(self.d, "faults.md"), "w") as f:
            f.write("\n".join(table) + "\n")
        with open(os.path.join(self.d, "verdict.txt"), "w") as f:
            f.write(verdict + "\n")
        for f in self.failures:
            print(f"soak: {f}")
        print(verdict)
        print(f"soak: report in {self.d}/report.md")
        return 1 if self.failures else 0


def main(argv):
    if len(argv) != 1:
        print("usage: soak/check.py REPORT", file=sys.stderr)
        return 2
    return Report(argv[0]).main()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
