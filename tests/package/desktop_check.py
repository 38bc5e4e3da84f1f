#!/usr/bin/python3
"""The installed package's program on a private desktop (run under
tests/support/private-desktop --tray), as scripts/test-package uses it:

    desktop_check.py first-run SHOTS_DIR
        the program started from the menu entry's Exec line, as a new
        reader would: its window comes up and is photographed.
    desktop_check.py upgrade SHARED_DIR SHOTS_DIR COMMAND...
        a client started from /usr/bin; COMMAND upgrades the package under
        it; the client still translates (its first inference process starts
        after the upgrade) and that process is the client's own program.
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

warnings.simplefilter("ignore", DeprecationWarning)

DESKTOP_FILE = "/usr/share/applications/zemo.desktop"
CHILD_ARGUMENT = "--zemo-inference-child"


def wait_for(pred, timeout=30.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            v = pred()
            if v:
                return v
        except Exception:  # the accessibility tree changes under us
            pass
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def visible_windows(name="zemo"):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name],
                       capture_output=True, text=True)
    return [w for w in r.stdout.split() if w]


def exec_line():
    with open(DESKTOP_FILE, encoding="utf-8") as f:
        for line in f:
            if line.startswith("Exec="):
                return shlex.split(line[len("Exec="):].strip())
    raise AssertionError("no Exec line in " + DESKTOP_FILE)


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def first_run(shots):
    argv = exec_line()
    client = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: visible_windows() or client.poll() is not None, 60, "the window")
        if client.poll() is not None:
            raise AssertionError("%s ended with %s: %s" % (argv, client.returncode, client.stderr.read().decode()))
        subprocess.run(["import", "-window", "root", os.path.join(shots, "package-first-run.png")], check=True)
        print("first run: %s shows its window" % " ".join(argv))
    finally:
        stop(client)


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            ppid = int(stat[stat.rfind(")") + 2:].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().split(b"\0")
        except OSError:
            continue
        if ppid == pid:
            out.append((int(entry), [a.decode(errors="replace") for a in cmdline if a]))
    return out


def install_toy_package(shared, env, home):
    work = tempfile.mkdtemp(dir=home)
    pkg = os.path.join(work, "en_fr")
    model = os.path.join(shared, "ct2", "fixtures", "toy-enfr-int8", "model")
    os.makedirs(os.path.join(pkg, "model"))
    for f in ("config.json", "model.bin", "shared_vocabulary.json"):
        shutil.copy(os.path.join(model, f), os.path.join(pkg, "model", f))
    shutil.copy(os.path.join(model, "sentencepiece.model"), pkg)
    with open(os.path.join(pkg, "metadata.json"), "w") as f:
        json.dump({"package_version": "1.0", "from_code": "en", "to_code": "fr"}, f)
    archive = shutil.make_archive(os.path.join(work, "en_fr"), "zip", work, "en_fr")
    os.rename(archive, archive[:-4] + ".argosmodel")
    r = subprocess.run(["/usr/bin/zemo-offline", "install", archive[:-4] + ".argosmodel"],
                       env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("zemo-offline install: " + r.stderr)


def upgrade(shared, shots, command):
    import pyatspi

    def app_node(pid):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            try:
                if a is not None and a.get_process_id() == pid:
                    return a
            except Exception:
                continue
        return None

    def find(node, name, role, depth=0):
        if node is None or depth > 40:
            return None
        try:
            if node.name == name and node.getRoleName() == role:
                return node
            for i in range(node.childCount):
                hit = find(node.getChildAtIndex(i), name, role, depth + 1)
                if hit is not None:
                    return hit
        except Exception:
            return None
        return None

    home = tempfile.mkdtemp(prefix="zemo-upgrade-")
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "XDG_DATA_HOME": os.path.join(home, "data"), "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
    try:
        install_toy_package(shared, env, home)
        os.makedirs(os.path.join(home, "config", "zemo"))
        with open(os.path.join(home, "config", "zemo", "preferences.json"), "w") as f:
            json.dump({"source": "en", "target": "fr"}, f)
        client = subprocess.Popen(["/usr/bin/zemo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            app = wait_for(lambda: app_node(client.pid), 60, "the client on the accessibility bus")
            box = wait_for(lambda: find(app, "原文输入", "text"), what="the input box")
            before = os.readlink("/proc/%d/exe" % client.pid)

            r = subprocess.run(command)
            if r.returncode != 0:
                raise AssertionError("the upgrade failed: %s" % command)
            now = os.readlink("/proc/%d/exe" % client.pid)
            if not now.endswith(" (deleted)"):
                raise AssertionError("the upgrade did not replace the running program (%s)" % now)
            if client.poll() is not None:
                raise AssertionError("the client ended during the upgrade")

            box.queryEditableText().setTextContents("Hello, how are you?")
            find(app, "翻译", "push button").queryAction().doAction(0)
            out = find(app, "译文", "text")
            wait_for(lambda: out.queryText().getText(0, -1).strip() == "Il sera comment vous êtes ?", 60,
                     "the translation after the upgrade")
            subprocess.run(["import", "-window", "root", os.path.join(shots, "package-after-upgrade.png")], check=True)
            kids = [(pid, argv) for pid, argv in children_of(client.pid) if CHILD_ARGUMENT in argv]
            if len(kids) != 1:
                raise AssertionError("expected one inference process, found %s" % kids)
            child_exe = os.readlink("/proc/%d/exe" % kids[0][0])
            if child_exe != now:
                raise AssertionError("the inference process runs %s, the client %s" % (child_exe, now))
            print("upgrade: client %d (%s) still translates; its inference process %d runs the same program"
                  % (client.pid, before, kids[0][0]))
        finally:
            stop(client)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "first-run":
        first_run(sys.argv[2])
    elif len(sys.argv) > 4 and sys.argv[1] == "upgrade":
        upgrade(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
