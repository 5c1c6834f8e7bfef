"""A broker peer independent of ours, for wire-compatibility tests.

Runs on Debian's python3-grpcio with generic handlers on raw bytes: no
generated code. Two modes:

    broker_peer.py serve CONFIG_JSON
        Serves tunnel.RDPTunnel on 127.0.0.1 (an ephemeral port, written to
        CONFIG["port_file"]). CONFIG: "cert_chain", "key" (PEM files; absent:
        plaintext), "client_ca" (PEM file; with it client certificates are
        required and verified), "log" (a file receiving one JSON line per
        call: method, user agent, request hex, the client certificate's PEM),
        "answer_hex" (the CreateSession answer), "error" ([code, message]:
        every call fails with it). With "seal" set, CreateSession builds
        its answer itself: the password CONFIG["seal"] sealed to the key of
        the client certificate (RSA-OAEP-256 session key, AES-128-CBC and
        a 16-byte HMAC-SHA-256 tag), "session_id", "domain", or only
        "type" (with no key or password) when that is given.
        GetRDPServerCert answers "fingerprint_hex". TransportRDP echoes
        each frame's data and logs every frame ("frame": data and session
        id in hex) and the client's half-close ("half-close").

    broker_peer.py call CONFIG_JSON
        Calls CreateSession once on CONFIG["target"] over TLS: "ca", "cert",
        "key" (PEM files), "name" (the server name expected), "request_hex".
        Prints the answer in hex, or "error <code> <details>".
"""
import json
import os
import sys
from concurrent import futures

import grpc

# The wire helpers of the gateway peer beside this file.
from gateway_peer import fields, length_field, varint

SERVICE = "tunnel.RDPTunnel"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def field(number, value):
    """A proto3 field: an int as a varint, bytes length-delimited; zero
    values are left out, as proto3 does."""
    if isinstance(value, int):
        return varint(number << 3) + varint(value) if value else b""
    return length_field(number, value) if value else b""


def seal(cert_pem, password):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, hmac, padding
    from cryptography.hazmat.primitives.asymmetric import padding as apadding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    pub = x509.load_pem_x509_certificate(cert_pem).public_key()
    session = os.urandom(32)
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    plain = padder.update(password) + padder.finalize()
    enc = Cipher(algorithms.AES(session[:16]), modes.CBC(iv)).encryptor()
    ct = enc.update(plain) + enc.finalize()
    mac = hmac.HMAC(session[16:], hashes.SHA256())
    mac.update(iv + ct + bytes(8))
    key = pub.encrypt(session, apadding.OAEP(mgf=apadding.MGF1(algorithm=hashes.SHA256()),
                                             algorithm=hashes.SHA256(), label=None))
    return key, iv + ct + mac.finalize()[:16]


def serve(cfg):
    def record(entry):
        with open(cfg["log"], "a") as f:
            f.write(json.dumps(entry) + "\n")

    def log(method, request, context):
        ua = dict(context.invocation_metadata()).get("user-agent", "")
        peer = context.auth_context().get("x509_pem_cert", [b""])
        record({"method": method, "user_agent": ua, "request": request.hex(),
                "client_cert": peer[0].decode()})

    def fail(context):
        code, message = cfg["error"]
        context.abort(grpc.StatusCode[code], message)

    def create_session(request, context):
        log("CreateSession", request, context)
        if "error" in cfg:
            fail(context)
        if "seal" not in cfg:
            return bytes.fromhex(cfg.get("answer_hex", ""))
        head = field(4, cfg.get("session_id", "").encode()) + field(5, cfg.get("domain", "").encode())
        if "type" in cfg:
            return field(1, cfg["type"]) + head
        cert = context.auth_context().get("x509_pem_cert", [b""])[0]
        key, sealed = seal(cert, cfg["seal"].encode())
        return field(2, key) + field(3, sealed) + head

    def transport(requests, context):
        log("TransportRDP", b"", context)
        if "error" in cfg:
            fail(context)
        for frame in requests:
            f = dict(fields(frame))
            data = f.get(1, b"")
            record({"method": "frame", "data": data.hex(), "session_id": f.get(2, b"").hex()})
            yield field(1, data)
        record({"method": "half-close"})

    def cert(request, context):
        log("GetRDPServerCert", request, context)
        if "error" in cfg:
            fail(context)
        return field(1, bytes.fromhex(cfg.get("fingerprint_hex", "")))

    raw = dict(request_deserializer=lambda b: b, response_serializer=lambda b: b)
    handlers = {
        "CreateSession": grpc.unary_unary_rpc_method_handler(create_session, **raw),
        "GetRDPServerCert": grpc.unary_unary_rpc_method_handler(cert, **raw),
        "TransportRDP": grpc.stream_stream_rpc_method_handler(transport, **raw),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
    if "cert_chain" in cfg:
        ca = read(cfg["client_ca"]) if "client_ca" in cfg else None
        creds = grpc.ssl_server_credentials([(read(cfg["key"]), read(cfg["cert_chain"]))],
                                            root_certificates=ca,
                                            require_client_auth=ca is not None)
        port = server.add_secure_port("127.0.0.1:0", creds)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    with open(cfg["port_file"] + ".tmp", "w") as f:
        f.write(str(port))
    import os
    os.rename(cfg["port_file"] + ".tmp", cfg["port_file"])
    server.wait_for_termination()


def call(cfg):
    creds = grpc.ssl_channel_credentials(root_certificates=read(cfg["ca"]),
                                         private_key=read(cfg["key"]),
                                         certificate_chain=read(cfg["cert"]))
    opts = [("grpc.ssl_target_name_override", cfg["name"])]
    with grpc.secure_channel(cfg["target"], creds, options=opts) as ch:
        fn = ch.unary_unary("/%s/CreateSession" % SERVICE, request_serializer=lambda b: b,
                            response_deserializer=lambda b: b)
        try:
            print(fn(bytes.fromhex(cfg["request_hex"]), timeout=20).hex())
        except grpc.RpcError as e:
            print("error %s %s" % (e.code().name, e.details()))


if __name__ == "__main__":
    {"serve": serve, "call": call}[sys.argv[1]](json.loads(sys.argv[2]))
