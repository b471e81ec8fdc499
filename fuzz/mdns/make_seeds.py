#!/usr/bin/python3
"""Writes the zeroconf part of the seed corpus of fuzz_mdns (fuzz/corpus/mdns/): the packets
Debian's python3-zeroconf sends when it browses, registers and unregisters a "_dorv._tcp" service
(the project's own encoder writes the rest, with fuzz_seeds)."""

import pathlib
import socket

from zeroconf import DNSOutgoing, DNSPointer, DNSQuestion, DNSService, DNSText, DNSAddress, const

OUT = pathlib.Path(__file__).resolve().parent.parent / "corpus" / "mdns"
SERVICE = "_dorv._tcp.local."
NAME = "fedcba9876543210." + SERVICE
SERVER = "fedcba9876543210.local."


def announcement(ttl):
    out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
    out.add_answer_at_time(DNSPointer(SERVICE, const._TYPE_PTR, const._CLASS_IN, ttl, NAME), 0)
    out.add_answer_at_time(DNSService(NAME, const._TYPE_SRV, const._CLASS_IN | const._CLASS_UNIQUE, ttl,
                                      0, 0, 3242, SERVER), 0)
    out.add_answer_at_time(DNSText(NAME, const._TYPE_TXT, const._CLASS_IN | const._CLASS_UNIQUE, ttl,
                                   b"\x00"), 0)
    out.add_answer_at_time(DNSAddress(SERVER, const._TYPE_A, const._CLASS_IN | const._CLASS_UNIQUE, ttl,
                                      socket.inet_aton("198.18.0.3")), 0)
    return out.packets()[0]


def query():
    out = DNSOutgoing(const._FLAGS_QR_QUERY)
    out.add_question(DNSQuestion(SERVICE, const._TYPE_PTR, const._CLASS_IN))
    return out.packets()[0]


def probe():
    out = DNSOutgoing(const._FLAGS_QR_QUERY)
    out.add_question(DNSQuestion(NAME, const._TYPE_ANY, const._CLASS_IN))
    out.add_authorative_answer(DNSService(NAME, const._TYPE_SRV, const._CLASS_IN, 120, 0, 0, 3242, SERVER))
    return out.packets()[0]


OUT.mkdir(parents=True, exist_ok=True)
for name, packet in [("zeroconf_announce", announcement(120)), ("zeroconf_goodbye", announcement(0)),
                     ("zeroconf_query", query()), ("zeroconf_probe", probe())]:
    (OUT / name).write_bytes(packet)
