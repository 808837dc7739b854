"""The settings every test runs the library with, from test_settings.env."""
import os

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_settings.env")) as _file:
    SETTINGS = dict(line.strip().split("=", 1) for line in _file if line.startswith("NIMBREL_"))

SERVICE_HOST = SETTINGS["NIMBREL_SERVICE_HOST"]
SERVICE_ADDRESS = SETTINGS["NIMBREL_EXPECTED_SERVICE_ADDRESS"]
SECRET = SETTINGS["NIMBREL_TOKEN_SECRET"]
