"""The real window with the demo page for view tests: a stored workspace put in place, views shown,
theme and language switched, and screenshots taken (see screenshots.py for the folder)."""
import json
import struct
import time
import unittest

import harness
import screenshots

# The sidebar's navigation, in its order, then the support button of its footer.
VIEWS = ["workspace", "catalog", "simulation", "brokers", "risk", "audit"]


class ViewPage(unittest.TestCase):
    """The real window with the demo page, and the steps the view tests share."""

    stored_workspace = None

    @classmethod
    def setUpClass(cls):
        cls.folders = harness.Folders()
        cls.program = harness.Program(cls.folders)
        cls.program.wait_for_bridge()
        cls.wait_for(cls.program, "return !!document.querySelector('.app-shell[data-restored=true]')")
        if cls.stored_workspace is not None:
            # Stored as the page stores it, then the page loaded again.
            cls.program.reload_with_stored(json.dumps(cls.stored_workspace))
            # The page that reloaded, not the one before it (a busy machine may reload late).
            cls.wait_for(cls.program,
                         "return !window.__beforeReload && !!document.querySelector('.app-shell[data-restored=true]')")

    @classmethod
    def tearDownClass(cls):
        cls.program.close()
        cls.folders.remove()

    @staticmethod
    def wait_for(program, script, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if program.script(script):
                    return True
            except harness.WebDriverError:
                pass  # the page is being loaded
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

    def set_language(self, language):
        label = "EN" if language == "en" else "简中"
        self.program.script("[...document.querySelectorAll('.language-option')].find((b) => b.textContent === arguments[0])"
                            ".click(); return true", label)
        self.wait_for(self.program, "return document.querySelector('.language-option.active').textContent === '%s'" % label)

    def photograph(self, name):
        """One screenshot per theme; each a PNG of the whole 1280 x 820 window."""
        for theme in ("dark", "light"):
            self.set_theme(theme)
            path = screenshots.save_screenshot(self.program, "%s-%s" % (name, theme))
            with open(path, "rb") as image:
                header = image.read(24)
            self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", header[16:24]), (1280, 820))

    def click(self, selector, index=0):
        self.program.script("document.querySelectorAll(arguments[0])[arguments[1]].click(); return true", selector, index)
