#!/usr/bin/python3
"""See tarnwick at work in a few seconds, without touching this machine.

Starts a private systemd-journald and sshd in namespaces of their own (as the
end-to-end tests do), runs tarnwick in the foreground of this terminal, and
logs in over ssh once as root and once as a normal user: two console cards on
standard output, and a root alert in the log. Press Ctrl+C to stop, or give
--seconds N to have the demo send the interrupt itself N seconds after the
logins; tarnwick shuts down in order and everything else goes with the
namespaces. The demo's status is 0 when tarnwick's is.

    sudo PYTHONPATH=tests/lib tests/e2e/demo.py --daemon build/tarnwick [--seconds N]

TZ, when set, is handed to tarnwick; the rest of its environment is fixed.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

from tarnwick_test import namespaces
from tarnwick_test.capture import Stream, count_of, has_line
from tarnwick_test.environment import WORKDIR, Environment
from tarnwick_test.oracle import ROOT_LOGIN_LINE, RUNNING, SUMMARY_PREFIX
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import DEADLINE


def say(text):
    print(f"\n--- demo: {text}", file=sys.stderr, flush=True)


def run(binary, seconds):
    namespaces.setup_namespace()
    os.mkdir(WORKDIR, 0o755)
    env = Environment(binary, WORKDIR)
    say("starting a private systemd-journald and sshd on 127.0.0.1 and ::1")
    env.start()

    daemon_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
    if "TZ" in os.environ:
        daemon_env["TZ"] = os.environ["TZ"]
    say(f"starting {binary}")
    # Standard output goes straight to the terminal; standard error is copied
    # through as it comes, and watched for the moment tarnwick runs.
    err_r, err_w = os.pipe()
    daemon = subprocess.Popen([binary], env=daemon_env, cwd=WORKDIR, stdin=subprocess.DEVNULL,
                              stderr=err_w)
    os.close(err_w)
    stderr = Stream("stderr", err_r, tee=sys.stderr.fileno())
    try:
        stderr.wait_for(has_line(RUNNING), what="tarnwick to run")
        say("ssh root@127.0.0.1 (public key)")
        env.sshd.login("root", "127.0.0.1", "publickey")
        say(f"ssh {TEST_USER}@::1 (password)")
        env.sshd.login(TEST_USER, "::1", "password")
        stderr.wait_for(count_of(SUMMARY_PREFIX, 2), what="both summary lines")
        stderr.wait_for(count_of(ROOT_LOGIN_LINE, 1), what="the root alert")
        if seconds is None:
            say("two cards above, and the root alert in the log. Press Ctrl+C to stop.")
            status = daemon.wait()
        else:
            say(f"two cards above, and the root alert in the log. Stopping in {seconds} s.")
            time.sleep(seconds)
            daemon.send_signal(signal.SIGINT)
            status = daemon.wait(DEADLINE)
    except KeyboardInterrupt:
        # The terminal's interrupt reached tarnwick too, as the foreground
        # process it is; give it its shutdown, and send one only if it missed it.
        try:
            status = daemon.wait(5)
        except subprocess.TimeoutExpired:
            daemon.send_signal(signal.SIGINT)
            status = daemon.wait(DEADLINE)
    stderr.join()
    say(f"tarnwick exited with status {status}")
    return 0 if status == 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", default=os.environ.get("TARNWICK_BINARY", "build/tarnwick"),
                        help="the tarnwick binary (default: build/tarnwick)")
    parser.add_argument("--seconds", type=int, metavar="N",
                        help="stop tarnwick with SIGINT N seconds after the logins, "
                             "instead of waiting for Ctrl+C")
    args = parser.parse_args()
    if args.seconds is not None and args.seconds < 0:
        parser.error("--seconds must not be negative")
    binary = os.path.abspath(args.daemon)
    if not namespaces.in_namespace():
        reason = namespaces.check_host()
        if reason or not os.access(binary, os.X_OK):
            sys.exit(f"demo: cannot run: {reason or binary + ' is not an executable'}")
        seconds = [] if args.seconds is None else ["--seconds", str(args.seconds)]
        sys.exit(namespaces.run_in_namespace([os.path.abspath(sys.argv[0]), "--daemon", binary,
                                           *seconds]))
    sys.exit(run(binary, args.seconds))


if __name__ == "__main__":
    main()
