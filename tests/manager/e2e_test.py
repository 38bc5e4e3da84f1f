#!/usr/bin/python3
"""zemo-offline --models as a reader meets it: started on a private desktop
(run under tests/support/private-desktop), driven from outside over the
accessibility bus and with real pointer and key input, photographed.

    e2e_test.py BIN_DIR CATALOGUE_SERVER SCREENSHOT_DIR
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

BIN, SERVER, SHOTS = sys.argv[1:4]
OFFLINE = os.path.join(BIN, "zemo-offline")
TITLE = "Zemo · 离线语言包"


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


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    try:
        for i in range(node.childCount):
            yield from walk(node.getChildAtIndex(i), depth + 1)
    except Exception:
        return


def find(node, name, role=None):
    for n in walk(node):
        try:
            if n.name == name and (role is None or n.getRoleName() == role):
                return n
        except Exception:
            continue
    return None


def find_where(node, pred):
    for n in walk(node):
        try:
            if pred(n):
                return n
        except Exception:
            continue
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


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def enabled(node):
    return node.getState().contains(pyatspi.STATE_ENABLED)


def centre(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x + e.width // 2, e.y + e.height // 2


def click_at(node):
    x, y = centre(node)
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)


def press(node):
    node.queryAction().doAction(0)


def manager_windows():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
                       capture_output=True, text=True)
    return [w for w in r.stdout.split() if w]


class Manager(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zemo-manager-e2e-")
        self.store = os.path.join(self.work, "store")
        self.server = subprocess.Popen([SERVER, self.work], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True)
        self.info = json.loads(self.server.stdout.readline())
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.work,
            "ZEMO_INDEX_URL": self.info["index"],
            "ZEMO_CA_BUNDLE": self.info["ca"],
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.proc.communicate()
        self.server.stdin.close()
        self.server.wait(timeout=30)
        self.server.stdout.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def status_is(self, text):
        return find_where(self.app, lambda n: n.getRoleName() == "label" and n.description == "状态"
                          and n.name == text)

    def status(self):
        n = find_where(self.app, lambda n: n.getRoleName() == "label" and n.description == "状态")
        return n.name if n else None

    def wait_status(self, text, timeout=30.0):
        try:
            wait_for(lambda: self.status_is(text), timeout, "the status " + text)
        except AssertionError:
            raise AssertionError("status is %r, not %r" % (self.status(), text))

    def button(self, name):
        return find(self.app, name, "push button")

    def rows(self):
        lst = find(self.app, "已安装语言包", "list")
        return [lst.getChildAtIndex(i).name for i in range(lst.childCount)]

    def combo(self, which):
        # A drop-down reads as its current text; its description says which one it is.
        return find_where(self.app, lambda n: n.getRoleName() == "combo box" and n.description == which)

    def choose(self, which, label):
        """Opens the drop-down with the pointer and clicks the label in its list."""
        combo = self.combo(which)
        click_at(combo)
        item = wait_for(lambda: find_where(combo, lambda n: n.getRoleName() in ("list item", "menu item")
                                           and n.name == label and showing(n)), 10, "the item " + label)
        click_at(item)
        wait_for(lambda: self.combo(which).name == label, 10, which + " = " + label)

    def import_file(self, path):
        """Presses 导入文件 and answers the open-file dialog with the keyboard."""
        press(self.button("导入文件"))
        dialog = wait_for(lambda: find_where(self.app, lambda n: n.name == "导入离线模型" and showing(n)
                                             and n.getRoleName() in ("dialog", "file chooser")), 10,
                          "the open-file dialog")
        field = wait_for(lambda: find_where(dialog, lambda n: n.getRoleName() == "text" and showing(n)
                                            and "EditableText" in pyatspi.listInterfaces(n)
                                            and n.name.startswith("File name")), 10, "the file name field")
        self.assertIn("Argos model (*.argosmodel)",
                      [n.name for n in walk(dialog) if n.getRoleName() in ("combo box", "list item")])
        field.queryEditableText().setTextContents(path)
        field.queryComponent().grabFocus()
        wait_for(lambda: field.getState().contains(pyatspi.STATE_FOCUSED), 10, "the focused file name field")
        subprocess.run(["xdotool", "key", "Return"], check=True)
        wait_for(lambda: not find_where(self.app, lambda n: n.name == "导入离线模型" and showing(n)), 10,
                 "the dialog to close")

    def leftovers(self):
        return [n for n in os.listdir(self.store) if n.startswith(".")]

    def test_fetch_download_cancel_import_remove_and_close(self):
        self.proc = subprocess.Popen([OFFLINE, "--root", self.store, "--models"], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.app = wait_for(lambda: app_node(self.proc.pid), what="the manager on the accessibility bus")
        wait_for(lambda: find(self.app, TITLE), what="the window")
        self.wait_status("可先导入 .argosmodel 文件，或获取可下载目录。")
        self.assertEqual(len(manager_windows()), 1)
        self.assertFalse(enabled(self.button("取消下载")))

        # The catalogue only on the button.
        press(self.button("获取目录"))
        self.wait_status("目录已更新：4 种语言，3 个直接翻译方向。")
        self.assertEqual(self.combo("原文语言").name, "English (en)")
        self.assertEqual(self.combo("目标语言").name, "English (en)")

        # English → French needs German in between: both packages come.
        self.choose("目标语言", "French (fr)")
        press(self.button("下载所选语言对"))
        self.wait_status("完成。可返回阅读窗口翻译。")
        wait_for(lambda: self.rows() == ["de → fr   v1.0", "en → de   v1.2"], 30, "the two pivot packages")
        self.assertEqual(self.leftovers(), [])

        # A download that stalls shows its progress, and cancelling leaves nothing of it.
        self.choose("目标语言", "Spanish (es)")
        press(self.button("下载所选语言对"))
        self.wait_status("en → es · 1.0 MB / 3.0 MB")
        bar = find(self.app, "下载进度", "progress bar")
        self.assertEqual(int(bar.queryValue().currentValue), 33)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "manager-progress.png")], check=True)
        cancel = self.button("取消下载")
        self.assertTrue(enabled(cancel))
        click_at(cancel)
        self.wait_status("下载已取消。")
        wait_for(lambda: not enabled(cancel), 10, "取消下载 to be disabled")
        self.assertEqual(self.leftovers(), [])
        self.assertFalse(os.path.exists(os.path.join(self.store, "en_es")))

        # Importing through the open-file dialog: a hostile archive is refused, the real one installs.
        self.import_file(self.info["hostile"])
        self.wait_status("模型包包含不安全路径。")
        self.assertEqual(self.leftovers(), [])
        self.assertFalse(os.path.exists(os.path.join(self.work, "escaped")))
        self.import_file(self.info["toy"])
        self.wait_status("完成。可返回阅读窗口翻译。")
        wait_for(lambda: self.rows() == ["de → fr   v1.0", "en → de   v1.2", "en → fr   v1.0"], 30,
                 "the imported package in the list")
        r = subprocess.run([OFFLINE, "--root", self.store, "translate", "en", "fr"], input="Hello, how are you?",
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"translation": "Il sera comment vous êtes ?"})

        # Removing asks first.
        lst = find(self.app, "已安装语言包", "list")
        click_at(lst.getChildAtIndex(1))
        press(self.button("移除所选"))
        box = wait_for(lambda: find_where(self.app, lambda n: n.name == "移除模型" and showing(n)), 10,
                       "the question")
        self.assertTrue(find_where(box, lambda n: n.name == "移除 en → de？可重新下载。"))
        yes = find_where(box, lambda n: n.getRoleName() == "push button" and n.name.replace("&", "") == "Yes")
        press(yes)
        self.wait_status("完成。可返回阅读窗口翻译。")
        wait_for(lambda: self.rows() == ["de → fr   v1.0", "en → fr   v1.0"], 30, "the list without en → de")
        self.assertFalse(os.path.exists(os.path.join(self.store, "en_de")))

        shot = os.path.join(SHOTS, "manager.png")
        subprocess.run(["import", "-window", "root", shot], check=True)

        # The window manager's close ends the program with status 0.
        windows = manager_windows()
        self.assertEqual(len(windows), 1)
        subprocess.run(["xdotool", "windowactivate", "--sync", windows[0]], check=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"], check=True)
        self.assertEqual(self.proc.wait(timeout=30), 0)
        out, err = self.proc.communicate()
        self.assertEqual(out, b"")
        # Qt may note that the reader asked for a row that a refresh had just removed.
        self.assertEqual([l for l in err.decode().splitlines() if not l.startswith("QAccessibleTable::")], [])
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(sorted(os.listdir(self.store)), ["de_fr", "en_fr"])

    def test_closing_during_a_download_cancels_it_and_ends(self):
        self.proc = subprocess.Popen([OFFLINE, "--root", self.store, "--models"], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.app = wait_for(lambda: app_node(self.proc.pid), what="the manager on the accessibility bus")
        press(wait_for(lambda: self.button("获取目录"), what="the window"))
        self.wait_status("目录已更新：4 种语言，3 个直接翻译方向。")
        self.choose("目标语言", "Spanish (es)")
        press(self.button("下载所选语言对"))
        self.wait_status("en → es · 1.0 MB / 3.0 MB")
        self.assertTrue([n for n in os.listdir(self.store) if n.startswith(".fetch-")])
        # The window manager's close, as the title bar's button asks it.
        windows = manager_windows()
        self.assertEqual(len(windows), 1)
        subprocess.run(["xdotool", "windowactivate", "--sync", windows[0]], check=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"], check=True)
        wait_for(lambda: not manager_windows(), 10, "the window to go")
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.assertEqual(os.listdir(self.store), [])


if __name__ == "__main__":
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
