#!/usr/bin/python3
"""The Windows program as a Windows reader meets it, under Wine: the
installer run silently in a fresh prefix, the installed engine command line,
the self-check, the client's window driven with real input, and the
uninstaller. Run by scripts/test-windows on a private desktop.

    program_test.py SETUP_EXE SHARED_DIR SCREENSHOT_DIR

WINEPREFIX must name a fresh, booted prefix; WINE the wine64 loader.
"""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

SETUP, SHARED, SHOTS = sys.argv[1:4]
# The platform tests' program: its roles play the other Windows programs.
ROLES = os.environ.get("ZEMO_WINDOWS_TEST_PROGRAM")
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
PREFIX = os.environ["WINEPREFIX"]
TOY = os.path.join(SHARED, "ct2", "fixtures", "toy-enfr-int8", "model")


def wait_for(pred, timeout=60.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            v = pred()
            if v:
                return v
        except Exception:
            pass
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


KEEPER = None


def hold_desktop():
    """Keeps the prefix's desktop open (the platform tests' hold-desktop
    role): Wine closes an unused desktop a second after its last program has
    gone, and a program starting while it closes gets no first window or
    loses its key state. A reader's Windows has its desktop all along."""
    global KEEPER
    if not ROLES or (KEEPER and KEEPER.poll() is None):
        return
    KEEPER = subprocess.Popen([WINE, ROLES, "--role", "hold-desktop"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready, _, _ = select.select([KEEPER.stdout], [], [], 120)
    line = KEEPER.stdout.readline() if ready else b""
    if not line.startswith(b"held"):
        raise AssertionError(f"the desktop was not held open: {line!r}")


def kill_wine():
    """Every process of the prefix goes, the desktop's holder with them."""
    subprocess.run([os.path.join(os.path.dirname(WINE), "wineserver"), "-k"], check=False)
    if KEEPER:
        try:
            KEEPER.wait(timeout=30)
        except subprocess.TimeoutExpired:
            KEEPER.kill()
            KEEPER.wait()
        KEEPER.stdin.close()
        KEEPER.stdout.close()


def start(args, **kw):
    hold_desktop()
    return subprocess.Popen([WINE, *args], **kw)


def wine(*args, env=None, timeout=300, input=None, check=False):
    hold_desktop()
    e = dict(os.environ)
    if env:
        e.update(env)
    r = subprocess.run([WINE, *args], env=e, timeout=timeout, input=input, capture_output=True)
    if check and r.returncode != 0:
        raise AssertionError(f"{args} failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
    return r


def windows_env(name):
    r = wine("cmd", "/c", "echo", f"%{name}%", check=True)
    return r.stdout.decode().strip()


def unix_path(win):
    """C: is the prefix's drive_c, Z: the root, as Wine maps them."""
    drive, rest = win[:2].upper(), win[2:].replace("\\", "/")
    if drive == "C:":
        return os.path.join(PREFIX, "drive_c") + rest
    if drive == "Z:":
        return rest or "/"
    raise ValueError("no Unix path for " + win)


def win_path(unix):
    return "Z:" + os.path.abspath(unix).replace("/", "\\")


def reg_query(key, value):
    r = wine("reg", "query", key, "/v", value)
    if r.returncode != 0:
        return None
    for line in r.stdout.decode(errors="replace").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[0] == value:
            return parts[2]
    return None


def toy_archive(path, folder="translate-en_fr-1_0", names=None):
    """An .argosmodel of the trained toy en→fr model; `names` maps the
    archive's member names (to make hostile ones)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        meta = {"package_version": "1.0", "from_code": "en", "to_code": "fr", "name": "toy"}
        members = [(f"{folder}/metadata.json", json.dumps(meta).encode())]
        for f in sorted(os.listdir(TOY)):
            with open(os.path.join(TOY, f), "rb") as fh:
                data = fh.read()
            if f == "sentencepiece.model":
                members.append((f"{folder}/sentencepiece.model", data))
            else:
                members.append((f"{folder}/model/{f}", data))
        for name, data in members:
            z.writestr(names(name) if names else name, data)


def translate(offline, text="I love reading books.", env=None):
    r = offline("translate", "en", "fr", input=(text + "\n").encode(), env=env)
    if r.returncode != 0:
        raise AssertionError("translate failed: " + r.stderr.decode("utf-8", errors="replace"))
    return json.loads(r.stdout.decode("utf-8"))["translation"].strip()


LOCALAPPDATA = None
APPDATA = None
INSTDIR = None


def install(*flags):
    return wine(SETUP, "/S", *flags, timeout=300)


class Test1Installed(unittest.TestCase):
    """In order: install, use, uninstall (unittest sorts by name)."""

    @classmethod
    def setUpClass(cls):
        global LOCALAPPDATA, APPDATA, INSTDIR
        LOCALAPPDATA = windows_env("LOCALAPPDATA")
        APPDATA = windows_env("APPDATA")
        INSTDIR = unix_path(LOCALAPPDATA + "\\Programs\\Zemo")
        cls.tmp = tempfile.mkdtemp(prefix="zemo-wine-")

    def offline(self, *args, input=None, env=None):
        return wine(os.path.join(INSTDIR, "zemo-offline.exe"), *args, input=input, env=env, timeout=300)

    def test_1_silent_install(self):
        r = install()
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        for f in ["zemo.exe", "zemo-offline.exe", "uninstall.exe", "Qt6Core.dll", "platforms/qwindows.dll",
                  "brand/zemo.ico"]:
            self.assertTrue(os.path.isfile(os.path.join(INSTDIR, f)), f)
        key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zemo"
        self.assertEqual(reg_query(key, "DisplayName"), "Zemo")
        self.assertIn("uninstall.exe", reg_query(key, "UninstallString") or "")
        start_menu = unix_path(windows_env("APPDATA") + "\\Microsoft\\Windows\\Start Menu\\Programs")
        self.assertTrue(os.path.isfile(os.path.join(start_menu, "Zemo.lnk")))
        # Start at sign-in only when asked for.
        self.assertIsNone(reg_query(r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "zemo"))

    def test_2_engine_command_line(self):
        r = self.offline("list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout.decode()), [])
        archive = os.path.join(self.tmp, "toy.argosmodel")
        toy_archive(archive)
        r = self.offline("install", win_path(archive))
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        store = unix_path(LOCALAPPDATA + "\\ZemoNext\\models")
        self.assertTrue(os.path.isfile(os.path.join(store, "en_fr", "metadata.json")))
        self.assertEqual(translate(self.offline), "J'adore lire des livres.")
        pairs = json.loads(self.offline("list").stdout.decode())
        self.assertEqual([(p["source"], p["target"]) for p in pairs], [("en", "fr")])

    def test_3_hostile_archives(self):
        cases = {
            "backslashes": lambda n: n.replace("/", "\\"),
            "drive letter": lambda n: "C:/" + n,
            "parent": lambda n: "../" + n,
        }
        store = unix_path(LOCALAPPDATA + "\\ZemoNext\\models")
        before = sorted(os.listdir(store))
        for label, names in cases.items():
            with self.subTest(label):
                archive = os.path.join(self.tmp, f"bad-{len(label)}.argosmodel")
                toy_archive(archive, names=names)
                r = self.offline("install", win_path(archive))
                self.assertNotEqual(r.returncode, 0)
                self.assertTrue(r.stderr.decode("utf-8", errors="replace").strip(), "no message")
                self.assertEqual(sorted(os.listdir(store)), before)
        self.assertFalse(os.path.exists(unix_path("C:\\metadata.json")))

    def test_4_store_with_non_ascii_path(self):
        # A reader whose profile folder has Chinese characters and a space.
        store = "C:\\users\\读者 名\\AppData\\Local\\ZemoNext\\models"
        archive = os.path.join(self.tmp, "toy.argosmodel")
        toy_archive(archive)
        r = self.offline("--root", store, "install", win_path(archive))
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertTrue(os.path.isfile(unix_path(store + "\\en_fr\\metadata.json")))
        self.assertEqual(translate(lambda *a, **k: self.offline("--root", store, *a, **k)), "J'adore lire des livres.")
        r = self.offline("--root", store, "remove", "en", "fr")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertFalse(os.path.exists(unix_path(store + "\\en_fr")))

    def test_5_self_check(self):
        store = unix_path(LOCALAPPDATA + "\\ZemoNext\\models")
        shots = os.path.join(SHOTS, "self-test")
        os.makedirs(shots, exist_ok=True)
        report = os.path.join(self.tmp, "report.json")
        r = wine(os.path.join(INSTDIR, "zemo.exe"), "--self-test", win_path(report), "--model-root", win_path(store),
                 "--screenshots", win_path(shots), timeout=300)
        with open(report, encoding="utf-8") as fh:
            data = json.load(fh)
        sys.stderr.write("self-check report: " + json.dumps(data, ensure_ascii=False, indent=2) + "\n")
        self.assertEqual(list(data)[:2], ["ok", "checks"])
        if data["ok"]:
            self.assertEqual(r.returncode, 0)
            self.assertIn("Bonjour", data["translation"]["translation"])
            self.assertIn("windows-1-sentence.png", data["screenshots"])
        else:
            # Wine 8 has no UI Automation client object: the run ends at the
            # first step, which asks for it, with the report still written.
            # The later steps are tested on their own (tests/windows).
            self.assertEqual(r.returncode, 1)
            self.assertEqual(data["error"], "UIAutomation unavailable")

    def test_6_reinstall_over_itself(self):
        r = install()
        self.assertEqual(r.returncode, 0)
        self.assertEqual(translate(self.offline), "J'adore lire des livres.")

    def test_7_uninstall_while_running_is_refused(self):
        client = start([os.path.join(INSTDIR, "zemo.exe"), "--background"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The client holds its mutex once it is up: the uninstaller sees it.
            def refused():
                r = wine(os.path.join(INSTDIR, "uninstall.exe"), "/S", "_?=" + LOCALAPPDATA + "\\Programs\\Zemo")
                return r.returncode == 2
            wait_for(refused, 90, "the uninstaller to see the running client")
            self.assertTrue(os.path.isfile(os.path.join(INSTDIR, "zemo.exe")))
        finally:
            kill_wine()
            client.wait()

    def test_8_uninstall_keeps_the_readers_data(self):
        store = unix_path(LOCALAPPDATA + "\\ZemoNext\\models")
        prefs = unix_path(APPDATA + "\\zemo")
        os.makedirs(prefs, exist_ok=True)
        with open(os.path.join(prefs, "marker"), "w") as f:
            f.write("keep")
        archive = os.path.join(self.tmp, "toy.argosmodel")
        self.offline("install", win_path(archive))
        # "_?=" runs the uninstaller in place, so that its exit status is the
        # uninstall's own.
        r = wine(os.path.join(INSTDIR, "uninstall.exe"), "/S", "_?=" + LOCALAPPDATA + "\\Programs\\Zemo")
        self.assertEqual(r.returncode, 0)
        left = [f for f in os.listdir(INSTDIR)] if os.path.isdir(INSTDIR) else []
        self.assertEqual([f for f in left if f != "uninstall.exe"], [])
        start_menu = unix_path(APPDATA + "\\Microsoft\\Windows\\Start Menu\\Programs")
        self.assertFalse(os.path.exists(os.path.join(start_menu, "Zemo.lnk")))
        self.assertIsNone(reg_query(r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zemo", "DisplayName"))
        self.assertTrue(os.path.isfile(os.path.join(store, "en_fr", "metadata.json")))
        self.assertTrue(os.path.isfile(os.path.join(prefs, "marker")))

    def test_9_purge_and_autostart(self):
        r = install("/AUTOSTART")
        self.assertEqual(r.returncode, 0)
        run = reg_query(r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "zemo")
        self.assertEqual(run, '"' + LOCALAPPDATA + '\\Programs\\Zemo\\zemo.exe" --background')
        r = wine(os.path.join(INSTDIR, "uninstall.exe"), "/S", "/PURGE", "_?=" + LOCALAPPDATA + "\\Programs\\Zemo")
        self.assertEqual(r.returncode, 0)
        self.assertIsNone(reg_query(r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "zemo"))
        self.assertFalse(os.path.exists(unix_path(LOCALAPPDATA + "\\ZemoNext")))
        self.assertFalse(os.path.exists(unix_path(APPDATA + "\\zemo")))


def x(*args, check=True):
    return subprocess.run(["xdotool", *args], capture_output=True, check=check).stdout.decode().strip()


def clipboard():
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return r.stdout.decode("utf-8", errors="replace") if r.returncode == 0 else None


def set_clipboard(text):
    p = subprocess.Popen(["xclip", "-i", "-selection", "clipboard"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.communicate(text.encode())


def wine_sees_clipboard(text):
    """Waits until Windows programs see `text` on the clipboard: Wine takes
    an X program's clipboard over in its own time."""
    wait_for(lambda: wine(ROLES, "--role", "read-clipboard").stdout.decode("utf-8") == text, 60,
             "Wine to take the clipboard over")


def visible_window(name):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True)
    ids = r.stdout.decode().split()
    return ids[0] if ids else None


def geometry(wid):
    out = x("getwindowgeometry", "--shell", wid)
    g = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def origin(wid):
    """The client area's top-left corner on the screen."""
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, check=True).stdout.decode()
    vals = {k.strip(): v.strip() for k, v in (l.split(":", 1) for l in out.splitlines() if ":" in l)}
    return int(vals["Absolute upper-left X"]), int(vals["Absolute upper-left Y"])


def shoot(name):
    os.makedirs(SHOTS, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name)], check=False, timeout=30)


