"""Signing in to a proxy, against things no one here wrote: squid asking for
Negotiate (its negotiate_kerberos_auth helper with a keytab) and Basic (its
basic_ncsa_auth helper with a password file made by Apache's htpasswd), in
front of nginx origins that admit only squid and log any credentials they are
sent; a Kerberos realm of the test's own from Debian's krb5-kdc, the user's
ticket got with kinit into a credential cache of the test's own. Downloads,
queries and CONNECT tunnels, natively (GSSAPI) and through both DLLs under
Wine (SSPI). NTLM under Wine: Wine's NTLM provider runs Debian's Samba ntlm_auth,
given the logged-on user's cached credentials by a stand-in for winbindd
(cached_ntlm_auth.py), against squid with an NTLMv2 helper of the tests' own
(ntlm_proxy_helper.py)."""
import os
import pwd
import re
import subprocess
import sys
import unittest
from functools import partial

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tls"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback import start_nginx, wait_for_port  # noqa: E402
from scratch import nothing_left, work_folder  # noqa: E402
import test_tls  # noqa: E402
from test_proxies import SQUID, SQUID_OUT  # noqa: E402
from test_servers import FILES, LATEST, LATEST_SETTINGS, failure_of, nginx_config, run_windows, stop_servers  # noqa: E402
from wine import LOADERS  # noqa: E402

REALM = "NIMBREL.TEST"
KDC = "127.0.0.40"
NEGOTIATE_PORT, BASIC_PORT, NTLM_PORT = 3130, 3131, 3132
USER, USER_PASSWORD = "alice", "Kerberos-pw-1"
PROXY_USER, PROXY_PASSWORD = "bob", "s3cret:with@signs"
NTLM_DOMAIN, NTLM_PASSWORD = "NIMBREL", "Ntlm-pw:1"
# The logged-on user Wine names, whose cached credentials NTLM signs in with.
LOGGED_ON = os.environ.get("USER") or pwd.getpwuid(os.getuid()).pw_name
CONNECT_FAILED = "连接失败!!!".encode("gbk").decode("latin-1")
INCOMPLETE = "下载未完成!!!".encode("gbk").decode("latin-1")
BODY = bytes(range(256)) * 400


# A public key of the tests' fixtures: the signature's fetch fails before any key is used.
with open(os.path.join(ROOT, "tests", "support", "minisign_fixture.h")) as fixture:
    FIXTURE_KEY = re.search(r'kPublicKey = "([^"]+)"', fixture.read()).group(1)


def quoted(text):
    return "".join(c if c.isalnum() else "%%%02X" % ord(c) for c in text)


class SignIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = work_folder("sign-in-")
        cls.processes = []
        try:
            cls.environment = cls.realm()
            cls.ntlm_stand_in()
            cls.processes.append(cls.origins())
            cls.processes.append(cls.squid())
            wait_for_port(SQUID, NEGOTIATE_PORT)
            wait_for_port(SQUID, BASIC_PORT)
            wait_for_port(SQUID, NTLM_PORT)
        except (RuntimeError, subprocess.CalledProcessError, OSError):
            stop_servers(cls.processes, cls.work)
            raise

    @classmethod
    def realm(cls):
        """A KDC for the realm, the user and the proxy's service with its keytab, and the user's ticket."""
        krb5 = os.path.join(cls.work, "krb5")
        os.makedirs(krb5)
        environment = {"KRB5_CONFIG": f"{krb5}/krb5.conf", "KRB5_KDC_PROFILE": f"{krb5}/kdc.conf",
                       "KRB5CCNAME": f"FILE:{krb5}/ticket", "KRB5RCACHETYPE": "none"}
        with open(environment["KRB5_CONFIG"], "w") as file:
            file.write(f"[libdefaults]\n default_realm = {REALM}\n dns_lookup_realm = false\n dns_lookup_kdc = false\n"
                       " rdns = false\n dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
                       f"[realms]\n {REALM} = {{\n  kdc = {KDC}:88\n }}\n"
                       f"[domain_realm]\n .nimbrel.test = {REALM}\n nimbrel.test = {REALM}\n")
        with open(environment["KRB5_KDC_PROFILE"], "w") as file:
            file.write(f"[kdcdefaults]\n kdc_ports = 88\n kdc_tcp_ports = 88\n kdc_listen = {KDC}\n"
                       f" kdc_tcp_listen = {KDC}\n"
                       f"[realms]\n {REALM} = {{\n  database_name = {krb5}/principal\n"
                       f"  key_stash_file = {krb5}/stash\n  acl_file = {krb5}/kadm5.acl\n }}\n"
                       f"[logging]\n kdc = FILE:{krb5}/kdc.log\n")
        env = dict(os.environ, **environment)
        run = partial(subprocess.run, env=env, check=True, capture_output=True, timeout=60)
        run(["kdb5_util", "create", "-s", "-r", REALM, "-P", "master-key-of-the-test"])
        run(["kadmin.local", "-r", REALM, "-q", f"addprinc -pw {USER_PASSWORD} {USER}"])
        run(["kadmin.local", "-r", REALM, "-q", "addprinc -randkey HTTP/proxy.nimbrel.test"])
        run(["kadmin.local", "-r", REALM, "-q", f"ktadd -k {krb5}/proxy.keytab HTTP/proxy.nimbrel.test"])
        os.chmod(f"{krb5}/proxy.keytab", 0o644)  # squid's helper runs as another user
        cls.kdc = subprocess.Popen(["krb5kdc", "-n"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.processes.append(cls.kdc)
        if not wait_for_port(KDC, 88):
            raise RuntimeError(f"the KDC did not listen; see {krb5}/kdc.log")
        subprocess.run(["kinit", USER], input=USER_PASSWORD + "\n", env=env, check=True, capture_output=True,
                       text=True, timeout=60)
        cls.keytab = f"{krb5}/proxy.keytab"
        return environment

    @classmethod
    def origins(cls):
        """The files and the service's answer, over plain HTTP and TLS, for squid alone; each request's
        credentials logged."""
        root = os.path.join(cls.work, "www")
        os.makedirs(root)
        with open(os.path.join(root, "update.bin"), "wb") as file:
            file.write(BODY)
        certificates = os.path.join(cls.work, "certificates")
        os.makedirs(certificates)
        test_tls.make_certificates(certificates)
        cls.certificates = certificates
        only_squid = f"allow {SQUID_OUT}; deny all; access_log {cls.work}/credentials.log credentials;"
        log = ("log_format credentials '$remote_addr \"$request\" proxy=\"$http_proxy_authorization\" "
               "origin=\"$http_authorization\"';")
        tls = f"ssl_certificate {certificates}/good.pem; ssl_certificate_key {certificates}/good.key;"
        servers = (f"{log}\n"
                   f"server {{ listen {FILES}:80; root {root}; {only_squid} }}\n"
                   f"server {{ listen {FILES}:443 ssl; {tls} root {root}; {only_squid} }}\n"
                   f"server {{ listen {LATEST}:80; {only_squid} location = /index.php {{ default_type text/plain; "
                   f"return 200 \"2.1.0\"; }} }}\n")
        return start_nginx(cls.work, nginx_config(cls.work, servers), [FILES, LATEST])

    @classmethod
    def squid(cls):
        """squid on proxy.nimbrel.test: Negotiate (and Basic) on one port, Basic alone on another."""
        passwords = os.path.join(cls.work, "passwords")
        subprocess.run(["htpasswd", "-b", "-c", passwords, PROXY_USER, PROXY_PASSWORD], check=True, capture_output=True)
        os.chmod(passwords, 0o644)
        ntlm_passwords = os.path.join(cls.work, "ntlm-passwords")
        with open(ntlm_passwords, "w") as file:
            file.write(f"{LOGGED_ON} {NTLM_PASSWORD}\n")
        os.chmod(ntlm_passwords, 0o644)
        config = os.path.join(cls.work, "squid.conf")
        with open(config, "w") as file:
            file.write(f"http_port {SQUID}:{NEGOTIATE_PORT}\nhttp_port {SQUID}:{BASIC_PORT}\n"
                       f"http_port {SQUID}:{NTLM_PORT}\n"
                       "visible_hostname proxy.nimbrel.test\npinger_enable off\ncache deny all\n"
                       f"tcp_outgoing_address {SQUID_OUT}\nshutdown_lifetime 0 seconds\n"
                       "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth "
                       f"-s HTTP/proxy.nimbrel.test@{REALM}\nauth_param negotiate children 2\n"
                       "auth_param negotiate keep_alive on\n"
                       f"auth_param basic program /usr/lib/squid/basic_ncsa_auth {passwords}\n"
                       "auth_param basic realm nimbrel tests\n"
                       f"auth_param ntlm program {sys.executable} {HERE}/ntlm_proxy_helper.py {ntlm_passwords}\n"
                       "auth_param ntlm children 2\nauth_param ntlm keep_alive on\n"
                       f"acl basic_only localport {BASIC_PORT}\nauth_schemes basic basic_only\n"
                       f"acl ntlm_only localport {NTLM_PORT}\nauth_schemes ntlm ntlm_only\n"
                       "auth_schemes negotiate,basic all\n"
                       f"acl negotiate_port localport {NEGOTIATE_PORT}\nacl basic_port localport {BASIC_PORT}\n"
                       f"acl ntlm_port localport {NTLM_PORT}\n"
                       "acl kerberos proxy_auth_regex -i @NIMBREL\\.TEST$\nacl anyone proxy_auth REQUIRED\n"
                       f"acl basic_user proxy_auth {PROXY_USER}\n"
                       "http_access allow negotiate_port anyone\nhttp_access allow ntlm_port anyone\n"
                       "http_access allow basic_port basic_user\nhttp_access deny all\n"
                       f"access_log stdio:{cls.work}/squid-access.log\ncache_log {cls.work}/cache.log\n"
                       f"pid_filename {cls.work}/squid.pid\ncoredump_dir {cls.work}\n")
        env = dict(os.environ, KRB5_KTNAME=f"FILE:{cls.keytab}", KRB5_CONFIG=cls.environment["KRB5_CONFIG"],
                   KRB5RCACHETYPE="none")
        with open(os.path.join(cls.work, "squid.out"), "w") as output:
            return subprocess.Popen(["unshare", "--user", "--map-user=1000", "--map-group=1000", "squid", "-N", "-f",
                                     config], env=env, stdout=output, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL)

    @classmethod
    def ntlm_stand_in(cls):
        cls.stand_ins = os.path.join(cls.work, "stand-ins")
        os.makedirs(cls.stand_ins)
        os.symlink(os.path.join(HERE, "cached_ntlm_auth.py"), os.path.join(cls.stand_ins, "ntlm_auth"))

    @classmethod
    def tearDownClass(cls):
        stop_servers(cls.processes, cls.work)

    def setUp(self):
        self.target = os.path.join(self.work, "update.bin")
        with open(self.target, "wb") as file:
            file.write(b"old content")

    def tearDown(self):
        os.remove(self.target)

    def settings(self, port, credentials="", ticket=True, tls="off", cached=None):
        """cached: the logged-on user's cached NTLM credentials, as (user, password); none are
        cached where it is None."""
        settings = dict(LATEST_SETTINGS, NIMBREL_PROXY=f"http://{credentials}proxy.nimbrel.test:{port}",
                        NIMBREL_TLS=tls, SSL_CERT_FILE=os.path.join(self.certificates, "ca.pem"), **self.environment)
        if not ticket:
            settings["KRB5CCNAME"] = f"FILE:{self.work}/no-ticket"
        if port == NTLM_PORT:
            # The stand-in for winbindd's cache comes first in PATH, for Wine's NTLM provider to run.
            cache = os.path.join(self.work, "cached-credentials")
            with open(cache, "w") as file:
                if cached:
                    file.write(f"{cached[0]} {NTLM_DOMAIN} {cached[1]}\n")
            settings.update(PATH=f"{self.stand_ins}:{os.environ['PATH']}", NIMBREL_TEST_CACHED_CREDENTIALS=cache)
        return settings

    def basic(self, password=PROXY_PASSWORD):
        return f"{quoted(PROXY_USER)}:{quoted(password)}@"

    def origin_log(self):
        with open(os.path.join(self.work, "credentials.log")) as log:
            return log.read()

    def expect_saved(self, output):
        """The download saved the body; the target then holds its old content again, for the next case."""
        try:
            self.assertIn("result: 1 ", output)
            with open(self.target, "rb") as file:
                self.assertEqual(file.read(), BODY)
        finally:
            with open(self.target, "wb") as file:
                file.write(b"old content")

    def expect_kept(self, output, result, text):
        self.assertIn(text + "\nresult: %d " % result, output)
        with open(self.target, "rb") as file:
            self.assertEqual(file.read(), b"old content")

    def check(self, call, path):
        """The cases every build runs; call(settings, *args) runs the exports."""
        http = "http://files.nimbrel.test/update.bin"
        https = "https://files.nimbrel.test/update.bin"
        for name, settings, url in (
                ("Negotiate, forwarded", self.settings(NEGOTIATE_PORT), http),
                ("Negotiate, tunnel", self.settings(NEGOTIATE_PORT, tls="on"), https),
                ("Basic, forwarded", self.settings(BASIC_PORT, self.basic()), http),
                ("Basic, tunnel", self.settings(BASIC_PORT, self.basic(), tls="on"), https),
                ("no ticket: Basic where the address has credentials",
                 self.settings(NEGOTIATE_PORT, self.basic(), ticket=False), http)):
            with self.subTest(name):
                output = call(settings, "download", url, path(self.target))
                self.expect_saved(output)
        with self.subTest("a query, Negotiate"):
            self.assertIn("text: 2.1.0\n", call(self.settings(NEGOTIATE_PORT), "latest", "10", "134"))
        with self.subTest("a query, Basic"):
            self.assertIn("text: 2.1.0\n", call(self.settings(BASIC_PORT, self.basic()), "latest", "10", "134"))
        refused = f"proxy.nimbrel.test:{BASIC_PORT} refused the credentials (407, Basic tried)"
        for name, settings, url, result, text, said in (
                ("a wrong password", self.settings(BASIC_PORT, self.basic("wrong")), http, -3, INCOMPLETE, refused),
                ("no credentials", self.settings(BASIC_PORT), http, -3, INCOMPLETE,
                 f"proxy.nimbrel.test:{BASIC_PORT} asks for credentials (407, it offers Basic)"),
                ("a wrong password, tunnel", self.settings(BASIC_PORT, self.basic("wrong"), tls="on"), https, 0,
                 CONNECT_FAILED, f"did not open a tunnel to files.nimbrel.test:443: {refused}"),
                ("no ticket", self.settings(NEGOTIATE_PORT, ticket=False), http, -3, INCOMPLETE,
                 f"proxy.nimbrel.test:{NEGOTIATE_PORT} asks for credentials (407, it offers Negotiate"),
                ("no ticket, tunnel", self.settings(NEGOTIATE_PORT, ticket=False, tls="on"), https, 0, CONNECT_FAILED,
                 f"proxy.nimbrel.test:{NEGOTIATE_PORT} asks for credentials (407, it offers Negotiate")):
            with self.subTest(name):
                output = call(settings, "download", url, path(self.target))
                self.expect_kept(output, result, text)
                self.assertIn(said, failure_of(output))
                self.assertNotIn("wrong", output)
                # The signature's fetch meets the proxy first: the same cause, the same result and words.
                output = call(settings, "signed", url, path(self.target), FIXTURE_KEY)
                self.expect_kept(output, result, text)
                self.assertIn(said, failure_of(output))
        with self.subTest("a query, wrong password"):
            output = call(self.settings(BASIC_PORT, self.basic("wrong")), "latest", "10", "134")
            self.assertIn("text: -101\n", output)
            self.assertIn(refused, failure_of(output))

    def check_ntlm(self, call, path):
        """NTLM with the logged-on user's cached credentials: Windows builds only."""
        http = "http://files.nimbrel.test/update.bin"
        https = "https://files.nimbrel.test/update.bin"
        user = (LOGGED_ON, NTLM_PASSWORD)
        for name, settings, url in (("NTLM, forwarded", self.settings(NTLM_PORT, cached=user), http),
                                    ("NTLM, tunnel", self.settings(NTLM_PORT, cached=user, tls="on"), https)):
            with self.subTest(name):
                self.expect_saved(call(settings, "download", url, path(self.target)))
        with self.subTest("a query, NTLM"):
            self.assertIn("text: 2.1.0\n", call(self.settings(NTLM_PORT, cached=user), "latest", "10", "134"))
        wrong = (LOGGED_ON, "wrong")
        for name, settings, url, result, text in (
                ("NTLM, a wrong cached password", self.settings(NTLM_PORT, cached=wrong), http, -3, INCOMPLETE),
                ("NTLM, a wrong cached password, tunnel", self.settings(NTLM_PORT, cached=wrong, tls="on"), https, 0,
                 CONNECT_FAILED),
                ("NTLM, nothing cached", self.settings(NTLM_PORT), http, -3, INCOMPLETE),
                ("NTLM, another user's credentials cached",
                 self.settings(NTLM_PORT, cached=("someone-else", NTLM_PASSWORD)), http, -3, INCOMPLETE)):
            with self.subTest(name):
                self.expect_kept(call(settings, "download", url, path(self.target)), result, text)
        with self.subTest("a query, NTLM, a wrong cached password"):
            self.assertIn("text: -101\n", call(self.settings(NTLM_PORT, cached=wrong), "latest", "10", "134"))

    def expect_nothing_leaked(self, outputs):
        log = self.origin_log()
        self.assertTrue(log, "the origins were not reached")
        # Only squid reached the origins, and no credentials with it.
        for line in log.splitlines():
            self.assertTrue(line.startswith(SQUID_OUT + " "), line)
            self.assertIn('proxy="-" origin="-"', line)
        for output in outputs:
            self.assertNotIn(PROXY_PASSWORD, output)
            self.assertNotIn(quoted(PROXY_PASSWORD), output)
        with open(os.path.join(self.work, "squid-access.log")) as log:
            users = log.read()
        self.assertIn(f"{USER}@{REALM}", users)
        self.assertIn(PROXY_USER, users)

    def test_native_library(self):
        outputs = []

        def call(settings, *args):
            result = subprocess.run([os.path.join(ROOT, "build", "native", "bin", "call_exports"),
                                     os.path.join(ROOT, "build", "native", "bin", "libnimbrel.so"), *args],
                                    env=dict(os.environ, **settings), capture_output=True, encoding="latin-1",
                                    timeout=120)
            outputs.append(result.stdout + result.stderr)
            return result.stdout
        self.check(call, lambda path: path)
        with self.subTest("NTLM alone offered: nothing to answer it with here"):
            self.expect_kept(call(self.settings(NTLM_PORT, cached=(LOGGED_ON, NTLM_PASSWORD)), "download",
                                  "http://files.nimbrel.test/update.bin", self.target), -3, INCOMPLETE)
        self.expect_nothing_leaked(outputs)

    def test_windows_dlls_under_wine(self):
        # crypt32 under Wine trusts the host's bundle: the test authority is added over it, in the
        # test's own mount namespace only, for this test alone.
        bundle = os.path.join(self.work, "bundle.crt")
        with open(bundle, "w") as out:
            for source in (test_tls.SYSTEM_BUNDLE, os.path.join(self.certificates, "ca.pem")):
                with open(source) as file:
                    out.write(file.read())
        subprocess.run(["mount", "--bind", bundle, test_tls.SYSTEM_BUNDLE], check=True)
        self.addCleanup(subprocess.run, ["umount", test_tls.SYSTEM_BUNDLE], check=True)
        outputs = []
        for arch in LOADERS:
            with self.subTest(arch):
                def call(settings, *args, arch=arch):
                    output = run_windows(arch, settings, *args)
                    outputs.append(output)
                    return output
                self.check(call, lambda path: "Z:" + path.replace("/", "\\"))
                self.check_ntlm(call, lambda path: "Z:" + path.replace("/", "\\"))
        self.expect_nothing_leaked(outputs)
        with open(os.path.join(self.work, "squid-access.log")) as log:
            # squid writes the helper's DOMAIN\user with its backslash escaped.
            self.assertRegex(log.read(), rf" {NTLM_DOMAIN}\\+{LOGGED_ON} HIER_DIRECT/")


def tearDownModule():
    nothing_left()
