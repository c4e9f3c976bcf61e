#!/usr/bin/env python3
"""End-to-end: the support view's "Export report" saves the file safely in the real window.

- A process that can write in the download folder keeps planting (and taking away) a symbolic link
  named like the next report while the user saves many reports: the link's target is never written,
  and every report is a regular file with the page's text.
- A data: navigation of the page is neither saved nor reported.
- A read-only download folder and a small full file system: the reason is shown, in both languages
  and naming the folder, and no partial file is left, neither in the download folder nor in the
  program's own folder where a download lands first.

The file-system cases mount small file systems (tmpfs), so the module runs in a mount namespace of its
own: it re-runs itself under `unshare -m` (`unshare -rm` for a user other than root). Where no mount
namespace can be made, those cases are skipped with the reason, except a read-only folder for a user
other than root, which a folder without write permission stands in for.

Run as a script under a virtual display and a session bus (see CMakeLists.txt); environment:
KESTROVA_PROGRAM.
"""
import json
import os
import pathlib
import subprocess
import sys
import time
import unittest
from datetime import datetime, timedelta, timezone

NAMESPACE = "KESTROVA_MOUNT_NAMESPACE"


def in_own_mount_namespace():
    """Re-runs this module in a mount namespace of its own when one can be made; records why not
    otherwise (the file-system cases then say so as they skip)."""
    if os.environ.get(NAMESPACE) is not None:
        return
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    try:
        probe = subprocess.run(unshare + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        reason = None if probe.returncode == 0 else probe.stderr.decode(errors="replace").strip() or "unshare failed"
    except (OSError, subprocess.TimeoutExpired) as error:
        reason = str(error)
    if reason is not None:
        os.environ[NAMESPACE] = "unavailable: " + reason
        return
    env = dict(os.environ, **{NAMESPACE: "own"})
    os.execvpe(unshare[0], unshare + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)


if __name__ == "__main__":
    in_own_mount_namespace()

from view_page import ViewPage  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
import ctest_outcome  # noqa: E402

ATTACK = r"""
import os, sys, time
from datetime import datetime, timezone
folder, target, stop = sys.argv[1], sys.argv[2], sys.argv[3]
planted = None
def next_name():
    base = "kestrova-diagnostics-%s" % datetime.now(timezone.utc).strftime("%Y-%m-%d")
    for number in range(10000):
        name = base + (".json" if number == 0 else " (%d).json" % number)
        path = os.path.join(folder, name)
        if not os.path.lexists(path):
            return path
count = 0
while not os.path.exists(stop):
    path = next_name()
    try:
        os.symlink(target, path)
    except OSError:
        continue
    for _ in range(count % 7):
        pass
    os.unlink(path)
    count += 1
print(count)
"""


def big_workspace():
    """A stored workspace whose report is about 60 KB: 250 audit lines and two intents."""
    now = datetime.now(timezone.utc)
    events = [{"id": "audit_dl_%d" % index, "at": (now - timedelta(minutes=37 * index)).isoformat().replace("+00:00", "Z"),
               "level": ("info", "warn", "error")[index % 3],
               "message": "Refreshed strategy states %d/250; quotes for SPY, QQQ and TLT were checked again" % index}
              for index in range(250)]
    intents = [
        {"schemaVersion": 4, "id": "intent_dl_open", "status": "submitted", "signalId": "sig-dl-2",
         "localAccountHash": "acct_e2e", "children": []},
        {"schemaVersion": 4, "id": "intent_dl_filled", "status": "filled", "signalId": "sig-dl-1",
         "localAccountHash": "acct_e2e", "children": []},
    ]
    return {"locale": "en", "theme": "dark", "auditEvents": events, "intents": intents}


def entries(folder):
    return sorted(os.listdir(folder))


class ExportReport(ViewPage):
    stored_workspace = big_workspace()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = os.path.join(cls.folders.root, "Saved reports")
        os.makedirs(cls.folder)
        with open(os.path.join(cls.folders.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as dirs:
            dirs.write('XDG_DOWNLOAD_DIR="$HOME/Saved reports"\n')
        # Where a download lands before it is moved into the download folder.
        cls.landing = os.path.join(cls.folders.env["XDG_DATA_HOME"], "com.kestrova.desktop", "downloads")
        cls.mounts = []
        cls.program.record_events(["zrk://download-finished"])
        # The text of each report as the page built it.
        cls.program.script(
            "window.__exported = []; const make = URL.createObjectURL;"
            "URL.createObjectURL = (blob) => { const index = window.__exported.push(null) - 1;"
            "  blob.text().then((text) => { window.__exported[index] = text; }); return make.call(URL, blob); };"
            "return true")

    @classmethod
    def tearDownClass(cls):
        for mount in reversed(cls.mounts):
            subprocess.run(["umount", "-l", mount], check=False)
        super().tearDownClass()

    def setUp(self):
        # Each case starts from an empty download folder, also after a case that failed.
        for name in entries(self.folder):
            os.unlink(os.path.join(self.folder, name))
        self.show("audit")
        self.set_language("en")

    def outcomes(self):
        return [event["payload"] for event in self.program.recorded() if event["event"] == "zrk://download-finished"]

    def export(self):
        """Clicks "Export report" and waits for the host's word on it: (outcome, the text the page built)."""
        before = len(self.outcomes())
        exported = self.program.script("return window.__exported.length")
        self.click(".diagnostic-actions .secondary-button")
        self.wait_for(self.program, "return (window.__recorded || []).length > %d" % before)
        self.wait_for(self.program, "return window.__exported.length === %d && window.__exported[%d] !== null"
                      % (exported + 1, exported))
        outcomes = self.outcomes()
        self.assertEqual(len(outcomes), before + 1, outcomes[before:])
        return outcomes[-1], self.program.script("return window.__exported[arguments[0]]", exported)

    def shown_outcome(self):
        self.wait_for(self.program, "return !!document.querySelector('.export-outcome')")
        return self.program.script("return document.querySelector('.export-outcome').textContent")

    def mount(self, path, options):
        """Mounts a tmpfs at `path`, or skips the test when this run has no mount namespace of its own."""
        state = os.environ.get(NAMESPACE, "")
        if state != "own":
            self.skipTest("no mount namespace for a test file system (%s)" % (state or "not run as a script"))
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "kestrova-test", path], check=True)
        type(self).mounts.append(path)

    def unmount(self, path):
        subprocess.run(["umount", path], check=True)
        type(self).mounts.remove(path)

    def test_a_link_planted_beside_the_saves_is_never_followed(self):
        outside = os.path.join(self.folders.root, "outside")
        os.makedirs(outside)
        target = os.path.join(outside, "precious.txt")
        pathlib.Path(target).write_text("the user's own file\n")
        stop = os.path.join(self.folders.root, "stop-planting")
        planter = subprocess.Popen([sys.executable, "-c", ATTACK, self.folder, target, stop], stdout=subprocess.PIPE)
        saved = []
        try:
            for number in range(60):
                outcome, text = self.export()
                self.assertTrue(outcome["saved"], (number, outcome))
                path = outcome["path"]
                self.assertEqual(os.path.dirname(path), self.folder)
                self.assertTrue(os.path.isfile(path) and not os.path.islink(path), (number, path))
                self.assertEqual(pathlib.Path(path).read_text(), text, (number, path))
                self.assertEqual(pathlib.Path(target).read_text(), "the user's own file\n", "overwritten at save %d" % number)
                saved.append(path)
        finally:
            pathlib.Path(stop).touch()
            planted = int(planter.communicate(timeout=60)[0] or b"0")
        print("the planter planted %d links during %d saves" % (planted, len(saved)))
        self.assertEqual(pathlib.Path(target).read_text(), "the user's own file\n")
        self.assertEqual(len(set(saved)), 60, "each report a file of its own")
        self.assertEqual(entries(self.folder), sorted(os.path.basename(path) for path in saved), "no link left, nothing else")
        self.assertEqual(entries(self.landing), [], "nothing left where downloads land")
        for path in saved:
            os.unlink(path)

    def test_a_data_navigation_is_neither_saved_nor_reported(self):
        self.program.script("window.__sameDocument = true; return true")
        before = len(self.outcomes())
        # A navigation of the page, and a link that would save a data: address as a file.
        self.program.script("location.href = 'data:text/html,<h1>x</h1>'; return true")
        self.program.script(
            "const link = document.createElement('a'); link.href = 'data:application/json,{}';"
            "link.download = 'data.json'; document.body.appendChild(link); link.click(); link.remove(); return true")
        # The report saved after them is the only file and the only word.
        outcome, text = self.export()
        self.assertTrue(outcome["saved"], outcome)
        self.assertEqual(len(self.outcomes()), before + 1)
        self.assertEqual(entries(self.folder), [os.path.basename(outcome["path"])])
        self.assertEqual(pathlib.Path(outcome["path"]).read_text(), text)
        self.assertTrue(self.program.script("return window.__sameDocument === true && location.href.startsWith('kestrova://app/')"))
        os.unlink(outcome["path"])

    def expect_refusal(self, folder, shown_texts, photograph=None, listed=None):
        """Saves a report in both languages, and checks that each is refused with the reason naming the
        folder and that no file was left there (or in `listed`, when given)."""
        listed = listed or folder
        before = entries(listed)
        for language, expected in zip(("en", "zh-CN"), shown_texts):
            with self.subTest(language=language):
                self.set_language(language)
                outcome, _ = self.export()
                self.assertFalse(outcome["saved"], outcome)
                self.assertEqual(self.shown_outcome(), expected % {"folder": folder})
                self.assertEqual(entries(listed), before, "no partial file")
                self.assertEqual(entries(self.landing), [], "nothing left where downloads land")
                if photograph:
                    self.photograph("%s-%s" % (photograph, language))

    def test_a_download_folder_that_cannot_be_made_is_named_with_the_reason(self):
        # The user's setting names a folder below a file: it cannot be made, and nothing is saved anywhere.
        blocker = os.path.join(self.folders.root, "a file")
        pathlib.Path(blocker).write_text("not a folder\n")
        dirs = os.path.join(self.folders.env["XDG_CONFIG_HOME"], "user-dirs.dirs")
        pathlib.Path(dirs).write_text('XDG_DOWNLOAD_DIR="$HOME/a file/Reports"\n')
        try:
            before = entries(self.folders.root)
            self.expect_refusal(os.path.join(blocker, "Reports"),
                                ("The report could not be saved: the folder %(folder)s does not exist and could not be made.",
                                 "诊断报告未能保存：文件夹 %(folder)s 不存在，且无法创建。"), listed=self.folders.root)
            self.assertEqual(entries(self.folders.root), before)
            self.assertEqual(pathlib.Path(blocker).read_text(), "not a folder\n")
        finally:
            pathlib.Path(dirs).write_text('XDG_DOWNLOAD_DIR="$HOME/Saved reports"\n')
            os.unlink(blocker)

    def test_a_read_only_folder_is_named_with_the_reason(self):
        if os.environ.get(NAMESPACE) == "own":
            self.mount(self.folder, "size=64k,mode=0755")
            subprocess.run(["mount", "-o", "remount,ro", self.folder], check=True)
            reason = ("The report could not be saved: %(folder)s is on a read-only disk.",
                      "诊断报告未能保存：%(folder)s 位于只读磁盘上。")
        elif os.geteuid() != 0:
            os.chmod(self.folder, 0o555)
            reason = ("The report could not be saved: Kestrova Desktop is not allowed to write in %(folder)s.",
                      "诊断报告未能保存：没有在 %(folder)s 中写入文件的权限。")
        else:
            self.skipTest("no mount namespace for a read-only file system, and root writes in any folder (%s)"
                          % os.environ.get(NAMESPACE, "not run as a script"))
        try:
            self.expect_refusal(self.folder, reason, photograph="support-export-read-only")
        finally:
            if self.folder in self.mounts:
                self.unmount(self.folder)
            os.chmod(self.folder, 0o755)

    def test_a_full_file_system_is_named_with_the_reason_and_keeps_no_part(self):
        reason = ("The report could not be saved: there is not enough free space in %(folder)s.",
                  "诊断报告未能保存：%(folder)s 所在磁盘空间不足。")
        # The download folder on a file system smaller than the report, holding one earlier file.
        self.mount(self.folder, "size=16k,mode=0755")
        pathlib.Path(self.folder, "earlier.txt").write_text("kept\n")
        try:
            self.expect_refusal(self.folder, reason, photograph="support-export-disk-full")
            self.assertEqual(pathlib.Path(self.folder, "earlier.txt").read_text(), "kept\n")
        finally:
            self.unmount(self.folder)
        # The program's own landing folder full: the download itself is cut short there.
        os.makedirs(self.landing, mode=0o700, exist_ok=True)
        self.mount(self.landing, "size=16k,mode=0700")
        try:
            self.expect_refusal(self.landing, reason)
            self.assertEqual(entries(self.folder), [])
        finally:
            self.unmount(self.landing)


if __name__ == "__main__":
    ctest_outcome.main()
