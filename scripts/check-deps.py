#!/usr/bin/env python3
"""Checks that every package declares what it includes.

A package is a directory under src/ with a CMakeLists.txt; its DEPS are the
targets named in its vorsel_package(...) call (for src/main, its
target_link_libraries). Each #include in the package's own files (not those of
a nested package) must name a header of the package itself, of a package it
declares (vorsel_<name>), of the standard library or system, or of a library
it declares (the table below). An include that breaks this fails the check.
Declared links that nothing includes are listed as notes only: a package may
declare what its next step will use.

Usage: scripts/check-deps.py [repo root]; exit status 1 when something fails.
"""
import os
import re
import sys

# Header prefixes of the libraries in DESIGN.md's table and the targets that provide them.
LIBRARIES = [
    ("re2/", {"PkgConfig::RE2"}),
    ("boost/context/", {"Boost::context"}),
    ("boost/", {"Boost::headers", "Boost::boost"}),
    ("openssl/", {"OpenSSL::SSL", "OpenSSL::Crypto"}),
    ("curl/", {"CURL::libcurl"}),
    ("nghttp2/", {"PkgConfig::NGHTTP2"}),
    ("toml++/", {"PkgConfig::TOMLPP"}),
    ("nlohmann/", {"nlohmann_json::nlohmann_json"}),
    ("unicode/", {"ICU::uc", "ICU::i18n"}),
    ("zlib.h", {"ZLIB::ZLIB"}),
    ("snappy", {"vorsel_snappy"}),
    ("gperftools/", {"PkgConfig::PROFILER"}),
]
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def declared(cmake_text, pkg):
    text = re.sub(r"#[^\n]*", "", cmake_text)
    m = re.search(r"vorsel_package\(\s*(\w+)(.*?)\)", text, re.S)
    if m:
        name, rest = m.group(1), m.group(2)
        deps = rest.split("DEPS", 1)[1].split() if "DEPS" in rest else []
        return name, set(deps)
    deps = set()
    for m in re.finditer(r"target_link_libraries\(\s*vorsel_%s\s+(?:PUBLIC|INTERFACE|PRIVATE)(.*?)\)" % pkg, text, re.S):
        deps.update(m.group(1).split())
    return pkg, deps


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    packages = {}  # directory relative to src -> (name, deps)
    for dirpath, _, files in os.walk(src):
        if "CMakeLists.txt" in files:
            rel = os.path.relpath(dirpath, src)
            with open(os.path.join(dirpath, "CMakeLists.txt")) as f:
                packages[rel] = declared(f.read(), os.path.basename(rel))
    dirs = sorted(packages, key=len, reverse=True)

    def owner(path):  # the package directory an include path (or file path) belongs to
        for d in dirs:
            if path == d or path.startswith(d + "/"):
                return d
        return None

    failures, notes = [], []
    for d, (name, deps) in sorted(packages.items()):
        used = set()
        pkgdir = os.path.join(src, d)
        for dirpath, _, files in os.walk(pkgdir):
            if owner(os.path.relpath(dirpath, src)) != d:
                continue  # a nested package checks its own files
            for fn in sorted(files):
                if not fn.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(dirpath, fn)
                with open(path, errors="replace") as f:
                    text = strip_comments(f.read())
                for kind, inc in INCLUDE.findall(text):
                    where = os.path.relpath(path, root)
                    if kind == '"':
                        if os.path.exists(os.path.join(dirpath, inc)) and "/" not in inc:
                            continue  # a header next to the file
                        other = owner(os.path.dirname(inc))
                        if other is None:
                            failures.append(f"{where}: includes \"{inc}\", which is in no package")
                            continue
                        if other == d:
                            continue
                        target = "vorsel_" + packages[other][0]
                        used.add(target)
                        if target not in deps:
                            failures.append(f"{where}: includes \"{inc}\" but {name} does not declare {target}")
                    else:
                        for prefix, targets in LIBRARIES:
                            if inc.startswith(prefix):
                                used.update(targets & deps)
                                if not targets & deps:
                                    failures.append(f"{where}: includes <{inc}> but {name} declares none of "
                                                    + ", ".join(sorted(targets)))
                                break
        for dep in sorted(deps - used):
            if dep.startswith("vorsel_") or any(dep in t for _, t in LIBRARIES):
                notes.append(f"note: {name} declares {dep} but includes nothing of it")
    for n in notes:
        print(n)
    for f in failures:
        print("FAIL: " + f)
    if failures:
        print(f"check-deps: {len(failures)} undeclared dependencies")
        return 1
    print(f"check-deps: {len(packages)} packages declare what they include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
