"""The demo under Wine and Xvfb, driven through its window by demo_driver.exe,
against the update service stand-in: the x64 build, and the x86 build under
32-bit Wine. Run inside the test namespaces."""
import os
import shutil
import subprocess
import sys
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import stand_in  # noqa: E402
from wine import BUILDS, LOADERS, environment as wine_environment, slow_emulator  # noqa: E402
SECRET = "Ui-Test-42"
ADDRESS = "https://localhost/downes/tavo.rar"

LIBRARY_NOT_FOUND = "nimbrel.dll没有找到"
NO_UPDATE = "无需更新是最新的"
UPDATE = "需要更新，最新版本:"
AT = "下载地址:"
SUCCEEDED = "下载成功"
FAILED = "下载失败"


class Service:
    """The stand-in on 127.0.0.1:80 with one software entry and maybe the sample file."""

    work = None  # the folder of the tests that use it

    def __init__(self, newest="2.1.0", address=ADDRESS, with_file=True):
        self.folder = os.path.join(Service.work, "service")
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(os.path.join(self.folder, "files"))
        samples = '[samples]\n"tavo.rar" = 300000\n' if with_file else ""
        # A TOML basic string: escapes such as \r\n are read back as the bytes.
        with open(os.path.join(self.folder, "catalog.toml"), "w") as file:
            file.write('files = "files"\n[software.134]\n'
                       f'newest_version = "{newest.encode("unicode_escape").decode()}"\n'
                       f'download_address = "{address}"\n{samples}')

    def __enter__(self):
        self.process = stand_in.start(os.path.join(self.folder, "service.log"),
                                      "--catalog", os.path.join(self.folder, "catalog.toml"), "--listen", "127.0.0.1:80")
        return self

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    def __exit__(self, *exc):
        self.stop()

    def file_bytes(self):
        with open(os.path.join(self.folder, "files", "tavo.rar"), "rb") as file:
            return file.read()


