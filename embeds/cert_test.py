#!/usr/bin/env python3
"""Runs the compiled-in certificate script with real openssl and a stand-in gs_guc."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_CNF = "/usr/lib/ssl/openssl.cnf"

# Writes <mode>.key.cipher and <mode>.key.rand into -D and records -K beside them.
FAKE_GS_GUC = r'''#!/bin/bash
set -e
mode= key= dir=
while [ $# -gt 0 ]; do
  case "$1" in
    encrypt) ;;
    -M) mode=$2; shift ;;
    -K) key=$2; shift ;;
    -D) dir=$2; shift ;;
  esac
  shift
done
echo cipher > "$dir/$mode.key.cipher"
echo rand > "$dir/$mode.key.rand"
printf '%s\n' "$key" >> "$GS_GUC_KEYS"
'''


def shell_word(value):
    return "'" + value.replace("'", "'\\''") + "'"


def fill(template, values):
    """Go's Sprintf for the script's %[n]s placeholders and %%."""
    def repl(m):
        if m.group(0) == "%%":
            return "%"
        return values[int(m.group(1)) - 1]
    return re.sub(r"%%|%\[(\d)\]s", repl, template)


class CertScript(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(SYSTEM_CNF) or shutil.which("openssl") is None:
            self.skipTest("openssl is not installed")
        self.tmp = tempfile.mkdtemp(prefix="halyx-cert-")
        self.app = os.path.join(self.tmp, "app dir")
        self.bin = os.path.join(self.app, "bin")
        self.om = os.path.join(self.app, "share/sslcert/om")
        self.grpc = os.path.join(self.app, "share/sslcert/grpc")
        for d in (self.bin, self.om, self.grpc):
            os.makedirs(d)
        with open(os.path.join(self.bin, "gs_guc"), "w") as f:
            f.write(FAKE_GS_GUC)
        os.chmod(os.path.join(self.bin, "gs_guc"), 0o755)
        with open(SYSTEM_CNF) as f:
            cnf = f.read() + "\n[ alt_names ]\nDNS.1 = stale\n"
        for d in (self.om, self.grpc):
            with open(os.path.join(d, "openssl.cnf"), "w") as f:
                f.write(cnf)
            open(os.path.join(d, "leftover.pem"), "w").close()
        self.keys = os.path.join(self.tmp, "keys")
        with open(os.path.join(HERE, "script", "cert.sh")) as f:
            self.template = f.read()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_script(self, password, alt_names):
        script = fill(self.template, [shell_word(self.bin), shell_word(password),
                                      shell_word(self.om), shell_word(self.grpc),
                                      shell_word(alt_names)])
        return subprocess.run(["bash", "-c", script], cwd=self.tmp,
                              env=dict(os.environ, GS_GUC_KEYS=self.keys),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)

    def test_makes_both_certificate_sets(self):
        password = "Pa ss'w\"$(id)`x`"
        proc = self.run_script(password, "DNS.2 = h1\nDNS.3 = h2")
        out = proc.stdout.decode()
        self.assertEqual(proc.returncode, 0, out)
        grpc = ["clientnew.crt", "clientnew.key", "cacertnew.pem", "servernew.crt",
                "servernew.key", "openssl.cnf", "client.key.cipher", "client.key.rand",
                "server.key.cipher", "server.key.rand"]
        om = ["client.crt", "client.key", "cacert.pem", "server.crt", "server.key", "openssl.cnf",
              "client.key.cipher", "client.key.rand", "server.key.cipher", "server.key.rand",
              "client.key.pk8"]
        for d, names in ((self.grpc, grpc), (self.om, om)):
            present = sorted(os.listdir(d))
            for name in names:
                with self.subTest(dir=d, name=name):
                    self.assertIn(name, present)
                    mode = stat.S_IMODE(os.stat(os.path.join(d, name)).st_mode)
                    self.assertEqual(mode, 0o600)
            self.assertNotIn("demoCA", present)
            self.assertNotIn("leftover.pem", present)
        for name in ("server.key.cipher", "server.key.rand"):
            self.assertTrue(os.path.exists(os.path.join(self.bin, name)))
        # The database password reached gs_guc whole; the pass phrases have their form and
        # were never printed.
        with open(self.keys) as f:
            keys = f.read().splitlines()
        self.assertEqual(keys[0], password)
        phrases = keys[1:]
        self.assertEqual(len(phrases), 4)
        for p in phrases:
            self.assertRegex(p, r"^G[A-Z]{3}[a-z]{4}[0-9]{3}[~@_#*]$")
            self.assertNotIn(p, out)
        self.assertEqual(phrases[0], phrases[1])  # grpc server and client share one
        self.assertNotEqual(phrases[2], phrases[3])  # om server and client each get one
        with open(os.path.join(self.grpc, "openssl.cnf")) as f:
            cnf = f.read()
        self.assertTrue(cnf.endswith("\n[ alt_names ]\nDNS.1 = localhost\nDNS.2 = h1\nDNS.3 = h2\n"))
        self.assertNotIn("DNS.1 = stale", cnf)
        self.assertIn("cakeynew.pem ", cnf)
        # The om client certificate is signed by the om CA, for ten years with SHA-256.
        verify = subprocess.run(["openssl", "verify", "-CAfile", "cacert.pem", "client.crt",
                                 "server.crt"], cwd=self.om, stdout=subprocess.PIPE)
        self.assertEqual(verify.returncode, 0, verify.stdout)
        text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", "server.crt"],
                              cwd=self.om, stdout=subprocess.PIPE).stdout.decode()
        self.assertIn("sha256WithRSAEncryption", text)
        self.assertIn("CN = server", text)
        text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", "cacert.pem"],
                              cwd=self.om, stdout=subprocess.PIPE).stdout.decode()
        self.assertIn("CA:TRUE", text)
        text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", "servernew.crt"],
                              cwd=self.grpc, stdout=subprocess.PIPE).stdout.decode()
        self.assertIn("sha512WithRSAEncryption", text)
        verify = subprocess.run(["openssl", "verify", "-CAfile", "cacertnew.pem", "servernew.crt",
                                 "clientnew.crt"], cwd=self.grpc, stdout=subprocess.PIPE)
        self.assertEqual(verify.returncode, 0, verify.stdout)

    def test_missing_configuration_stops_the_script(self):
        os.unlink(os.path.join(self.grpc, "openssl.cnf"))
        proc = self.run_script("secret", "")
        self.assertEqual(proc.returncode, 1)
        self.assertIn("file %s/openssl.cnf not found" % self.grpc, proc.stdout.decode())
        self.assertTrue(os.path.exists(os.path.join(self.grpc, "leftover.pem")))
        self.assertFalse(os.path.exists(os.path.join(self.om, "server.crt")))

    def test_absent_directories_are_skipped(self):
        shutil.rmtree(self.grpc)
        shutil.rmtree(self.om)
        proc = self.run_script("secret", "")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.bin, "server.key.cipher")))


if __name__ == "__main__":
    unittest.main()
