#!/usr/bin/env python3
"""Tests of scripts/gcc-check.py that need no build: its cache's pruning."""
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


if __name__ == "__main__":
    unittest.main()