class Test2Client(unittest.TestCase):
    """The installed client as a reader uses it: its window, a typed text
    translated through the inference child, the hotkey on another
    program's selection, the single instance and the tray menu. The reading
    window's layout is fixed, so its controls are found by their offsets in
    the client area (Wine offers no accessibility bus to Linux)."""

    INPUT = (318, 135)
    COPY = (313, 224)
    EXIT = (591, 224)
    SWAP = (205, 22)

    @classmethod
    def setUpClass(cls):
        global LOCALAPPDATA, APPDATA, INSTDIR
        LOCALAPPDATA = windows_env("LOCALAPPDATA")
        APPDATA = windows_env("APPDATA")
        INSTDIR = unix_path(LOCALAPPDATA + "\\Programs\\Zemo")
        cls.tmp = tempfile.mkdtemp(prefix="zemo-wine-client-")
        r = install()
        assert r.returncode == 0, r.stderr
        archive = os.path.join(cls.tmp, "toy.argosmodel")
        toy_archive(archive)
        wine(os.path.join(INSTDIR, "zemo-offline.exe"), "install", win_path(archive), check=True)
        prefs = unix_path(APPDATA + "\\zemo")
        os.makedirs(prefs, exist_ok=True)
        with open(os.path.join(prefs, "preferences.json"), "w", encoding="utf-8") as f:
            json.dump({"source": "en", "target": "fr"}, f)

    def setUp(self):
        started = time.monotonic()
        self.client = start([os.path.join(INSTDIR, "zemo.exe")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.wid = wait_for(lambda: visible_window("^zemo$"), 120, "the reading window")
        except AssertionError:
            shoot(f"wine-no-window-{self._testMethodName}.png")
            raise
        self.started_in = time.monotonic() - started

    def tearDown(self):
        shoot(f"wine-end-{self._testMethodName}.png")
        # Every process of the prefix goes, so that no window, tray icon or
        # hotkey of this test is left for the next.
        kill_wine()
        try:
            self.client.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.client.kill()
        wait_for(lambda: visible_window("^zemo$") is None, 30, "the window to go")

    def click(self, at, button="1"):
        x0, y0 = origin(self.wid)
        # Wine takes a button only after a motion it has seen inside the
        # window: two synchronous moves, then the click.
        x("mousemove", "--sync", str(x0 + at[0] - 40), str(y0 + at[1] + 40),
          "mousemove", "--sync", str(x0 + at[0]), str(y0 + at[1]), "click", button)

    def translated(self, expected):
        # The copy button puts the shown translation on the clipboard.
        def shown():
            set_clipboard("")
            self.click(self.COPY)
            return wait_for(lambda: clipboard() == expected, 3, "the clipboard")
        return wait_for(shown, 120, "the translation " + expected)

    def test_typed_text_is_translated(self):
        shoot("wine-1-window.png")
        self.click(self.INPUT)
        x("type", "--delay", "20", "I love reading books.")
        x("key", "ctrl+Return")
        self.translated("J'adore lire des livres.")
        shoot("wine-2-translated.png")

    def test_second_start_brings_the_window_back(self):
        self.click(self.INPUT)
        x("key", "Escape")
        wait_for(lambda: visible_window("^zemo$") is None, 30, "the window to hide")
        r = wine(os.path.join(INSTDIR, "zemo.exe"), timeout=120)
        self.assertEqual(r.returncode, 0)
        self.wid = wait_for(lambda: visible_window("^zemo$"), 60, "the window to come back")
        self.assertIsNone(self.client.poll(), "the first client must keep running")

    @unittest.skipUnless(ROLES, "needs the platform tests' program (ZEMO_WINDOWS_TEST_PROGRAM)")
    def test_hotkey_captures_another_programs_selection(self):
        # The reader's clipboard, held by an X program that ends as soon as
        # another program takes the clipboard over.
        reader_text = "the reader's own clipboard"
        keeper = subprocess.Popen(["xclip", "-i", "-selection", "clipboard", "-quiet"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keeper.stdin.write(reader_text.encode())
        keeper.stdin.close()
        # A Windows program with its text selected; its window stays until
        # its standard input ends.
        source = start([ROLES, "--role", "copy-source", "I love reading books."],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: clipboard() == reader_text, 30, "the reader's clipboard")
            wine_sees_clipboard(reader_text)
            line = source.stdout.readline().decode()
            self.assertTrue(line.startswith("ready"), line)
            src = wait_for(lambda: visible_window("^zemo copy source$"), 60, "the source's window")
            # The reader clicks the program first (its title bar, which keeps
            # the selection): a window the reader did not click is not given
            # the focus by the window manager.
            def focused():
                x0, y0 = origin(src)
                x("mousemove", "--sync", str(x0 + 60), str(y0 + 40),
                  "mousemove", "--sync", str(x0 + 80), str(y0 - 10), "click", "1")
                return wait_for(lambda: x("getactivewindow") == src, 3, "the focus")
            wait_for(focused, 30, "the source to have the focus")
            # The keys on the keyboard: Wine has no global grab, it finds a
            # hotkey in the key events its focused window receives.
            x("key", "ctrl+alt+t")
            # The copy took the clipboard over, then gave the reader's text back.
            wait_for(lambda: keeper.poll() is not None, 60, "the copy to take the clipboard")
            wait_for(lambda: clipboard() == reader_text, 30, "the clipboard to be restored")
            self.wid = wait_for(lambda: visible_window("^zemo$"), 60, "the reading window")
            shoot("wine-3-hotkey.png")
            self.translated("J'adore lire des livres.")
            shoot("wine-3-hotkey-translated.png")
        finally:
            if keeper.poll() is None:
                keeper.kill()
            keeper.wait()
            source.stdin.close()
            source.kill()
            source.wait()
            source.stdout.close()

    def tray_icons(self):
        """The Wine programs' icons in the tray: the panel's embedded windows of Wine's
        shell, as (centre x, centre y) on the screen."""
        host = wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "^panel$"],
                                               capture_output=True).stdout.decode().split(), 30, "the tray")[0]
        tree = subprocess.run(["xwininfo", "-tree", "-id", host], capture_output=True, check=True).stdout.decode()
        found = re.findall(r'\("explorer\.exe" "explorer\.exe"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+)', tree)
        return [(int(ax) + int(w) // 2, int(ay) + int(h) // 2) for w, h, ax, ay in found]

    def tray_menu(self):
        """Opens the tray icon's menu with a right click; its window's geometry."""
        def one_icon():
            icons = self.tray_icons()
            return icons[0] if len(icons) == 1 else None
        cx, cy = wait_for(one_icon, 60, "one icon in the tray")

        def shown():
            ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""],
                                 capture_output=True).stdout.decode().split()
            return set(ids)
        before = shown()

        def menu():
            # A menu, not the icon's tool tip: several entries high.
            for wid in shown() - before:
                try:
                    g = geometry(wid)
                except Exception:
                    continue
                if g[3] > 80:
                    return g
            return None

        def opened():
            x("mousemove", "--sync", str(cx - 6), str(cy + 6), "mousemove", "--sync", str(cx), str(cy), "click", "3")
            return wait_for(menu, 5, "the menu")
        return wait_for(opened, 60, "the tray menu")

    @unittest.skipUnless(ROLES, "needs the platform tests' program (ZEMO_WINDOWS_TEST_PROGRAM)")
    def test_tray_menu(self):
        # "翻译剪贴板", the second entry, then "退出 zemo", the last.
        text = "The book is on the table."
        set_clipboard(text)
        wine_sees_clipboard(text)
        self.tray_menu()
        shoot("wine-4-tray-menu.png")
        x("key", "Down", "Down", "Return")
        self.translated("Le livre est sur la table.")
        self.tray_menu()
        x("key", "Up", "Return")
        self.assertEqual(self.client.wait(timeout=60), 0)
        # The icon went with the client.
        wait_for(lambda: self.tray_icons() == [], 30, "the icon to leave the tray")


def text_rows(left, top, width, height):
    """The rows of dark text in a light area of the screen now: a list of
    (left, top, right, bottom) boxes, one per line of text, in screen
    coordinates."""
    pgm = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{left}+{top}", "+repage",
                          "-colorspace", "gray", "-depth", "8", "pgm:-"], capture_output=True, check=True,
                         timeout=30).stdout
    # "P5\n<w> <h>\n255\n" then one byte a pixel.
    fields = pgm.split(maxsplit=4)
    w, h, pixels = int(fields[1]), int(fields[2]), fields[4]
    dark = [[x for x in range(w) if pixels[y * w + x] < 100] for y in range(h)]
    boxes, start = [], None
    for y in range(h + 1):
        inked = y < h and bool(dark[y])
        if inked and start is None:
            start = y
        elif not inked and start is not None:
            xs = [x for row in dark[start:y] for x in row]
            if y - start >= 12 and max(xs) - min(xs) >= 30:  # letters, not a rule or a caret
                boxes.append((left + min(xs), top + start, left + max(xs) + 1, top + y))
            start = None
    return boxes


