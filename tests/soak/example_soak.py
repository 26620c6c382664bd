#!/usr/bin/env python3
"""Soak of the example agent: cdpagent on examples/agent.xml, set up as ./run.sh sets it up,
under churn for a while, with the slope of its resident memory at the end.

Churn, all at once:
  - concurrent agfctl clients, each in a loop of take actions (short ones, one of 2,000
    output lines, one of 1 MiB in a line, one that reaches the example's data-provider
    client), a sample of every registered table (and of each subnode's, when there are
    subnodes), a short event request and a short interval request;
  - ADDCONFIG / REMOVECONFIG cycles of a DB section;
  - lines appended to the example's two log files (app.log now and then moved aside and
    started again, as a program that rotates its log does);
  - an SNMP trap to the example's trap port now and then (when snmptrap is installed).

Every few seconds it reads VmRSS of /proc/<agent pid>/status; after the warm-up it fits a
least-squares line through those samples and prints the slope in MB a minute (goal: under
0.5).  The run fails when the agent dies or does not stop cleanly, and when the slope is over
the goal over a measured window of at least five minutes (a shorter window is reported, not
judged).

    tests/soak/example_soak.py --build build --minutes 1
    CDP_SOAK_MINUTES=10 ctest -C soak -L soak -V        (from the build folder)
"""

import argparse
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

GOAL_MB_PER_MINUTE = 0.5
JUDGED_WINDOW_MINUTES = 5.0


