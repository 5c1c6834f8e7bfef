#!/usr/bin/env python3
"""Tests of scripts/gcc-check.py that need no build: its cache's pruning, and
which objects of a running build it takes as made."""
import importlib.util
import json
import os
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("gcc_check", os.path.join(HERE, "gcc-check.py"))
gcc_check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gcc_check)

KEY = "0123456789abcdef" * 4  # 64 hex digits, as a record's key
OLD = time.time() - 31 * 86400


class PruneTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cache = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def put(self, rel, text, old=True):
        path = os.path.join(self.cache, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if old:
            os.utime(path, (OLD, OLD))
        return path

    def test_only_its_own_old_records_go(self):
        record = json.dumps({"file": "@source/src/a.cpp", "deps": [["@source/src/a.h", 1]]})
        record_path = os.path.join(KEY[:2], KEY[2:] + ".json")
        gone = [
            self.put(record_path, record),
            self.put(record_path + ".123.456", '{"file": "@sou'),  # a killed run's
        ]
        kept = [
            self.put(os.path.join("ff", "f" * 62 + ".json"), record, old=False),  # in use
            # The user's own files in a folder shared with the cache, old as
            # they may be, whatever their names.
            self.put("notes.txt", "mine"),
            self.put(KEY[2:] + ".json", record),
            self.put(os.path.join(KEY[:2], "notes.txt"), "mine"),
            self.put(os.path.join(KEY[:2], "a" * 62 + ".json"), '{"photo": 1}'),
            self.put(os.path.join("photos", KEY[2:] + ".json"), record),
            self.put(os.path.join("ab", "cd", KEY[2:] + ".json"), record),
        ]
        gcc_check.prune(self.cache)
        for path in gone:
            self.assertFalse(os.path.exists(path), path)
        for path in kept:
            self.assertTrue(os.path.exists(path), path)

    def test_a_missing_cache_is_no_error(self):
        gcc_check.prune(os.path.join(self.cache, "none"))


class BuildLogTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.build = self.tmp.name
        self.log_path = os.path.join(self.build, ".ninja_log")

    def tearDown(self):
        self.tmp.cleanup()

    def obj(self, name, old=False):
        path = os.path.join(self.build, name)
        with open(path, "w") as f:
            f.write("x")
        if old:
            os.utime(path, (OLD, OLD))
        return path

    def append(self, text):
        with open(self.log_path, "a") as f:
            f.write(text)

    @staticmethod
    def line(name):
        return f"1\t2\t0\t{name}\tabc\n"

    def test_only_objects_made_during_the_run_count_and_each_line_once_whole(self):
        self.append("# ninja log v5\n" + self.line("before.o"))
        self.obj("before.o", old=True)  # made by an earlier build
        log = gcc_check.BuildLog(self.build)
        self.assertEqual(log.new_objects(), [])
        a, b = self.obj("a.o"), self.obj("b.o")
        # Ninja may be caught half-way through a line.
        whole = self.line("a.o") + self.line("b.o")
        cut = len(self.line("a.o")) + 3
        self.append(whole[:cut])
        self.assertEqual(log.new_objects(), [a])
        self.append(whole[cut:] + self.line("gone.o"))  # listed but not there
        self.assertEqual(log.new_objects(), [b])
        self.assertEqual(log.new_objects(), [])

    def test_a_log_rewritten_in_place_is_read_again(self):
        self.append("# ninja log v5\n" + self.line("a.o") + self.line("b.o"))
        a, b = self.obj("a.o"), self.obj("b.o")
        log = gcc_check.BuildLog(self.build)
        self.assertEqual(log.new_objects(), [a, b])
        # Ninja recompacts a long log into a new, shorter file.
        os.unlink(self.log_path)
        self.append("# ninja log v5\n" + self.line("b.o"))
        self.assertEqual(log.new_objects(), [b])

    def test_no_log_yet_is_nothing_made(self):
        self.assertEqual(gcc_check.BuildLog(self.build).new_objects(), [])


if __name__ == "__main__":
    unittest.main()
