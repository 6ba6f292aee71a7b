"""Certificates for the dev servers, made fresh on every start and never committed.

One directory holds a small certificate authority and three server certificates, one per
certificate policy that the client offers:

- ``trusted``: signed by the CA, valid for "localhost", 127.0.0.1 and ::1. A client that trusts
  the CA (for example through SSL_CERT_FILE pointing at ``ca_path``) accepts it with full checks.
- ``wrong-host``: signed by the same CA but valid only for "other.example": the chain is good,
  the name is not, so only a client that allows invalid host names accepts it.
- ``self-signed``: valid for "localhost" and 127.0.0.1 but signed by nobody the client trusts,
  so only a client that allows invalid certificates accepts it.
"""

from __future__ import annotations

import datetime
import ipaddress
import tempfile
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# The certificate kinds a server can present, by the name the CLI and the config use.
TRUSTED = "trusted"
WRONG_HOST = "wrong-host"
SELF_SIGNED = "self-signed"
KINDS = (TRUSTED, WRONG_HOST, SELF_SIGNED)

# The one name the wrong-host certificate is valid for.
OTHER_HOST = "other.example"


@dataclass(frozen=True)
class ServerCertificate:
    """A server certificate and its private key, both PEM files."""

    kind: str
    cert_path: Path
    key_path: Path


@dataclass(frozen=True)
class DevCertificates:
    """The CA and the three server certificates of one directory."""

    directory: Path
    ca_path: Path
    trusted: ServerCertificate
    wrong_host: ServerCertificate
    self_signed: ServerCertificate

    def get(self, kind: str) -> ServerCertificate:
        """The server certificate of one kind ("trusted", "wrong-host" or "self-signed")."""
        by_kind = {TRUSTED: self.trusted, WRONG_HOST: self.wrong_host, SELF_SIGNED: self.self_signed}
        try:
            return by_kind[kind]
        except KeyError:
            raise ValueError(f"unknown certificate kind {kind!r}; expected one of {', '.join(KINDS)}") from None


def _name(common_name: str) -> x509.Name:
    return x509.Name(
        [
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "IVRA dev server"),
            x509.NameAttribute(NameOID.COMMON_NAME, common_name),
        ]
    )


def _write_key(key: ec.EllipticCurvePrivateKey, path: Path) -> None:
    path.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    path.chmod(0o600)


def _write_cert(cert: x509.Certificate, path: Path) -> None:
    path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))


def _builder(subject: x509.Name, issuer: x509.Name, key: ec.EllipticCurvePrivateKey) -> x509.CertificateBuilder:
    """A certificate for `key` valid from a day ago (slack for clock differences) for 30 days."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
    )


def _key_usage(ca: bool) -> x509.KeyUsage:
    """A CA signs certificates and CRLs; a server certificate signs handshakes (ECDSA)."""
    return x509.KeyUsage(
        digital_signature=not ca,
        content_commitment=False,
        key_encipherment=False,
        data_encipherment=False,
        key_agreement=False,
        key_cert_sign=ca,
        crl_sign=ca,
        encipher_only=False,
        decipher_only=False,
    )


def _make_ca() -> tuple[ec.EllipticCurvePrivateKey, x509.Certificate]:
    key = ec.generate_private_key(ec.SECP256R1())
    name = _name("IVRA dev CA")
    ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    builder = (
        _builder(name, name, key)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(_key_usage(ca=True), critical=True)
        .add_extension(ski, critical=False)
    )
    return key, builder.sign(key, hashes.SHA256())


def _make_leaf(
    names: list[x509.GeneralName],
    issuer: tuple[ec.EllipticCurvePrivateKey, x509.Certificate] | None,
) -> tuple[ec.EllipticCurvePrivateKey, x509.Certificate]:
    """A server certificate for `names`, signed by `issuer` or, without one, by its own key."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = _name(str(names[0].value))
    if issuer is None:
        issuer_key, issuer_name = key, subject
        aki = x509.AuthorityKeyIdentifier.from_issuer_public_key(key.public_key())
    else:
        issuer_key, issuer_name = issuer[0], issuer[1].subject
        aki = x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer[0].public_key())
    builder = (
        _builder(subject, issuer_name, key)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(_key_usage(ca=False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectAlternativeName(names), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(aki, critical=False)
    )
    return key, builder.sign(issuer_key, hashes.SHA256())


def make_certificates(directory: str | Path | None = None) -> DevCertificates:
    """Create the CA and the three server certificates in `directory` (a new temporary
    directory when None) and return their paths. Existing files there are overwritten."""
    path = Path(tempfile.mkdtemp(prefix="ivra-devcerts-")) if directory is None else Path(directory)
    path.mkdir(parents=True, exist_ok=True)

    ca = _make_ca()
    ca_path = path / "ca.pem"
    _write_cert(ca[1], ca_path)

    local_names: list[x509.GeneralName] = [
        x509.DNSName("localhost"),
        x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
        x509.IPAddress(ipaddress.ip_address("::1")),
    ]
    plans = [
        (TRUSTED, local_names, ca),
        (WRONG_HOST, [x509.DNSName(OTHER_HOST)], ca),
        (SELF_SIGNED, local_names, None),
    ]
    made: dict[str, ServerCertificate] = {}
    for kind, names, issuer in plans:
        key, cert = _make_leaf(names, issuer)
        cert_path, key_path = path / f"{kind}.pem", path / f"{kind}.key"
        _write_cert(cert, cert_path)
        _write_key(key, key_path)
        made[kind] = ServerCertificate(kind, cert_path, key_path)

    return DevCertificates(
        directory=path,
        ca_path=ca_path,
        trusted=made[TRUSTED],
        wrong_host=made[WRONG_HOST],
        self_signed=made[SELF_SIGNED],
    )


def load_certificates(directory: str | Path) -> DevCertificates:
    """The certificates that `make_certificates` made in `directory` (for example by another dev
    server), so that several servers present certificates of one CA."""
    path = Path(directory)
    made = {kind: ServerCertificate(kind, path / f"{kind}.pem", path / f"{kind}.key") for kind in KINDS}
    missing = [str(p) for c in made.values() for p in (c.cert_path, c.key_path) if not p.is_file()]
    if not (path / "ca.pem").is_file() or missing:
        raise FileNotFoundError(f"no dev certificates in {path}")
    return DevCertificates(
        directory=path,
        ca_path=path / "ca.pem",
        trusted=made[TRUSTED],
        wrong_host=made[WRONG_HOST],
        self_signed=made[SELF_SIGNED],
    )
