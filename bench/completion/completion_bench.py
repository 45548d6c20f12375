"""Torrents added through a watch folder while the file-handling daemon's completion pass runs
over all of them once a second: the watch-folder daemon dropscout adds each file through the
task library (the torrent daemon corvexd, started on demand, and a record in the completion
file), tvk-file-handle-d runs its pass. The files are dropped a hundred at a time, each hundred
once the one before is added (a failed add tried again, as a user would, and counted); prints
the time each hundred took, the first and the last hundred and their ratio (a pass that grew
with the square of the torrents slowed the last adds).

Run by hand, as root (it runs in namespaces of its own), against a build:
    PELLORAN_BUILD_DIR=build/test PYTHONPATH=tests/kit python3 bench/completion/completion_bench.py
    [--count 2000] [--batch 100] [--batch-timeout 900]"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

import naskit

APP = naskit.APP_DIR
DROPSCOUT = APP + "/bin/dropscout"
FILE_HANDLER = APP + "/bin/tvk-file-handle-d"
USERS_FILE = APP + "/etc/tvk_user.json"
WATCH = "/Download/watch-alice"
ALICE = 1001


def torrent_bytes(name):
    info = {"name": name, "length": 1000, "piece length": 16384,
            "pieces": hashlib.sha1(name.encode()).digest()}
    return naskit.bencode({"announce": "http://198.18.0.9:6969/announce", "info": info})


def folder(root, virtual):
    path = root.p("/volume1" + virtual)
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o777)
    return path


def lay_out(root):
    os.chmod(root.path, 0o755)
    naskit.install_app_files(root)
    naskit.install_corvexd(root)
    for program, built in ((DROPSCOUT, "daemons/watch-folder/dropscout"),
                           (FILE_HANDLER, "daemons/file-handling/tvk-file-handle-d")):
        shutil.copy(naskit.build_path(built), root.p(program))
        os.chmod(root.p(program), 0o755)
    # Alice's download folder is her own, as file sharing leaves it: adds write there as her.
    root.make_folder("/volume1/Download/alice", "alice")
    folder(root, "/Download/alice/.incomplete")
    naskit.write_json(root.p(USERS_FILE), {"alice": {
        "download-dir": "/Download/alice", "incomplete-dir": "/Download/alice/.incomplete",
        "watch-dir": WATCH, "watch-dir-enabled": True, "ignore_other_user": False,
        "enable_auto_remove": False, "script-torrent-done-enabled": 0, "auth_type": ALICE}})
    return folder(root, WATCH), folder(root, "/Download/staging")


def drop(watch, staging, name):
    """A file written beside the watch folder, then moved into it whole."""
    path = os.path.join(watch, name)
    tmp = os.path.join(staging, name)
    with open(tmp, "wb") as f:
        os.fchown(f.fileno(), ALICE, 100)
        f.write(torrent_bytes(name))
    os.rename(tmp, path)
    return path


def left(watch):
    return [n for n in os.listdir(watch) if n.endswith(".torrent")]


def retry_failed(root, watch, staging, tried):
    """A file whose add failed stays in the folder until it is written again: moved out and
    back in, as a user would. The number of failed adds so far."""
    with open(root.p("/tmp/dropscout.log"), encoding="utf-8", errors="replace") as f:
        failed = [line.split()[4] for line in f if ": not added for " in line]
    for count, name in enumerate(failed):
        if (name, count) in tried or not os.path.exists(os.path.join(watch, name)):
            continue
        tried.add((name, count))
        os.rename(os.path.join(watch, name), os.path.join(staging, name))
        os.rename(os.path.join(staging, name), os.path.join(watch, name))
    return len(failed)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--batch", type=int, default=100)
    parser.add_argument("--batch-timeout", type=float, default=900)
    args = parser.parse_args()
    naskit.isolate()
    root = naskit.temporary_root()
    log = None
    try:
        watch, staging = lay_out(root)
        naskit.run(root, [root.p(FILE_HANDLER)], check=True, timeout=60)
        log = open(root.p("/tmp/dropscout.log"), "a")
        dropscout = naskit.Program(root, [root.p(DROPSCOUT)], stdout=log,
                                   stderr=subprocess.STDOUT).start()
        times = []
        tried = set()
        for first in range(0, args.count, args.batch):
            names = [f"t{n:05d}.torrent" for n in range(first, min(first + args.batch,
                                                                     args.count))]
            start = time.monotonic()
            for name in names:
                drop(watch, staging, name)
            if not naskit.wait_for(
                    lambda: not left(watch) or retry_failed(root, watch, staging, tried) < 0,
                    timeout=args.batch_timeout, interval=0.1):
                print(f"adds {first}..: {len(left(watch))} files not added after "
                      f"{args.batch_timeout:.0f} s; stopped", flush=True)
                break
            times.append(time.monotonic() - start)
            print(f"adds {first + 1:5d}-{first + len(names):5d}: {times[-1]:7.2f} s", flush=True)
        dropscout.stop()
        print(f"failed adds tried again: {len(tried)}")
        if len(times) >= 2:
            ratio = times[-1] / times[0]
            print(f"first {args.batch}: {times[0]:.2f} s, last {args.batch} (of "
                  f"{len(times) * args.batch}): {times[-1]:.2f} s, ratio {ratio:.2f} "
                  f"({'within' if ratio <= 2 else 'beyond'} 2x)")
    finally:
        for pid in naskit_processes(root):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        if log is not None:
            log.close()
        naskit.remove_root(root)


def naskit_processes(root):
    """Every process running a program of this NAS root (the daemons detach)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe").startswith(root.path):
                    found.append(int(entry))
            except OSError:
                pass
    return found


if __name__ == "__main__":
    sys.exit(main())
