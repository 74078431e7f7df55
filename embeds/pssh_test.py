#!/usr/bin/env python3
"""Tests of the compiled-in pssh tool, run against fake ssh and scp programs."""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PSSH_DIR = os.path.join(HERE, "pssh")
sys.path.insert(0, PSSH_DIR)

import task_pool  # noqa: E402


def load_script(name):
    loader = importlib.machinery.SourceFileLoader(name + "_script", os.path.join(PSSH_DIR, name))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


# Logs its arguments to $FAKE_LOG/<destination>.json and acts on the command it was given.
FAKE = r'''#!/usr/bin/env python3
import json, os, sys, time
args = sys.argv[1:]
scp = os.path.basename(sys.argv[0]) == "scp"
dest = args[-1] if scp else args[args.index("--") + 1]
with open(os.path.join(os.environ["FAKE_LOG"], dest.replace("/", "_") + ".json"), "w") as f:
    json.dump([os.path.basename(sys.argv[0])] + args, f)
tail = "" if scp else " ".join(args[args.index("--") + 2:])
if dest.endswith("down") or ":" in dest and dest.split(":")[0].endswith("down"):
    sys.stderr.write("ssh: connect to host down: Connection refused\n")
    sys.exit(255)
if "sleep" in tail:
    time.sleep(30)
if "fail" in tail:
    sys.stderr.write("boom\n")
    sys.exit(3)
print("out:" + tail)
'''


