#!/usr/bin/env python3
"""Task pool shared by pssh and pscp.

Reads host lists, builds the ssh and scp command lines and runs one task per host on a
pool of threads, each with an optional time-out. Only the Python 3 standard library is
used, so the module runs on any database host as it is.

Safety: commands are started from argument lists, never through a local shell; host and
user names are checked before they reach ssh or scp (a name starting with "-" would be
read as an option); host keys are checked as the rest of the system does: a host met for
the first time has its key recorded, a host whose key changed is refused
(StrictHostKeyChecking=accept-new, given before any -O option, so -O cannot turn the
check off because ssh keeps the first value it meets for an option).
"""

import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import threading
import time

DEFAULT_PARALLELISM = 32

# Exit statuses of pssh and pscp.
EXIT_OK = 0
EXIT_ERROR = 1  # a host file or output folder could not be used
EXIT_USAGE = 2
EXIT_TIMEOUT = 3  # at least one task timed out or was killed by a signal
EXIT_SSH_FAILED = 4  # at least one ssh or scp could not reach its host (status 255)
EXIT_TASK_FAILED = 5  # at least one remote command or copy failed

# Options every connection gets before the caller's own: no password prompts (the tasks
# run unattended), keys of new hosts recorded, changed keys refused.
BASE_SSH_OPTIONS = [
    "BatchMode=yes",
    "StrictHostKeyChecking=accept-new",
]

_USER_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9._-]{0,31}$")
_NAME_RE = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9._-]*$")
_IPV6_RE = re.compile(r"^[0-9A-Fa-f:.]+(%[A-Za-z0-9._-]+)?$")
_OPTION_RE = re.compile(r"^[A-Za-z][A-Za-z0-9]*[ =]\S.*$")


class UsageError(Exception):
    """A command line, host list or option that cannot be used."""


class Host(object):
    """One target: optional user, host name or address, optional port."""

    __slots__ = ("user", "host", "port")

    def __init__(self, host, user=None, port=None):
        self.host = host
        self.user = user
        self.port = port

    def is_ipv6(self):
        return ":" in self.host

    def destination(self):
        """The ssh destination: [user@]host."""
        return (self.user + "@" if self.user else "") + self.host

    def scp_destination(self, path):
        """The scp target: [user@]host:path, an IPv6 address in brackets."""
        host = "[%s]" % self.host if self.is_ipv6() else self.host
        return (self.user + "@" if self.user else "") + host + ":" + path

    def label(self):
        """The name shown in reports and used for output files."""
        text = self.destination()
        if self.port:
            text += ":" + str(self.port)
        return text

    def __repr__(self):
        return "Host(%r)" % self.label()


def _check_port(text, where):
    if not text.isdigit() or not 0 < int(text) < 65536:
        raise UsageError("invalid port %r in %s" % (text, where))
    return int(text)


def parse_host(text, default_user=None):
    """Reads "[user@]host[:port]" ("[user@][v6-address]:port" for IPv6 with a port)."""
    where = repr(text)
    text = text.strip()
    user = default_user
    if "@" in text:
        user, text = text.rsplit("@", 1)
    port = None
    if text.startswith("["):
        end = text.find("]")
        if end < 0:
            raise UsageError("unclosed bracket in host %s" % where)
        rest = text[end + 1:]
        text = text[1:end]
        if rest:
            if not rest.startswith(":"):
                raise UsageError("invalid host %s" % where)
            port = _check_port(rest[1:], where)
    elif text.count(":") == 1:
        text, port_text = text.split(":")
        port = _check_port(port_text, where)
    if user is not None and not _USER_RE.match(user):
        raise UsageError("invalid user name in host %s" % where)
    if not text or not (_NAME_RE.match(text) or (":" in text and _IPV6_RE.match(text))):
        raise UsageError("invalid host %s" % where)
    return Host(text, user, port)


def read_host_file(path, default_user=None):
    """Hosts of a host file: one per line; blank lines and lines starting with "#" are
    skipped, and anything after a blank on a line is ignored."""
    hosts = []
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except (IOError, OSError) as e:
        raise UsageError("cannot read host file %s: %s" % (path, e.strerror or e))
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        try:
            hosts.append(parse_host(line.split()[0], default_user))
        except UsageError as e:
            raise UsageError("%s line %d: %s" % (path, number, e))
    return hosts


