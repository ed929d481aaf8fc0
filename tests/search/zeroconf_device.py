#!/usr/bin/python3
"""A device server made of parts nobody here wrote: python3-zeroconf announces
it as _tolva._tcp.local and Python's http.server with the ssl module serves
its two JSON documents over HTTPS. Runs inside a test's network namespace;
writes the ready file once both are up, then serves until killed."""
import argparse
import http.server
import json
import socket
import ssl
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf

p = argparse.ArgumentParser()
p.add_argument("--address", required=True)
p.add_argument("--mac", required=True)
p.add_argument("--model", required=True)
p.add_argument("--ports", type=int, required=True)
p.add_argument("--cert", required=True)
p.add_argument("--key", required=True)
p.add_argument("--ready", required=True)
args = p.parse_args()

API = "/api/v1"
documents = {
    API + "/sdsci/api-info": {"data": {
        "apiInfo": {"currentVersion": API, "availableVersion": [API]},
        "deviceInfo": {"configProtocol": "sdsci", "productType": "zc-box", "modelName": args.model,
                       "ipv4Address_Lan1": args.address, "macAddress_Lan1": args.mac}}},
    API + "/sdsci/system/device-service-info": {"data": {
        "modelName": args.model, "serialPortNum": args.ports, "deviceRestart": True}},
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        doc = documents.get(self.path)
        body = json.dumps(doc if doc else {"data": None}).encode()
        self.send_response(200 if doc else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server = http.server.ThreadingHTTPServer((args.address, 443), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()

zc = Zeroconf(interfaces=[args.address], ip_version=IPVersion.V4Only)
info = ServiceInfo(
    "_tolva._tcp.local.", "ZcBox._tolva._tcp.local.",
    addresses=[socket.inet_aton(args.address)], port=443, server="zcbox.local.",
    properties={"mac": args.mac, "configProtocol": "sdsci", "productType": "zc-box",
                "ipv4Address_Lan1": args.address, "macAddress_Lan1": args.mac})
zc.register_service(info)
with open(args.ready + ".tmp", "w") as f:
    f.write("ready\n")
import os
os.rename(args.ready + ".tmp", args.ready)
threading.Event().wait()
