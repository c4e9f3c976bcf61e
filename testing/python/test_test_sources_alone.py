"""The check that each batched test source compiles on its own, on a small program that CMake batches."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "test_sources_alone.py")

PROJECT = """
    cmake_minimum_required(VERSION 3.25)
    project(Batched LANGUAGES CXX)
    set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
    add_executable(batched first.cpp second.cpp third.cpp main.cpp)
    set_target_properties(batched PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
"""
FIRST = """
    #include <string>
    #include <vector>
    std::vector<std::string> first() { return {"a"}; }
"""
THIRD = """
    #include <string>
    std::string third() { return "c"; }
"""
MAIN = "int main() { return 0; }\n"


class BatchedSources(unittest.TestCase):
    def check(self, second):
        with tempfile.TemporaryDirectory() as folder:
            sources = {"CMakeLists.txt": PROJECT, "first.cpp": FIRST, "second.cpp": second,
                       "third.cpp": THIRD, "main.cpp": MAIN}
            for name, text in sources.items():
                with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
                    file.write(textwrap.dedent(text))
            build = os.path.join(folder, "build")
            configure = [shutil.which("cmake"), "-S", folder, "-B", build]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
            # The batch compiles: the second source takes <vector> from the first.
            subprocess.run([shutil.which("cmake"), "--build", build], check=True, stdout=subprocess.DEVNULL)
            result = subprocess.run([sys.executable, SCRIPT, "-j", "2", build], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, check=False)
            return result.returncode, result.stdout

    def test_a_source_that_takes_an_include_from_the_one_before_it_fails_the_check(self):
        status, output = self.check("""
            #include <string>
            std::vector<std::string> second() { return {"b"}; }
        """)
        self.assertEqual(status, 1, output)
        self.assertIn("second.cpp does not compile on its own", output)
        self.assertNotIn("third.cpp does not compile", output)
        self.assertIn("2 of 3 batched test sources compile on their own", output)

    def test_sources_with_their_own_includes_pass(self):
        status, output = self.check("""
            #include <string>
            #include <vector>
            std::vector<std::string> second() { return {"b"}; }
        """)
        self.assertEqual(status, 0, output)
        self.assertIn("3 of 3 batched test sources compile on their own", output)


if __name__ == "__main__":
    unittest.main()
