#!/usr/bin/env python3
"""Samba's ntlm_auth as a logged-on user's machine runs it: where winbindd holds that user's
credentials, `--use-cached-creds` signs in with them. The tests have no winbindd; this stand-in,
first in the caller's PATH under the name ntlm_auth, takes the cached credentials from the file
NIMBREL_TEST_CACHED_CREDENTIALS names (lines "user DOMAIN password") and hands them to Debian's
real ntlm_auth, which does all of NTLM. A user with no cached credentials gets the real
ntlm_auth as it is, which has none."""
import base64
import os
import subprocess
import sys

REAL = "/usr/bin/ntlm_auth"


def cached_credentials(user):
    try:
        with open(os.environ["NIMBREL_TEST_CACHED_CREDENTIALS"]) as file:
            for line in file:
                name, domain, password = line.rstrip("\n").split(" ", 2)
                if name.lower() == user.lower():
                    return domain, password
    except (KeyError, OSError):
        pass
    return None


def main(args):
    user = next((arg.split("=", 1)[1] for arg in args if arg.startswith("--username=")), "")
    found = cached_credentials(user) if "--use-cached-creds" in args else None
    if not found:
        os.execv(REAL, [REAL, *args])
    domain, password = found
    helper = subprocess.Popen([REAL, *[arg for arg in args if arg != "--use-cached-creds"], f"--domain={domain}"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    helper.stdin.write(b"PW " + base64.b64encode(password.encode()) + b"\n")
    helper.stdin.flush()
    if helper.stdout.readline() != b"OK\n":
        sys.exit("ntlm_auth did not take the cached password")
    # One line asked, one line answered: the caller speaks to the real helper from here on.
    for line in sys.stdin.buffer:
        helper.stdin.write(line)
        helper.stdin.flush()
        answer = helper.stdout.readline()
        if not answer:
            break
        sys.stdout.buffer.write(answer)
        sys.stdout.buffer.flush()
    helper.stdin.close()
    helper.wait()


if __name__ == "__main__":
    main(sys.argv[1:])
