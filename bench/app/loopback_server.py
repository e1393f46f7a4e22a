"""`pelquora --serve` started for a benchmark: its address, its commands and its image routes."""
import json
import os
import re
import subprocess
import time
import urllib.error
import urllib.request

TOKEN = "bench-token-0123456789"


def cpu_seconds(pid):
    """The user and system CPU time of a process so far, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_idle(pid, quiet=0.5, limit=60.0):
    """Waits until the process used under 2% of a core over `quiet` seconds (its background work
    done), at most `limit` seconds; the seconds waited."""
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < limit:
        c0 = cpu_seconds(pid)
        time.sleep(quiet)
        if cpu_seconds(pid) - c0 < 0.02 * quiet:
            break
    return time.perf_counter() - t0


def thread_ticks(pid):
    """CPU ticks of each thread of the process, by thread id."""
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[tid] = int(fields[11]) + int(fields[12])
        except OSError:
            pass  # the thread ended
    return ticks


def status_mib(pid, *keys):
    """Fields of /proc/PID/status given in kB (VmRSS, VmHWM, RssAnon, RssFile), in MiB."""
    found = dict.fromkeys(keys, 0.0)
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in found:
                found[key] = int(line.split()[1]) / 1024.0
    return found[keys[0]] if len(keys) == 1 else tuple(found[k] for k in keys)


def reset_peak(pid):
    """Resets the process's VmHWM to its resident size, where the kernel allows it."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


class Server:
    """The application in its loopback mode, with the token set through the environment."""

    def __init__(self, binary, env):
        self.child = subprocess.Popen([binary, "--serve"], env=dict(env, PELQUORA_SERVE_TOKEN=TOKEN),
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.child.stdout.readline()
        m = re.search(r"serving at (http://127\.0\.0\.1:\d+)/", line)
        if not m:
            self.child.kill()
            raise RuntimeError(f"no address printed: {line!r}")
        self.origin = m.group(1)
        self.headers = {"Authorization": f"Bearer {TOKEN}", "Origin": self.origin}

    def ipc(self, command, body):
        req = urllib.request.Request(f"{self.origin}/ipc/{command}", data=json.dumps(body).encode(),
                                     headers={**self.headers, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=600) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{command}: HTTP {e.code}: {e.read()[:2000]!r}") from None

    def image(self, route, photo, query):
        """Whether the image route answered the photo with a picture."""
        url = f"{self.origin}/pelquora-img/{route}/{photo['id']}?rev={photo['rev']}&{query}"
        try:
            with urllib.request.urlopen(urllib.request.Request(url, headers=self.headers),
                                        timeout=600) as r:
                r.read()
            return True
        except Exception:
            return False

    def stop(self):
        self.child.terminate()
        try:
            self.child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.child.kill()
