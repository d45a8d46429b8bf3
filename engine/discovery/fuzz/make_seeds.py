#!/usr/bin/python3
"""Writes the seed corpus of the multicast DNS fuzzer: packets built by
python3-zeroconf, an independent encoder, each behind the flag byte that
fuzz_entry.hpp describes. Run from this folder: ./make_seeds.py"""
import os
import socket

from zeroconf import DNSAddress, DNSNsec, DNSOutgoing, DNSPointer, DNSQuestion, DNSService, DNSText, const

T = "_tarnuvo._tcp.local."
OURS = "Desk-00112233-abcdef01." + T
INST = "Kitchen-aabbccdd-12345678." + T
HOST = "tarnuvo-aabbccddeeff.local."
UNIQUE = const._CLASS_IN | const._CLASS_UNIQUE
TXT = b"".join(bytes([len(s)]) + s for s in [
    b"v=1", b"id=aabbccddeeff00112233445566778899", b"name=Kitchen", b"caps=relay-v1,platform-linux",
    b"port=40123"])


def response(answers, additionals=()):
    out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA, multicast=True)
    for r in answers:
        out.add_answer_at_time(r, 0)
    for r in additionals:
        out.add_additional_answer(r)
    return out.packets()[0]


def query(questions, known=(), authorities=()):
    out = DNSOutgoing(const._FLAGS_QR_QUERY, multicast=True)
    for q in questions:
        out.add_question(q)
    for r in known:
        out.add_answer_at_time(r, 0)
    for r in authorities:
        out.add_authorative_answer(r)
    return out.packets()[0]


ptr = DNSPointer(T, const._TYPE_PTR, const._CLASS_IN, 4500, INST)
srv = DNSService(INST, const._TYPE_SRV, UNIQUE, 120, 0, 0, 40123, HOST)
txt = DNSText(INST, const._TYPE_TXT, UNIQUE, 4500, TXT)
a = DNSAddress(HOST, const._TYPE_A, UNIQUE, 120, socket.inet_aton("192.168.7.9"))
aaaa = DNSAddress(HOST, const._TYPE_AAAA, UNIQUE, 120, socket.inet_pton(socket.AF_INET6, "fe80::9"))
nsec = DNSNsec(HOST, const._TYPE_NSEC, UNIQUE, 120, HOST, [const._TYPE_A, const._TYPE_AAAA])
goodbye = DNSPointer(T, const._TYPE_PTR, const._CLASS_IN, 0, INST)

seeds = {
    "announce-full": bytes([0]) + response([ptr, srv, txt, a, aaaa], [nsec]),
    "announce-then-goodbye": bytes([4]) + response([ptr, srv, txt, a]) + response([goodbye]),
    "ptr-only": bytes([0]) + response([ptr]),
    "srv-txt-address": bytes([0]) + response([srv, txt, aaaa]),
    "query-known-answer": bytes([3]) + query([DNSQuestion(T, const._TYPE_PTR, const._CLASS_IN)], [ptr]),
    "probe-for-our-name": bytes([2]) + query(
        [DNSQuestion(OURS, const._TYPE_ANY, UNIQUE)], authorities=[DNSService(OURS, const._TYPE_SRV, const._CLASS_IN,
                                                                               120, 0, 0, 1, HOST)]),
    "legacy-srv-query": bytes([3]) + query([DNSQuestion(OURS, const._TYPE_SRV, const._CLASS_IN)]),
    "conflicting-answer": bytes([2]) + response([DNSService(OURS, const._TYPE_SRV, UNIQUE, 120, 0, 0, 9, HOST)]),
}
os.makedirs("corpus", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("corpus", "seed-" + name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds")