class Test2Region(unittest.TestCase):
    """The screen region capture as a reader starts it from the window's
    "截图翻译" button: another Wine program (notepad, in a 36-point font)
    shows English and Chinese text, the region is dragged over one line with
    real pointer input, and the recognised text arrives in the input box and
    is translated. (The hotkey route is the hotkey tests'.)"""

    REGION = (510, 22)
    INPUT, COPY = Test2Client.INPUT, Test2Client.COPY
    click = Test2Client.click
    translated = Test2Client.translated
    # Notepad's caret stays on the empty first line, away from the text.
    # Indented, so that the rectangle's margin stays inside the edit box's
    # frame (the recogniser needs a little room around the letters).
    TEXT = "\r\n    The book is on the table.\r\n\r\n    我喜欢读书。\r\n"

    @classmethod
    def setUpClass(cls):
        global LOCALAPPDATA, APPDATA, INSTDIR
        LOCALAPPDATA = windows_env("LOCALAPPDATA")
        APPDATA = windows_env("APPDATA")
        INSTDIR = unix_path(LOCALAPPDATA + "\\Programs\\Zemo")
        cls.tmp = tempfile.mkdtemp(prefix="zemo-wine-region-")
        if not os.path.isfile(os.path.join(INSTDIR, "zemo.exe")):
            assert install().returncode == 0
        # The toy package, unless the client's tests installed it already.
        if not os.path.isfile(unix_path(LOCALAPPDATA + "\\ZemoNext\\models\\en_fr\\metadata.json")):
            archive = os.path.join(cls.tmp, "toy.argosmodel")
            toy_archive(archive)
            wine(os.path.join(INSTDIR, "zemo-offline.exe"), "install", win_path(archive), check=True)
        # Notepad's font and place, as its own settings keep them.
        key = r"HKCU\Software\Microsoft\Notepad"
        for name, kind, value in [("iPointSize", "REG_DWORD", "360"), ("lfFaceName", "REG_SZ", "Noto Sans CJK SC"),
                                  ("iWindowPosX", "REG_DWORD", "60"), ("iWindowPosY", "REG_DWORD", "360"),
                                  ("iWindowPosDX", "REG_DWORD", "900"), ("iWindowPosDY", "REG_DWORD", "460")]:
            wine("reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f", check=True)
        cls.text_file = os.path.join(cls.tmp, "text.txt")
        with open(cls.text_file, "w", encoding="utf-8-sig", newline="") as f:
            f.write(cls.TEXT)

    def setUp(self):
        prefs = unix_path(APPDATA + "\\zemo")
        os.makedirs(prefs, exist_ok=True)
        with open(os.path.join(prefs, "preferences.json"), "w", encoding="utf-8") as f:
            json.dump({"source": "auto", "target": "fr"}, f)
        self.notepad = start(["notepad", win_path(self.text_file)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pad = wait_for(lambda: visible_window("Notepad"), 60, "notepad")
        # The lines of text as they are on the screen, below notepad's menu.
        px, py = origin(pad)
        _, _, pw, ph = geometry(pad)
        self.rows = wait_for(lambda: (lambda r: r if len(r) == 2 else None)(text_rows(px + 2, py + 30, pw - 40, ph - 60)),
                             30, "notepad's two lines of text")
        self.client = start([os.path.join(INSTDIR, "zemo.exe")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wid = wait_for(lambda: visible_window("^zemo$"), 120, "the reading window")

    def tearDown(self):
        shoot(f"wine-end-{self._testMethodName}.png")
        kill_wine()
        for p in (self.client, self.notepad):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()

    def drag_over(self, box, shot):
        """Starts the capture from the window's button and drags a rectangle
        a little larger than `box` on the frozen screen."""
        self.click(self.REGION)
        wait_for(lambda: visible_window("^zemo$") is None, 30, "the window to step aside")
        wait_for(lambda: visible_window("截图翻译"), 30, "the frozen screen")
        left, top, right, bottom = box[0] - 16, box[1] - 12, box[2] + 16, box[3] + 12
        x("mousemove", "--sync", str(left - 30), str(top - 30), "mousemove", "--sync", str(left), str(top))
        x("mousedown", "1")
        x("mousemove", "--sync", str((left + right) // 2), str((top + bottom) // 2),
          "mousemove", "--sync", str(right), str(bottom))
        shoot(shot)
        x("mouseup", "1")

    def input_text(self):
        """The input box's text, through select-all and copy."""
        set_clipboard("")
        self.click(self.INPUT)
        x("key", "ctrl+a", "ctrl+c")
        return wait_for(lambda: clipboard() or None, 10, "the input box's text")

    def test_region_of_english_text_is_read_and_translated(self):
        set_clipboard("the reader's own clipboard")
        self.drag_over(self.rows[0], "wine-5-region-drag.png")
        self.wid = wait_for(lambda: visible_window("^zemo$"), 60, "the window with the text")
        self.assertEqual(clipboard(), "the reader's own clipboard")
        self.translated("Le livre est sur la table.")
        shoot("wine-6-region-translated.png")

    def test_region_of_chinese_text_arrives_in_the_input_box(self):
        set_clipboard("the reader's own clipboard")
        self.drag_over(self.rows[1], "wine-7-region-chinese-drag.png")
        self.wid = wait_for(lambda: visible_window("^zemo$"), 60, "the window with the text")
        # Nothing of the capture goes through the clipboard.
        self.assertEqual(clipboard(), "the reader's own clipboard")
        self.assertEqual(wait_for(lambda: (lambda t: t if t.strip() == "我喜欢读书。" else None)(self.input_text()),
                                  60, "the recognised Chinese text").strip(), "我喜欢读书。")
        shoot("wine-8-region-chinese.png")

    def cancel_with(self, *keys_or_click):
        self.click(self.REGION)
        wait_for(lambda: visible_window("截图翻译"), 30, "the frozen screen")
        x(*keys_or_click)
        wait_for(lambda: visible_window("截图翻译") is None, 30, "the frozen screen to go")

    def assert_nothing_changed(self):
        self.wid = wait_for(lambda: visible_window("^zemo$"), 30, "the window back")
        # The input box is still empty: a letter typed at its end is all it holds.
        set_clipboard("")
        self.click(self.INPUT)
        x("key", "ctrl+End", "X", "ctrl+a", "ctrl+c")
        self.assertEqual(wait_for(clipboard, 10, "the input box's text"), "X")

    def test_right_click_cancels_and_leaves_everything_as_it_was(self):
        self.cancel_with("mousemove", "--sync", "300", "200", "mousemove", "--sync", "320", "210", "click", "3")
        self.assert_nothing_changed()

    def test_escape_cancels(self):
        self.cancel_with("key", "Escape")
        self.assert_nothing_changed()


class Test3StartUp(unittest.TestCase):
    """Start-up races and a preference file the program may not write; the
    installation of Test2Client is used."""

    def setUp(self):
        global LOCALAPPDATA, APPDATA, INSTDIR
        LOCALAPPDATA = windows_env("LOCALAPPDATA")
        APPDATA = windows_env("APPDATA")
        INSTDIR = unix_path(LOCALAPPDATA + "\\Programs\\Zemo")
        self.prefs = os.path.join(unix_path(APPDATA + "\\zemo"), "preferences.json")

    def tearDown(self):
        shoot(f"wine-end-{self._testMethodName}.png")
        kill_wine()

    def test_two_starts_at_once(self):
        exe = os.path.join(INSTDIR, "zemo.exe")
        both = [start([exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(2)]
        # One becomes the client, the other hands its wish over and ends.
        ended = wait_for(lambda: [p for p in both if p.poll() is not None], 120, "one start to end")
        self.assertEqual([p.returncode for p in ended], [0])
        wait_for(lambda: visible_window("^zemo$"), 60, "the window")
        self.assertEqual(len([p for p in both if p.poll() is None]), 1)

    def test_read_only_preferences_are_kept(self):
        with open(self.prefs, "w", encoding="utf-8") as f:
            json.dump({"source": "en", "target": "fr"}, f)
        with open(self.prefs, "rb") as f:
            before = f.read()
        wine("cmd", "/c", "attrib", "+r", APPDATA + "\\zemo\\preferences.json", check=True)
        try:
            client = start([os.path.join(INSTDIR, "zemo.exe")], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            wid = wait_for(lambda: visible_window("^zemo$"), 120, "the reading window")
            ui = Test2Client("test_typed_text_is_translated")
            ui.wid = wid
            ui.click(Test2Client.SWAP)  # a change the program would save
            ui.click(Test2Client.EXIT)
            self.assertEqual(client.wait(timeout=120), 0)
            with open(self.prefs, "rb") as f:
                self.assertEqual(f.read(), before)
        finally:
            wine("cmd", "/c", "attrib", "-r", APPDATA + "\\zemo\\preferences.json")

    @unittest.skipUnless(ROLES, "needs the platform tests' program (ZEMO_WINDOWS_TEST_PROGRAM)")
    def test_locked_preferences_are_kept(self):
        with open(self.prefs, "w", encoding="utf-8") as f:
            json.dump({"source": "en", "target": "de"}, f)
        with open(self.prefs, "rb") as f:
            before = f.read()
        holder = start([ROLES, "--role", "lock-file", APPDATA + "\\zemo\\preferences.json"],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(holder.stdout.readline().startswith(b"locked"))
            client = start([os.path.join(INSTDIR, "zemo.exe")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wid = wait_for(lambda: visible_window("^zemo$"), 120, "the reading window")
            shoot("wine-9-locked-preferences.png")
            ui = Test2Client("test_typed_text_is_translated")
            ui.wid = wid
            ui.click(Test2Client.SWAP)  # a change the program would save
            # The other program lets go before ours ends: the reader's
            # settings must still not be replaced by the defaults.
            holder.stdin.close()
            holder.wait(timeout=30)
            ui.click(Test2Client.EXIT)
            self.assertEqual(client.wait(timeout=120), 0)
        finally:
            if not holder.stdin.closed:
                holder.stdin.close()
            holder.wait(timeout=30)
            holder.stdout.close()
        with open(self.prefs, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.prefs)) if n.startswith(".preferences-")], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
