"""The service's logs and database never go through another account's folder
or link.

Real ordanel processes run as root (and one as an ordinary account), with
folders of a second account: a numeric uid that has no entry in the password
database, acting through setpriv where it plants its links.  Whatever a start
refuses, the files and folders the links point to keep their mode and
contents."""

import os
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import time
import unittest

from harness import (BIN, as_account, free_port, main, Ordanel, seed_certificate, shared_keys,
                     skip_unless_other_accounts)

OTHER = 54321


def as_other(*args):
    subprocess.run(as_account(OTHER, *args), check=True)


def state_of(path):
    """A path's mode and contents, as another start must leave them."""
    st = os.lstat(path)
    if stat.S_ISDIR(st.st_mode):
        return oct(st.st_mode), sorted(os.listdir(path))
    with open(path, "rb") as f:
        return oct(st.st_mode), f.read()


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class ForeignFolders(unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self)
        # Open to the second account, so that it can reach its folders.
        self.base = tempfile.mkdtemp(prefix="ordanel_foreign_")
        os.chmod(self.base, 0o755)
        self.addCleanup(shutil.rmtree, self.base, True)
        # What the planted links point to: a root-only file and a folder.
        self.victims = [os.path.join(self.base, "victim.txt"), os.path.join(self.base, "victim_dir")]
        with open(self.victims[0], "w") as f:
            f.write("root's own\n")
        os.chmod(self.victims[0], 0o644)
        os.mkdir(self.victims[1], 0o755)

    def folder(self, name, owner=0, mode=0o755):
        path = os.path.join(self.base, name)
        os.mkdir(path)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    def refused(self, case, sections, why, before=None):
        """Starts a service that must refuse to start, saying why; the
        victims stay as they were."""
        victims = {v: state_of(v) for v in self.victims}
        svc = Ordanel(sections=sections, wait=False, silent=False)
        if before:
            before(svc.dir)
        try:
            try:
                code = svc.wait_exit(20)
            except subprocess.TimeoutExpired:
                code = None  # it started
            self.assertEqual({v: state_of(v) for v in self.victims}, victims, case)
            self.assertEqual(code, 2, case)
            out = svc.output()
            for part in why:
                self.assertIn(part, out, case)
        finally:
            svc.close()

    def test_a_log_folder_another_account_can_change_is_refused(self):
        mine = "uid 0 (root)"
        others = self.folder("others_logs", OTHER)
        as_other("ln", "-s", self.victims[0], os.path.join(others, "ordanel.log"))
        sticky = self.folder("tmp_like", 0, 0o1777)
        as_other("ln", "-s", self.victims[0], os.path.join(sticky, "ordanel.log"))
        cases = [
            ("another account's folder with a link at the log",
             others, ["Refusing the folder for Ordanel log files: folder '%s' is owned by uid %d with mode 0755"
                      % (others, OTHER)]),
            ("world-writable", self.folder("open", 0, 0o777), ["is owned by %s with mode 0777" % mine]),
            ("group-writable", self.folder("group", 0, 0o775), ["is owned by %s with mode 0775" % mine]),
            ("another account's sticky folder", self.folder("others_sticky", OTHER, 0o1777),
             ["is owned by uid %d with mode 1777" % OTHER]),
            # Sticky as /tmp is: another account may still put files of its own there.
            ("root's sticky folder with another account's link at the log", sticky,
             ["is owned by %s with mode 1777" % mine]),
        ]
        for case, folder, why in cases:
            with self.subTest(case):
                self.refused(case, {"logging": {"file_directory": folder}}, [folder] + why)

    def test_a_database_folder_another_account_can_change_is_refused(self):
        others = self.folder("others_db", OTHER)
        as_other("ln", "-s", self.victims[0], os.path.join(others, "ordanel.db"))
        as_other("ln", "-s", self.victims[1], os.path.join(others, "ordanel.db-wal"))
        sticky = self.folder("tmp_like", 0, 0o1777)
        as_other("ln", "-s", self.victims[0], os.path.join(sticky, "linked.db"))
        as_other("ln", "-s", self.victims[1], os.path.join(sticky, "journal.db-journal"))
        open_folder = self.folder("open", 0, 0o777)

        def data_link(settings):
            os.symlink(self.victims[1], os.path.join(settings, "data"))

        cases = [
            ("another account's folder with links at the database and its WAL", others + "/ordanel.db", None,
             ["Refusing the folder of the Ordanel database: folder '%s' is owned by uid %d with mode 0755"
              % (others, OTHER)]),
            ("root's sticky folder with a link at the database", sticky + "/linked.db", None,
             ["folder '%s' is owned by uid 0 (root) with mode 1777" % sticky]),
            ("root's sticky folder with a link at the journal", sticky + "/journal.db", None,
             ["folder '%s' is owned by uid 0 (root) with mode 1777" % sticky]),
            ("world-writable", open_folder + "/ordanel.db", None,
             ["folder '%s' is owned by uid 0 (root) with mode 0777" % open_folder]),
            ("a link at the data folder's place", "", data_link,
             ["/data' is a link (owner uid 0 (root)), not a folder"]),
        ]
        for case, db, before, why in cases:
            with self.subTest(case):
                sections = {"db": {"connection": 'path="%s"' % db}} if db else None
                self.refused(case, sections, why, before)

    def test_a_link_on_the_way_to_the_database_is_refused(self):
        # The folder itself is fine; a link earlier in its path is not
        # followed either.
        real = self.folder("real")
        os.mkdir(os.path.join(real, "data"), 0o700)
        os.symlink(real, os.path.join(self.base, "via"))
        db = os.path.join(self.base, "via", "data", "ordanel.db")
        self.refused("link on the way", {"db": {"connection": 'path="%s"' % db}},
                     ["its path passes through a link"])
        self.assertEqual(os.listdir(os.path.join(real, "data")), [])

    def test_root_sticky_folder_holds_folders_of_the_service(self):
        sticky = self.folder("tmp_like", 0, 0o1777)
        logs = os.path.join(sticky, "logs")
        db_dir = self.folder("tmp_like/db", 0, 0o700)
        svc = Ordanel(sections={"logging": {"file_directory": logs},
                                "db": {"connection": 'path="%s/ordanel.db"' % db_dir}})
        try:
            svc.connect().close()
            st = os.stat(logs)
            self.assertEqual((st.st_uid, oct(st.st_mode & 0o7777)), (0, "0o755"))
            with open(os.path.join(logs, "ordanel.log")) as f:
                self.assertIn("INIT: Startup PID", f.read())
            self.assertTrue(os.path.exists(os.path.join(db_dir, "ordanel.db")))
        finally:
            svc.close()

    def test_settings_reached_through_a_link_keep_their_folders(self):
        # Links above the settings file are the operator's own: its logs and
        # database are made in the folder they lead to.
        real = self.folder("settings", 0, 0o700)
        os.symlink(real, os.path.join(self.base, "via"))
        svc = Ordanel(dir=os.path.join(self.base, "via"))
        try:
            svc.connect().close()
            self.assertTrue(os.path.exists(os.path.join(real, "data", "ordanel.db")))
            self.assertIn("connection string: 'path=%s/data/ordanel.db;" % real, svc.log_text())
        finally:
            svc.close(remove=False)

    def test_a_device_log_folder_of_another_account_gets_no_logs(self):
        svc = Ordanel(wait=False, sections={"logging": {"device": "file"}})
        device = os.path.join(svc.dir, "device")
        try:
            svc.wait_ready()
        finally:
            svc.close(remove=False)
        # A second start finds another account's folder at the device logs' place.
        shutil.rmtree(device)
        os.mkdir(device)
        os.chown(device, OTHER, OTHER)
        svc = Ordanel(dir=svc.dir, sections={"logging": {"device": "file"}})
        try:
            self.assertTrue(svc.wait_log("Device logs are not written: folder '%s' is owned by uid %d with mode 0755"
                                         % (device, OTHER)), svc.log_tail())
        finally:
            svc.close()

    def test_an_ordinary_account_runs_with_its_own_folders(self):
        home = self.folder("home", OTHER, 0o700)
        port = free_port()
        ini = os.path.join(home, "ordanel.ini")
        with open(ini, "w") as f:
            f.write("[payment_server]\nhost = 127.0.0.1\nport = 1\n\n[ordanel]\nport = %d\nsharedsecret = s\n"
                    "\n[logging]\nsystem = file\nlevel = CRIT|ERROR|WARN|INFO|CONN\ndevice = file\n" % port)
        os.chmod(ini, 0o600)
        seed_certificate(home)
        for name in os.listdir(home):
            os.chown(os.path.join(home, name), OTHER, OTHER)
        # No login session: the dialog's toolkit gets a runtime folder of
        # the service's making, under TMPDIR, which stays in the test's folder.
        env = dict(os.environ, HOME=home, TMPDIR=home)
        env.pop("XDG_RUNTIME_DIR", None)
        runtime = "ordanel-runtime-%d" % OTHER
        left_before = os.path.lexists(os.path.join(tempfile.gettempdir(), runtime))
        out = open(os.path.join(self.base, "other.out"), "wb")
        self.addCleanup(out.close)
        proc = subprocess.Popen(as_account(OTHER, BIN, "-c", ini, "-s"), cwd=home, env=env, stdout=out,
                                stderr=subprocess.STDOUT)
        try:
            ctx = ssl.create_default_context(cafile=os.path.join(home, "server.cert"))
            deadline = time.time() + 60
            while True:
                self.assertIsNone(proc.poll(), "the service stopped")
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                        ctx.wrap_socket(raw, server_hostname="localhost").close()
                    break
                except OSError:
                    self.assertLess(time.time(), deadline, "the service did not start listening")
                    time.sleep(0.1)
            for made in ("logs", "data", "device", "logs/ordanel.log", "data/ordanel.db"):
                self.assertEqual(os.stat(os.path.join(home, made)).st_uid, OTHER, made)
            st = os.lstat(os.path.join(home, runtime))
            self.assertEqual((stat.S_ISDIR(st.st_mode), st.st_uid), (True, OTHER))
        finally:
            proc.terminate()
            self.assertEqual(proc.wait(30), 0)
        # The stop takes the runtime folder away again.
        self.assertFalse(os.path.lexists(os.path.join(home, runtime)))
        if not left_before:
            self.assertFalse(os.path.lexists(os.path.join(tempfile.gettempdir(), runtime)))

    def test_trust_folders_and_certificates_another_account_can_change_are_refused(self):
        # The folders of trusted roots decide which servers and clients pass;
        # the request ports' certificate and key, whom the service passes for.
        cert_src, key_src = shared_keys()[:2]

        def pair_in(folder, owner=0, mode=0o600):
            cert, key = os.path.join(folder, "server.cert"), os.path.join(folder, "server.key")
            shutil.copyfile(cert_src, cert)
            shutil.copyfile(key_src, key)
            for path in (cert, key):
                os.chown(path, owner, owner)
                os.chmod(path, mode)
            return cert, key

        good_cert, good_key = pair_in(self.folder("pair", 0, 0o700))
        others = self.folder("others", OTHER)
        others_cert, others_key = pair_in(others, OTHER)
        open_folder = self.folder("open", 0, 0o777)
        sticky = self.folder("tmp_like", 0, 0o1777)
        own_in_others = self.folder("others/own", 0, 0o755)
        others_file_cert, others_file_key = pair_in(self.folder("root_folder", 0, 0o755), OTHER)
        _, writable_key = pair_in(self.folder("writable", 0, 0o755), 0, 0o666)
        _, readable_key = pair_in(self.folder("readable", 0, 0o755), 0, 0o644)
        # Folders of roots that pass themselves, holding what another account
        # may change: its own file, or a link into its folder.
        with_theirs = self.folder("roots_with_theirs", 0, 0o755)
        shutil.copyfile(cert_src, os.path.join(with_theirs, "theirs.pem"))
        os.chown(os.path.join(with_theirs, "theirs.pem"), OTHER, OTHER)
        with_link = self.folder("roots_with_link", 0, 0o755)
        os.symlink(others_cert, os.path.join(with_link, "0a1b2c3d.0"))
        checked = {"ssl_cert_validate": "full"}
        owned_by_other = "is owned by uid %d with mode 0755" % OTHER
        cases = [
            ("payment server's roots in another account's folder", others,
             {"payment_server": dict(checked, ssl_cadir=others)},
             ["payment_server/ssl_cadir '%s'" % others, "folder '%s' %s" % (others, owned_by_other)]),
            ("payment server's roots in a world-writable folder", open_folder,
             {"payment_server": dict(checked, ssl_cadir=open_folder)},
             ["folder '%s' is owned by uid 0 (root) with mode 0777" % open_folder]),
            ("payment server's roots in a sticky folder", sticky,
             {"payment_server": dict(checked, ssl_cadir=sticky)},
             ["folder '%s' is owned by uid 0 (root) with mode 1777" % sticky]),
            ("payment server's roots below another account's folder", own_in_others,
             {"payment_server": dict(checked, ssl_cadir=own_in_others)},
             ["folder '%s' on the way to '%s' %s" % (others, own_in_others, owned_by_other)]),
            ("client roots in another account's folder", others, {"ordanel": {"ssl_cadir": others}},
             ["ordanel/ssl_cadir '%s'" % others, "folder '%s' %s" % (others, owned_by_other)]),
            ("client roots in a world-writable folder", open_folder, {"ordanel": {"ssl_cadir": open_folder}},
             ["folder '%s' is owned by uid 0 (root) with mode 0777" % open_folder]),
            ("certificate in another account's folder", others,
             {"ordanel": {"ssl_cert": others_cert, "ssl_key": good_key}},
             ["ordanel/ssl_cert", "folder '%s' %s" % (others, owned_by_other)]),
            ("key in another account's folder", others, {"ordanel": {"ssl_cert": good_cert, "ssl_key": others_key}},
             ["ordanel/ssl_key", "folder '%s' %s" % (others, owned_by_other)]),
            ("certificate of another account", others_file_cert,
             {"ordanel": {"ssl_cert": others_file_cert, "ssl_key": good_key}},
             ["'%s' is owned by uid %d with mode 0600" % (others_file_cert, OTHER)]),
            ("key of another account", others_file_key,
             {"ordanel": {"ssl_cert": good_cert, "ssl_key": others_file_key}},
             ["'%s' is owned by uid %d with mode 0600" % (others_file_key, OTHER)]),
            ("key others may write", writable_key, {"ordanel": {"ssl_cert": good_cert, "ssl_key": writable_key}},
             ["'%s' is owned by uid 0 (root) with mode 0666" % writable_key]),
            ("key every account may read", readable_key,
             {"ordanel": {"ssl_cert": good_cert, "ssl_key": readable_key}},
             ["ordanel/ssl_key", "'%s' is owned by uid 0 (root) with mode 0644: every account may read it"
              % readable_key]),
            ("payment server's client key every account may read", readable_key,
             {"payment_server": {"ssl_auth_cert": good_cert, "ssl_auth_key": readable_key}},
             ["payment_server/ssl_auth_key", "'%s' is owned by uid 0 (root) with mode 0644: every account may "
              "read it" % readable_key]),
            ("device server's key every account may read", readable_key,
             {"device_server": {"sslserver": "ingenico_upp:%d" % free_port(), "ssl_cert": good_cert,
                                "ssl_key": readable_key}},
             ["Failed to start TLS Device Server", "'%s' is owned by uid 0 (root) with mode 0644: every account "
              "may read it" % readable_key, "device_server/ssl_key"]),
            ("device server's certificate of another account", others_file_cert,
             {"device_server": {"sslserver": "ingenico_upp:%d" % free_port(), "ssl_cert": others_file_cert,
                                "ssl_key": good_key}},
             ["'%s' is owned by uid %d with mode 0600" % (others_file_cert, OTHER), "device_server/ssl_cert"]),
            ("payment server's roots holding a file of another account", with_theirs,
             {"payment_server": dict(checked, ssl_cadir=with_theirs)},
             ["entry 'theirs.pem'", "is owned by uid %d with mode" % OTHER]),
            ("client roots holding a link into another account's folder", with_link,
             {"ordanel": {"ssl_cadir": with_link}},
             ["entry '0a1b2c3d.0'", "folder '%s' %s" % (others, owned_by_other)]),
        ]
        for case, named, sections, why in cases:
            with self.subTest(case):
                self.refused(case, sections, [named] + why)

        # Root's folders, and a root link to the pair (as certificate tools
        # keep theirs) that sits among the roots, start.
        roots = self.folder("roots", 0, 0o755)
        os.symlink(good_cert, os.path.join(roots, "current.cert"))
        shutil.copyfile(cert_src, os.path.join(roots, "ca.pem"))
        os.symlink("ca.pem", os.path.join(roots, "0a1b2c3d.0"))
        svc = Ordanel(sections={"payment_server": dict(checked, ssl_cadir=roots),
                                "ordanel": {"ssl_cadir": roots, "ssl_cert": os.path.join(roots, "current.cert"),
                                            "ssl_key": good_key}})
        try:
            with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as raw:
                ctx = ssl.create_default_context(cafile=cert_src)
                ctx.wrap_socket(raw, server_hostname="localhost").close()
        finally:
            svc.close()
        # Nor is a link of another account followed, nor one to a file of theirs.
        theirs = os.path.join(roots, "theirs.cert")
        os.symlink(good_cert, theirs)
        os.lchown(theirs, OTHER, OTHER)
        os.symlink(others_file_cert, os.path.join(roots, "to_theirs.cert"))
        for case, link, why in (
                ("another account's link", theirs, "'%s' is a link of uid %d" % (theirs, OTHER)),
                ("a link to another account's file", os.path.join(roots, "to_theirs.cert"),
                 "'%s' is owned by uid %d with mode 0600" % (others_file_cert, OTHER))):
            with self.subTest(case):
                self.refused(case, {"ordanel": {"ssl_cert": link, "ssl_key": good_key}}, [why])


if __name__ == "__main__":
    main()
