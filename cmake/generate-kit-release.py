#!/usr/bin/env python3
"""Lays out the toolkit payload in the bundle and generates what is derived from it, in order:

1. the payload: every file of toolkit/ copied with exactly mode 0644, or 0755 when the source is
   executable, whatever the umask;
2. template/kit-manifest.json: the template's files with their SHA-256, and the template version;
3. dudodozo-release.json: every payload file with its digest and mode, the payload digest, the
   component digests and the release digest;
4. the release identity the application compiles in (a C++ header);
5. the Info.plist, whose CFBundleVersion is the release sequence and which names the release.

Digests are taken over compact JSON with keys sorted in byte order and "/" unescaped, as the
application recomputes them. Outputs are rewritten only when their bytes change, so an unchanged
toolkit does not rebuild what includes the header.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import sys

RELEASE_RECORD = "dudodozo-release.json"
TEMPLATE_MANIFEST = "template/kit-manifest.json"
INCIDENTAL = {".DS_Store", "__pycache__"}


def digest_encoding(value):
    # Python orders keys by code point, which UTF-8 byte order agrees with.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def write_if_changed(path, data, mode=0o644):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                os.chmod(path, mode)
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.chmod(temporary, mode)
    os.replace(temporary, path)


def source_files(toolkit):
    out = []
    for folder, dirs, files in os.walk(toolkit):
        dirs[:] = sorted(d for d in dirs if d not in INCIDENTAL)
        for name in sorted(files):
            if name in INCIDENTAL:
                continue
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                sys.exit("generate-kit-release: %s is not a regular file" % path)
            out.append(os.path.relpath(path, toolkit).replace(os.sep, "/"))
    generated = {RELEASE_RECORD, TEMPLATE_MANIFEST}
    clash = generated.intersection(out)
    if clash:
        sys.exit("generate-kit-release: the build generates %s; remove it from the toolkit" % ", ".join(sorted(clash)))
    return out


def lay_out_payload(toolkit, kit, members):
    wanted = set(members) | {RELEASE_RECORD, TEMPLATE_MANIFEST}
    # Files the toolkit no longer has must not linger in the payload.
    if os.path.isdir(kit):
        for folder, dirs, files in os.walk(kit, topdown=False):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.relpath(path, kit).replace(os.sep, "/") not in wanted:
                    os.unlink(path)
            for name in dirs:
                path = os.path.join(folder, name)
                if os.path.isdir(path) and not os.listdir(path):
                    os.rmdir(path)
    for member in members:
        source = os.path.join(toolkit, member)
        mode = 0o755 if os.stat(source).st_mode & 0o111 else 0o644
        with open(source, "rb") as f:
            write_if_changed(os.path.join(kit, member), f.read(), mode)
    for folder, dirs, _ in os.walk(kit):
        for name in dirs:
            os.chmod(os.path.join(folder, name), 0o755)
    os.chmod(kit, 0o755)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--toolkit", required=True)
    parser.add_argument("--kit", required=True, help="Resources/kit folder of the bundle")
    parser.add_argument("--header", required=True)
    parser.add_argument("--plist-in", required=True)
    parser.add_argument("--plist-out", required=True)
    parser.add_argument("--define", action="append", default=[], help="NAME=VALUE for the Info.plist")
    parser.add_argument("--sequence", type=int, required=True)
    parser.add_argument("--channel", required=True)
    parser.add_argument("--shell-server", required=True, help="MIN-MAX")
    parser.add_argument("--coordinator-abi", required=True, help="MIN-MAX")
    parser.add_argument("--template-version", required=True)
    parser.add_argument("--release-date", required=True)
    parser.add_argument("--display-version", required=True)
    args = parser.parse_args()

    members = source_files(args.toolkit)
    lay_out_payload(args.toolkit, args.kit, members)

    def member_table(names):
        table = {}
        for name in names:
            path = os.path.join(args.kit, name)
            with open(path, "rb") as f:
                data = f.read()
            table[name] = {"mode": 493 if os.stat(path).st_mode & 0o111 else 420, "sha256": sha256(data)}
        return table

    # 1. The template manifest.
    template_files = {}
    for name in members:
        if name.startswith("template/"):
            with open(os.path.join(args.kit, name), "rb") as f:
                template_files[name[len("template/"):]] = sha256(f.read())
    manifest = {"files": template_files, "version": args.template_version}
    write_if_changed(os.path.join(args.kit, TEMPLATE_MANIFEST),
                     (json.dumps(manifest, sort_keys=True, indent=2, ensure_ascii=False) + "\n").encode("utf-8"))

    # 2. The release record and its digests.
    files = member_table(members + [TEMPLATE_MANIFEST])
    if "deck-serve.py" not in files:
        sys.exit("generate-kit-release: the toolkit has no deck-serve.py")

    def protocol_range(text):
        low, high = (int(part) for part in text.split("-"))
        return {"min": low, "max": high}

    shell_server = protocol_range(args.shell_server)
    coordinator_abi = protocol_range(args.coordinator_abi)
    # The shell interface this release is built against is the pair protocol it speaks.
    shell_source_abi = sha256(digest_encoding({"coordinatorABI": coordinator_abi, "shellServer": shell_server}))
    binding = {
        "channel": args.channel,
        "components": {
            "deckServeSHA256": files["deck-serve.py"]["sha256"],
            "shellSourceABI": shell_source_abi,
            "templateContentSHA256": sha256(digest_encoding({"files": template_files, "schema": 1})),
        },
        "pairProtocol": {"coordinatorABI": coordinator_abi, "shellServer": shell_server},
        "payloadSHA256": sha256(digest_encoding({"files": files, "schema": 1})),
        "releaseSequence": args.sequence,
        "runtimeManifest": {"files": files, "schema": 1},
        "schema": 1,
    }
    release_id = sha256(digest_encoding(binding))
    record = dict(binding, releaseID=release_id)
    record_bytes = (json.dumps(record, sort_keys=True, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
    write_if_changed(os.path.join(args.kit, RELEASE_RECORD), record_bytes)
    manifest_sha256 = sha256(record_bytes)

    # 3. The identity the application compiles in.
    def text(value):
        return json.dumps(value)  # a C++ string literal for these ASCII texts

    header = "\n".join([
        "// Generated by cmake/generate-kit-release.py from the toolkit; do not edit.",
        "#pragma once",
        "",
        "#define CORVANTIS_KIT_SCHEMA 1",
        "#define CORVANTIS_KIT_SEQUENCE %dULL" % args.sequence,
        "#define CORVANTIS_KIT_RELEASE_ID %s" % text(release_id),
        "#define CORVANTIS_KIT_PAYLOAD_SHA256 %s" % text(binding["payloadSHA256"]),
        "#define CORVANTIS_KIT_MANIFEST_SHA256 %s" % text(manifest_sha256),
        "#define CORVANTIS_KIT_SHELL_SERVER_MIN %d" % shell_server["min"],
        "#define CORVANTIS_KIT_SHELL_SERVER_MAX %d" % shell_server["max"],
        "#define CORVANTIS_KIT_COORDINATOR_ABI_MIN %d" % coordinator_abi["min"],
        "#define CORVANTIS_KIT_COORDINATOR_ABI_MAX %d" % coordinator_abi["max"],
        "#define CORVANTIS_KIT_RELEASE_DATE %s" % text(args.release_date),
        "#define CORVANTIS_KIT_DISPLAY_VERSION %s" % text(args.display_version),
        "",
    ])
    write_if_changed(args.header, header.encode("utf-8"))

    # 4. The Info.plist keys.
    values = dict(item.split("=", 1) for item in args.define)
    values.update({
        "CORVANTIS_BUNDLE_VERSION": str(args.sequence),
        "DUDODOZO_RELEASE_ID": release_id,
        "DUDODOZO_PAYLOAD_SHA256": binding["payloadSHA256"],
        "DUDODOZO_RELEASE_SEQUENCE": str(args.sequence),
    })
    with open(args.plist_in, encoding="utf-8") as f:
        plist = f.read()

    def substitute(match):
        name = match.group(1)
        if name not in values:
            sys.exit("generate-kit-release: Info.plist names @%s@, which has no value" % name)
        return values[name]

    plist = re.sub(r"@([A-Z0-9_]+)@", substitute, plist)
    write_if_changed(args.plist_out, plist.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
