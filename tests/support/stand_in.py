"""Starting the update service stand-in and waiting until it says it listens:
start() for the Python tests; run as a program (stand_in.py LOG ARGUMENTS...)
for the shell scripts, it prints the stand-in's process id once it listens,
or shows the log and fails."""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVICE = os.path.join(ROOT, "service", "update_service.py")


def start(log_path, *arguments, env=None, seconds=15):
    """The stand-in with arguments, its output going to log_path."""
    with open(log_path, "w") as log:
        process = subprocess.Popen([sys.executable, SERVICE, *arguments], stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, env=env)
    deadline = time.time() + seconds
    while time.time() < deadline and process.poll() is None:
        with open(log_path) as log:
            if "listening" in log.read():
                return process
        time.sleep(0.05)
    if process.poll() is None:
        process.kill()
    process.wait()
    with open(log_path) as log:
        raise RuntimeError(f"the stand-in did not start:\n{log.read()}")


if __name__ == "__main__":
    try:
        print(start(sys.argv[1], *sys.argv[2:]).pid)
    except RuntimeError as error:
        sys.exit(f"stand_in: {error}")
