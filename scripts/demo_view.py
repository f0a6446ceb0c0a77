#!/usr/bin/env python3
"""Live terminal view of what the station driver publishes.

Reads `mosquitto_sub -v` lines ("topic payload") from standard input and
shows, per device, the points per second, the latest values of a few tags
with a sparkline, and the platform log messages as they come. With
--platform it also shows the command channel as the platform simulator sees
it, and sends one request over it once it is up.
"""
import argparse
import collections
import json
import select
import sys
import time
import urllib.error
import urllib.request

SPARKS = "▁▂▃▄▅▆▇█"


def sparkline(values):
    if not values:
        return ""
    lo, hi = min(values), max(values)
    span = (hi - lo) or 1.0
    return "".join(SPARKS[int((v - lo) / span * (len(SPARKS) - 1))] for v in values)


class Device:
    def __init__(self):
        self.total = 0
        self.stamps = collections.deque()
        self.latest = {}
        self.history = collections.defaultdict(lambda: collections.deque(maxlen=48))
        self.last_time = None
        self.sampled = {}

    def add(self, msg, now):
        self.total += 1
        self.stamps.append(now)
        self.last_time = msg.get("time")
        for tag, value in msg.get("fields", {}).items():
            self.latest[tag] = value
            # One history value per tenth of a second, so the sparkline
            # spans seconds rather than the last few milliseconds.
            if isinstance(value, (int, float)) and now - self.sampled.get(tag, 0) >= 0.1:
                self.sampled[tag] = now
                self.history[tag].append(value)

    def rate(self, now):
        while self.stamps and now - self.stamps[0] > 1.0:
            self.stamps.popleft()
        return len(self.stamps)


class Channel:
    """The command channel as the platform simulator sees it."""

    def __init__(self, base, probe):
        self.base = base.rstrip("/")
        self.probe = probe  # a request to send once the channel is up
        self.state = None
        self.reply = None
        self.error = "not asked yet"
        self.last_poll = 0.0

    def _call(self, path, body=None, timeout=2.0):
        req = urllib.request.Request(self.base + path, data=body,
                                     method="POST" if body is not None else "GET")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.read().decode("utf-8", "replace")

    def poll(self, now):
        if not self.base or now - self.last_poll < 1.0:
            return
        self.last_poll = now
        try:
            self.state = json.loads(self._call("/sim/state"))
            self.error = None
        except (OSError, ValueError, urllib.error.URLError) as e:
            self.error = str(e)
            return
        if self.state.get("connected") and self.reply is None and self.probe:
            try:
                self.reply = json.loads(self._call("/sim/request?timeout=5000",
                                                   self.probe.encode()))
            except (OSError, ValueError, urllib.error.URLError) as e:
                self.error = f"request failed: {e}"

    def connected(self):
        return bool(self.state and self.state.get("connected"))

    def reply_code(self):
        try:
            return self.reply["data"]["code"]
        except (TypeError, KeyError):
            return None

    def summary(self):
        if self.state is None:
            return f"command channel: unknown ({self.error})"
        who = self.state.get("driver") or {}
        name = who.get("driverName", "?")
        line = (f"command channel: {'connected' if self.connected() else 'NOT connected'}"
                f" as driverName={name!r}, {self.state.get('connections', 0)} connection(s)")
        code = self.reply_code()
        if code is not None:
            line += f"; request answered with code {code}"
        elif self.error:
            line += f"; {self.error}"
        return line


def render(devices, logs, channel, started, now, out):
    lines = ["\x1b[H\x1b[2J",
             f"station-driver demo — {now - started:5.1f} s — Ctrl+C stops everything\n",
             f"{channel.summary()}\n\n"]
    for uid in sorted(devices):
        d = devices[uid]
        lines.append(f"\x1b[1m{uid}\x1b[0m  {d.rate(now):6d} points/s  total {d.total}  "
                     f"last time {d.last_time}\n")
        for tag in sorted(d.latest)[:4]:
            v = d.latest[tag]
            shown = f"{v:12.4f}" if isinstance(v, (int, float)) else f"{v!s:>12}"
            lines.append(f"    {tag:<14} {shown}  {sparkline(list(d.history[tag]))}\n")
    lines.append("\nplatform log messages:\n")
    for entry in list(logs)[-8:]:
        lines.append(f"    {entry}\n")
    out.write("".join(lines))
    out.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--headless", type=float, default=0,
                    help="no screen: run this many seconds, print a summary, "
                         "exit 1 unless every expected device sent data")
    ap.add_argument("--expect", default="", help="comma-separated device uids expected")
    ap.add_argument("--platform", default="",
                    help="base URL of the platform simulator: show the command channel "
                         "(headless: exit 1 unless it connected and answered a request)")
    ap.add_argument("--probe", default='{"requestId":"demo-1","action":"debug",'
                                       '"data":{"id":"vib-01","order":""}}',
                    help="the request sent once the command channel is up")
    args = ap.parse_args()
    channel = Channel(args.platform, args.probe)

    devices = collections.defaultdict(Device)
    logs = collections.deque(maxlen=50)
    started = time.monotonic()
    last_draw = 0.0
    stdin = sys.stdin
    while True:
        now = time.monotonic()
        if args.headless and now - started >= args.headless:
            break
        channel.poll(now)
        ready, _, _ = select.select([stdin], [], [], 0.2)
        if ready:
            line = stdin.readline()
            if not line:
                break
            topic, _, payload = line.rstrip("\n").partition(" ")
            try:
                msg = json.loads(payload)
            except ValueError:
                continue
            if topic.startswith("data/"):
                devices[topic[5:]].add(msg, time.monotonic())
            elif topic.startswith("logs/"):
                logs.append(f"{topic}: {msg.get('message', '')!s}".rstrip())
                if args.headless:
                    print(f"log {topic}: {msg.get('message', '')!s}".rstrip(), flush=True)
        if not args.headless and now - last_draw >= 0.5:
            render(devices, logs, channel, started, now, sys.stdout)
            last_draw = now

    expected = [u for u in args.expect.split(",") if u]
    missing = [u for u in expected if devices[u].total == 0]
    for uid in sorted(devices):
        print(f"{uid}: {devices[uid].total} points")
    failed = False
    if missing or not any(d.total for d in devices.values()):
        print(f"no data from: {', '.join(missing) or 'any device'}", file=sys.stderr)
        failed = True
    if args.platform:
        channel.last_poll = 0.0
        channel.poll(time.monotonic())
        print(channel.summary())
        if not channel.connected() or channel.reply_code() is None:
            print("the command channel did not connect and answer", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