class FakeHosts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="halyx-pssh-")
        self.bin = os.path.join(self.tmp, "bin")
        self.log = os.path.join(self.tmp, "log")
        os.makedirs(self.bin)
        os.makedirs(self.log)
        for name in ("ssh", "scp"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(FAKE)
            os.chmod(path, 0o755)
        self.env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                        FAKE_LOG=self.log)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_tool(self, name, *args):
        proc = subprocess.run([sys.executable, os.path.join(PSSH_DIR, name)] + list(args),
                              env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def argv_of(self, dest):
        with open(os.path.join(self.log, dest.replace("/", "_") + ".json")) as f:
            return json.load(f)


class HostParsing(unittest.TestCase):
    def test_accepted_forms(self):
        cases = [
            ("db1", (None, "db1", None)),
            ("omm@db1", ("omm", "db1", None)),
            ("10.0.0.1:2222", (None, "10.0.0.1", 2222)),
            ("u@[fe80::1]:22", ("u", "fe80::1", 22)),
            ("fe80::1", (None, "fe80::1", None)),
            ("[::1]", (None, "::1", None)),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                h = task_pool.parse_host(text)
                self.assertEqual((h.user, h.host, h.port), want)

    def test_refused_forms(self):
        for text in ["-oProxyCommand=touch_x", "db1;reboot", "a b", "u@", "db1:0",
                     "db1:70000", "db1:x", "[::1", "[::1]x", "Root User@db1", "-u@db1",
                     "$(id)@db1", ""]:
            with self.subTest(text=text):
                with self.assertRaises(task_pool.UsageError):
                    task_pool.parse_host(text)

    def test_default_user_and_scp_target(self):
        h = task_pool.parse_host("[::1]:2200", default_user="omm")
        self.assertEqual(h.destination(), "omm@::1")
        self.assertEqual(h.scp_destination("/tmp/x"), "omm@[::1]:/tmp/x")
        self.assertEqual(h.label(), "omm@::1:2200")

    def test_host_file_skips_comments_and_repeats(self):
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            f.write("# cluster\n\ndb1\n  db2 trailing words\ndb1\n#db3\n")
        try:
            hosts = task_pool.collect_hosts(["db0 db2"], [f.name])
        finally:
            os.unlink(f.name)
        self.assertEqual([h.label() for h in hosts], ["db0", "db2", "db1"])

    def test_bad_host_file_line_names_the_line(self):
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            f.write("db1\n-oops\n")
        try:
            with self.assertRaisesRegex(task_pool.UsageError, "line 2"):
                task_pool.read_host_file(f.name)
        finally:
            os.unlink(f.name)


class CommandLines(unittest.TestCase):
    def test_host_key_checking_comes_before_caller_options(self):
        opts = task_pool.ssh_options(["StrictHostKeyChecking=no", "User=x"], 300)
        self.assertEqual(opts[:4], ["-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new"])
        self.assertLess(opts.index("StrictHostKeyChecking=accept-new"),
                        opts.index("StrictHostKeyChecking=no"))
        self.assertIn("ConnectTimeout=60", opts)
        self.assertNotIn("ConnectTimeout=0", task_pool.ssh_options([], 0))

    @unittest.skipIf(shutil.which("ssh") is None, "no ssh client")
    def test_real_ssh_keeps_our_host_key_check(self):
        opts = task_pool.ssh_options(["StrictHostKeyChecking=no", "BatchMode=no"], 300)
        argv = ["ssh", "-G"] + opts + ["--", "db1"]
        out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(os.environ, HOME=tempfile.gettempdir())).stdout.decode()
        self.assertIn("stricthostkeychecking accept-new\n", out)
        self.assertIn("batchmode yes\n", out)

    def test_malformed_option_is_refused(self):
        for opt in ["", "-oProxyCommand=x", "=x", "Name"]:
            with self.subTest(opt=opt):
                with self.assertRaises(task_pool.UsageError):
                    task_pool.ssh_options([opt], 0)

    def test_ssh_and_scp_argv(self):
        h = task_pool.parse_host("omm@db1:2222")
        self.assertEqual(task_pool.ssh_command(h, "echo 'a b'", ["-o", "X=1"]),
                         ["ssh", "-o", "X=1", "-p", "2222", "--", "omm@db1", "echo 'a b'"])
        self.assertEqual(task_pool.scp_command(h, "./f", "/opt/f", [], True),
                         ["scp", "-q", "-P", "2222", "-r", "--", "./f", "omm@db1:/opt/f"])


class Pssh(FakeHosts):
    def test_runs_on_every_host_and_keeps_output_per_host(self):
        out = os.path.join(self.tmp, "out")
        err = os.path.join(self.tmp, "err")
        code, stdout, _ = self.run_tool("pssh", "-H", "db1", "-H", "u@db2", "-o", out, "-e", err,
                                        "echo", "hi;", "id")
        self.assertEqual(code, 0, stdout)
        self.assertEqual(stdout.count("[SUCCESS]"), 2)
        with open(os.path.join(out, "u@db2")) as f:
            self.assertEqual(f.read(), "out:echo hi; id\n")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, "db1")).st_mode), 0o600)
        self.assertTrue(os.path.exists(os.path.join(err, "db1")))
        argv = self.argv_of("db1")
        self.assertEqual(argv[-3:], ["--", "db1", "echo hi; id"])
        self.assertEqual(argv[1:5], ["-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new"])

    def test_exit_status_names_the_worst_failure(self):
        cases = [
            (["-H", "db1", "true"], 0),
            (["-H", "db1", "-H", "down", "true"], 4),
            (["-H", "db1", "-H", "down", "fail"], 5),
            (["-t", "1", "-H", "db1", "sleep"], 3),
            (["-H", "-x", "true"], 2),
            (["-H", "db1"], 2),
            (["true"], 2),
            (["-t", "-1", "-H", "db1", "true"], 2),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                start = time.time()
                code, stdout, stderr = self.run_tool("pssh", *args)
                self.assertEqual(code, want, stdout + stderr)
                self.assertLess(time.time() - start, 20)

    def test_failure_output_is_printed_inline(self):
        code, stdout, _ = self.run_tool("pssh", "-H", "db1", "fail")
        self.assertEqual(code, 5)
        self.assertIn("[FAILURE] Exited with error code 3 db1", stdout)
        self.assertIn("Stderr: boom", stdout)

    def test_timeout_kills_the_task(self):
        start = time.time()
        code, stdout, _ = self.run_tool("pssh", "-t", "1", "-p", "2", "-H", "a", "-H", "b", "sleep")
        self.assertEqual(code, 3)
        self.assertEqual(stdout.count("Timed out"), 2)
        # Far above the 1 s limit, far below the 30 s a task that is not killed takes.
        self.assertLess(time.time() - start, 20)


class Pscp(FakeHosts):
    def test_copies_with_scp(self):
        src = os.path.join(self.tmp, "-pkg")
        os.makedirs(src)
        code, stdout, stderr = self.run_tool("pscp", "-r", "-H", "db1:2200", src, "/opt/tool")
        self.assertEqual(code, 0, stdout + stderr)
        argv = self.argv_of("db1:/opt/tool")
        self.assertEqual(argv[0], "scp")
        self.assertIn("-r", argv)
        self.assertEqual(argv[argv.index("-P") + 1], "2200")
        self.assertEqual(argv[-3:], ["--", src, "db1:/opt/tool"])

    def test_refuses_unsafe_or_missing_paths(self):
        f = os.path.join(self.tmp, "file")
        open(f, "w").close()
        cases = [
            [f, "relative/path"],
            [f, "/opt/a b"],
            [f, "/opt/$(id)"],
            [f, "/opt/x;reboot"],
            [f, "/opt/../etc/passwd"],
            [f, "/opt/*"],
            [os.path.join(self.tmp, "missing"), "/opt/x"],
            [self.tmp, "/opt/x"],  # a folder without -r
        ]
        for args in cases:
            with self.subTest(args=args):
                code, _, stderr = self.run_tool("pscp", "-H", "db1", *args)
                self.assertEqual(code, 2, stderr)
        self.assertFalse(os.listdir(self.log))

    def test_local_dash_name_is_not_an_option(self):
        cwd = os.getcwd()
        os.chdir(self.tmp)
        try:
            open("-f", "w").close()
            pscp = load_script("pscp")
            args = pscp.build_parser().parse_args(["-H", "db1", "--", "-f", "/opt/f"])
            task = pscp.build_task(task_pool.parse_host("db1"), args, [])
        finally:
            os.chdir(cwd)
        self.assertEqual(task.argv[-2:], ["./-f", "db1:/opt/f"])


if __name__ == "__main__":
    unittest.main()
