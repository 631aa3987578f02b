"""nginx, started on 127.0.0.1 at a free port with its prefix, pid, logs and
temporary files in a temporary folder, from the configuration in
tests/nginx/nginx.conf.in; and a relay in front of it that can cut one
connection after a set number of bytes of its answer."""
import os
import shutil
import socket
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "..", "nginx", "nginx.conf.in")


def find_nginx():
    return shutil.which("nginx") or next(
        (p for p in ("/usr/sbin/nginx", "/usr/local/sbin/nginx") if os.access(p, os.X_OK)), None)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, log):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("nginx stopped: " + open(log).read()[-2000:])
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nginx did not listen on port %d" % port)


class Relay:
    """Relays connections on 127.0.0.1 to `port`.  cut_after(n): the next
    connection is closed after n bytes of its answer, once."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.armed = None
        self.cuts = 0
        self.connections = 0
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def cut_after(self, count):
        with self.lock:
            self.armed = count
            self.cuts = 0

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                limit, self.armed = self.armed, None
                self.connections += 1
            threading.Thread(target=self._serve, args=(client, limit), daemon=True).start()

    def _serve(self, client, limit):
        server = socket.create_connection(("127.0.0.1", self.target))

        def upstream():
            try:
                while True:
                    data = client.recv(65536)
                    if not data:
                        break
                    server.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    server.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        threading.Thread(target=upstream, daemon=True).start()
        sent = 0
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    break
                if limit is not None and sent + len(data) >= limit:
                    client.sendall(data[:limit - sent])
                    with self.lock:
                        self.cuts += 1
                    break
                client.sendall(data)
                sent += len(data)
        except OSError:
            pass
        finally:
            # shutdown, not close alone: the other thread still reads the
            # socket, and a close would not send the FIN until it returned.
            for s in (client, server):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def close(self):
        self.closing = True
        self.listener.close()


class Nginx:
    def __init__(self, folder):
        self.folder = folder
        self.files = os.path.join(folder, "files")
        self.bad = os.path.join(folder, "bad")
        prefix = os.path.join(folder, "prefix")
        for path in (self.files, self.bad, prefix):
            os.makedirs(path)
        self.port = free_port()
        self.small_port = free_port()
        text = open(TEMPLATE).read()
        # The workers read the files as the master's user: as root, root (the
        # default, nobody, could not read a folder made for root alone).
        user = "user root;" if hasattr(os, "geteuid") and os.geteuid() == 0 else ""
        for key, value in (("@USER@", user), ("@PREFIX@", prefix), ("@PORT@", str(self.port)), ("@SMALL_PORT@", str(self.small_port)),
                           ("@FILES@", self.files), ("@BAD@", self.bad)):
            text = text.replace(key, value)
        self.tls_port = self.certificate = None
        tls = ""
        if shutil.which("openssl"):
            self.tls_port = free_port()
            self.certificate = os.path.join(prefix, "certificate.pem")
            key = os.path.join(prefix, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                            "-out", self.certificate, "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            tls = ("server {\n    listen 127.0.0.1:%d ssl http2;\n    ssl_certificate %s;\n"
                   "    ssl_certificate_key %s;\n    location /ranges/ { alias %s/; }\n}\n"
                   % (self.tls_port, self.certificate, key, self.files))
        with open(os.path.join(prefix, "tls.conf"), "w") as f:
            f.write(tls)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(text)
        self.log = os.path.join(prefix, "error.log")
        self.process = subprocess.Popen([find_nginx(), "-p", prefix, "-c", conf, "-e", self.log,
                                         "-g", "daemon off;"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        try:
            wait_for_port(self.port, self.process, self.log)
            wait_for_port(self.small_port, self.process, self.log)
            if self.tls_port:
                wait_for_port(self.tls_port, self.process, self.log)
        except BaseException:
            self.stop()
            raise
        self.relay = Relay(self.port)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def small_headers_url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.small_port, path)

    def tls_url(self, path):
        return "https://127.0.0.1:%d/%s" % (self.tls_port, path)

    def relayed_url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.relay.port, path)

    def serve(self, name, content, bad_content=None):
        """Puts `content` under every location as `name`, and `bad_content` under /bad/."""
        with open(os.path.join(self.files, name), "wb") as f:
            f.write(content)
        if bad_content is not None:
            with open(os.path.join(self.bad, name), "wb") as f:
                f.write(bad_content)

    def stop(self):
        if getattr(self, "relay", None) is not None:
            self.relay.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
