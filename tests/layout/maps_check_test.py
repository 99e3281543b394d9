#!/usr/bin/env python3
"""The layout check's maps, proven on a scratch copy of the tree: the copy as it is passes, and a
tool or a platform concern added without its lines fails, naming what is left out.

Usage: maps_check_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = ""
CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_one_home.py")


class MapsCheckTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.mkdtemp(prefix="maps-check-")
        self.addCleanup(shutil.rmtree, scratch)
        self.tree = os.path.join(scratch, "tree")
        # What the maps are read from: the guides, the tools' folders and the platform's backends.
        os.makedirs(self.tree)
        shutil.copy(os.path.join(SOURCE_DIR, "README.md"), self.tree)
        shutil.copytree(os.path.join(SOURCE_DIR, "docs"), os.path.join(self.tree, "docs"))
        shutil.copytree(os.path.join(SOURCE_DIR, "tools"), os.path.join(self.tree, "tools"),
                        ignore=lambda folder, names: [n for n in names
                                                      if not os.path.isdir(os.path.join(folder, n))
                                                      and n != "CMakeLists.txt"])
        shutil.copytree(os.path.join(SOURCE_DIR, "platform"), os.path.join(self.tree, "platform"))

    def check(self):
        done = subprocess.run([sys.executable, CHECK, self.tree, "maps"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True)
        return done.returncode, done.stdout

    def write(self, path, text):
        os.makedirs(os.path.dirname(os.path.join(self.tree, path)), exist_ok=True)
        with open(os.path.join(self.tree, path), "w", encoding="utf-8") as f:
            f.write(text)

    def test_the_tree_as_it_is_passes(self):
        status, output = self.check()
        self.assertEqual(0, status, output)

    def test_a_new_tool_without_its_lines_fails(self):
        self.write("tools/kvt-new/CMakeLists.txt", "add_executable(kvt-new main.cpp)\n")
        status, output = self.check()
        self.assertEqual(1, status, output)
        for place in ("README.md: the first screen leaves out the tool kvt-new",
                      "README.md: the layout's tools/ row leaves out the tool kvt-new",
                      "docs/architecture.md: the folders' tools/ row leaves out the tool kvt-new",
                      "docs/architecture.md: \"The tools\" leaves out the tool kvt-new"):
            self.assertIn(place, output)

    def test_a_new_tool_guide_left_out_of_read_on_fails(self):
        self.write("tools/kvt-new/CMakeLists.txt", "add_executable(kvt-new main.cpp)\n")
        self.write("docs/kvt-new.md", "# kvt-new\n")
        status, output = self.check()
        self.assertEqual(1, status, output)
        self.assertIn("README.md: \"Read on\" leaves out the guide of kvt-new", output)

    def test_a_new_platform_concern_without_its_lines_fails(self):
        self.write("platform/win32/sensor.cpp", "")
        status, output = self.check()
        self.assertEqual(1, status, output)
        self.assertIn("README.md: the layout's platform/ row leaves out the platform concern "
                      "sensor", output)
        self.assertIn("docs/architecture.md: the platform layer's table leaves out the platform "
                      "concern sensor", output)


if __name__ == "__main__":
    SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(argv=[sys.argv[0], "-v"])
