#!/usr/bin/python3
"""The build facts of vorsel-agent -version: the built program prints the
version text, the build number and the build id that the build wrote (the
commit count and the short commit id of a git checkout, or what the CMake
cache variables set); the script that writes them takes a packager's values
as given, reads a git history of the tree's own, keeps 1.0.0, 0 and dev for
a tree without one, and refuses a value that is no plain word.

Usage: test_version.py BUILD_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "cmake", "build_info.cmake")

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def git(tree, *args):
    p = subprocess.run(["git", "-C", tree, "-c", "user.name=t", "-c", "user.email=t@localhost"] + list(args),
                       capture_output=True, text=True)
    return p.returncode, p.stdout.strip()


def written(tree, **values):
    """The three values the script writes for tree (None when it refuses), and its error text."""
    with tempfile.TemporaryDirectory() as out:
        header = os.path.join(out, "build_info_values.h")
        cmd = ["cmake", "-DSOURCE_DIR=" + tree, "-DOUTPUT=" + header]
        cmd += ["-D%s=%s" % (k, v) for k, v in values.items()]
        p = subprocess.run(cmd + ["-P", SCRIPT], capture_output=True, text=True)
        if p.returncode != 0:
            return None, p.stderr
        with open(header) as f:
            text = f.read()
        got = dict(re.findall(r'#define VORSEL_(\w+) "([^"]*)"\n', text))
        return (got.get("AGENT_VERSION"), got.get("BUILD_NUMBER"), got.get("BUILD_ID")), ""


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return ""


def the_program(build):
    p = subprocess.run([os.path.join(build, "vorsel-agent"), "-version"], capture_output=True, text=True,
                       env={"VORSEL_CONFIG": os.path.join(build, "no-such.conf")}, timeout=60)
    m = re.fullmatch(r"(\d+\.\d+\.\d+) \(build (\S+) (\S+)\)\n", p.stdout)
    check(p.returncode == 0 and m is not None, "-version prints one version line: %r" % p.stdout)
    if not m:
        return
    version, number, bid = m.groups()
    check(version == (cache_value(build, "VORSEL_VERSION") or "1.0.0"), "version text %s" % version)
    number_set, id_set = cache_value(build, "VORSEL_BUILD_NUMBER"), cache_value(build, "VORSEL_BUILD_ID")
    rc, top = git(ROOT, "rev-parse", "--show-toplevel")
    if rc == 0 and os.path.realpath(top) == ROOT:
        # The commit the program was built from (the checkout may have moved on since).
        rc, count = git(ROOT, "rev-list", "--count", bid)
        check(number == (number_set or count) and rc == 0, "build number %s is the commit count of %s" % (number, bid))
        if not id_set:
            rc, full = git(ROOT, "rev-parse", "--verify", bid + "^{commit}")
            check(rc == 0 and full.startswith(bid), "build id %s is a commit of this checkout" % bid)
    else:
        check((number, bid) == (number_set or "0", id_set or "dev"), "a tree without git: %s %s" % (number, bid))


def the_script():
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.mkdir(tree)
        check(written(tree)[0] == ("1.0.0", "0", "dev"), "no git: today's defaults: %r" % (written(tree)[0],))
        check(written(tree, DEFAULT_VERSION="1.4.0")[0] == ("1.4.0", "0", "dev"), "the project's version")

        git(tree, "init", "-q")
        for i in range(3):
            with open(os.path.join(tree, "f"), "w") as f:
                f.write(str(i))
            git(tree, "add", "f")
            git(tree, "commit", "-q", "-m", "c%d" % i)
        _, short = git(tree, "rev-parse", "--short", "HEAD")
        check(written(tree)[0] == ("1.0.0", "3", short), "a checkout: commit count and short id %r" % (short,))
        given = {"VERSION": "2.5.1", "BUILD_NUMBER": "77", "BUILD_ID": "pkg-1"}
        check(written(tree, **given)[0] == ("2.5.1", "77", "pkg-1"), "a packager's values win")
        check(written(tree, BUILD_ID="rel")[0] == ("1.0.0", "3", "rel"), "one value given, the others from git")

        # A tree inside another checkout has no history of its own.
        inner = os.path.join(tree, "inner")
        os.mkdir(inner)
        check(written(inner)[0] == ("1.0.0", "0", "dev"), "a tree inside a checkout: the defaults")

        for bad in ('a"b', "1.0.0\\n", "x y"):
            got, err = written(tree, BUILD_ID=bad)
            check(got is None and "VORSEL_BUILD_ID" in err, "refused build id %r" % bad)


def main():
    if not shutil.which("git") or not shutil.which("cmake"):
        print("FAIL git and cmake are needed")
        sys.exit(1)
    the_program(sys.argv[1])
    the_script()
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
