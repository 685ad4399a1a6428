"""The module drevix as a Python caller sees it: apply, update with
progress, errors with .code and .name, and cancelling. Releases are made
by DrevixTool and signed with minisign (their paths come from ctest)."""
import os
import random
import shutil
import subprocess
import tempfile
import threading
import unittest

import drevix

TOOL = os.environ.get("DREVIX_TOOL", "")
MINISIGN = os.environ.get("MINISIGN", "")


def put(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(random.Random(seed).randbytes(size))


class ApplyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("TMPDIR", "/var/tmp"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.old, self.new, self.patch = (os.path.join(self.dir, n) for n in ("old", "new", "patch"))
        put(self.old, 40000, 1)
        put(self.new, 41000, 2)
        drevix.make_entry(self.old, self.new, self.patch)

    def test_apply_tells_applied_from_up_to_date(self):
        made = os.path.join(self.dir, "made")
        self.assertIs(drevix.apply(self.old, made, self.patch), True)
        with open(made, "rb") as a, open(self.new, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertIs(drevix.apply(made, made, self.patch), False)

    def test_failures_raise_error_with_code_and_name(self):
        other = os.path.join(self.dir, "other")
        put(other, 500, 3)
        cases = [
            (lambda: drevix.apply(other, other + ".new", self.patch), drevix.ERR_NO_ENTRY, "no entry"),
            (lambda: drevix.apply(self.dir + "/missing", other, self.patch), drevix.ERR_OLD_UNREADABLE,
             "old file unreadable"),
            (lambda: drevix.make_entry(self.old, self.new, self.patch), drevix.ERR_REFUSED, "refused"),
            (lambda: drevix.verify(self.old), drevix.ERR_PATCH_DAMAGED, "patch file damaged"),
        ]
        for call, code, name in cases:
            with self.subTest(name=name):
                with self.assertRaises(drevix.Error) as caught:
                    call()
                self.assertIsInstance(caught.exception, Exception)
                self.assertEqual(caught.exception.code, code)
                self.assertEqual(caught.exception.name, name)
                self.assertTrue(str(caught.exception))
        self.assertFalse(os.path.exists(other + ".new"))

    def test_every_code_has_its_constant(self):
        codes = sorted(getattr(drevix, name) for name in dir(drevix) if name.startswith("ERR_"))
        self.assertEqual(codes, list(range(1, len(codes) + 1)))
        self.assertEqual(drevix.OK, 0)

    def test_update_needs_the_key_and_the_state_folder(self):
        with self.assertRaises(TypeError):
            drevix.update("source", "folder")

    def test_verify_finds_a_sound_file_sound(self):
        self.assertEqual(drevix.verify(self.patch), [])

    def test_paths_may_be_path_like(self):
        import pathlib
        self.assertIs(drevix.apply(pathlib.Path(self.old), pathlib.Path(self.dir) / "made", self.patch), True)


@unittest.skipUnless(TOOL and MINISIGN and os.access(MINISIGN, os.X_OK), "needs DrevixTool and minisign")
class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("TMPDIR", "/var/tmp"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.key, secret = self.path("key.pub"), self.path("key.sec")
        subprocess.run([MINISIGN, "-G", "-W", "-p", self.key, "-s", secret], check=True, capture_output=True)
        for sequence in (1, 2):
            tree = self.path(f"v{sequence}")
            for i in range(6):
                put(f"{tree}/bin/file{i}", 120000, sequence * 10 + i)
            subprocess.run([TOOL, "release", "-q", "--product", "org.example.py", "--name", f"{sequence}.0",
                            "--seq", str(sequence), "--sign", secret, self.path(f"out{sequence}"), tree], check=True)
        self.folder, self.state = self.path("app"), self.path("state")

    def path(self, name):
        return os.path.join(self.dir, name)

    def update(self, release, **options):
        return drevix.update(self.path(release), self.folder, key=self.key, state=self.state, **options)

    def test_update_tells_progress_and_outcome(self):
        seen = []
        self.assertEqual(self.update("out1", dry_run=True).outcome, "planned")
        self.assertFalse(os.path.exists(self.folder))
        result = self.update("out1", progress=lambda *told: seen.append(told))
        self.assertEqual(result.outcome, "installed")
        self.assertEqual(result.warnings, [])
        self.assertTrue(seen)
        fetched, planned, done, total = seen[-1]
        self.assertGreaterEqual(fetched, 6 * 120000)
        self.assertEqual(planned, fetched)
        self.assertEqual((done, total), (8, 8))
        self.assertEqual(drevix.check_release(self.path("out1"), self.key, self.folder), [])
        self.assertEqual(self.update("out1").outcome, "up-to-date")
        self.assertEqual(self.update("out2").outcome, "updated")
        with self.assertRaises(drevix.Error) as caught:
            self.update("out1")
        self.assertEqual((caught.exception.code, caught.exception.name), (drevix.ERR_ROLLED_BACK,
                                                                          "release rolled back"))

    def test_a_cancelled_run_leaves_the_old_release_and_the_next_finishes(self):
        self.update("out1")
        token = drevix.CancelToken()

        def cancel_after_two(fetched, planned, done, total):
            if done >= 2:
                token.cancel()

        with self.assertRaises(drevix.Error) as caught:
            self.update("out2", cancel=token, progress=cancel_after_two)
        self.assertEqual((caught.exception.code, caught.exception.name), (drevix.ERR_CANCELLED, "cancelled"))
        self.assertTrue(token.cancelled)
        self.assertEqual(drevix.check_release(self.path("out1"), self.key, self.folder), [])
        token.reset()
        self.assertEqual(self.update("out2", cancel=token).outcome, "updated")
        self.assertEqual(drevix.check_release(self.path("out2"), self.key, self.folder), [])

    def test_what_the_progress_callback_raises_ends_the_run(self):
        self.update("out1")

        def fail(*told):
            raise KeyError("stop here")

        with self.assertRaises(KeyError):
            self.update("out2", progress=fail)
        self.assertEqual(drevix.check_release(self.path("out1"), self.key, self.folder), [])

    def test_another_key_is_not_trusted(self):
        other, secret = self.path("other.pub"), self.path("other.sec")
        subprocess.run([MINISIGN, "-G", "-W", "-p", other, "-s", secret], check=True, capture_output=True)
        with self.assertRaises(drevix.Error) as caught:
            drevix.update(self.path("out1"), self.folder, key=other, state=self.state)
        self.assertEqual(caught.exception.code, drevix.ERR_NOT_AUTHENTIC)
        self.assertFalse(os.path.exists(self.folder))

    def test_two_threads_update_two_folders_at_once(self):
        outcomes = {}

        def run(name):
            outcomes[name] = drevix.update(self.path("out2"), self.path(name), key=self.key, state=self.state,
                                           progress=lambda *told: None).outcome

        threads = [threading.Thread(target=run, args=(name,)) for name in ("one", "two")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(outcomes, {"one": "installed", "two": "installed"})


if __name__ == "__main__":
    unittest.main()
