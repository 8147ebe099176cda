// Packet formats of the virtual network: Ethernet, ARP, IPv4, ICMPv4, UDP and TCP.
//
// Theory of Operation
//
// Everything that a device sends is untrusted, so one rule holds for every
// type in this folder: lengths are checked when parsing, never trusted.
//
//  - A view (`EthernetView`, `Ipv4View`, ...) borrows a span of bytes and
//    decodes fields by byte offset. It is made only by its checking factory,
//    `checked()`, which returns nothing when the buffer is too short for the
//    header or a length field disagrees with the bytes present. Once a view
//    exists, each of its accessors reads inside the span, so no accessor
//    needs a check of its own. Views never own memory: they must not outlive
//    the buffer they look at.
//  - A representation (`EthernetRepr`, `Ipv4Repr`, ...) is a small value with
//    the fields that the stack reasons about. `parse()` builds it from a view
//    and rejects what the stack would not act on (a wrong checksum, an
//    unsupported hardware type); `buffer_len()` says how many bytes `emit()`
//    writes; `emit()` writes header and checksum into a buffer at least that
//    large.
//  - All checksum arithmetic lives in checksum.hpp.
//
// Nothing here does I/O, keeps state, allocates on the parse path, or lays a
// struct over packet bytes. The stack and the fuzz targets include these
// headers directly; this one only gathers them.
#pragma once

#include "virtualnet/wire/arp.hpp"
#include "virtualnet/wire/checksum.hpp"
#include "virtualnet/wire/ethernet.hpp"
#include "virtualnet/wire/icmpv4.hpp"
#include "virtualnet/wire/ipv4.hpp"
#include "virtualnet/wire/tcp.hpp"
#include "virtualnet/wire/udp.hpp"
