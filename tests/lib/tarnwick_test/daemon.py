"""The daemon under test: one run with both output streams captured as bytes,
and the wrappers that change what it finds (no libsystemd, its own
/etc/localtime, another user)."""

import glob
import os
import re
import shutil
import signal
import subprocess

from .capture import Stream, count_of, has_line
from .oracle import CARD_BOTTOM, ROOT_LOGIN_LINE, RUNNING, SUMMARY_PREFIX, Observed
from .times import Window
from .tools import UNSHARE
from .users import AS_NOBODY
from .wait import DEADLINE


class Daemon:
    """One run of the daemon with both output streams captured.

    `wrapper` goes before the binary (setpriv, a further mount namespace); it
    must exec the binary so that the process id stays the daemon's. `args`
    go after it (such as "--directory", DIR)."""

    def __init__(self, binary, workdir, tz="Asia/Shanghai", wrapper=(), stdout_closed=False,
                 stderr_rate=None, localtime=None, extra_env=None, args=()):
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
        if tz is not None:
            self.env["TZ"] = tz
        self.env.update(extra_env or {})
        self.localtime = localtime or "/etc/localtime"
        if localtime:
            # The daemon alone sees this zone file as /etc/localtime.
            assert not wrapper
            wrapper = (UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c",
                       f"mount --bind '{localtime}' /etc/localtime && exec \"$0\"")
        out_r, out_w = os.pipe()
        err_r, err_w = os.pipe()
        if stdout_closed:
            # Standard output is a pipe whose reader has gone away.
            os.close(out_r)
        self.window = Window.starting_now()
        self.proc = subprocess.Popen([*wrapper, binary, *args], env=self.env, cwd=workdir,
                                     stdin=subprocess.DEVNULL, stdout=out_w, stderr=err_w)
        self.window.close()
        os.close(out_w)
        os.close(err_w)
        self.stdout = None if stdout_closed else Stream("stdout", out_r)
        self.stderr = Stream("stderr", err_r, stderr_rate)

    @property
    def pid(self):
        return self.proc.pid

    def wait_running(self):
        """Until the follower has started and the start-up pause is over."""
        self.stderr.wait_for(has_line(RUNNING), what=repr(RUNNING))

    def wait_line(self, message, timeout=DEADLINE):
        return self.stderr.wait_for(has_line(message), timeout, repr(message))

    def wait_cards(self, n, timeout=DEADLINE):
        self.stdout.wait_for(count_of(CARD_BOTTOM + "\n", n), timeout, f"{n} console cards")

    def wait_stderr_count(self, needle, n, timeout=DEADLINE):
        self.stderr.wait_for(count_of(needle, n), timeout, f"{n} times {needle!r}")

    def wait_handled(self, events, timeout=DEADLINE):
        """Until every card, summary line and alert handler line of `events` is out."""
        self.wait_cards(len(events), timeout)
        self.wait_stderr_count(SUMMARY_PREFIX, len(events), timeout)
        self.wait_stderr_count(ROOT_LOGIN_LINE, sum(e.is_root for e in events), timeout)

    def signal(self, signum):
        self.proc.send_signal(signum)

    def wait_exit(self, timeout=DEADLINE):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the daemon still runs {timeout:.0f} s later; stderr:\n"
                                 + self.stderr.data.decode("utf-8", "replace")[-2000:])
        if self.stdout:
            self.stdout.join()
        self.stderr.join()
        return status

    def interrupt(self):
        """SIGINT and the orderly shutdown: returns the exit status."""
        self.signal(signal.SIGINT)
        return self.wait_exit()

    def observed(self):
        return Observed(self)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()




def without_libsystemd():
    """A wrapper that runs the daemon in a further mount namespace in which
    every libsystemd file on the machine reads as empty, so that none of the
    names the daemon tries can be loaded."""
    paths = [p for d in ("/lib", "/usr/lib", "/lib64", "/usr/lib64", "/usr/local/lib")
             for p in glob.glob(d + "/libsystemd*.so*") + glob.glob(d + "/*/libsystemd*.so*")]
    cache = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    paths += re.findall(r"libsystemd\S*\.so\S* .*=> (\S+)", cache)
    files = sorted({os.path.realpath(p) for p in paths if os.path.exists(p)})
    if not files:
        raise AssertionError("no libsystemd on this machine to hide")
    script = "".join(f"mount --bind /dev/null '{f}' && " for f in files) + 'exec "$0"'
    return (UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c", script)


def accessible_binary(binary, workdir):
    """A path to the daemon that every user may execute (the scenarios run it
    as nobody too); the build tree may sit below a private folder."""
    if subprocess.run([*AS_NOBODY, "test", "-x", binary]).returncode == 0:
        return binary
    copy = os.path.join(workdir, "bin", os.path.basename(binary))
    os.makedirs(os.path.dirname(copy), mode=0o755)
    shutil.copy2(binary, copy)
    os.chmod(copy, 0o755)
    return copy


def loaded_libsystemd(pid):
    """The file names of the libsystemd files that process `pid` has mapped.
    A file of another release's root shows by a path of the overlay layer it
    lies in, so the name is what tells: it carries the library's version."""
    with open(f"/proc/{pid}/maps") as f:
        return {os.path.basename(line.split(None, 5)[5].strip()) for line in f
                if re.search(r"/libsystemd[^/]*\.so", line)}
