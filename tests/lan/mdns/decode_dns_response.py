"""Decodes a DNS response file with dnslib, an implementation independent of ours, and
prints what it read as JSON, so the C++ test can compare it with what it meant to write.

Run with /usr/bin/python3, which sees Debian's python3-dnslib."""

import json
import sys

from dnslib import QTYPE, DNSRecord


def labels(name):
    return [part.decode("utf-8") for part in name.label]


def record_data(rr):
    if rr.rtype == QTYPE.PTR:
        return {"target": labels(rr.rdata.label)}
    if rr.rtype == QTYPE.SRV:
        return {
            "priority": rr.rdata.priority,
            "weight": rr.rdata.weight,
            "port": rr.rdata.port,
            "target": labels(rr.rdata.target),
        }
    if rr.rtype == QTYPE.TXT:
        return {"strings": [part.decode("utf-8") for part in rr.rdata.data]}
    if rr.rtype == QTYPE.A:
        return {"address": str(rr.rdata)}
    return {"raw": bytes(rr.rdata.data).hex()}


def main():
    with open(sys.argv[1], "rb") as f:
        message = DNSRecord.parse(f.read())
    h = message.header
    out = {
        "id": h.id,
        "qr": h.qr,
        "aa": h.aa,
        "opcode": h.opcode,
        "rcode": h.rcode,
        "qdcount": h.q,
        "ancount": h.a,
        "nscount": h.auth,
        "arcount": h.ar,
        "records": [],
    }
    for section, rrs in (("answer", message.rr), ("additional", message.ar)):
        for rr in rrs:
            out["records"].append(
                {
                    "section": section,
                    "name": labels(rr.rname),
                    "type": rr.rtype,
                    "class": rr.rclass,
                    "ttl": rr.ttl,
                    "data": record_data(rr),
                }
            )
    print(json.dumps(out))


if __name__ == "__main__":
    main()
