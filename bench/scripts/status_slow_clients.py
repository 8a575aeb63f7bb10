#!/usr/bin/env python3
"""How long GET /status.json takes while other clients hold connections.

Starts the given plxserver binary with the status endpoint on loopback, opens
the slow connections of each case (from 127.0.0.2, or from the client's own
address with --same-address), then times one curl request from 127.0.0.1 and
prints a table. Idle connections send nothing; trickling ones send an
unfinished request and then one byte every two seconds.

    bench/scripts/status_slow_clients.py build/plxserver
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

CASES = [("idle", 0), ("idle", 2), ("idle", 5), ("idle", 20), ("trickling", 2)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(binary, workdir, status_port):
    client_port = free_port()
    with open(os.path.join(workdir, "networks.cfg"), "w") as f:
        f.write("Net01\r\n")
    ini = os.path.join(workdir, "server.ini")
    with open(ini, "w") as f:
        f.write(f"""[Server]
ServerOwnerEMail=owner@example.org
ListenServerPorts={client_port}
ListenAddress=127.0.0.1
IPVersion=4
[System]
LogFile={workdir}/plxserver.log
DataDir={workdir}
TempDir={workdir}
NetworksFileName={workdir}/networks.cfg
SystemCharsetName=UTF-8
[Command]
CommandEnabled=0
[Status]
StatusEnabled=yes
StatusPort={status_port}
""")
    proc = subprocess.Popen([binary, "debug", ini], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", status_port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.1)
    proc.kill()
    sys.exit("the server did not open its status port")


def timed_get(url):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "120",
                          "--interface", "127.0.0.1", "-w", "%{http_code} %{time_total}", url],
                         capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1])


def run_case(url, port, kind, count, source):
    peers = []
    for _ in range(count):
        s = socket.socket()
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        peers.append(s)
    stop = threading.Event()

    def trickle():
        for s in peers:
            s.sendall(b"GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        while not stop.wait(2.0):
            for s in peers:
                try:
                    s.send(b"s")
                except OSError:
                    pass

    thread = threading.Thread(target=trickle) if kind == "trickling" else None
    if thread:
        thread.start()
    time.sleep(0.2)  # the slow connections are accepted first
    status, seconds = timed_get(url)
    stop.set()
    if thread:
        thread.join()
    for s in peers:
        s.close()
    return status, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--same-address", action="store_true",
                        help="the slow connections come from 127.0.0.1 like the client")
    args = parser.parse_args()
    if shutil.which("curl") is None:
        sys.exit("curl is missing: install the Debian package curl")
    source = "127.0.0.1" if args.same_address else "127.0.0.2"
    print(f"binary: {os.path.abspath(args.binary)}; slow connections from {source}")
    print(f"machine: {os.uname().nodename}, {os.cpu_count()} CPUs")
    print(f"{'case':<16} {'status':>6} {'seconds':>8}")
    for kind, count in CASES:
        with tempfile.TemporaryDirectory() as workdir:
            port = free_port()
            proc = start_server(args.binary, workdir, port)
            url = f"http://127.0.0.1:{port}/status.json"
            try:
                timed_get(url)  # the first snapshot
                status, seconds = run_case(url, port, kind, count, source)
            finally:
                proc.terminate()
                proc.wait(timeout=20)
        print(f"{count:>2} {kind:<13} {status:>6} {seconds:>8.3f}")


if __name__ == "__main__":
    main()