def collect_hosts(host_args, host_files, default_user=None):
    """Hosts from -H options, then from host files, each host once, in that order."""
    hosts = []
    for arg in host_args or []:
        for word in arg.split():
            hosts.append(parse_host(word, default_user))
    for path in host_files or []:
        hosts.extend(read_host_file(path, default_user))
    seen = set()
    unique = []
    for h in hosts:
        if h.label() not in seen:
            seen.add(h.label())
            unique.append(h)
    if not unique:
        raise UsageError("no hosts given (use -H or -h)")
    return unique


def ssh_options(extra_options, timeout):
    """The -o arguments of ssh and scp: ours first, then the caller's."""
    args = []
    for opt in BASE_SSH_OPTIONS:
        args += ["-o", opt]
    if timeout:
        # Connecting must not use up the whole task time on an unreachable host.
        args += ["-o", "ConnectTimeout=%d" % max(1, min(int(timeout), 60))]
    for opt in extra_options or []:
        if not _OPTION_RE.match(opt):
            raise UsageError("invalid ssh option %r (expected Name=value)" % opt)
        args += ["-o", opt]
    return args


def ssh_command(host, command, options):
    argv = ["ssh"] + options
    if host.port:
        argv += ["-p", str(host.port)]
    # "--" ends ssh's options; the command reaches the remote shell as one text.
    return argv + ["--", host.destination(), command]


def scp_command(host, local, remote, options, recursive):
    argv = ["scp", "-q"] + options
    if host.port:
        argv += ["-P", str(host.port)]
    if recursive:
        argv.append("-r")
    return argv + ["--", local, host.scp_destination(remote)]


class Result(object):
    """What one task gave: exit status (None when it could not start), output, errors."""

    __slots__ = ("host", "returncode", "stdout", "stderr", "timed_out", "error", "elapsed")

    def __init__(self, host):
        self.host = host
        self.returncode = None
        self.stdout = b""
        self.stderr = b""
        self.timed_out = False
        self.error = None
        self.elapsed = 0.0

    def ok(self):
        return self.returncode == 0 and not self.timed_out and self.error is None

    def status_text(self):
        if self.ok():
            return "[SUCCESS]"
        if self.timed_out:
            return "[FAILURE] Timed out, killed"
        if self.error is not None:
            return "[FAILURE] %s" % self.error
        if self.returncode < 0:
            return "[FAILURE] Killed by signal %d" % -self.returncode
        return "[FAILURE] Exited with error code %d" % self.returncode


