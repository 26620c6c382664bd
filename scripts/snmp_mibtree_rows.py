#!/usr/bin/python3
"""Writes agent/snmp/engine/snmp_mibtree_rows.c, the rows of the engine's MIB name tree, from the
MIB modules Debian's python3-pysnmp4 ships compiled, with the interfaces group, the MIB-II group
nodes and the usecMIB added by hand.  With --dump it prints the pysnmp rows (OID, name, SMI type,
textual convention, access) as tab-separated lines instead: the name tree's test reads them."""
import sys
from pysnmp.smi import builder

MODULES = ["SNMPv2-SMI", "SNMPv2-TM", "SNMPv2-MIB", "RFC1213-MIB", "SNMP-FRAMEWORK-MIB", "SNMP-MPD-MIB",
           "SNMP-TARGET-MIB", "SNMP-NOTIFICATION-MIB", "SNMP-PROXY-MIB", "SNMP-USER-BASED-SM-MIB",
           "SNMP-VIEW-BASED-ACM-MIB", "SNMP-COMMUNITY-MIB"]
TC = dict(DisplayString=1, PhysAddress=2, TestAndIncr=5, AutonomousType=6, RowStatus=8, TimeStamp=9,
          TimeInterval=10, TAddress=19, StorageType=23, RowPointer=25, TDomain=26, KeyChange=32,
          SnmpMessageProcessingModel=33, SnmpEngineID=34, SnmpAdminString=35, SnmpSecurityModel=36,
          SnmpSecurityLevel=37, SnmpTagValue=38, SnmpTagList=39)
ACCESS = {"not-accessible": 1, "notaccessible": 1, "accessiblefornotify": 2, "accessible-for-notify": 2,
          "readonly": 3, "read-only": 3, "readwrite": 4, "read-write": 4, "readcreate": 5, "read-create": 5}
KINDS = {"MibIdentifier", "ModuleIdentity", "ObjectIdentity", "MibScalar", "MibTable", "MibTableRow",
         "MibTableColumn", "NotificationType", "MibTree", "ObjectGroup", "NotificationGroup", "ModuleCompliance"}
# Names the compiled modules spell otherwise than the MIB modules' texts.
RENAME = {"itu-t": "ccitt", "TtcpInSegs": "tcpInSegs"}
# Not part of the tree: the joint arc, the transport module's identity and the obsolete group.
SKIP = {"joint-iso-itu-t", "snmpv2tm", "snmpObsoleteGroup"}

HAND = """
1.3.6.1.2.1.2 interfaces 0 0 0
1.3.6.1.2.1.2.1 ifNumber 2 0 3
1.3.6.1.2.1.2.2 ifTable 0 0 1
1.3.6.1.2.1.2.2.1 ifEntry 0 0 1
1.3.6.1.2.1.2.2.1.1 ifIndex 2 0 3
1.3.6.1.2.1.2.2.1.2 ifDescr 4 1 3
1.3.6.1.2.1.2.2.1.3 ifType 2 0 3
1.3.6.1.2.1.2.2.1.4 ifMtu 2 0 3
1.3.6.1.2.1.2.2.1.5 ifSpeed 66 0 3
1.3.6.1.2.1.2.2.1.6 ifPhysAddress 4 2 3
1.3.6.1.2.1.2.2.1.7 ifAdminStatus 2 0 4
1.3.6.1.2.1.2.2.1.8 ifOperStatus 2 0 3
1.3.6.1.2.1.2.2.1.9 ifLastChange 67 0 3
1.3.6.1.2.1.2.2.1.10 ifInOctets 65 0 3
1.3.6.1.2.1.2.2.1.11 ifInUcastPkts 65 0 3
1.3.6.1.2.1.2.2.1.12 ifInNUcastPkts 65 0 3
1.3.6.1.2.1.2.2.1.13 ifInDiscards 65 0 3
1.3.6.1.2.1.2.2.1.14 ifInErrors 65 0 3
1.3.6.1.2.1.2.2.1.15 ifInUnknownProtos 65 0 3
1.3.6.1.2.1.2.2.1.16 ifOutOctets 65 0 3
1.3.6.1.2.1.2.2.1.17 ifOutUcastPkts 65 0 3
1.3.6.1.2.1.2.2.1.18 ifOutNUcastPkts 65 0 3
1.3.6.1.2.1.2.2.1.19 ifOutDiscards 65 0 3
1.3.6.1.2.1.2.2.1.20 ifOutErrors 65 0 3
1.3.6.1.2.1.2.2.1.21 ifOutQLen 66 0 3
1.3.6.1.2.1.2.2.1.22 ifSpecific 6 0 3
1.3.6.1.2.1.4 ip 0 0 0
1.3.6.1.2.1.5 icmp 0 0 0
1.3.6.1.2.1.6 tcp 0 0 0
1.3.6.1.2.1.7 udp 0 0 0
1.3.6.1.6.3.6 usecMIB 0 0 0
1.3.6.1.6.3.6.1 usecMIBObjects 0 0 0
1.3.6.1.6.3.6.1.1 usecAgent 0 0 0
1.3.6.1.6.3.6.1.1.1 agentID 4 0 3
1.3.6.1.6.3.6.1.1.2 agentBoots 66 0 3
1.3.6.1.6.3.6.1.1.3 agentTime 66 0 3
1.3.6.1.6.3.6.1.1.4 agentSize 2 0 4
1.3.6.1.6.3.6.1.2 usecStats 0 0 0
1.3.6.1.6.3.6.1.2.1 usecStatsUnsupportedQoS 65 0 3
1.3.6.1.6.3.6.1.2.2 usecStatsNotInWindows 65 0 3
1.3.6.1.6.3.6.1.2.3 usecStatsUnknownUserNames 65 0 3
1.3.6.1.6.3.6.1.2.4 usecStatsWrongDigestValues 65 0 3
1.3.6.1.6.3.6.1.2.5 usecStatsUnknownContexts 65 0 3
1.3.6.1.6.3.6.1.2.6 usecStatsBadParameters 65 0 3
1.3.6.1.6.3.6.1.2.7 usecStatsUnauthorizedOperations 65 0 3
"""


