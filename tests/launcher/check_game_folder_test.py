#!/usr/bin/env python3
"""The folder checker's digest cache, when several checks read one archive at once.

The crash-consistency run checks its game folders from several threads of one process,
and their big archives are hard links to one file: two checks may miss the cache for the
same archive together and both write its entry.
"""

import hashlib
import os
import shutil
import sys
import tempfile
import threading
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_game_folder  # noqa: E402

CONTENTS = {
    "a.txt": b"alpha " * 5000,
    "zeros.bin": bytes(70000),
    "models/random.bin": os.urandom(40000),
}


class DigestCacheTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="check-game-folder-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        with zipfile.ZipFile(os.path.join(self.folder, "main0.q5z"), "w", zipfile.ZIP_DEFLATED) as out:
            for name, data in CONTENTS.items():
                out.writestr(name, data)
        self.cache = os.path.join(self.folder, "cache")
        # Every archive is cached here, whatever its size.
        self.saved_minimum = check_game_folder.CACHE_MIN_SIZE
        check_game_folder.CACHE_MIN_SIZE = 0
        self.addCleanup(setattr, check_game_folder, "CACHE_MIN_SIZE", self.saved_minimum)

    def view(self, problems):
        return check_game_folder.ArchiveView(self.folder, "", "main", self.cache, problems)

    def expected(self):
        return {name: hashlib.sha1(data).hexdigest() for name, data in CONTENTS.items()}

    def test_checks_that_write_one_entry_at_once_each_keep_the_digests(self):
        count = 4
        # Each thread has written its cache file before any of them puts its own in place.
        barrier = threading.Barrier(count, timeout=60)
        real_replace = os.replace

        def replace(source, target):
            if os.path.dirname(os.path.abspath(target)) == os.path.abspath(self.cache):
                barrier.wait()
            real_replace(source, target)

        results = [None] * count

        def check(index):
            problems = []
            view = self.view(problems)
            results[index] = (problems, dict(view.digests))

        os.replace = replace
        try:
            threads = [threading.Thread(target=check, args=(index,)) for index in range(count)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(120)
        finally:
            os.replace = real_replace
        for index, result in enumerate(results):
            self.assertIsNotNone(result, "check %d did not end" % index)
            problems, digests = result
            self.assertEqual(problems, [], "check %d" % index)
            self.assertEqual(digests, self.expected(), "check %d" % index)
        # One entry, whole, and no half-written file beside it.
        self.assertEqual(len(os.listdir(self.cache)), 1, os.listdir(self.cache))
        problems = []
        self.assertEqual(dict(self.view(problems).digests), self.expected())
        self.assertEqual(problems, [])

    def test_a_cached_entry_is_read_instead_of_the_archive(self):
        problems = []
        self.assertEqual(dict(self.view(problems).digests), self.expected())
        (entry,) = os.listdir(self.cache)
        # A cache entry for the same file, size and time answers for it.
        with open(os.path.join(self.cache, entry), "w") as out:
            out.write('[["a.txt", "cached"]]')
        self.assertEqual(dict(self.view(problems).digests), {"a.txt": "cached"})
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
