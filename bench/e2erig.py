"""The processes of an end-to-end run: brokers, counter, stations, driver,
platform simulator and raw publisher. Every process is started here, watched
through its output lines, and ended by its own pid."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class Proc:
    """A child process whose stdout lines are kept (the last `keep`) and
    can be waited for; stderr goes to a file."""

    # The priority every child starts with (setpriority; below 0 needs root).
    nice = None

    def __init__(self, name, args, run_dir, env=None, cwd=None, keep=2000, merge_stderr=False):
        self.name = name
        self.err_path = os.path.join(run_dir, name + ".err")
        self.out_path = os.path.join(run_dir, name + ".out")  # every line, for --keep
        self.lines = []
        self.keep = keep
        self.cond = threading.Condition()
        with open(self.err_path, "wb") as err:
            self.p = subprocess.Popen(args, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT if merge_stderr else err,
                                      stdin=subprocess.DEVNULL, env=env, cwd=cwd,
                                      preexec_fn=self._set_priority)
        self.pid = self.p.pid
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    @classmethod
    def _set_priority(cls):
        if cls.nice is not None:
            os.setpriority(os.PRIO_PROCESS, 0, cls.nice)

    def _read(self):
        with open(self.out_path, "ab") as out:
            for raw in self.p.stdout:
                out.write(raw)
                self._take(raw.decode("utf-8", "replace").rstrip("\n"))
        with self.cond:
            self.cond.notify_all()

    def _take(self, line):
        with self.cond:
            self.lines.append(line)
            if len(self.lines) > self.keep:
                del self.lines[: len(self.lines) - self.keep]
            self.on_line(line)
            self.cond.notify_all()

    def on_line(self, line):
        pass

    def wait_for(self, pred, timeout):
        """Waits (at most `timeout` s) until pred() holds; pred runs under the lock."""
        end = time.monotonic() + timeout
        with self.cond:
            while not pred():
                left = end - time.monotonic()
                if left <= 0 or (self.p.poll() is not None and not self.reader.is_alive()):
                    return pred()
                self.cond.wait(min(left, 0.5))
            return True

    def wait_line(self, regex, timeout):
        pat = re.compile(regex)
        found = []

        def pred():
            for line in self.lines:
                m = pat.search(line)
                if m:
                    found.append(m)
                    return True
            return False

        return found[0] if self.wait_for(pred, timeout) else None

    def alive(self):
        return self.p.poll() is None

    def stderr_tail(self, n=10):
        try:
            with open(self.err_path, "rb") as f:
                return b"\n".join(f.read().splitlines()[-n:]).decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self, sig=signal.SIGTERM, grace=10):
        if self.p.poll() is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(grace)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.p.wait()
        self.reader.join(5)
        return self.p.returncode


class Counter(Proc):
    """data-count: progress lines give the live totals, SIGUSR1 ends a phase."""

    def __init__(self, *a, **kw):
        self.progress = {}
        self.reports = []
        super().__init__(*a, **kw)

    def on_line(self, line):
        try:
            msg = json.loads(line)
        except ValueError:
            return
        if msg.get("type") == "progress":
            self.progress = msg
        elif msg.get("type") == "report":
            self.reports.append(msg)

    def end_phase(self, timeout=15):
        want = len(self.reports) + 1
        if not self.alive():
            raise RuntimeError("data-count ended: " + self.stderr_tail())
        os.kill(self.pid, signal.SIGUSR1)
        if not self.wait_for(lambda: len(self.reports) >= want, timeout):
            raise RuntimeError("data-count gave no report: " + self.stderr_tail())
        return self.reports[want - 1]

    def settle(self, quiet, limit=60):
        """Until the totals have not changed for `quiet` s (at most `limit`)."""
        end = time.monotonic() + limit
        last, since = None, time.monotonic()
        while time.monotonic() < end:
            now = (self.progress.get("messages"), self.progress.get("broker_received"))
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return
            self.wait_for(lambda: (self.progress.get("messages"),
                                   self.progress.get("broker_received")) != now, quiet)

    def broker_count(self, timeout=10):
        """The broker's counter, once one value has come."""
        self.wait_for(lambda: "broker_received" in self.progress, timeout)
        if "broker_received" not in self.progress:
            raise RuntimeError("the broker publishes no counter (sys_interval?)")
        return self.progress["broker_received"]


