"""End-to-end: every view of the page opens in the real window, and a screenshot of each view in
each theme is written for people to look at (see screenshots.py for the folder)."""
import struct
import time
import unittest

import harness
import screenshots

# The sidebar's navigation, in its order, then the support button of its footer.
VIEWS = ["workspace", "catalog", "simulation", "brokers", "risk", "audit"]


class Views(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folders = harness.Folders()
        cls.program = harness.Program(cls.folders)
        cls.program.wait_for_bridge()
        cls.wait_for(cls.program, "return !!document.querySelector('.app-shell[data-restored=true]')")

    @classmethod
    def tearDownClass(cls):
        cls.program.close()
        cls.folders.remove()

    @staticmethod
    def wait_for(program, script, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if program.script(script):
                return True
            time.sleep(0.1)
        raise AssertionError("timed out waiting for: %s" % script)

    def show(self, view):
        if view == "audit":
            self.program.script("document.querySelector('.sidebar-action.support').click(); return true")
        else:
            self.program.script("document.querySelectorAll('.nav-list .nav-item')[arguments[0]].click(); return true",
                                VIEWS.index(view))
        self.wait_for(self.program, "return !!document.querySelector('[data-view=\"%s\"]')" % view)

    def set_theme(self, theme):
        self.program.script("document.querySelectorAll('.theme-switch button')[arguments[0]].click(); return true",
                            0 if theme == "dark" else 1)
        self.wait_for(self.program, "return document.documentElement.dataset.theme === '%s'" % theme)

    def test_every_view_opens_and_is_photographed_in_both_themes(self):
        for view in VIEWS:
            with self.subTest(view=view):
                self.show(view)
                # The simulation draws its curves once the demo research has loaded.
                if view == "simulation":
                    self.wait_for(self.program, "return !!document.querySelector('.simulation-metric')")
                title = self.program.script("return document.querySelector('h1').textContent")
                self.assertTrue(title)
                for theme in ("dark", "light"):
                    self.set_theme(theme)
                    path = screenshots.save_screenshot(self.program, "%s-%s" % (view, theme))
                    with open(path, "rb") as image:
                        header = image.read(24)
                    self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
                    width, height = struct.unpack(">II", header[16:24])
                    self.assertEqual((width, height), (1280, 820))
        self.set_theme("dark")


if __name__ == "__main__":
    unittest.main()
