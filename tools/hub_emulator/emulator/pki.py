"""
The emulator's own CA, its server and service certificates, and the
directory of trusted certificates that the brokers and the HTTPS server
verify client certificates against.

OpenSSL's hashed-directory lookup reads the directory at every handshake,
so a device certificate added while the emulator runs is trusted at once.
"""

import hashlib
import os
import shutil
import ssl
import subprocess


def _openssl(*args):
    result = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl " + " ".join(args) + " failed:\n" + result.stderr)
    return result.stdout


def _new_key(path):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", path)
    os.chmod(path, 0o600)


def _issue(dir, name, subject, extensions):
    """Issue '<dir>/<name>.pem' with key '<dir>/<name>.key', signed by the CA."""
    key, csr, cert, ext = (os.path.join(dir, name + s) for s in (".key", ".csr", ".pem", ".ext"))
    _new_key(key)
    _openssl("req", "-new", "-key", key, "-subj", subject, "-out", csr)
    with open(ext, "w") as f:
        f.write(extensions)
    _openssl("x509", "-req", "-in", csr, "-CA", os.path.join(dir, "ca.pem"),
             "-CAkey", os.path.join(dir, "ca.key"), "-CAcreateserial", "-days", "30",
             "-sha256", "-extfile", ext, "-out", cert)
    os.remove(csr)
    os.remove(ext)
    return cert, key


def thumbprint(cert_path):
    """
    SHA-1 of the DER form, lower-case hex: the device's registration ID.
    Of a chain (device certificate, then its CA), the first certificate's.
    """
    end = "-----END CERTIFICATE-----"
    with open(cert_path) as f:
        text = f.read()
    if end not in text:
        raise ValueError("'%s' holds no PEM certificate" % cert_path)
    der = ssl.PEM_cert_to_DER_cert(text[:text.index(end) + len(end)].strip() + "\n")
    return hashlib.sha1(der).hexdigest()


def common_name(cert_path):
    """The subject's commonName of a PEM certificate, None without one."""
    text = _openssl("x509", "-in", cert_path, "-noout", "-subject", "-nameopt", "multiline,utf8")
    for line in text.splitlines()[1:]:
        key, _, value = line.strip().partition("=")
        if key.strip() == "commonName":
            return value.strip()
    return None


def subject(cert_path):
    return _openssl("x509", "-in", cert_path, "-noout", "-subject",
                    "-nameopt", "RFC2253").strip().partition("=")[2]


def add_to_ca_dir(cert_path, ca_dir):
    """Copy a certificate into a hashed CA directory (like 'openssl rehash')."""
    os.makedirs(ca_dir, exist_ok=True)
    name = thumbprint(cert_path) + ".pem"
    destination = os.path.join(ca_dir, name)
    if os.path.abspath(cert_path) != os.path.abspath(destination):
        shutil.copyfile(cert_path, destination)
    subject_hash = _openssl("x509", "-hash", "-noout", "-in", cert_path).strip()
    for i in range(100):
        link = os.path.join(ca_dir, "%s.%d" % (subject_hash, i))
        if not os.path.lexists(link):
            os.symlink(name, link)
            return
        if os.readlink(link) == name:
            return
    raise RuntimeError("too many certificates with subject hash " + subject_hash)


def chain_problem(cert_path, ca_dir):
    """
    Why a CA certificate cannot anchor the brokers' verification, None if it
    can: it is a root, or its chain up to a root is in 'ca_dir' already.
    TLS verifies a device's chain up to a self-signed root, so an
    intermediate alone leaves every handshake failing.
    """
    os.makedirs(ca_dir, exist_ok=True)
    result = subprocess.run(["openssl", "verify", "-CAfile", cert_path, "-CApath", ca_dir,
                             cert_path], capture_output=True, text=True)
    if result.returncode == 0:
        return None
    issuer = _openssl("x509", "-in", cert_path, "-noout", "-issuer",
                      "-nameopt", "RFC2253").strip().partition("=")[2]
    return "it is issued by '%s', which is not trusted" % issuer


def remove_from_ca_dir(cert_path, ca_dir):
    """Remove a certificate; the links are made anew, as lookups stop at a gap."""
    os.remove(os.path.join(ca_dir, thumbprint(cert_path) + ".pem"))
    for entry in os.listdir(ca_dir):
        if os.path.islink(os.path.join(ca_dir, entry)):
            os.remove(os.path.join(ca_dir, entry))
    for entry in sorted(os.listdir(ca_dir)):
        add_to_ca_dir(os.path.join(ca_dir, entry), ca_dir)


class Pki:
    def __init__(self, dir, names, addresses):
        self.dir = dir
        self.ca = os.path.join(dir, "ca.pem")
        self.trust_dir = os.path.join(dir, "trust")
        os.makedirs(dir, exist_ok=True)

        # the CA survives restarts, so a gateway keeps trusting the emulator
        if not os.path.exists(self.ca):
            _new_key(os.path.join(dir, "ca.key"))
            _openssl("req", "-x509", "-new", "-key", os.path.join(dir, "ca.key"),
                     "-subj", "/CN=hub emulator CA", "-days", "3650", "-sha256",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                     "-out", self.ca)

        san = ",".join(["DNS:" + n for n in names] + ["IP:" + a for a in addresses])
        self.server_cert, self.server_key = _issue(
            dir, "server", "/CN=" + names[0],
            "subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % san)
        self.service_cert, self.service_key = _issue(
            dir, "service", "/CN=hub emulator service",
            "extendedKeyUsage=clientAuth\n")
        add_to_ca_dir(self.ca, self.trust_dir)
