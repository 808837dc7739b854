"""Starting servers on loopback for the Python-driven tests and the benchmark."""
import os
import socket
import subprocess
import time


def wait_for_port(address, port=80, seconds=10):
    """True once something accepts connections on address:port."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection((address, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start_nginx(work, config, addresses, prefix_command=()):
    """nginx in the foreground with config (text) written into work; waits for addresses."""
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    path = os.path.join(work, "nginx.conf")
    with open(path, "w") as file:
        file.write(config)
    nginx = subprocess.Popen([*prefix_command, "nginx", "-p", work, "-c", path, "-e", os.path.join(work, "error.log")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for address in addresses:
        if not wait_for_port(address):
            nginx.terminate()
            raise RuntimeError(f"nginx did not listen on {address}:80; see {work}/error.log")
    return nginx