class DemoUi(unittest.TestCase):
    arch = "x64"

    @classmethod
    def setUpClass(cls):
        cls.bin = os.path.join(BUILDS[cls.arch], "bin")
        cls.work = Service.work = os.path.join(BUILDS[cls.arch], "ui-tests")
        os.makedirs(cls.work, exist_ok=True)
        os.environ.update(wine_environment(os.path.join(cls.work, "prefix"), NIMBREL_TOKEN_SECRET=SECRET))
        display, cls.xvfb = subprocess.run([os.path.join(ROOT, "scripts", "lib", "free-display")], check=True,
                                           capture_output=True, text=True).stdout.split()
        os.environ["DISPLAY"] = ":" + display
        cls.d_drive = os.path.join(cls.work, "d-drive")
        subprocess.run([os.path.join(ROOT, "scripts", "lib", "wine-prefix"), os.environ["WINEPREFIX"], cls.d_drive],
                       check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], check=False)
        subprocess.run(["kill", cls.xvfb], check=False)

    def setUp(self):
        self.target = os.path.join(self.d_drive, "001.rar")
        if os.path.exists(self.target):
            os.remove(self.target)

    def app(self, library="nimbrel.dll"):
        """A folder with demo.exe and, unless library is None, a nimbrel.dll beside it."""
        folder = os.path.join(self.work, "app")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name in ("demo.exe", "demo_driver.exe"):
            shutil.copy(os.path.join(self.bin, name), folder)
        if library is not None:
            shutil.copy(os.path.join(self.bin, library), os.path.join(folder, "nimbrel.dll"))
            with open(os.path.join(folder, "nimbrel.ini"), "w") as file:
                file.write("[nimbrel]\nservice_host = localhost\nexpected_service_address = 127.0.0.1\n")
        return folder

    def drive(self, folder, *steps, on_line=None):
        """Runs the driver; returns its lines. on_line(line) is called as each arrives."""
        lines = []
        with subprocess.Popen([LOADERS[self.arch], "demo_driver.exe", "--console", "console.log", "demo.exe", *steps],
                              cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as process:
            for raw in process.stdout:
                line = raw.decode("utf-8").rstrip("\r\n")
                lines.append(line)
                if on_line:
                    on_line(line)
            process.wait(timeout=300)
        self.assertIn("exit: 0", lines)
        return lines

    def messages(self, lines):
        return [line[len("message: "):].replace("\\r", "\r").replace("\\n", "\n")
                for line in lines if line.startswith("message: ")]

    def test_update_offered(self):
        with Service():
            lines = self.drive(self.app(), "press:Button3")
        self.assertEqual(self.messages(lines), [UPDATE + "2.1.0" + AT + ADDRESS])

    def test_line_break_of_the_answer_stays_before_the_address_label(self):
        with Service(newest="2.1.0\r\n"):
            lines = self.drive(self.app(), "press:Button3")
        self.assertEqual(self.messages(lines), [UPDATE + "2.1.0\r\n" + AT + ADDRESS])

    def test_no_update(self):
        for name, make_service in (("same version", lambda: Service(newest="2.0.0")),
                                   ("empty address", lambda: Service(address="")),
                                   ("service unreachable", None)):
            if make_service is None:
                lines = self.drive(self.app(), "press:Button3")
            else:
                with make_service():
                    lines = self.drive(self.app(), "press:Button3")
            self.assertEqual(self.messages(lines), [NO_UPDATE], name)

    def test_download_success_fills_the_bar(self):
        with Service() as service:
            lines = self.drive(self.app(), "bar", "press:Button4", "bar")
            served = service.file_bytes()
        self.assertEqual(self.messages(lines), [SUCCEEDED])
        self.assertEqual([line for line in lines if line.startswith("bar:")], ["bar: 0", "bar: 100"])
        with open(self.target, "rb") as file:
            self.assertEqual(file.read(), served)

    def test_download_failure_keeps_the_old_file(self):
        with open(self.target, "wb") as file:
            file.write(b"old")
        with Service(with_file=False):
            lines = self.drive(self.app(), "press:Button4")
        self.assertEqual(self.messages(lines), [FAILED])
        with open(self.target, "rb") as file:
            self.assertEqual(file.read(), b"old")

    def test_bar_keeps_its_value_into_a_second_download(self):
        with Service() as service:
            # The second press finds the service gone: it fails before any progress.
            lines = self.drive(self.app(), "press:Button4", "bar", "pause:4000", "press:Button4", "bar",
                               on_line=lambda line: line == "bar: 100" and service.stop())
        self.assertEqual(self.messages(lines), [SUCCEEDED, FAILED])
        self.assertEqual([line for line in lines if line.startswith("bar:")], ["bar: 100", "bar: 100"])

    def test_library_absent(self):
        lines = self.drive(self.app(library=None), "press:Button3", "press:Button4")
        self.assertEqual(self.messages(lines), [LIBRARY_NOT_FOUND, LIBRARY_NOT_FOUND])

    def test_missing_exports(self):
        lines = self.drive(self.app(os.path.join("without-check", "nimbrel.dll")), "press:Button3")
        self.assertEqual(self.messages(lines), ["check_update函数没有找到"])
        lines = self.drive(self.app(os.path.join("without-download", "nimbrel.dll")), "press:Button4")
        self.assertEqual(self.messages(lines), ["download_file函数没有找到"])
        # Without get_latest_version the check goes on, silently, with an empty version;
        # that library's download reports 150 then 60 and fails.
        lines = self.drive(self.app(os.path.join("without-latest", "nimbrel.dll")), "press:Button3", "press:Button4",
                           "bar")
        self.assertEqual(self.messages(lines), [UPDATE + AT + "http://partial.example/app.rar", FAILED])
        self.assertIn("bar: 60", lines)

    def test_window_layout(self):
        lines = self.drive(self.app(), "layout")
        self.assertEqual([line for line in lines if line.startswith("layout:")], [
            "layout: Form1 709 194 822 563",
            "layout: Button3 72 176 281 81",
            "layout: Button4 400 176 257 89",
            "layout: ProgressBar1 32 328 745 81",
        ])
        self.assertIn("form: Form1", lines)


class DemoUiX86(DemoUi):
    """The same window, presses and messages with the x86 demo and DLL, each a
    32-bit program under 32-bit Wine. With the fallback emulator every 32-bit
    process start costs minutes of CPU, two starts for each case here: then
    only the two main presses run (an update offered, a download that fills
    the bar), which keeps the suite well inside CI's time."""
    arch = "x86"
    main_presses = ("test_update_offered", "test_download_success_fills_the_bar")

    def setUp(self):
        if slow_emulator() and self._testMethodName not in self.main_presses:
            self.skipTest("only the main presses run under the slow emulator")
        super().setUp()


if __name__ == "__main__":
    unittest.main()
