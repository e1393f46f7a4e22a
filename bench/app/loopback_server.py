"""`pelquora --serve` started for a benchmark: its address, its commands and its image routes."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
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


def bench_arguments(doc):
    """A benchmark's command line: its description the docstring's first paragraph, with
    --binary (the application to run)."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    return parser


def edge_list(args):
    """The --long-edges (comma-separated pixels) of the parsed command line, as numbers."""
    return [int(e) for e in args.long_edges.split(",")]


def timed_step(pid, work):
    """Runs work() as a step of its own: (its result, the process's peak MiB over the step
    (VmHWM, reset before it), the seconds it took)."""
    reset_peak(pid)
    start = time.monotonic()
    result = work()
    seconds = time.monotonic() - start
    return result, status_mib(pid, "VmHWM"), seconds


def child_peak(argv, out=None):
    """A peer's run: (peak MiB (ru_maxrss), seconds), or None when the tool is missing, failed, or
    did not write `out`."""
    if not shutil.which(argv[0]):
        return None
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    if status != 0 or (out is not None and not os.path.exists(out)):
        return None
    return usage.ru_maxrss / 1024.0, seconds


def darktable_peak(photo, out, long_edge):
    """darktable-cli's export of the photo to `out` at the long edge, on a configuration of its
    own: child_peak's answer."""
    conf = tempfile.mkdtemp(prefix="dt-conf-")
    try:
        return child_peak(["darktable-cli", photo, out, "--width", str(long_edge), "--height",
                           str(long_edge), "--hq", "false", "--core", "--configdir", conf,
                           "--library", ":memory:"], out)
    finally:
        shutil.rmtree(conf, ignore_errors=True)


def darktable_peaks(photo, base, long_edges):
    """darktable-cli's export of the photo at each long edge into `base`: (edge, darktable_peak's
    answer) of each."""
    return [(edge, darktable_peak(photo, os.path.join(base, f"dt-{edge}.jpg"), edge))
            for edge in long_edges]


def vips_peak(photo, out, long_edge):
    """vipsthumbnail's thumbnail of the photo to `out` at the long edge: child_peak's answer."""
    return child_peak(["vipsthumbnail", photo, "-s", str(long_edge), "-o", out], out)


def raw_bound_mib(megapixels):
    """The peak the server keeps to on a raw of the size: 1.5 GiB up to 200 MP, 2 GiB above."""
    return 1536 if megapixels <= 200 else 2048


def print_darktable(peers, width):
    """Prints darktable-cli's (edge, child_peak answer) rows, the edge padded to `width`."""
    for edge, dt in peers:
        text = f"peak {dt[0]:7.0f} MiB  {dt[1]:6.1f} s" if dt else "failed or missing"
        print(f"  darktable-cli export at {edge:<{width}} {text}")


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

    @classmethod
    def fresh(cls, binary, base, tag):
        """The application started on data and cache folders of its own in `base`, named after
        `tag`, as on a first run."""
        return cls(binary, dict(os.environ, XDG_DATA_HOME=os.path.join(base, f"data-{tag}"),
                                XDG_CACHE_HOME=os.path.join(base, f"cache-{tag}")))

    def ipc(self, command, body):
        req = urllib.request.Request(f"{self.origin}/ipc/{command}", data=json.dumps(body).encode(),
                                     headers={**self.headers, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=600) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{command}: HTTP {e.code}: {e.read()[:2000]!r}") from None

    def exported(self, photo_ids, dest, edge):
        """export_jpegs of the photos to `dest` at the long edge: how many were exported, 0 (the
        error printed) where the command failed."""
        try:
            return self.ipc("export_jpegs", {"photoIds": photo_ids, "destDir": dest,
                                             "longEdge": edge, "quality": 90})["exported"]
        except RuntimeError as e:
            print(f"    export at {edge}: {e}", file=sys.stderr)
            return 0

    def image_answer(self, route, photo, query):
        """The image route's answer to the photo: 'picture', or the refusal's status and text."""
        url = f"{self.origin}/pelquora-img/{route}/{photo['id']}?rev={photo['rev']}&{query}"
        try:
            with urllib.request.urlopen(urllib.request.Request(url, headers=self.headers),
                                        timeout=600) as r:
                r.read()
            return "picture"
        except urllib.error.HTTPError as e:
            return f"{e.code} {e.read()[:160].decode(errors='replace')}"
        except Exception as e:  # noqa: BLE001 - any failure is the step's answer
            return str(e)

    def image(self, route, photo, query):
        """Whether the image route answered the photo with a picture."""
        return self.image_answer(route, photo, query) == "picture"

    def stop(self):
        self.child.terminate()
        try:
            self.child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.child.kill()
