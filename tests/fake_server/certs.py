#!/usr/bin/python3
"""Generates test certificates with /usr/bin/openssl into a directory.

Files (PEM), all keys EC P-256 unless --rsa:
  ca.crt ca.key                   the trusted test CA
  server.crt server.key           signed by ca; SAN IP:127.0.0.1 and DNS:<dns name>
  client.crt client.key           signed by ca; extended key usage clientAuth
  other_ca.crt other_ca.key       a second CA that nobody trusts
  other_server.crt other_server.key  signed by other_ca; same SANs as server.crt
  other_client.crt other_client.key  signed by other_ca; clientAuth
  mismatched.key                  a key that belongs to no certificate
  bundle.crt                      server.crt followed by ca.crt (a chain file)
Run as a program: certs.py DIR [--dns NAME] [--rsa]; prints the paths as one JSON object.
"""

import argparse
import json
import os
import secrets
import subprocess
import sys

OPENSSL = "/usr/bin/openssl"
DEFAULT_DNS = "edr.zelto.example"
DAYS = "30"


def _run(args):
    subprocess.run([OPENSSL] + args, check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _key(path, rsa):
    if rsa:
        _run(["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path])
    else:
        _run(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path])
    os.chmod(path, 0o600)


def _ca(d, name, cn, rsa):
    key, crt = os.path.join(d, name + ".key"), os.path.join(d, name + ".crt")
    _key(key, rsa)
    _run(["req", "-new", "-x509", "-key", key, "-out", crt, "-days", DAYS, "-subj", "/CN=" + cn,
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign",
          "-addext", "subjectKeyIdentifier=hash"])
    return crt, key


def _leaf(d, name, cn, ca, extensions, rsa):
    key, crt = os.path.join(d, name + ".key"), os.path.join(d, name + ".crt")
    csr, ext = os.path.join(d, name + ".csr"), os.path.join(d, name + ".ext")
    _key(key, rsa)
    _run(["req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + cn])
    with open(ext, "w") as f:
        f.write("[v3]\n" + "\n".join(extensions) + "\n")
    _run(["x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-set_serial", "0x" + secrets.token_hex(8),
          "-days", DAYS, "-out", crt, "-extfile", ext, "-extensions", "v3"])
    os.remove(csr)
    os.remove(ext)
    return crt, key


def generate(directory, dns_name=DEFAULT_DNS, rsa=False):
    """Writes the files listed above into directory (created if missing); returns name -> path."""
    os.makedirs(directory, exist_ok=True)
    d = directory
    leaf_common = ["basicConstraints=critical,CA:FALSE", "subjectKeyIdentifier=hash",
                   "authorityKeyIdentifier=keyid"]
    usage = "keyUsage=critical,digitalSignature" + (",keyEncipherment" if rsa else "")
    server_ext = leaf_common + [usage, "extendedKeyUsage=serverAuth",
                                "subjectAltName=IP:127.0.0.1,DNS:" + dns_name]
    client_ext = leaf_common + [usage, "extendedKeyUsage=clientAuth"]

    ca = _ca(d, "ca", "Zelto Test CA", rsa)
    other_ca = _ca(d, "other_ca", "Untrusted Test CA", rsa)
    server = _leaf(d, "server", dns_name, ca, server_ext, rsa)
    client = _leaf(d, "client", "zelto-test-client", ca, client_ext, rsa)
    other_server = _leaf(d, "other_server", dns_name, other_ca, server_ext, rsa)
    other_client = _leaf(d, "other_client", "untrusted-test-client", other_ca, client_ext, rsa)
    mismatched = os.path.join(d, "mismatched.key")
    _key(mismatched, rsa)
    bundle = os.path.join(d, "bundle.crt")
    with open(bundle, "wb") as out:
        for path in (server[0], ca[0]):
            with open(path, "rb") as f:
                out.write(f.read())
    return {
        "dir": os.path.abspath(d),
        "dns_name": dns_name,
        "ca_cert": ca[0], "ca_key": ca[1],
        "server_cert": server[0], "server_key": server[1],
        "client_cert": client[0], "client_key": client[1],
        "other_ca_cert": other_ca[0], "other_ca_key": other_ca[1],
        "other_server_cert": other_server[0], "other_server_key": other_server[1],
        "other_client_cert": other_client[0], "other_client_key": other_client[1],
        "mismatched_key": mismatched,
        "bundle": bundle,
    }


def main(argv=None):
    p = argparse.ArgumentParser(description="Generate test certificates")
    p.add_argument("directory")
    p.add_argument("--dns", default=DEFAULT_DNS, help="DNS name in the server certificates' SAN")
    p.add_argument("--rsa", action="store_true", help="RSA 2048 keys instead of EC P-256")
    args = p.parse_args(argv)
    paths = generate(args.directory, args.dns, args.rsa)
    paths = {k: (os.path.abspath(v) if k not in ("dns_name",) else v) for k, v in paths.items()}
    sys.stdout.write(json.dumps(paths) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
