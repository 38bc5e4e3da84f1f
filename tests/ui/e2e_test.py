#!/usr/bin/python3
"""The desktop program as a reader meets it: started fresh on a private
desktop (run under tests/support/private-desktop --tray), driven from
outside over the accessibility bus and with real input, photographed.

    e2e_test.py BIN_DIR SHARED_DIR SCREENSHOT_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import warnings

import pyatspi

warnings.simplefilter("ignore", DeprecationWarning)

BIN, SHARED, SHOTS = sys.argv[1:4]
ZEMO = os.path.join(BIN, "zemo")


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


def find(node, name, role=None, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if node.name == name and (role is None or node.getRoleName() == role):
            return node
        for i in range(node.childCount):
            hit = find(node.getChildAtIndex(i), name, role, depth + 1)
            if hit is not None:
                return hit
    except Exception:
        return None
    return None


def find_where(node, pred, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if pred(node):
            return node
        for i in range(node.childCount):
            hit = find_where(node.getChildAtIndex(i), pred, depth + 1)
            if hit is not None:
                return hit
    except Exception:
        return None
    return None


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


def text_of(node):
    t = node.queryText()
    return t.getText(0, -1)


def visible_windows(name="zemo"):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name],
                       capture_output=True, text=True)
    return [w for w in r.stdout.split() if w]


class Desktop(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="zemo-e2e-")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })
        self.env.pop("APPDATA", None)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def install_toy_package(self):
        """A real .argosmodel built from the toy model, installed as a user would."""
        work = tempfile.mkdtemp(dir=self.home)
        pkg = os.path.join(work, "en_fr")
        model = os.path.join(SHARED, "ct2", "fixtures", "toy-enfr-int8", "model")
        os.makedirs(os.path.join(pkg, "model"))
        for f in ("config.json", "model.bin", "shared_vocabulary.json"):
            shutil.copy(os.path.join(model, f), os.path.join(pkg, "model", f))
        shutil.copy(os.path.join(model, "sentencepiece.model"), pkg)
        with open(os.path.join(pkg, "metadata.json"), "w") as f:
            json.dump({"package_version": "1.0", "from_code": "en", "to_code": "fr"}, f)
        archive = shutil.make_archive(os.path.join(work, "en_fr"), "zip", work, "en_fr")
        os.rename(archive, archive[:-4] + ".argosmodel")
        r = subprocess.run([os.path.join(BIN, "zemo-offline"), "install", archive[:-4] + ".argosmodel"],
                           env=self.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def write_preferences(self, **values):
        d = os.path.join(self.home, "config", "zemo")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "preferences.json"), "w") as f:
            json.dump(values, f, ensure_ascii=False)

    def launch(self, *args):
        p = subprocess.Popen([ZEMO, *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def test_translate_hide_second_launch_and_exit(self):
        self.install_toy_package()
        self.write_preferences(source="en", target="fr")
        client = self.launch()
        app = wait_for(lambda: app_node(client.pid), what="the client on the accessibility bus")
        box = wait_for(lambda: find(app, "原文输入", "text"), what="the input box")
        # The status line reads as its text: the welcome names the hotkey.
        wait_for(lambda: find_where(app, lambda n: n.getRoleName() == "label" and n.name.startswith("选中文字后按 ")),
                 what="the welcome line")

        box.queryEditableText().setTextContents("Hello, how are you?")
        find(app, "翻译  (Ctrl+Enter)", "push button").queryAction().doAction(0)
        out = find(app, "译文", "text")
        wait_for(lambda: text_of(out).strip() == "Il sera comment vous êtes ?", what="the translation")
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "e2e-translated.png")], check=True)

        # With a tray, Escape hides the window; a second launch brings it back and ends at once.
        windows = visible_windows()
        self.assertEqual(len(windows), 1)
        subprocess.run(["xdotool", "windowactivate", "--sync", windows[0]], check=True)
        # A real key press (XTEST), as a keyboard sends it: a key event sent to
        # the window directly is delivered again once the window reappears.
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        wait_for(lambda: not visible_windows(), what="the window to hide")
        self.assertIsNone(client.poll())

        second = subprocess.run([ZEMO, "--background"], env=self.env, timeout=30)
        self.assertEqual(second.returncode, 0)
        inbox = os.path.join(self.home, "config", "zemo", "inbox.jsonl")
        wait_for(lambda: not os.path.exists(inbox), 5, "the inbox to be consumed")
        time.sleep(0.3)  # a show would have arrived with the same drain
        self.assertFalse(visible_windows())

        second = subprocess.run([ZEMO], env=self.env, timeout=30)
        self.assertEqual(second.returncode, 0)
        try:
            wait_for(lambda: visible_windows(), 15, "the window to come back")
        except AssertionError:
            d = os.path.join(self.home, "config", "zemo")
            raise AssertionError("window did not come back; data dir holds %s; client alive: %s; windows: %s" % (
                os.listdir(d), client.poll() is None,
                subprocess.run(["xdotool", "search", "--name", "^zemo$"], capture_output=True, text=True).stdout.split()))
        self.assertFalse(os.path.exists(inbox))

        # The exit button ends the program with status 0 and saves the preferences.
        find(app, "退出", "push button").queryAction().doAction(0)
        self.assertEqual(client.wait(timeout=30), 0)
        with open(os.path.join(self.home, "config", "zemo", "preferences.json")) as f:
            saved = json.load(f)
        self.assertEqual((saved["source"], saved["target"]), ("en", "fr"))

    def test_missing_pair_and_failed_download_are_read_as_shown(self):
        # A new reader without any package; the catalogue's server is not there.
        self.env["ZEMO_INDEX_URL"] = "https://127.0.0.1:9/index.json"
        self.write_preferences(source="de", target="fr")
        client = self.launch()
        app = wait_for(lambda: app_node(client.pid), what="the client on the accessibility bus")
        box = wait_for(lambda: find(app, "原文输入", "text"), what="the input box")
        box.queryEditableText().setTextContents("Guten Morgen, wie geht es dir?")
        find(app, "翻译  (Ctrl+Enter)", "push button").queryAction().doAction(0)

        def message():
            n = find_where(app, lambda n: n.getRoleName() == "label" and n.description == "下载信息"
                           and n.getState().contains(pyatspi.STATE_SHOWING))
            return n.name if n is not None else None
        offer = "首次翻译德语 → 法语，需要下载语言包。下载一次，以后离线使用。"
        wait_for(lambda: message() == offer, what="the download offer, read as its text")
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "e2e-missing-pair.png")], check=True)

        find(app, "下载语言包", "push button").queryAction().doAction(0)
        wait_for(lambda: find(app, "下载未完成", "label"), what="the failed download's status line")
        failure = wait_for(lambda: message() not in (None, "", offer) and message(), what="the failure, read as its text")
        self.assertNotIn("下载信息", failure)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "e2e-download-failed.png")], check=True)
        find(app, "退出", "push button").queryAction().doAction(0)
        self.assertEqual(client.wait(timeout=30), 0)

    def xterm_with(self, text):
        """An xterm showing `text` on its first line; gives (x, y) of the text's first character."""
        term = subprocess.Popen(["xterm", "-geometry", "80x8+60+560", "-e", "bash", "-c",
                                 "echo '%s'; sleep 600" % text], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(term)
        wid = wait_for(lambda: subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(term.pid)],
                                              capture_output=True, text=True, timeout=10).stdout.split()[0],
                       what="the xterm")
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        ax = int(info.split("Absolute upper-left X:")[1].split()[0])
        ay = int(info.split("Absolute upper-left Y:")[1].split()[0])
        time.sleep(0.5)  # the shell prints its line
        return wid, ax + 3, ay + 3 + 6

    def drag(self, x0, y, x1):
        # As a hand drags: the press, a moment, the moves, the release.
        subprocess.run(["xdotool", "mousemove", str(x0), str(y), "mousedown", "1", "sleep", "0.3",
                        "mousemove", str((x0 + x1) // 2), str(y), "mousemove", str(x1), str(y), "sleep", "0.1",
                        "mouseup", "1"], check=True)

    def test_hotkey_and_gestures_translate_what_another_program_selected(self):
        self.install_toy_package()
        self.write_preferences(source="en", target="fr")
        client = self.launch()
        app = wait_for(lambda: app_node(client.pid), what="the client on the accessibility bus")
        out = wait_for(lambda: find(app, "译文", "text"), what="the output box")
        wait_for(lambda: find_where(app, lambda n: n.getRoleName() == "label" and n.name.startswith("选中文字后按 ")),
                 what="the welcome line (the hotkey is registered)")
        sentence = "The book is on the table."
        wid, x, y = self.xterm_with(sentence)
        self.drag(x, y, x + 6 * len(sentence) - 1)
        r = subprocess.run(["xclip", "-o", "-selection", "primary"], capture_output=True, text=True, env=self.env)
        self.assertEqual(r.stdout, sentence)
        subprocess.run(["xdotool", "key", "ctrl+alt+t"], check=True)
        wait_for(lambda: text_of(out).strip() == "Le livre est sur la table.", what="the hotkey's translation")
        pointer = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True).stdout
        px = int(pointer.split("X=")[1].split()[0])
        win = visible_windows()[0]
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win], capture_output=True, text=True).stdout
        wx = int(geo.split("X=")[1].split()[0])
        self.assertLessEqual(abs(wx - (px + 16)), 40, (px, wx))  # next to the pointer (frame offsets aside)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "e2e-hotkey.png")], check=True)

        # Automatic selection through the tray's own menu: right click on the icon, then the item.
        # Our icon is a small window of our own process inside the tray strip.
        def icon_window():
            ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(client.pid)],
                                 capture_output=True, text=True).stdout.split()
            for w in ids:
                g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", w], capture_output=True, text=True).stdout
                vals = dict(line.split("=") for line in g.split() if "=" in line)
                if int(vals["WIDTH"]) <= 64 and int(vals["HEIGHT"]) <= 64:
                    return int(vals["X"]) + int(vals["WIDTH"]) // 2, int(vals["Y"]) + int(vals["HEIGHT"]) // 2
            return None
        ix, iy = wait_for(icon_window, 10, "the tray icon")
        subprocess.run(["xdotool", "mousemove", str(ix), str(iy), "click", "3"], check=True)
        # The open menu holds the keyboard: the third entry is automatic selection.
        def menu_open():
            ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(client.pid)],
                                 capture_output=True, text=True).stdout.split()
            return len(ids) >= 3  # the window, the icon and the menu
        wait_for(menu_open, 10, "the tray menu")
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "e2e-tray-menu.png")], check=True)
        # The fourth entry (after "截图翻译") is automatic selection.
        subprocess.run(["xdotool", "key", "Down", "Down", "Down", "Down", "Return"], check=True)
        prefs = os.path.join(self.home, "config", "zemo", "preferences.json")
        wait_for(lambda: json.load(open(prefs))["auto_selection"] is True, 10, "automatic selection on")

        # A drag in the other program now translates without the hotkey.
        other = "The book is on the table."
        self.drag(x, y + 13 * 0, x + 6 * 8 - 1)  # "The book"
        wait_for(lambda: text_of(out).strip() not in ("", "Le livre est sur la table."), 15, "the gesture's translation")
        box = find(app, "原文输入", "text")
        self.assertEqual(text_of(box), "The book")

        find(app, "退出", "push button").queryAction().doAction(0)
        self.assertEqual(client.wait(timeout=30), 0)

    def picture_with(self, text):
        """A picture of `text` drawn now (never one from the repository), shown
        as any program shows one; gives the window's (x, y, width, height)."""
        png = os.path.join(self.home, "text.png")
        subprocess.run(["convert", "-size", "560x90", "xc:#f6f6f6", "-font", "DejaVu-Sans", "-pointsize", "20",
                        "-fill", "#1e1e1e", "-annotate", "+24+52", text, png], check=True)
        viewer = subprocess.Popen(["display", "-geometry", "+80+520", png], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(viewer)
        # display names its window after the file (it sets no process id on it).
        wid = wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "ImageMagick: text.png"],
                                              capture_output=True, text=True).stdout.split()[0],
                       what="the picture's window")
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        num = lambda key: int(info.split(key)[1].split()[0])
        return (num("Absolute upper-left X:"), num("Absolute upper-left Y:"), num("Width:"), num("Height:"))

    def overlay_shown(self):
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^zemo 截图翻译$"],
                              capture_output=True, text=True).stdout.split()

    def drag_rectangle(self, x0, y0, x1, y1):
        subprocess.run(["xdotool", "mousemove", str(x0), str(y0), "mousedown", "1", "sleep", "0.2",
                        "mousemove", str((x0 + x1) // 2), str((y0 + y1) // 2), "mousemove", str(x1), str(y1),
                        "sleep", "0.2"], check=True)

    def test_region_hotkey_reads_the_text_of_a_picture_and_translates_it(self):
        self.install_toy_package()
        self.write_preferences(source="auto", target="fr", fallback="en")
        keeper = subprocess.Popen("printf 'keep me' | xclip -selection clipboard -loops 0 -quiet", shell=True,
                                  env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(keeper)
        client = self.launch()
        app = wait_for(lambda: app_node(client.pid), what="the client on the accessibility bus")
        box = wait_for(lambda: find(app, "原文输入", "text"), what="the input box")
        out = find(app, "译文", "text")
        wait_for(lambda: find_where(app, lambda n: n.getRoleName() == "label" and n.name.startswith("选中文字后按 ")),
                 what="the welcome line (the hotkeys are registered)")
        sentence = "The book is on the table."
        px, py, pw, ph = self.picture_with(sentence)

        # Cancelled three ways, each leaving everything as it was.
        for how in (["key", "Escape"], ["click", "3"], ["mousemove", str(px + 40), str(py + 20), "click", "1"]):
            subprocess.run(["xdotool", "key", "ctrl+alt+o"], check=True)
            wait_for(self.overlay_shown, 15, "the overlay")
            subprocess.run(["xdotool", *how], check=True)
            wait_for(lambda: not self.overlay_shown(), 10, "the overlay to go after " + how[-1])
            self.assertEqual(text_of(box), "")
            self.assertEqual(len(visible_windows()), 1, how)  # the window's own Escape never saw it

        # The real thing: the frozen, dimmed screen, a rectangle dragged around the text.
        subprocess.run(["xdotool", "key", "ctrl+alt+o"], check=True)
        wait_for(self.overlay_shown, 15, "the overlay")
        self.drag_rectangle(px + 8, py + 16, px + 380, py + 78)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "e2e-region-overlay.png")], check=True)
        subprocess.run(["xdotool", "mouseup", "1"], check=True)
        wait_for(lambda: text_of(box) == sentence, 30, "the recognised text in the input box")
        wait_for(lambda: text_of(out).strip() == "Le livre est sur la table.", 30, "the translation")
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "e2e-region-result.png")], check=True)
        # The window opened next to the pointer.
        pointer = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True).stdout
        mx = int(pointer.split("X=")[1].split()[0])
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", visible_windows()[0]],
                             capture_output=True, text=True).stdout
        self.assertLessEqual(abs(int(geo.split("X=")[1].split()[0]) - (mx + 16)), 40)

        # A rectangle of empty screen: a hint, no error, the input kept.
        subprocess.run(["xdotool", "key", "ctrl+alt+o"], check=True)
        wait_for(self.overlay_shown, 15, "the overlay")
        self.drag_rectangle(20, 120, 300, 330)
        subprocess.run(["xdotool", "mouseup", "1"], check=True)
        wait_for(lambda: find_where(app, lambda n: n.getRoleName() == "label" and
                                    n.name.startswith("框选的区域里没有识别出文字")), 30, "the no-text hint")
        self.assertEqual(text_of(box), sentence)

        r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, env=self.env)
        self.assertEqual(r.stdout, "keep me")
        find(app, "退出", "push button").queryAction().doAction(0)
        self.assertEqual(client.wait(timeout=30), 0)

    def test_command_line(self):
        cases = [
            (["--self-test"], 2),
            (["--self-test", "r.json", "--bogus"], 2),
            (["--self-test", "r.json", "--model-root", "m", "--screenshots", "s"], 1),
        ]
        for args, want in cases:
            r = subprocess.run([ZEMO, *args], env=self.env, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, want, (args, r.stderr))
            if want == 2:
                self.assertIn("usage: zemo --self-test", r.stderr)
            self.assertFalse(visible_windows())

        r = subprocess.run([ZEMO, "--install-desktop-entry"], env=self.env, capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        entry = os.path.join(self.home, "data", "applications", "zemo.desktop")
        icon = os.path.join(self.home, "data", "icons", "hicolor", "256x256", "apps", "zemo.png")
        with open(entry) as f:
            text = f.read()
        self.assertIn("Exec=" + os.path.realpath(ZEMO), text)
        self.assertIn("Icon=zemo", text)
        with open(icon, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