def parse_args():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--source", default=os.path.dirname(os.path.dirname(here)), help="the source tree")
    p.add_argument("--build", default=None, help="the build folder (bin/cdpagent, bin/agfctl, lib/); default SOURCE/build")
    p.add_argument("--minutes", type=float, default=float(os.environ.get("CDP_SOAK_MINUTES", "10")),
                   help="length of the churn (default $CDP_SOAK_MINUTES, else 10)")
    p.add_argument("--warmup", type=float, default=None,
                   help="seconds before the samples that count (default a quarter of the run, at most 120)")
    p.add_argument("--sample-every", type=float, default=5.0, help="seconds between RSS samples (default 5)")
    p.add_argument("--clients", type=int, default=int(os.environ.get("CDP_SOAK_CLIENTS", "4")),
                   help="concurrent agfctl clients (default $CDP_SOAK_CLIENTS, else 4)")
    p.add_argument("--goal", type=float, default=GOAL_MB_PER_MINUTE, help="slope goal in MB a minute (default 0.5)")
    p.add_argument("--keep", action="store_true", help="keep the agent's home folder")
    a = p.parse_args()
    a.source = os.path.abspath(a.source)
    a.build = os.path.abspath(a.build or os.path.join(a.source, "build"))
    if a.minutes <= 0:
        p.error("--minutes must be above 0")
    if a.warmup is None:
        a.warmup = min(120.0, a.minutes * 60.0 / 4.0)
    if a.clients < 1:
        p.error("--clients must be at least 1")
    return a


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Counts:
    """Operations done and failed, by kind, from many threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.done = {}
        self.failed = {}
        self.examples = []

    def add(self, kind, ok, detail=""):
        with self.lock:
            self.done[kind] = self.done.get(kind, 0) + 1
            if not ok:
                self.failed[kind] = self.failed.get(kind, 0) + 1
                if len(self.examples) < 10:
                    self.examples.append(f"{kind}: {detail}"[:300])

    def summary(self):
        with self.lock:
            return ", ".join(f"{k} {v}" + (f" ({self.failed[k]} failed)" if k in self.failed else "")
                             for k, v in sorted(self.done.items()))

    def total_failed(self):
        with self.lock:
            return sum(self.failed.values())


class Soak:
    def __init__(self, a):
        self.a = a
        self.bin = os.path.join(a.build, "bin")
        self.agfctl_path = os.path.join(self.bin, "agfctl")
        self.home = tempfile.mkdtemp(prefix="cdp-soak-")
        self.instance = "soak"
        self.stop = threading.Event()
        self.counts = Counts()
        self.agent = None
        self.env = None
        self.samples = []  # (seconds since start, VmRSS kB)
        self.started = None

    # ---- the example, as ./run.sh starts it ------------------------------------------------
    def setup(self):
        src, home = self.a.source, self.home
        for d in ("config", "logs", "logs/app", "socketclient"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        self.log_dir = os.path.join(home, "logs", "app")
        for name in ("app.log", "worker.log"):
            open(os.path.join(self.log_dir, name), "a").close()
        for name in ("rowclient.py", "rows.txt"):
            shutil.copy(os.path.join(src, "examples", "socketclient", name), os.path.join(home, "socketclient"))
        db = os.path.join(home, "example.db")
        with sqlite3.connect(db) as c:
            c.execute("create table items(name text, count int)")
            c.execute("insert into items values('apples', 3), ('pears', 5)")
        self.trap_port = free_udp_port()
        env = dict(os.environ)
        env.update({
            "BRENLOWHOME": home,
            "AGENT_REF_FILE": os.path.join(src, "examples", "agent.xml"),
            "AGENT_LIB_DIR": os.path.join(self.a.build, "lib"),
            "AUDIT_LOG_FILE": os.path.join(home, "logs", "audit.log"),
            "AGF_CONTROL": os.path.join(home, f"agf-{self.instance}.sock"),
            "ZRB_NETMAN_HOTLIST_CONFIG_FILE": os.path.join(src, "examples", "ping", "hotlist"),
            "ZRB_EXAMPLE_LOG_DIR": self.log_dir,
            "JC_Java_Rows_URL": "jdbc:sqlite:" + db,
            "JC_Java_Rows_QUERY": "select name, count from items order by name",
            "JC_CLASSPATH": os.environ.get("JC_CLASSPATH", "/usr/share/java/sqlite-jdbc.jar"),
            "ZRB_SNMPEVENT_PORT": str(self.trap_port),
            "ZRB_SNMPEVENT_TRAPCNFG_FILE": os.path.join(src, "examples", "trapcnfg"),
            "YWN_TRC1": "ERROR > " + os.path.join(home, "logs", "trace.log"),
            "ZRB_INSTANCE_NAME": self.instance,
        })
        self.env = env
        host = socket.gethostname().split(".")[0]
        self.config_file = os.path.join(home, "config", f"{host}_07_{self.instance}.cfg")
        shutil.copy(os.path.join(src, "examples", "instance.cfg"), self.config_file)

    def start_agent(self):
        self.agent_out = open(os.path.join(self.home, "agent.out"), "w")
        self.agent = subprocess.Popen([os.path.join(self.bin, "cdpagent"), self.instance], env=self.env,
                                      stdout=self.agent_out, stderr=subprocess.STDOUT, cwd=self.home)
        deadline = time.time() + 60
        while time.time() < deadline:
            r = self.agfctl(["tables"], timeout=10)
            if r is not None and r.returncode == 0 and "K07TAKEACT" in r.stdout:
                return True
            if self.agent.poll() is not None:
                break
            time.sleep(0.2)
        return False

    def agfctl(self, args, timeout=60):
        try:
            return subprocess.run([self.agfctl_path] + args, env=self.env, capture_output=True, text=True,
                                  errors="replace", timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def agent_alive(self):
        return self.agent is not None and self.agent.poll() is None

    # ---- churn -----------------------------------------------------------------------------
    def run_op(self, kind, args, want_reply=None, timeout=60):
        r = self.agfctl(args, timeout)
        if r is None:
            self.counts.add(kind, False, f"{args!r} timed out")
            return None
        ok = r.returncode == 0 and (want_reply is None or r.stdout.startswith(want_reply))
        self.counts.add(kind, ok, f"{args!r} -> {r.returncode} {r.stdout[:120]!r} {r.stderr[:120]!r}")
        return r

    def client(self, number):
        rnd = random.Random(number)
        actions = [
            ("action", "PRINTARGS [client %d] [round %d]", "0\t"),
            ("action", "CHECKFILE [/]", "0\t"),
            ("action", "echo client %d round %d", "0\t"),
            ("action-2000-lines", "seq 1 2000", "0\t"),
            ("action-1MiB", "head -c 1048576 /dev/zero | tr '\\0' y", "0\t"),
            ("action-client", "CLIENT_ECHO client %d round %d", None),
        ]
        n = 0
        while not self.stop.is_set():
            n += 1
            kind, text, want = actions[n % len(actions)]
            command = text % (number, n) if text.count("%d") == 2 else text
            self.run_op(kind, ["action", command], want)
            if self.stop.is_set():
                break
            tables = self.agfctl(["tables"], timeout=30)
            names = tables.stdout.split() if tables is not None and tables.returncode == 0 else []
            self.counts.add("tables", bool(names), "no tables")
            rnd.shuffle(names)
            for t in names:
                if self.stop.is_set():
                    break
                self.run_op("sample", ["sample", t])
            subnodes = self.agfctl(["subnodes"], timeout=30)
            if subnodes is not None and subnodes.returncode == 0:
                for line in subnodes.stdout.splitlines()[1:]:
                    name = line.split("\t")[0].strip()
                    if name and names and not self.stop.is_set():
                        self.run_op("sample-subnode", ["sample", rnd.choice(names), "--subnode", name])
            if n % 3 == 0:
                self.run_op("events", ["events", "K07TAKEACT", "--count", "1", "--timeout", "2"])
            if n % 4 == 0:
                self.run_op("watch", ["watch", rnd.choice(["K07PROC", "K07POBJST", "K07LOGLT"]), "--interval", "1",
                                      "--count", "2"])
            self.stop.wait(0.1)

    def config_cycles(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            section = f"DB:soak{n % 7}"
            self.run_op("addconfig", ["action", f"ADDCONFIG [{section}] [HOST=h{n}] [PORT={5000 + n % 100}]"],
                        "0\tSection successfully added.")
            self.stop.wait(1.0)
            self.run_op("removeconfig", ["action", f"REMOVECONFIG [{section}]"], "0\tSection successfully removed.")
            self.stop.wait(1.0)

    def log_lines(self):
        levels = ["INFO", "WARN", "INFO", "ERROR"]
        n = 0
        app = os.path.join(self.log_dir, "app.log")
        worker = os.path.join(self.log_dir, "worker.log")
        while not self.stop.is_set():
            n += 1
            stamp = time.strftime("%H:%M:%S")
            with open(app, "a") as f:
                for i in range(5):
                    f.write(f"{stamp} {levels[(n + i) % 4]} request {n}.{i} handled by app\n")
            with open(worker, "a") as f:
                f.write(f"{stamp} {levels[(n + 1) % 4]} job {n} done by worker\n")
            self.counts.add("log-lines", True)
            if n % 300 == 0:  # about once a minute: the program moves its log aside
                os.replace(app, app + ".old")
                open(app, "a").close()
                self.counts.add("log-moved", True)
            self.stop.wait(0.2)

    def traps(self):
        snmptrap = shutil.which("snmptrap")
        if not snmptrap:
            return
        n = 0
        while not self.stop.wait(10.0):
            n += 1
            r = subprocess.run([snmptrap, "-v2c", "-c", "public", f"127.0.0.1:{self.trap_port}", "",
                                "1.3.6.1.4.1.57005.7.0.1", "1.3.6.1.4.1.57005.7.1", "s", f"soak trap {n}"],
                               capture_output=True, text=True, timeout=20)
            self.counts.add("trap", r.returncode == 0, r.stderr[:200])

    # ---- measurement -----------------------------------------------------------------------
    def status_kb(self, field):
        try:
            with open(f"/proc/{self.agent.pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def sampler(self):
        next_report = 0.0
        while not self.stop.is_set():
            now = time.time() - self.started
            rss = self.status_kb("VmRSS")
            if rss is None:
                return
            self.samples.append((now, rss))
            if now >= next_report:
                next_report += 60.0
                print(f"[{now / 60:5.1f} min] VmRSS {rss / 1024:.1f} MB, threads {self.status_kb('Threads')}, "
                      f"fds {self.fd_count()}; {self.counts.summary()}", flush=True)
            self.stop.wait(self.a.sample_every)

    def fd_count(self):
        try:
            return len(os.listdir(f"/proc/{self.agent.pid}/fd"))
        except OSError:
            return None

    @staticmethod
    def slope(points):
        """Least-squares slope of (x, y) points, or None with fewer than two."""
        n = len(points)
        if n < 2:
            return None
        mx = sum(x for x, _ in points) / n
        my = sum(y for _, y in points) / n
        sxx = sum((x - mx) ** 2 for x, _ in points)
        if sxx == 0:
            return None
        return sum((x - mx) * (y - my) for x, y in points) / sxx

    # ---- the run ---------------------------------------------------------------------------
    def run(self):
        a = self.a
        print(f"soak: cdpagent on examples/agent.xml for {a.minutes:g} min, warm-up {a.warmup:g} s, "
              f"{a.clients} agfctl clients, RSS every {a.sample_every:g} s; home {self.home}", flush=True)
        self.setup()
        if not self.start_agent():
            print("soak: the agent did not come up; its output:\n" + self.read("agent.out")[-4000:])
            return 1
        self.started = time.time()
        threads = [threading.Thread(target=self.sampler, name="sampler")]
        threads += [threading.Thread(target=self.client, args=(i,), name=f"client{i}") for i in range(a.clients)]
        threads += [threading.Thread(target=f, name=f.__name__) for f in (self.config_cycles, self.log_lines, self.traps)]
        for t in threads:
            t.start()
        end = self.started + a.minutes * 60
        while time.time() < end and self.agent_alive():
            time.sleep(min(1.0, max(0.0, end - time.time())))
        alive = self.agent_alive()
        hwm = self.status_kb("VmHWM")
        self.stop.set()
        for t in threads:
            t.join()

        counted = [(t, kb) for t, kb in self.samples if t >= a.warmup]
        s = self.slope([(t / 60.0, kb / 1024.0) for t, kb in counted])
        window = (counted[-1][0] - counted[0][0]) / 60.0 if len(counted) >= 2 else 0.0
        status = 0
        print(f"soak: operations: {self.counts.summary()}")
        for e in self.counts.examples:
            print(f"soak: failed: {e}")
        if self.samples:
            first, last = self.samples[0][1], self.samples[-1][1]
            print(f"soak: VmRSS {first / 1024:.1f} MB at the start, {last / 1024:.1f} MB at the end, "
                  f"VmHWM {hwm / 1024 if hwm else float('nan'):.1f} MB")
        print(f"soak: trace files: " + ", ".join(
            f"{n} {os.path.getsize(os.path.join(self.home, 'logs', n))} bytes"
            for n in sorted(os.listdir(os.path.join(self.home, "logs"))) if n.startswith("trace")))
        if s is None:
            print("soak: too few samples after the warm-up for a slope")
            status = 1
        else:
            judged = window >= JUDGED_WINDOW_MINUTES
            verdict = ("within the goal" if s < a.goal else "OVER the goal") if judged else \
                f"window under {JUDGED_WINDOW_MINUTES:g} min: reported, not judged"
            print(f"soak: RSS slope {s:.3f} MB/min (least squares over {len(counted)} samples, "
                  f"{window:.1f} min after a {a.warmup:g} s warm-up; goal under {a.goal:g}): {verdict}", flush=True)
            if judged and s >= a.goal:
                status = 1
        if not alive:
            print(f"soak: the agent ended during the run (status {self.agent.returncode}); its output:\n"
                  + self.read("agent.out")[-4000:])
            return 1
        self.agent.send_signal(signal.SIGTERM)
        try:
            rc = self.agent.wait(60)
        except subprocess.TimeoutExpired:
            self.agent.kill()
            rc = self.agent.wait()
        print(f"soak: agent stopped with status {rc}")
        if rc != 0:
            status = 1
        return status

    def read(self, name):
        try:
            with open(os.path.join(self.home, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def cleanup(self, status):
        if self.agent is not None and self.agent.poll() is None:
            # The agent leads a process group of its own, with the clients it started.
            try:
                os.killpg(self.agent.pid, signal.SIGKILL)
            except OSError:
                self.agent.kill()
            self.agent.wait()
        if status == 0 and not self.a.keep:
            shutil.rmtree(self.home, ignore_errors=True)
        else:
            print(f"soak: home kept in {self.home}")


def main():
    soak = Soak(parse_args())
    status = 1
    try:
        status = soak.run()
    finally:
        soak.cleanup(status)
    return status


if __name__ == "__main__":
    sys.exit(main())
