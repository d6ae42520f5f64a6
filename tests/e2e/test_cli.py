"""Runs the built vorsel-agent with its command-line options and checks the
outputs and exit statuses of the help, markdown, version, undefined-flag and
bad-value paths."""

import os
import re
import subprocess
import sys
import tempfile


def run(binary, args, env):
    p = subprocess.run([binary] + args, env=env, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def check(cond, what):
    if not cond:
        print("FAIL: " + what)
        sys.exit(1)


def main():
    build = sys.argv[1]
    binary = os.path.join(build, "vorsel-agent")
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "agent.conf")
        with open(conf, "w") as f:
            f.write("server-hostname = e2e-host\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("VORSEL_")}
        env["VORSEL_CONFIG"] = conf

        usage_head = "Usage of %s:\n  -accesskeyid\n    \tset accesskeyid, required in most cases\n" % binary
        for args in (["-help"], ["--help"], ["-h"]):
            rc, out, err = run(binary, args, env)
            check(rc == 0, "%s exits 0, got %d" % (args, rc))
            check(err.startswith(usage_head), "%s usage on stderr: %r" % (args, err[:200]))
            check("  -rpc-workers max-procs\n    \tRPC workers to use, with the default set to max-procs [dynamic]\n"
                  in err, "rpc-workers line")
            check(err.endswith("\nGenerated environment variables:\n"), "env heading ends stderr")
            check(out.startswith("   VORSEL_ACCESSKEYID\n") and out.endswith("   VORSEL_VERSION\n\n"),
                  "env names on stdout: %r" % out[:80])
            check(out.count("\n") == 76, "75 env names and an empty line, got %d lines" % out.count("\n"))

        # A command line that does not parse is a usage error (status 2), never a clean stop; the parser's line
        # comes first, and again as the last line, after the usage listing.
        for args, msg in (
            (["-nosuch"], "flag provided but not defined: -nosuch"),
            (["--reverse-proxy-listen=127.0.0.1:8080"], "flag provided but not defined: -reverse-proxy-listen"),
            (["-max-procs=x"], 'invalid value "x" for flag -max-procs: strconv.ParseInt: parsing "x": invalid syntax'),
            (["-reverse-proxy=maybe"],
             'invalid boolean value "maybe" for -reverse-proxy: strconv.ParseBool: parsing "maybe": invalid syntax'),
            (["-max-procs"], "flag needs an argument: -max-procs"),
            (["---max-procs=2"], "bad flag syntax: ---max-procs=2"),
        ):
            rc, out, err = run(binary, args, env)
            check(rc == 2, "%s exits 2, got %d" % (args, rc))
            check(err.startswith(msg + "\nUsage of "), "%s error line: %r" % (args, err[:120]))
            check(re.search(r"\nGenerated environment variables:\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} "
                            r"ERROR loading configuration: " + re.escape(msg) + "\n$", err) is not None,
                  "%s repeated after the usage: %r" % (args, err[-300:]))

        # A secret never shows in the listing.
        secret_env = dict(env)
        secret_env["VORSEL_SECRETACCESSKEY"] = "hunter2"
        rc, out, err = run(binary, ["-secretaccesskey", "hunter3", "-nosuch"], secret_env)
        check(rc == 2 and "hunter" not in err, "secret masked in usage")
        check("  -secretaccesskey\n    \tset secretaccesskey, required along with accesskeyid in most cases "
              "(default redacted)\n" in err, "masked secret default shown")

        rc, out, err = run(binary, ["--usage-markdown"], env)
        check(rc == 0, "usage-markdown exits 0")
        lines = out.split("\n")
        check(lines[0] == "## Configuration Options" and lines[1] == "", "markdown heading")
        check(lines[2].startswith("The following are the current configuration options (as of v"), "intro")
        check(lines[4] == "| Name | Default/Description |" and lines[5] == "| --- | --- |", "table head")
        rows = [l for l in lines if l.startswith("| ") and l not in (lines[4], lines[5])]
        check(len(rows) == 76, "76 rows, got %d" % len(rows))
        check("| cleaner-interval | How often to run cleanup routine<br>_Default: 10s_ |" in rows, "duration row")
        check("| site-keys | [DEPRECATED]<br>For multi-site configurations this maps sites to secret keys |" in rows,
              "deprecated row")
        check(any(r.startswith("| upload-url | Upload url to receive request and signal information<br>_Default: "
                               "h<span>ttps://") and r.endswith("</span>_ |") for r in rows), "url default in span")
        check("| config | Specify the configuration file |" in rows, "config has no default")
        check(out.endswith("|\n\n"), "ends with an empty line")

        rc, out, err = run(binary, ["--usage-markdown", "-feature-flags=dynamic-config-docs"], env)
        check("| accesskeyid | Set accesskeyid, required in most cases<br>*NOTE*: This option cannot be configured "
              "from the UI. |" in out, "note for non-dynamic options")
        check("| max-procs | Number of CPUs to use<br>_Default: 0_ |" in out, "no note for dynamic options")

        rc, out, err = run(binary, ["-version"], env)
        check(rc == 0 and out.count("\n") == 1 and " (build " in out, "version line: %r" % out)

        rc, out, err = run(binary, ["-legal"], env)
        check(rc == 0 and out.startswith("\nCopyright (c) ") and "\nBill of Materials:\n\nRuntime: " in out
              and out.endswith("\n\n\n"), "legal text: %r" % out[:200])

        # The environment and the file are read as well: a bad value there fails the load.
        bad_env = dict(env)
        bad_env["VORSEL_MAX_PROCS"] = "abc"
        rc, out, err = run(binary, ["-version"], bad_env)
        check(rc == 1 and 'ERROR loading configuration: strconv.ParseInt: parsing "abc": invalid syntax' in err,
              "bad environment value: %r" % err)
    print("ok")


if __name__ == "__main__":
    main()
