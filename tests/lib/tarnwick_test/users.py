"""Who the tests run things as: the test user that logs in over ssh, nobody,
and any other user, through one setpriv(1) command line."""

from .tools import SETPRIV

TEST_USER = "e2euser"
TEST_UID = 4711
NOBODY_UID = 65534


def as_user(uid, groups=()):
    """A wrapper that runs the command after it as `uid` (and the group of
    the same number), with `groups` (ids) as its only supplementary groups."""
    group_args = [f"--groups={','.join(map(str, groups))}"] if groups else ["--clear-groups"]
    return (SETPRIV, f"--reuid={uid}", f"--regid={uid}", *group_args, "--")


AS_NOBODY = as_user(NOBODY_UID)
