#!/usr/bin/python3
# A pass_persist program for snmpd: serves the rows of a data file, one "OID TYPE VALUE"
# a line (TYPE as pass_persist names it: integer, gauge, string, ...; "#" starts a
# comment line), so that an agent on loopback looks like a switch with the forwarding
# table written in the file (samples/switch.rows). The tests and `scripts/gateway start
# --switches` run it; a change of the file is served from the next request on (the
# switch learned or forgot a MAC).
#   snmpd.conf: pass_persist .1.3.6.1.2.1.17 /path/to/fdb_agent.py /path/to/rows
import bisect
import os
import sys

path = sys.argv[1]


def key(oid):
    return tuple(int(x) for x in oid.strip(".").split(".") if x)


rows, order, stamp = {}, [], None


def load():
    global rows, order, stamp
    try:
        st = os.stat(path)
    except OSError:
        return
    if (st.st_mtime_ns, st.st_size) == stamp:
        return
    fresh = {}
    with open(path) as f:
        for line in f:
            parts = line.split(None, 2)
            if len(parts) == 3 and not parts[0].startswith("#"):
                fresh[key(parts[0])] = (parts[1], parts[2].rstrip("\n"))
    rows, order, stamp = fresh, sorted(fresh), (st.st_mtime_ns, st.st_size)


def reply(k):
    t, v = rows[k]
    sys.stdout.write("." + ".".join(map(str, k)) + "\n" + t + "\n" + v + "\n")


while True:
    cmd = sys.stdin.readline()
    if not cmd:
        break
    cmd = cmd.strip()
    load()
    if cmd == "PING":
        sys.stdout.write("PONG\n")
    elif cmd == "get":
        k = key(sys.stdin.readline())
        if k in rows:
            reply(k)
        else:
            sys.stdout.write("NONE\n")
    elif cmd == "getnext":
        k = key(sys.stdin.readline())
        i = bisect.bisect_right(order, k)
        if i == len(order):
            sys.stdout.write("NONE\n")
        else:
            reply(order[i])
    elif cmd == "set":
        sys.stdin.readline()
        sys.stdin.readline()
        sys.stdout.write("not-writable\n")
    sys.stdout.flush()
