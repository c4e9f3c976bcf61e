"""The ending of the Python test programs: a pass, a failure and a skip each give ctest its code."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "ctest_outcome.py")

PASSING = """
    class Passing(unittest.TestCase):
        def test_passes(self):
            self.assertTrue(True)
"""
FAILING = """
    class Failing(unittest.TestCase):
        def test_fails(self):
            self.assertEqual(1, 2)
"""
RAISING = """
    class Raising(unittest.TestCase):
        def test_raises(self):
            raise RuntimeError("broken")
"""
SETUP_RAISES = """
    class SetUpRaises(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            raise RuntimeError("no peer")

        def test_never_runs(self):
            pass
"""
SKIPPING = """
    class Skipping(unittest.TestCase):
        def test_needs_a_namespace(self):
            self.skipTest("no mount namespace")
"""
ELSEWHERE = """
    @ctest_outcome.elsewhere(False, "runs in a test of its own")
    class Elsewhere(unittest.TestCase):
        def test_elsewhere(self):
            raise AssertionError("must not run here")
"""
HERE_AFTER_ALL = """
    @ctest_outcome.elsewhere(True, "runs in a test of its own")
    class HereAfterAll(unittest.TestCase):
        def test_fails_here(self):
            self.assertEqual(1, 2)
"""


class Ending(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="kestrova-ctest-outcome-")
        self.addCleanup(self.folder.cleanup)

    def module(self, *parts, header="import unittest\nimport ctest_outcome\n", main=None):
        """A test module of the given classes in a folder of its own; its name."""
        text = header + "".join(textwrap.dedent(part) for part in parts)
        if main is not None:
            text += "\nif __name__ == '__main__':\n    " + main + "\n"
        path = os.path.join(self.folder.name, "case_module.py")
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path

    def run_names(self, *names):
        """Runs the names through the runner from the module's folder: (exit code, output)."""
        env = dict(os.environ, PYTHONPATH=HERE, PYTHONDONTWRITEBYTECODE="1")
        done = subprocess.run([sys.executable, RUNNER, "-v"] + list(names), cwd=self.folder.name, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        return done.returncode, done.stdout

    def run_script(self, path):
        env = dict(os.environ, PYTHONPATH=HERE, PYTHONDONTWRITEBYTECODE="1")
        done = subprocess.run([sys.executable, path], cwd=self.folder.name, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)
        return done.returncode, done.stdout

    def test_passing_cases_end_with_0(self):
        self.module(PASSING)
        self.assertEqual(self.run_names("case_module")[0], 0)

    def test_a_failure_or_an_error_ends_with_1_whatever_was_skipped(self):
        for parts in ((FAILING,), (RAISING,), (SETUP_RAISES,), (PASSING, SKIPPING, FAILING), (SKIPPING, RAISING)):
            with self.subTest(parts=[part.split("(")[0].strip() for part in parts]):
                self.module(*parts)
                code, output = self.run_names("case_module")
                self.assertEqual(code, 1, output)

    def test_a_skip_without_a_failure_ends_with_the_skip_code_and_its_reason(self):
        for parts in ((SKIPPING,), (PASSING, SKIPPING)):
            with self.subTest(parts=len(parts)):
                self.module(*parts)
                code, output = self.run_names("case_module")
                self.assertEqual(code, 77, output)
                self.assertIn("no mount namespace", output)

    def test_cases_that_run_elsewhere_are_no_skip_of_this_test(self):
        self.module(PASSING, ELSEWHERE)
        self.assertEqual(self.run_names("case_module")[0], 0)
        self.module(PASSING, ELSEWHERE, SKIPPING)
        self.assertEqual(self.run_names("case_module")[0], 77)

    def test_a_class_marked_elsewhere_that_runs_here_counts_as_usual(self):
        self.module(HERE_AFTER_ALL)
        self.assertEqual(self.run_names("case_module")[0], 1)

    def test_nothing_run_ends_with_1(self):
        self.module(ELSEWHERE)
        self.assertEqual(self.run_names("case_module")[0], 1)
        self.module("")
        self.assertEqual(self.run_names("case_module")[0], 1)

    def test_a_name_that_does_not_load_ends_with_1(self):
        self.module(PASSING)
        self.assertEqual(self.run_names("case_module.Missing")[0], 1)
        self.assertEqual(self.run_names("no_such_module")[0], 1)

    def test_a_program_of_its_own_ends_through_main_with_the_same_codes(self):
        for parts, expected in (((PASSING,), 0), ((PASSING, SKIPPING), 77), ((FAILING, SKIPPING), 1)):
            with self.subTest(expected=expected):
                path = self.module(*parts, main="ctest_outcome.main()")
                code, output = self.run_script(path)
                self.assertEqual(code, expected, output)


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    import ctest_outcome
    ctest_outcome.main()
