#!/usr/bin/python3
# A pass_persist program for snmpd in the tests: serves the rows of a data file, one
# "OID TYPE VALUE" a line (TYPE as pass_persist names it: integer, string, ...), so that
# an agent on loopback looks like a switch with the forwarding table the test wrote.
import sys


def key(oid):
    return tuple(int(x) for x in oid.strip(".").split(".") if x)


rows = {}
with open(sys.argv[1]) as f:
    for line in f:
        parts = line.split(None, 2)
        if len(parts) == 3:
            rows[key(parts[0])] = (parts[1], parts[2].rstrip("\n"))
order = sorted(rows)


def reply(k):
    t, v = rows[k]
    sys.stdout.write("." + ".".join(map(str, k)) + "\n" + t + "\n" + v + "\n")


while True:
    cmd = sys.stdin.readline()
    if not cmd:
        break
    cmd = cmd.strip()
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
        nxt = next((o for o in order if o > k), None)
        if nxt is None:
            sys.stdout.write("NONE\n")
        else:
            reply(nxt)
    elif cmd == "set":
        sys.stdin.readline()
        sys.stdin.readline()
        sys.stdout.write("not-writable\n")
    sys.stdout.flush()