class ProcessMemory:
    """CPU and memory of a running process, from /proc."""

    def __init__(self, pid):
        self.pid = pid
        self.ticks = os.sysconf("SC_CLK_TCK")

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime are the 14th and 15th fields; fields[0] is the 3rd.
        return (int(fields[11]) + int(fields[12])) / self.ticks

    def status(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))


def make_certificates(run_dir):
    """A CA (ca.pem) and a broker certificate for 127.0.0.1 (broker.pem/.key)."""
    script = (
        "set -e\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj /CN=bench-ca\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout broker.key "
        "-out broker.csr -subj /CN=127.0.0.1\n"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\n"
        "openssl x509 -req -in broker.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile san.ext -out broker.pem\n")
    subprocess.run(["/bin/sh", "-c", script], cwd=run_dir, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_mosquitto(run_dir, tls=False, persistent=False):
    """The broker, its plain port and (with tls) its TLS port, else None.
    persistent: the sessions (a subscriber's, with its QoS 0 messages
    queued while it is away) outlive a stop of the broker."""
    port = free_port()
    tls_port = None
    conf = os.path.join(run_dir, "mosquitto.conf")
    if tls:
        make_certificates(run_dir)
        tls_port = free_port()
    with open(conf, "w") as f:
        # sys_interval 1: the runs read the broker's own count. A subscriber
        # that falls behind for a moment must not lose messages at the
        # default 1000 queued (mosquitto 2.0.11 then also kept dropping for it
        # in the following runs); 100 000 bounds the broker to ~50 MB.
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                "sys_interval 1\nmax_queued_messages 100000\n")
        if persistent:
            f.write(f"persistence true\npersistence_location {run_dir}/\n"
                    "queue_qos0_messages true\n")
        else:
            f.write("persistence false\n")
        if tls:
            # Started as root, mosquitto would drop to its own user, which
            # cannot read the run folder's certificate files.
            f.write(f"user root\nlistener {tls_port} 127.0.0.1\n"
                    f"certfile {os.path.join(run_dir, 'broker.pem')}\n"
                    f"keyfile {os.path.join(run_dir, 'broker.key')}\n")
    return run_mosquitto(run_dir, conf), port, tls_port


def run_mosquitto(run_dir, conf):
    """mosquitto on `conf`, once it runs (also to start it again)."""
    # Its log goes to stderr, unbuffered, so the "running" line comes at once.
    p = Proc("mosquitto", ["/usr/sbin/mosquitto", "-c", conf], run_dir, merge_stderr=True)
    if not p.wait_line(r"mosquitto version \S+ running", 20):
        p.stop()
        raise RuntimeError("mosquitto did not start: " + "\n".join(p.lines[-5:]))
    p.conf = conf
    return p


def erlang_tool(name):
    base = "/usr/lib/erlang"
    for d in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        p = os.path.join(base, d, "bin", name)
        if d.startswith("erts-") and os.path.exists(p):
            return p
    return None


