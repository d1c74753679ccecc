#!/usr/bin/python3
"""Builds the Debian package from this source tree the way Debian does
(dpkg-buildpackage, then lintian), on this machine or inside a cached build
root of another release.

    build_deb.py OUT [--root ROOT --recipe RECIPE]

copies the source tree (without its build trees) to OUT/src, builds the
binary packages there and leaves them in OUT with the .changes and lintian's
report (OUT/lintian.txt). lintian must find no error and no warning. With
--root, the build runs in ROOT (a root of tarnwick_test.roots's RECIPE, such as
"debian13-build") through
a writable layer in memory, so the cache is never changed; OUT is seen there
as /build. Exit status 77 (skipped) when ROOT is not a complete root, with the
reason.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

from tarnwick_test import roots

SOURCE = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
INNER_OUT = "/build"
_INSIDE = "TARNWICK_BUILD_DEB_INSIDE"
# lintian's report: every tag, overridden ones too, so that the record is whole.
LINTIAN = ("lintian", "--fail-on", "error,warning", "--display-info", "--show-overrides")


def copy_source(out):
    """OUT/src: the source tree without version control, build trees and
    whatever an earlier package build left."""
    src = os.path.join(out, "src")
    if os.path.exists(src):
        shutil.rmtree(src)
    real_out = os.path.realpath(out)

    def ignored(folder, names):
        skip = {n for n in names if n in (".git", "__pycache__") or n.startswith("obj-")}
        if os.path.realpath(folder) == SOURCE:
            skip |= {n for n in names if n.startswith("build")}
        skip |= {n for n in names if os.path.realpath(os.path.join(folder, n)) == real_out}
        return skip
    shutil.copytree(SOURCE, src, symlinks=True, ignore=ignored)
    for leftover in glob.glob(os.path.join(out, "tarnwick[_-]*")):
        os.remove(leftover)
    return src


def build_here(out):
    """dpkg-buildpackage and lintian on this system; `out` as the system
    sees it."""
    src = os.path.join(out, "src")
    subprocess.run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=src, check=True,
                   stdin=subprocess.DEVNULL)
    (changes,) = glob.glob(os.path.join(out, "tarnwick_*.changes"))
    report = subprocess.run([*LINTIAN, changes], capture_output=True, text=True)
    with open(os.path.join(out, "lintian.txt"), "w") as f:
        f.write(report.stdout + report.stderr)
    print(f"lintian {os.path.basename(changes)}:\n{report.stdout}{report.stderr}", end="")
    if report.returncode != 0:
        raise SystemExit(f"lintian failed with status {report.returncode}")


def build_in_root(root, out):
    """Runs this script again in a private mount namespace, where it lays a
    memory layer over `root`, shows `out` there as /build and builds with the
    root's own tools under chroot(8)."""
    env = dict(os.environ, **{_INSIDE: "1"})
    status = subprocess.run([roots.UNSHARE, "--mount", "--propagation", "private", "--fork",
                             sys.executable, os.path.abspath(__file__), out, "--root", root],
                            env=env, stdin=subprocess.DEVNULL).returncode
    if status != 0:
        raise SystemExit(status)


def inside_root(root, out):
    merged = tempfile.mkdtemp(prefix=".root-", dir=out)
    layer = tempfile.mkdtemp(prefix=".layer-", dir=out)
    try:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", layer], check=True)
        os.mkdir(layer + "/upper")
        os.mkdir(layer + "/work")
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={root},upperdir={layer}/upper,workdir={layer}/work",
                        merged], check=True)
        os.makedirs(merged + INNER_OUT, exist_ok=True)
        for source, target, options in (("/dev", "/dev", "rbind"), (out, INNER_OUT, "bind")):
            subprocess.run(["mount", "-o", options, source, merged + target], check=True)
        subprocess.run(["mount", "-t", "proc", "proc", merged + "/proc"], check=True)
        script = (f"cd {INNER_OUT}/src && dpkg-buildpackage -b -us -uc && cd {INNER_OUT} && "
                  f"{{ {' '.join(LINTIAN)} tarnwick_*.changes >lintian.txt 2>&1; s=$?; "
                  f"cat lintian.txt; exit $s; }}")
        result = subprocess.run(
            [roots.CHROOT, merged, "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
             "LC_ALL=C.UTF-8", "HOME=/root", "/bin/sh", "-ec", script],
            stdin=subprocess.DEVNULL)
        return result.returncode
    finally:
        # Everything below `merged` goes with the mount namespace; only the
        # empty folders are left to remove.
        subprocess.run(["umount", "-R", merged], stderr=subprocess.DEVNULL)
        subprocess.run(["umount", layer], stderr=subprocess.DEVNULL)
        os.rmdir(merged)
        os.rmdir(layer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--root")
    parser.add_argument("--recipe", choices=[name for name in roots.RECIPES
                                             if name.endswith("-build")])
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    if os.environ.get(_INSIDE) == "1":
        sys.exit(inside_root(os.path.abspath(args.root), out))
    os.makedirs(out, exist_ok=True)
    if args.root:
        if not args.recipe:
            parser.error("--root needs --recipe")
        problem = roots.root_problem(args.root, roots.RECIPES[args.recipe])
        if problem is not None:
            try:
                with open(args.root + ".unavailable") as f:
                    problem = f.read().strip()
            except OSError:
                pass
            print(f"SKIPPED: no {args.recipe} root: {problem}", file=sys.stderr)
            sys.exit(roots.SKIPPED)
    copy_source(out)
    if args.root:
        build_in_root(os.path.abspath(args.root), out)
    else:
        build_here(out)
    for deb in sorted(glob.glob(os.path.join(out, "*.deb"))):
        print(f"built {deb}")


if __name__ == "__main__":
    main()