class Task(object):
    """One command line run for one host."""

    def __init__(self, host, argv, stdin_data=None):
        self.host = host
        self.argv = argv
        self.stdin_data = stdin_data
        self._lock = threading.Lock()
        self._proc = None
        self._cancelled = False

    def run(self, timeout):
        result = Result(self.host)
        start = time.time()
        try:
            with self._lock:
                if self._cancelled:
                    result.error = "cancelled"
                    return result
                # A session of its own, so a time-out ends ssh and whatever it started.
                self._proc = subprocess.Popen(
                    self.argv, stdin=subprocess.PIPE if self.stdin_data else subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            try:
                out, err = self._proc.communicate(self.stdin_data, timeout=timeout or None)
            except subprocess.TimeoutExpired:
                result.timed_out = True
                self.kill()
                out, err = self._proc.communicate()
            result.stdout, result.stderr = out, err
            result.returncode = self._proc.returncode
        except OSError as e:
            result.error = "cannot run %s: %s" % (self.argv[0], e.strerror or e)
        finally:
            result.elapsed = time.time() - start
        return result

    def kill(self):
        with self._lock:
            self._cancelled = True
            proc = self._proc
        if proc is not None and proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass


class TaskPool(object):
    """Runs tasks on at most `parallelism` threads; results keep the tasks' order."""

    def __init__(self, parallelism=DEFAULT_PARALLELISM, timeout=0):
        if parallelism < 1:
            raise UsageError("parallelism must be at least 1")
        self.parallelism = parallelism
        self.timeout = timeout
        self._tasks = []

    def run(self, tasks, on_done=None):
        self._tasks = list(tasks)
        results = [None] * len(self._tasks)
        if not self._tasks:
            return results
        workers = min(self.parallelism, len(self._tasks))
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = {pool.submit(t.run, self.timeout): i for i, t in enumerate(self._tasks)}
            try:
                for fut in concurrent.futures.as_completed(futures):
                    i = futures[fut]
                    results[i] = fut.result()
                    if on_done is not None:
                        on_done(results[i])
            except KeyboardInterrupt:
                self.kill_all()
                raise
        return results

    def kill_all(self):
        for t in self._tasks:
            t.kill()


def _write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def prepare_dir(path):
    """Creates an output folder (mode 0700) when missing."""
    if path:
        try:
            os.makedirs(path, 0o700)
        except OSError:
            if not os.path.isdir(path):
                raise UsageError("cannot create folder %s" % path)


class Reporter(object):
    """Prints one status line per finished task and keeps or prints its output."""

    def __init__(self, outdir=None, errdir=None, stream=None):
        self.outdir = outdir
        self.errdir = errdir
        self.stream = stream or sys.stdout
        self._count = 0
        self._lock = threading.Lock()

    def __call__(self, result):
        with self._lock:
            self._count += 1
            stamp = time.strftime("%H:%M:%S")
            self._emit("[%d] %s %s %s\n" % (self._count, stamp, result.status_text(),
                                           result.host.label()))
            name = result.host.label()
            if self.outdir:
                _write_private(os.path.join(self.outdir, name), result.stdout)
            elif result.stdout:
                self._emit(_text(result.stdout))
            if self.errdir:
                _write_private(os.path.join(self.errdir, name), result.stderr)
            elif result.stderr and not result.ok():
                self._emit("Stderr: " + _text(result.stderr))
            self.stream.flush()

    def _emit(self, text):
        self.stream.write(text)


def _text(data):
    text = data.decode("utf-8", "replace")
    return text if text.endswith("\n") else text + "\n"


def exit_status(results):
    """The exit status of a run: the highest of the failure statuses that apply."""
    status = EXIT_OK
    for r in results:
        if r is None or r.ok():
            continue
        if r.timed_out or (r.returncode is not None and r.returncode < 0):
            kind = EXIT_TIMEOUT
        elif r.error is not None:
            kind = EXIT_ERROR
        elif r.returncode == 255:
            kind = EXIT_SSH_FAILED
        else:
            kind = EXIT_TASK_FAILED
        status = max(status, kind)
    return status


def add_common_options(parser, default_timeout):
    """The options pssh and pscp share; -h is the host file, so help is --help only."""
    parser.add_argument("--help", action="help", help="show this help and exit")
    parser.add_argument("-H", "--host", dest="hosts", action="append", default=[],
                        metavar="HOST", help="a target [user@]host[:port] (repeatable)")
    parser.add_argument("-h", "--hosts", dest="host_files", action="append", default=[],
                        metavar="HOST_FILE", help="a file with one host per line")
    parser.add_argument("-l", "--user", dest="user", default=None,
                        help="user for hosts that name none")
    parser.add_argument("-t", "--timeout", type=int, default=default_timeout,
                        help="time-out of each task in seconds, 0 for none (default %d)"
                        % default_timeout)
    parser.add_argument("-p", "--par", dest="parallelism", type=int,
                        default=DEFAULT_PARALLELISM,
                        help="tasks run at once (default %d)" % DEFAULT_PARALLELISM)
    parser.add_argument("-o", "--outdir", default=None,
                        help="folder for each host's standard output")
    parser.add_argument("-e", "--errdir", default=None,
                        help="folder for each host's standard error")
    parser.add_argument("-O", "--option", dest="options", action="append", default=[],
                        help="an extra ssh option Name=value (repeatable)")


def run_main(parser, build_task, argv=None):
    """Parses the command line, runs one task per host and returns the exit status."""
    try:
        args = parser.parse_args(argv)
        if args.timeout < 0:
            raise UsageError("time-out must not be negative")
        hosts = collect_hosts(args.hosts, args.host_files, args.user)
        options = ssh_options(args.options, args.timeout)
        tasks = [build_task(h, args, options) for h in hosts]
        prepare_dir(args.outdir)
        prepare_dir(args.errdir)
        pool = TaskPool(args.parallelism, args.timeout)
    except UsageError as e:
        sys.stderr.write("%s: %s\n" % (parser.prog, e))
        return EXIT_USAGE
    try:
        results = pool.run(tasks, Reporter(args.outdir, args.errdir))
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % parser.prog)
        return EXIT_TIMEOUT
    return exit_status(results)