def start_rabbit(run_dir, user="bench", password="bench", queue_version=None):
    """epmd and rabbitmq-server of our own on private ports; returns both
    processes and the AMQP URL. `queue_version` is the classic queues'
    default version when given (RabbitMQ's own default is 1)."""
    epmd = erlang_tool("epmd")
    server = "/usr/lib/rabbitmq/bin/rabbitmq-server"
    if not epmd or not os.path.exists(server):
        raise RuntimeError("rabbitmq-server or epmd is not installed (bash scripts/setup)")
    d = os.path.join(run_dir, "rabbit")
    for sub in ("mnesia", "log", "home"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    epmd_port, port, dist_port = free_port(), free_port(), free_port()
    ep = Proc("epmd", [epmd, "-port", str(epmd_port), "-address", "127.0.0.1", "-d"], run_dir,
              merge_stderr=True)
    if not ep.wait_line(r"epmd running", 10):
        ep.stop()
        raise RuntimeError("epmd did not start: " + "\n".join(ep.lines[-5:]))
    with open(os.path.join(d, "rabbitmq.conf"), "w") as f:
        f.write(f"listeners.tcp.default = 127.0.0.1:{port}\nloopback_users = none\n"
                f"default_user = {user}\ndefault_pass = {password}\n"
                "log.console = true\nlog.console.level = info\nlog.file = false\n")
        if queue_version:
            f.write(f"classic_queue.default_version = {queue_version}\n")
    with open(os.path.join(d, "enabled_plugins"), "w") as f:
        f.write("[].\n")
    open(os.path.join(d, "rabbitmq-env.conf"), "w").close()
    env = dict(os.environ)
    env.update({
        "HOME": os.path.join(d, "home"), "ERL_EPMD_PORT": str(epmd_port),
        "ERL_EPMD_ADDRESS": "127.0.0.1",
        "RABBITMQ_NODENAME": f"bench{os.getpid()}@localhost",
        "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1", "RABBITMQ_NODE_PORT": str(port),
        "RABBITMQ_DIST_PORT": str(dist_port),
        "RABBITMQ_MNESIA_BASE": os.path.join(d, "mnesia"),
        "RABBITMQ_LOG_BASE": os.path.join(d, "log"),
        "RABBITMQ_CONFIG_FILE": os.path.join(d, "rabbitmq.conf"),
        "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(d, "enabled_plugins"),
        "RABBITMQ_CONF_ENV_FILE": os.path.join(d, "rabbitmq-env.conf"),
        "RABBITMQ_PID_FILE": os.path.join(d, "rabbit.pid"),
        # In the foreground: the process we hold is the Erlang VM itself.
        "RUNNING_UNDER_SYSTEMD": "true",
    })
    try:
        rp = run_rabbit(run_dir, (server, env, d))
    except (OSError, RuntimeError):
        ep.stop()
        raise
    return [rp, ep], f"amqp://{user}:{password}@127.0.0.1:{port}"


def run_rabbit(run_dir, how):
    """The node, once it is up (also to start it again: the same node name,
    ports and data folder)."""
    server, env, d = how
    rp = Proc("rabbitmq", [server], run_dir, env=env, cwd=d)
    if not rp.wait_line(r"Server startup complete", 240):
        rp.stop()
        raise RuntimeError("rabbitmq-server did not come up: " + "\n".join(rp.lines[-10:]))
    rp.how = how
    return rp


def devices_json(channels, ports):
    tags = [{"id": f"ch{c:02d}", "num": c, "freqScale": 1} for c in range(1, channels + 1)]
    devices = [{"id": f"dev{i}", "uid": f"dev{i}",
                "device": {"settings": {"driverName": "station", "addr": "127.0.0.1",
                                        "port": int(p), "channels": channels,
                                        "startChannel": 1}}}
               for i, p in enumerate(ports)]
    return json.dumps([{"id": "bench", "device": {"tags": tags}, "devices": devices}])


def driver_config(platform_port, service_port, mqtt_port, rabbit_url, qos=0, tls_port=None,
                  ca_file="", buffer_path="", buffer_mb=0):
    ini = (f"[driver]\nid = bench\nname = bench\n[service]\nname = bench\nport = {service_port}\n"
           f"[traefik]\nhost = 127.0.0.1\nport = {platform_port}\n"
           f"[consul]\nhost = 127.0.0.1\nport = {platform_port}\n"
           f"[mqtt]\nhost = 127.0.0.1\nport = {tls_port or mqtt_port}\nusername =\n"
           f"qos = {qos}\n")
    if tls_port:
        ini += f"tls = on\ncaFile = {ca_file}\n"
    if rabbit_url:
        m = re.match(r"amqp://([^:]*):([^@]*)@([^:]*):(\d+)$", rabbit_url)
        ini += (f"[data]\naction = rabbit\n[rabbit]\nhost = {m.group(3)}\nport = {m.group(4)}\n"
                f"username = {m.group(1)}\npassword = {m.group(2)}\n")
    if buffer_path:
        ini += f"[buffer]\npath = {buffer_path}\n"
        if buffer_mb:
            ini += f"maxMB = {buffer_mb}\n"
    return ini
