#!/usr/bin/env python3
"""librelaylink.so through ctypes, as the desktop application uses it: the
exports, init's checks in order with their texts, start before init and
twice, the last error's copies, and stop with or without a client."""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

SO = sys.argv[1]
ID32 = "0123456789abcdef0123456789abcdef"
failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def make_identity(d):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=ca", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "client.key", "-out", "client.csr", "-subj", "/CN=client")
    with open(os.path.join(d, "client.cnf"), "w") as f:
        f.write("extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "client.pem", "-days", "2", "-extfile", "client.cnf")
    with open(os.path.join(d, "empty.pem"), "w") as f:
        f.write("no certificate here\n")
    with open(os.path.join(d, "bad.key"), "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")


def main():
    # Exactly the six functions are exported.
    nm = subprocess.run(["nm", "-D", "--defined-only", SO], capture_output=True, text=True, check=True).stdout
    exported = sorted(line.split()[-1] for line in nm.splitlines()
                      if len(line.split()) >= 3 and line.split()[1] in "TtWwDdBbRrVvi")
    check("exports", exported, sorted(["relaylink_init", "relaylink_start", "relaylink_stop", "relaylink_state",
                                       "relaylink_last_error", "relaylink_free_string"]))

    d = tempfile.mkdtemp(prefix="relaylink-c-")
    try:
        run_checks(d)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def run_checks(d):
    make_identity(d)
    p = lambda name: os.path.join(d, name)
    # Relays that resolve nowhere: a started client keeps connecting.
    os.environ["RELAYLINK_SERVERS"] = "relay.relaylink.invalid:45626"
    os.environ["RELAYLINK_RECONNECT_PAUSE_MS"] = "3600000"
    for k in ("RELAYLINK_CA_FILE", "RELAYLINK_CERT_FILE", "RELAYLINK_KEY_FILE"):
        os.environ.pop(k, None)

    lib = ctypes.CDLL(SO)
    lib.relaylink_init.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.relaylink_init.restype = ctypes.c_int
    lib.relaylink_start.restype = ctypes.c_int
    lib.relaylink_state.restype = ctypes.c_int
    lib.relaylink_last_error.restype = ctypes.c_void_p
    lib.relaylink_free_string.argtypes = [ctypes.c_void_p]

    def last_error():
        ptr = lib.relaylink_last_error()
        if not ptr:
            failures.append("relaylink_last_error returned NULL")
            return None
        text = ctypes.string_at(ptr).decode()
        lib.relaylink_free_string(ptr)
        return text

    # Before anything: no error, an empty (non-NULL) copy; NULL may be freed.
    check("fresh last error", last_error(), "")
    lib.relaylink_free_string(None)
    check("start before init", lib.relaylink_start(), -1)
    check("start before init text", last_error(), "relaylink_init not called")
    lib.relaylink_stop()
    check("stop with no client clears the error", last_error(), "")
    check("stop with no client state", lib.relaylink_state(), 0)

    def ident(ca, cert, key):
        for k, v in (("RELAYLINK_CA_FILE", ca), ("RELAYLINK_CERT_FILE", cert), ("RELAYLINK_KEY_FILE", key)):
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = p(v)

    good = ("ca.pem", "client.pem", "client.key")
    cases = [
        # name, id, target, identity, result, text
        ("null id", None, b"127.0.0.1:80", good, -1, "client_id and target_addr are required"),
        ("empty target", ID32.encode(), b"", good, -1, "client_id and target_addr are required"),
        ("null target", ID32.encode(), None, good, -1, "client_id and target_addr are required"),
        ("31 bytes", ID32[:31].encode(), b"127.0.0.1:80", good, -1,
         "client_id must be >= 32 chars (tunnel auth requires ControlId == Token)"),
        # The length is checked before the identity is looked at.
        ("31 bytes, no identity", ID32[:31].encode(), b"127.0.0.1:80", (None, None, None), -1,
         "client_id must be >= 32 chars (tunnel auth requires ControlId == Token)"),
        ("CA setting missing", ID32.encode(), b"127.0.0.1:80", (None, "client.pem", "client.key"), -1,
         "identity setting RELAYLINK_CA_FILE is not set"),
        ("key setting missing", ID32.encode(), b"127.0.0.1:80", ("ca.pem", "client.pem", None), -1,
         "identity setting RELAYLINK_KEY_FILE is not set"),
        ("CA without a certificate", ID32.encode(), b"127.0.0.1:80", ("empty.pem", "client.pem", "client.key"), -1,
         "failed to append root CA"),
        ("bad key", ID32.encode(), b"127.0.0.1:80", ("ca.pem", "client.pem", "bad.key"), -1, "load client cert: "),
        ("32 bytes", ID32.encode(), b"127.0.0.1:80", good, 0, ""),
    ]
    for name, cid, target, identity, want, text in cases:
        ident(*identity)
        check(name, lib.relaylink_init(cid, target), want)
        got = last_error()
        if name == "bad key":
            check(name + " text", got is not None and got.startswith(text) and len(got) > len(text), True)
        else:
            check(name + " text", got, text)
        check(name + " state", lib.relaylink_state(), 0)
    missing = os.path.join(d, "missing.pem")
    os.environ["RELAYLINK_CERT_FILE"] = missing
    check("unreadable cert", lib.relaylink_init(ID32.encode(), b"127.0.0.1:80"), -1)
    got = last_error() or ""
    check("unreadable cert names the setting", got.startswith("identity setting RELAYLINK_CERT_FILE: cannot read"), True)
    check("the id is never in the last error", ID32 in got, False)

    # A running client: a second start fails; a failing init stops it.
    ident(*good)
    check("init", lib.relaylink_init(ID32.encode(), b"127.0.0.1:80"), 0)
    check("start", lib.relaylink_start(), 0)
    check("start clears", last_error(), "")
    check("second start", lib.relaylink_start(), -1)
    check("second start text", last_error(), "start: client started duplicate")
    deadline = time.time() + 20
    while lib.relaylink_state() != 1 and time.time() < deadline:
        time.sleep(0.01)
    check("connecting to relays that resolve nowhere", lib.relaylink_state(), 1)
    check("failing init", lib.relaylink_init(b"", b""), -1)
    check("failing init state", lib.relaylink_state(), 0)
    check("start after a failing init", lib.relaylink_start(), -1)
    check("start after a failing init text", last_error(), "relaylink_init not called")

    check("init again", lib.relaylink_init(ID32.encode(), b"127.0.0.1:80"), 0)
    check("start again", lib.relaylink_start(), 0)
    lib.relaylink_stop()
    check("stopped state", lib.relaylink_state(), 0)
    check("stopped error", last_error(), "")
    # The stop returned after the client's last state report was delivered:
    # none can change the state later.

    for f in failures:
        print("FAIL", f)
    if failures:
        sys.exit(1)
    print("ok")


main()