def smi(s):
    if s is None:
        return 0
    if type(s).__name__ == "NetworkAddress":
        return 64
    t = s.tagSet[0]
    return t.tagClass | t.tagId if t.tagClass == 0x40 else t.tagId


def tc(s):
    if s is None:
        return 0
    for c in type(s).__mro__:
        if c.__name__ in TC:
            return TC[c.__name__]
    return 0


def pysnmp_rows():
    mb = builder.MibBuilder()
    mb.loadModules(*MODULES)
    rows = {}
    for m in MODULES:
        for name, sym in mb.mibSymbols[m].items():
            kind = type(sym).__name__
            if name == "PYSNMP_MODULE_ID" or kind not in KINDS:
                continue
            syntax = sym.getSyntax() if kind in ("MibScalar", "MibTableColumn") else None
            if kind in ("MibTable", "MibTableRow"):
                access = 1
            elif syntax is not None:
                # A column without a MAX-ACCESS clause of its own is not-accessible (an index).
                access = ACCESS.get(sym.getMaxAccess(), 0) if "maxAccess" in vars(sym) else 1
            else:
                access = 0
            rows[tuple(sym.getName())] = (name, smi(syntax), tc(syntax), access)
    return rows


def main():
    rows = pysnmp_rows()
    if "--dump" in sys.argv:
        for oid in sorted(rows):
            print(".".join(map(str, oid)), *rows[oid], sep="\t")
        return
    table = {oid: (RENAME.get(r[0], r[0]),) + r[1:] for oid, r in rows.items() if r[0] not in SKIP}
    for line in HAND.split("\n"):
        if line:
            oid, name, t, c, a = line.split()
            table[tuple(int(x) for x in oid.split("."))] = (name, int(t), int(c), int(a))
    for oid in table:
        assert len(oid) == 1 or oid[:-1] in table, oid
    out = ["/* The rows of the MIB name tree: the standard objects with their SMI type, textual",
           " * convention and access, in ascending OID order behind the root.  Written by",
           " * scripts/snmp_mibtree_rows.py; do not edit by hand. */",
           '#include "snmp_mibtree.h"', "",
           "const snmp_mib_row snmp_mib_rows[SNMP_MIB_ROW_COUNT] = {",
           '    {"", "root", 0, 0, 0},']
    for oid in sorted(table):
        name, t, c, a = table[oid]
        out.append('    {"%s", "%s", %d, %d, %d},' % (".".join(map(str, oid)), name, t, c, a))
    out.append("};")
    assert len(table) + 1 == 479, len(table) + 1
    sys.stdout.write("\n".join(out) + "\n")


main()
