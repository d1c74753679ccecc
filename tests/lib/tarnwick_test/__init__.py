"""The tests' own library: what the end-to-end scenarios, the package, service,
fleet and delivery tests and the benchmarks share. Standard library only; the tests
find it through PYTHONPATH (ctest sets it to tests/lib).

    wait          one deadline loop: wait_until
    users         the test user, nobody, and the one setpriv command line
    tools         the paths of the programs the tests run, and their packages
    namespaces    private mount, network, UTS and PID namespaces; mounts
    cgroups       cgroups that name a unit, and removing a cgroup tree
    capture       a pipe read by a thread of its own, with arrival times
    times         local zones and the checks of the times that the daemon shows
    oracle        the daemon's fixed texts, the accepted-login pattern, the
                  event a login must give, and its cards and lines checked
                  byte for byte against those events
    rootfs        a file system root seen through a command prefix: this
                  machine's own, or another release's root under chroot(8)
    journal       systemd-journald run by hand, journalctl, syslog senders
    sshd          sshd and the ssh client, real and crafted logins
    daemon        one run of the daemon with both streams captured
    checks        shown_after_stop and fails_at_once, the common verdicts
    journal_stream the daemon with its output on a journal stream, as a
                  service's, and its records read back
    stored        logins stored before the daemon's run and their times, the
                  saved position file, journald drop-ins
    notify        the service manager's notification socket, read by the test
    prompt_sender a syslog sender that is up already and sends on demand
    environment   a scenario script's namespace, services, TestCase and main
    scenarios     scenarios run against this machine and the other release
    other_release the other Debian release's root for the scenarios
    roots         Debian roots built with debootstrap and cached
    container     a cached root booted with systemd-nspawn
    guest         the package installed in a booted guest, seen through
                  systemctl and journalctl
    fleet         a collector's receiver and the hosts' uploaders, set up as
                  docs/operations.md says
    delivery      rsyslog's mail, program and push in a booted guest, set up
                  as docs/delivery.md says, and what each delivered
    push_sink     the push services' stand-ins (ntfy, json://) in a guest
"""
