#!/usr/bin/env python3
"""The lint check, proven on scratch trees: it finds shell scripts by their first line wherever
they are, follows the sourced library, leaves build trees out, names each finding with its file and
line, and fails where a linter is missing.

Usage: lint_check_test.py SHELLCHECK PYFLAKES
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SHELLCHECK = PYFLAKES = ""
CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_lint.py")
CLEAN_SCRIPT = '#!/usr/bin/env bash\nset -eu\n. scripts/lib.sh\nsay "$1"\n'
CLEAN_LIBRARY = '# shellcheck shell=bash\nsay() { echo "$1"; }\n'
CLEAN_PYTHON = 'import sys\nprint(sys.argv)\n'


class LintCheckTest(unittest.TestCase):
    def setUp(self):
        self.new_tree()

    def new_tree(self):
        """A clean tree: a script that sources the library, the library and a Python file."""
        self.tree = tempfile.mkdtemp(prefix="lint-check-")
        self.addCleanup(shutil.rmtree, self.tree)
        self.write("scripts/run", CLEAN_SCRIPT)
        self.write("scripts/lib.sh", CLEAN_LIBRARY)
        self.write("tests/driver.py", CLEAN_PYTHON)

    def write(self, path, text):
        os.makedirs(os.path.dirname(os.path.join(self.tree, path)), exist_ok=True)
        with open(os.path.join(self.tree, path), "w", encoding="utf-8") as f:
            f.write(text)

    def check(self, shellcheck=None):
        done = subprocess.run([sys.executable, CHECK, self.tree, shellcheck or SHELLCHECK, PYFLAKES],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True)
        return done.returncode, done.stdout

    def test_a_clean_tree_passes(self):
        status, output = self.check()
        self.assertEqual(0, status, output)
        self.assertIn("shellcheck: 2 files, no findings", output)
        self.assertIn("pyflakes: 1 files, no findings", output)

    def test_findings_fail_with_their_file_and_line(self):
        cases = [
            # (path, text, what the output must hold)
            ("cmake/helper", "#!/bin/sh\necho $1\n", "cmake/helper:2:6:"),
            ("scripts/tests/case", "#!/usr/bin/env -S bash -e\nrm -rf $dir/x\n", "[SC2086]"),
            ("scripts/lib.sh", "# shellcheck shell=bash\nf() { x= y; }\n", "scripts/lib.sh:2:"),
            ("tools/gen", "#!/usr/bin/python3\nimport os\n", "tools/gen:2:1: 'os' imported"),
            ("bench/a/b.py", "def f():\n    return missing\n", "bench/a/b.py:2:12: undefined"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                self.new_tree()
                self.write(path, text)
                status, output = self.check()
                self.assertEqual(1, status, output)
                self.assertIn(expected, output)

    def test_a_library_that_is_not_there_is_a_finding(self):
        os.remove(os.path.join(self.tree, "scripts/lib.sh"))
        status, output = self.check()
        self.assertEqual(1, status, output)
        self.assertIn("scripts/run:3:", output)

    def test_build_trees_and_git_are_left_out(self):
        for folder in ("build/linux", "build-asan", ".git/hooks", "out/of/tree"):
            self.write(folder + "/bad", "#!/bin/sh\necho $1\n")
            self.write(folder + "/bad.py", "import os\n")
        self.write("out/of/tree/CMakeCache.txt", "")
        status, output = self.check()
        self.assertEqual(0, status, output)

    def test_a_missing_linter_fails(self):
        status, output = self.check(shellcheck=os.path.join(self.tree, "no-shellcheck"))
        self.assertEqual(1, status, output)
        self.assertIn("shellcheck: not found", output)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    SHELLCHECK, PYFLAKES = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
